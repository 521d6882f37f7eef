# The logic a GPU build runs around its bodies, tested directly: pilot row
# draw, tie test, probe schedule, recall count and the whole pilot on
# stand-in bodies; the tuned GPU call's route and decoration; Metal tagging.

test_that("pilot rows spread evenly over the queries", {
  rows <- function(q) gcall("bridge_gpu_pilot_rows", q)
  expect_identical(rows(1L), 1L)
  expect_identical(rows(2L), 1:2)
  expect_identical(rows(128L), 1:128)
  expect_identical(rows(129L), setdiff(1:129, 65L))
  r200 <- rows(200L)
  expect_identical(head(r200, 8), c(1L, 3L, 4L, 6L, 7L, 9L, 10L, 12L))
  expect_identical(tail(r200, 3), c(197L, 198L, 200L))
  r1000 <- rows(1000L)
  expect_identical(head(r1000, 6), c(1L, 9L, 17L, 25L, 32L, 40L))
  expect_identical(tail(r1000, 3), c(984L, 992L, 1000L))
  for (r in list(r200, r1000, rows(.Machine$integer.max))) {
    expect_length(r, 128)
    expect_true(all(diff(r) > 0))
  }
  expect_identical(tail(rows(.Machine$integer.max), 1), .Machine$integer.max)
})

test_that("the k-th boundary tie test is an absolute bound of 1e-6", {
  tie <- function(a, b) gcall("bridge_gpu_kth_tie", a, b)
  cases <- list(
    list(1, 1, TRUE), list(0, 0, TRUE), list(Inf, Inf, TRUE),
    # Exactly 1e-6 apart is a tie, either way round; just beyond is not.
    list(0, 1e-6, TRUE), list(1e-6, 0, TRUE), list(0, 1.000001e-6, FALSE),
    list(1, 1 + 1e-6, TRUE), list(1, 1 + 1.1e-6, FALSE),
    # Small-scale data: distinct distances closer than 1e-6 tie all the same.
    list(1e-7, 5e-7, TRUE), list(0, 1e-12, TRUE), list(2e-9, 2e-9 * (1 + 5e-7), TRUE),
    # Large scale: the band does not widen with the distances.
    list(1e6, 1e6 + 5e-7, TRUE), list(1e6, 1e6 + 0.5, FALSE), list(1e6, 1e6 + 2, FALSE),
    list(1, NaN, FALSE))
  for (cs in cases) expect_identical(tie(cs[[1]], cs[[2]]), cs[[3]], info = paste(cs[[1]], cs[[2]]))
})

test_that("probe widths double up to the list count, without overflow", {
  sched <- function(p, nlist) gcall("bridge_gpu_probe_schedule", p, nlist)
  expect_identical(sched(1L, 100L), c(1L, 2L, 4L, 8L, 16L, 32L, 64L, 100L))
  expect_identical(sched(3L, 10L), c(3L, 6L, 10L))
  expect_identical(sched(5L, 5L), 5L)
  expect_identical(sched(1L, 1L), 1L)
  big <- .Machine$integer.max
  expect_identical(gcall("bridge_gpu_next_probe", 2^30 + 1, big), big)
  expect_identical(gcall("bridge_gpu_next_probe", big - 1L, big), big)
  expect_identical(sched(2^30, big), c(as.integer(2^30), big))
})

test_that("pilot hits count each approximate slot once against the first k reference ids", {
  ref <- matrix(c(1L, 2L, 3L, 4L,
                  5L, 6L, 7L, 8L), 2, 4, byrow = TRUE)
  hits <- function(approx, k) gcall("bridge_gpu_pilot_hits", approx, ref, k)
  expect_identical(hits(ref[, 1:3], 3L), 6)
  # Column k + 1 of the reference does not count; nor does an empty slot.
  expect_identical(hits(matrix(c(4L, 1L, 2L, 8L, NA, 0L), 2, 3, byrow = TRUE), 3L), 2)
  # A repeated id counts in each slot it fills.
  expect_identical(hits(matrix(c(1L, 1L, 9L, 5L, 6L, 7L), 2, 3, byrow = TRUE), 3L), 5)
})

test_that("pilot controls follow the input tests", {
  ok <- function(shape = c(10, 3, 4, 3), k = 3L, nlist = 4L, nprobe = 2L, recall = 0.9, storage = "double")
    gcall("bridge_gpu_pilot_controls_valid", as.double(shape), k, nlist, nprobe, recall, storage)
  expect_true(ok())
  expect_true(ok(shape = c(10, 0, 1, 0)))
  expect_false(ok(shape = c(10, 3, 0, 3)))
  expect_false(ok(shape = c(10, 3, 4, 2)))
  expect_false(ok(k = 10L))
  expect_true(ok(k = 9L))
  expect_false(ok(nlist = 11L))
  expect_false(ok(nprobe = 5L))
  expect_false(ok(recall = 0.95 + 1e-12))
  expect_false(ok(storage = "float32"))
})

test_that("the pilot widens the probe width until the pilot rows reach the target", {
  set.seed(7)
  data <- matrix(runif(60 * 3), 60, 3)
  points <- matrix(runif(200 * 3), 200, 3)
  run <- function(nprobe = 1L, nlist = 40L, good_p = 16L, target = 0.95, storage = "float", env = FALSE, k = 4L)
    gcall("bridge_gpu_run_pilot", data, points, k, nlist, nprobe, target, storage, good_p, env)
  out <- run()
  expect_identical(names(out), c("indices", "backend_used", "distances", "storage", "target_recall",
                                 "pilot_recall", "pilot_rows", "pilot_reference_backend",
                                 "pilot_probe_trace", "target_met"))
  expect_identical(out$backend_used, "faiss_gpu_ivf_flat")
  expect_identical(out$storage, "float")
  expect_identical(dim(out$indices), c(200L, 4L))
  expect_identical(out$target_recall, 0.95)
  expect_identical(out$pilot_recall, 1)
  expect_identical(out$pilot_rows, gcall("bridge_gpu_pilot_rows", 200L))
  expect_identical(out$pilot_reference_backend, "faiss_gpu_flat_exact")
  expect_identical(out$pilot_probe_trace, list(nprobe = c(1L, 2L, 4L, 8L, 16L), recall = c(rep(0.75, 4), 1)))
  expect_identical(out$target_met, TRUE)
  calls <- gcall("bridge_gpu_fake_calls")
  expect_identical(calls[1:2], c("exact k=5 keep", "build k=4 ivf devices=1:0 nlist=40 nprobe=1 FALSE euclidean"))
  expect_identical(tail(calls, 3), c("nprobe 16", "search rows=128 double", "search rows=200 float"))
  # A target the stand-in meets below full width; an index object that is not a list.
  low <- run(target = 0.9, nprobe = 3L, good_p = 6L, env = TRUE)
  expect_identical(low$pilot_probe_trace$nprobe, c(3L, 6L))
  expect_identical(error_text(run(good_p = 41L)), "CUDA IVF query pilot missed recall at full probe width.")
  expect_identical(error_text(run(nprobe = 40L, good_p = 41L)), "CUDA IVF query pilot missed recall at full probe width.")
  expect_identical(sum(grepl("^nprobe", gcall("bridge_gpu_fake_calls"))), 1L)
})

test_that("a tie at the k-th boundary ends the pilot before any index is built", {
  data <- rbind(diag(3), diag(3), matrix(5, 4, 3))
  points <- matrix(0, 2, 3)
  expect_identical(error_text(gcall("bridge_gpu_run_pilot", data, points, 1L, 2L, 1L, 0.9, "double", 1L, FALSE)),
                   "CUDA IVF query pilot has kth-boundary distance ties.")
  expect_identical(gcall("bridge_gpu_fake_calls"), "exact k=2 keep")
  # One query at 0 with k = 1: the boundary pair is the two nearest values,
  # compared with the absolute bound whatever their scale.
  boundary <- list(
    list(values = c(1, 2, 3, 4, 5) * 1e-8, tie = TRUE),
    list(values = c(1e-6, 0, 1, 2, 3), tie = TRUE),
    list(values = c(1.000001e-6, 0, 1, 2, 3), tie = FALSE),
    list(values = c(1e6, 1e6 + 5e-7, 5e6, 6e6, 7e6), tie = TRUE),
    list(values = c(1e6, 1e6 + 0.5, 5e6, 6e6, 7e6), tie = FALSE))
  for (cs in boundary) {
    info <- paste(cs$values[1:2], collapse = " ")
    got <- error_text(gcall("bridge_gpu_run_pilot", matrix(cs$values, 5, 1), matrix(0, 1, 1), 1L, 2L, 1L, 0.9,
                            "double", 1L, FALSE))
    if (cs$tie) {
      expect_identical(got, "CUDA IVF query pilot has kth-boundary distance ties.", info = info)
      expect_identical(gcall("bridge_gpu_fake_calls"), "exact k=2 keep", info = info)
    } else {
      expect_identical(got, "no error", info = info)
      expect_identical(gcall("bridge_gpu_fake_calls")[2], "build k=1 ivf devices=1:0 nlist=2 nprobe=1 FALSE euclidean",
                       info = info)
    }
  }
})

test_that("the tuned GPU call resolves its method and picks a route for each probe answer", {
  methods <- c("auto", "exact", "flat", "bruteforce", "AUTO", "", "ivf")
  expect_identical(vapply(methods, function(m) gcall("bridge_gpu_tuned_method", m), "", USE.NAMES = FALSE),
                   c("exact", "exact", "flat", "bruteforce", NA, NA, NA))
  shape <- function(entries, cols) gcall("bridge_gpu_tuned_shape", entries, cols)
  expect_identical(shape(2L, 1), NA_character_)
  expect_identical(shape(-1L, 0), "x must be a two-dimensional numeric or float32 matrix")
  expect_identical(shape(3L, 4), "x must be a two-dimensional numeric or float32 matrix")
  expect_identical(shape(2L, 0), "x must have at least one column")
  expect_identical(shape(2L, NaN), "x must have at least one column")
  route <- function(probe, metric, cols) gcall("bridge_gpu_tuned_route", probe, metric, cols)
  cuda <- c("cuda_nn_float32_gpu_impl", "cuda_native_exact_gpu")
  for (metric in c("euclidean", "inner_product", "cosine", "correlation"))
    expect_identical(route(FALSE, metric, 64), cuda, info = metric)
  expect_identical(route(TRUE, "inner_product", 1), c("faiss_gpu_bfknn_float32_gpu_impl", "faiss_gpu_flat_ip"))
  expect_identical(route(TRUE, "euclidean", 4), c("faiss_gpu_bfknn_float32_gpu_impl", "faiss_gpu_bfknn_l2"))
  expect_identical(route(TRUE, "euclidean", 3), cuda)
  expect_identical(route(TRUE, "cosine", 64), cuda)
  expect_identical(route(TRUE, "Euclidean", 64), cuda)
})

test_that("the tuned GPU result is decorated by name and classed", {
  body <- structure(list(indices = matrix(1L, 2, 2), tuning = "manual", distances = matrix(0, 2, 2)),
                    class = "body_class")
  for (target in list(0.95, NA_real_, 2)) {
    out <- gcall("bridge_gpu_decorate", body, target)
    expect_identical(names(out), c("indices", "tuning", "distances", "target_recall", "tuning_note"))
    expect_identical(out$tuning, "auto")
    expect_identical(out$target_recall, target)
    expect_identical(out$tuning_note,
                     "exact GPU-resident route; target_recall is recorded but recall is exact by construction")
    expect_identical(class(out), c("Vondrel_gpu_knn", "list"))
    expect_identical(attr(out, "target_recall"), target)
  }
  # The caller's list is not changed.
  expect_identical(body$tuning, "manual")
  replaced <- gcall("bridge_gpu_decorate", list(target_recall = 1, tuning = 2, tuning_note = 3), 0.9)
  expect_identical(names(replaced), c("target_recall", "tuning", "tuning_note"))
})

test_that("Metal results are tagged by the method's name", {
  tag <- function(x) gcall("bridge_gpu_tag_metal", x)
  exact <- tag(list(indices = 1L, method = "exact"))
  expect_identical(exact, list(indices = 1L, method = "exact", backend_used = "vondrel_exact", accelerator = "metal",
                               gpu_count = 1L, index_base = 1L, result_residency = "host", exact = TRUE,
                               target_met = TRUE))
  for (m in c("cuda_exact", "inexact")) expect_true(tag(list(method = m))$exact, info = m)
  ivf <- tag(list(backend_used = "old", method = "ivf", target_met = "kept"))
  expect_identical(names(ivf), c("backend_used", "method", "target_met", "accelerator", "gpu_count", "index_base",
                                 "result_residency", "exact"))
  expect_identical(ivf$backend_used, "vondrel_ivf")
  expect_false(ivf$exact)
  expect_identical(ivf$target_met, "kept")
  expect_null(tag(list(method = "hnsw"))$target_met)
  expect_identical(error_text(tag(list(1, 2))), "Object was created without names.")
  expect_identical(error_text(tag(list(a = 1))), "Index out of bounds: [index='method'].")
  expect_identical(error_text(tag(list(method = 1))), "Expecting a single string value: [type=double; extent=1].")
  expect_identical(error_text(tag(list(method = c("exact", "ivf")))),
                   "Expecting a single string value: [type=character; extent=2].")
})
