# HNSW width calibration of handles and the adaptive one-shot search: the
# guard, widening and pilot-draw rules, the messages in check order, the
# recall-miss option and the tie-aware recall count.

pilot_bridge <- function() build_bridge("hnsw_pilot_bridge.cpp", needs = "faiss/hnsw_recall_pilot.h")
pilot_call <- function(fn, ...) .Call(getNativeSymbolInfo(fn, pilot_bridge()), ...)
adaptive <- function(data, query = NULL, k = 5L, m = 16L, efc = 40L, efs = 16L, target = 0.95, threads = 1L,
                     storage = "double", exclude_self = FALSE)
  pilot_call("bridge_hnsw_adaptive", data, query, as.integer(k), as.integer(m), as.integer(efc), as.integer(efs),
             target, as.integer(threads), storage, exclude_self)
calibrate <- function(h, q, ids, k = 5L, target = 0.95, initial = 5L, max_ef = 1024L, threads = 1L,
                      version = 2L) {
  if (version == 1L) return(ccall("Vondrel_hnsw_index_calibrate_v1", h, q, ids, k, target, initial, threads))
  ccall(sprintf("Vondrel_hnsw_index_calibrate_v%d", version), h, q, ids, k, target, initial, max_ef, threads)
}
with_miss_option <- function(value, code) {
  old <- options(Vondrel.knn.report_recall_miss = value)
  on.exit(options(old))
  code
}

test_that("guard, widening and cap follow their formulas", {
  expect_equal(pilot_call("bridge_hnsw_guard", 0.95, 10L, 256L), 0.95 + 2.58 * sqrt(0.0475 / 2560))
  expect_equal(round(pilot_call("bridge_hnsw_guard", 0.95, 10L, 256L), 6), 0.961113)
  expect_equal(round(pilot_call("bridge_hnsw_guard", 0.90, 15L, 256L), 6), 0.912490)
  expect_identical(pilot_call("bridge_hnsw_guard", 0.99, 1L, 1L), 1)
  # k x rows beyond 32 bits: the bound stays just above the target.
  expect_equal(pilot_call("bridge_hnsw_guard", 0.9, 100000L, 100000L), 0.9 + 2.58 * sqrt(0.09 / 1e10))
  expect_identical(pilot_call("bridge_hnsw_widths", 10L, 100L), c(10L, 20L, 40L, 80L, 100L))
  expect_identical(pilot_call("bridge_hnsw_widths", 1L, 8L), c(1L, 2L, 4L, 8L))
  expect_identical(pilot_call("bridge_hnsw_widths", 7L, 7L), 7L)
  expect_identical(tail(pilot_call("bridge_hnsw_widths", 1500000000L, .Machine$integer.max), 1), .Machine$integer.max)
})

test_that("the pilot draw keeps the first 256 rows, then samples with the seeded generator", {
  expect_identical(pilot_call("bridge_hnsw_pilot_rows", 100), 1:100)
  expect_identical(pilot_call("bridge_hnsw_pilot_rows", 256), 1:256)
  python <- "/usr/bin/python3"
  if (!file.exists(python) || system2(python, c("-c", shQuote("import numpy")), stdout = FALSE, stderr = FALSE) != 0)
    skip("python3 with numpy is needed for the independent draw")
  script <- test_path("reference", "pilot_draw.py")
  for (nq in c(257, 1000, 70001)) {
    independent <- as.integer(strsplit(system2(python, c(script, nq), stdout = TRUE), " ")[[1]])
    expect_identical(pilot_call("bridge_hnsw_pilot_rows", nq), independent, info = nq)
  }
})

test_that("calibration messages come in check order", {
  x <- handle_test_rows(300, 8)
  h <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x), 8L, 32L, 1L)
  q <- float::fl(x[1:20, ])
  ids <- 1:20
  other <- new("externalptr")
  gone <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x), 8L, 32L, 1L)
  pilot_call("bridge_hnsw_finalize", gone)
  cases <- list(
    list(list(other, q, ids), "requires a Vondrel version-1 index"),
    list(list(1:3, q, ids), "requires a Vondrel version-1 index"),
    list(list(gone, q, ids), "requires a valid Euclidean index"),
    list(list(h, q, ids, k = 0L), "Invalid HNSW calibration dimensions or settings"),
    list(list(h, q, ids, threads = 0L), "Invalid HNSW calibration dimensions or settings"),
    list(list(h, q, ids, initial = 0L, max_ef = 1L, k = 1L), "Invalid HNSW calibration dimensions or settings"),
    list(list(h, q, ids, k = 300L, initial = 300L, max_ef = 300L), "Invalid HNSW calibration dimensions or settings"),
    list(list(h, q, integer()), "Invalid HNSW calibration dimensions or settings"),
    list(list(h, q, ids, target = 0.9000001), "target_recall must be 0.90, 0.95, or 0.99"),
    list(list(h, q, ids, target = 0.8, k = 0L), "Invalid HNSW calibration dimensions or settings"),
    list(list(h, q, 1:19), "HNSW calibration query or self_ids shape mismatch"),
    list(list(h, float::fl(x[1:20, 1:7]), ids), "HNSW calibration query or self_ids shape mismatch"),
    list(list(h, q, c(1:19, NA)), "HNSW calibration self_ids are out of range"),
    list(list(h, q, c(1:19, -1L)), "HNSW calibration self_ids are out of range"),
    list(list(h, q, c(1:19, 301L)), "HNSW calibration self_ids are out of range"),
    list(list(h, x[1:20, ], ids, k = 0L), "requires a float::fl\\(\\)/float32 query"),
    list(list(h, q, ids, initial = 64L, max_ef = 50L), "HNSW max_ef must be at least initial_ef and k"),
    list(list(h, q, ids, k = 60L, initial = 10L, max_ef = 50L), "HNSW max_ef must be at least initial_ef and k"))
  for (case in cases) {
    a <- case[[1]]
    args <- c(list(a[[1]], a[[2]], a[[3]]), a[-(1:3)])
    expect_error(do.call(calibrate, args), case[[2]], info = case[[2]])
  }
  # Version 1 has no max_ef check: it passes 1024.
  expect_identical(calibrate(h, q, ids, initial = 64L, version = 1L)$max_ef_search, 300L)
  expect_error(calibrate(h, q, ids, initial = 64L, max_ef = 50L, version = 3L), "HNSW max_ef must be at least initial_ef and k")
})

test_that("a report has its twelve fields; widths start at k, the cap is bounded by n and stays at the last try", {
  x <- handle_test_rows(400, 8)
  h <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x), 8L, 32L, 1L)
  rep <- calibrate(h, float::fl(x[1:50, ]), 1:50, k = 10L, initial = 2L, max_ef = 10L)
  expect_named(rep, c("ef_search", "max_ef_search", "pilot_recall", "pilot_guard_recall", "pilot_rows",
                      "pilot_boundary_ties", "pilot_near_boundary_rows", "pilot_attempts", "pilot_seconds",
                      "pilot_reference", "target_recall", "target_met"))
  expect_identical(rep$max_ef_search, 10L)
  expect_identical(c(rep$ef_search, rep$pilot_attempts), c(10L, 1L))  # initial_ef below k starts at k
  expect_identical(rep$pilot_reference, "full_cpu_flat")
  # The index keeps searching at the chosen width until a search sets its own.
  expect_identical(pilot_call("bridge_hnsw_ef_search", h), rep$ef_search)
  expect_identical(calibrate(h, float::fl(x[1:5, ]), c(0L, 400L, 1L, 2L, 3L), k = 3L, max_ef = 5000L)$max_ef_search, 400L)
  # k = n - 1 in double-reference mode: the reference holds exactly k rows, no boundary statistics.
  small <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x[1:30, ]), 8L, 32L, 1L)
  d <- calibrate(small, float::fl(x[1:30, ]), 1:30, k = 29L, initial = 29L, max_ef = 29L, version = 3L)
  expect_identical(d$pilot_reference, "full_cpu_double_l2")
  expect_identical(c(d$pilot_boundary_ties, d$pilot_near_boundary_rows), c(0L, 0L))
  expect_identical(d$pilot_recall, 1)
})

test_that("a missed guard raises, or is reported when the option is TRUE", {
  set.seed(3)
  x <- matrix(rnorm(1500 * 48), 1500)   # no structure: a thin graph at width k misses
  h <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x), 2L, 2L, 1L)
  q <- float::fl(x[1:100, ])
  expect_error(with_miss_option(NULL, calibrate(h, q, 1:100, k = 10L, target = 0.99, initial = 10L, max_ef = 10L)),
               "HNSW pilot recall 0\\.[0-9]{6} missed guard 0\\.[0-9]{6} at efSearch=10")
  expect_error(with_miss_option(NA, calibrate(h, q, 1:100, k = 10L, target = 0.99, initial = 10L, max_ef = 10L)),
               "missed guard")
  rep <- with_miss_option(TRUE, calibrate(h, q, 1:100, k = 10L, target = 0.99, initial = 10L, max_ef = 10L))
  expect_identical(rep$pilot_attempts, 1L)
  expect_lt(rep$pilot_recall, rep$pilot_guard_recall)
  expect_false(rep$target_met)
  a <- with_miss_option(TRUE, adaptive(x, k = 10L, m = 2L, efc = 2L, efs = 11L, target = 0.99, exclude_self = TRUE))
  expect_identical(a$recall_status, "pilot_exact_reference_missed_guard")
  expect_error(with_miss_option(FALSE, adaptive(x, k = 10L, m = 2L, efc = 2L, efs = 11L, target = 0.99,
                                                exclude_self = TRUE)),
               "HNSW pilot recall 0\\.[0-9]{6} missed guard 0\\.[0-9]{6} at efSearch=")
})

# The pilot recall recounted in R: the share of each pilot query's k exact
# neighbours (single-precision values, ties to the smaller row) among the rows
# the search returned for it.
recounted_recall <- function(data, queries, found, k) {
  truth <- handle_exact_knn(knn_f32_round(data), knn_f32_round(queries), k)
  sum(vapply(seq_len(nrow(truth)), function(i) sum(truth[i, ] %in% found[i, ]), numeric(1))) / length(truth)
}

test_that("the pilot recall counts R's exact neighbours of the pilot rows among the final answers", {
  # A thin graph on rows without structure: recall lands between the guard
  # and 1, or below the guard at the cap; 600 queries sample the pilot rows.
  set.seed(3)
  x <- matrix(rnorm(1500 * 48), 1500)
  queries <- matrix(rnorm(600 * 48), 600)
  for (target in c(0.9, 0.99)) {
    a <- with_miss_option(TRUE, adaptive(x, query = queries, k = 10L, m = 4L, efc = 8L, efs = 10L, target = target))
    ids <- a$pilot_row_ids
    expect_false(identical(ids, 1:256))
    expect_lt(a$pilot_recall, 1)
    # The final search runs at the pilot's last width, so the pilot rows' answers are the pilot's.
    expect_identical(a$pilot_recall, recounted_recall(x, queries[ids, ], a$indices[ids, ], 10L), info = target)
    expect_identical(a$recall_status == "pilot_exact_reference_passed", a$pilot_recall >= a$pilot_guard_recall)
  }
  # A handle's calibration (no own rows): its last attempt is a search of
  # k + 1 rows at the chosen width, whose first k count.
  h <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x), 4L, 8L, 1L)
  q <- float::fl(queries[1:100, ])
  rep <- with_miss_option(TRUE, calibrate(h, q, rep(0L, 100), k = 10L, initial = 10L, max_ef = 40L))
  expect_lt(rep$pilot_recall, 1)
  again <- ccall("Vondrel_hnsw_index_search_v1", h, q, 11L, rep$ef_search, 1L)
  expect_identical(rep$pilot_recall, recounted_recall(x, queries[1:100, ], again$indices[, 1:10], 10L))
})

test_that("duplicate rows and lattice ties score as found", {
  # 40 points, each 15 times: the 10 nearest of a row are copies at distance 0,
  # and any 10 of its 14 copies are a perfect answer.
  set.seed(5)
  base <- matrix(rnorm(40 * 6), 40)
  x <- base[rep(1:40, each = 15), ]
  h <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x), 16L, 64L, 1L)
  rep <- with_miss_option(FALSE, calibrate(h, float::fl(x[1:60, ]), 1:60, k = 10L, target = 0.99, initial = 10L))
  expect_identical(rep$pilot_recall, 1)
  expect_identical(rep$pilot_boundary_ties, 60L)
  rep3 <- calibrate(h, float::fl(x[1:60, ]), 1:60, k = 10L, target = 0.99, initial = 10L, version = 3L)
  expect_identical(rep3$pilot_recall, 1)
  lattice <- as.matrix(expand.grid(1:12, 1:12, 1:4)) + 0
  a <- adaptive(lattice, k = 6L, target = 0.99, exclude_self = TRUE)
  expect_identical(a$recall_status, "pilot_exact_reference_passed")
  expect_identical(a$pilot_recall, 1)
})

test_that("adaptive search: messages in check order, parameters, pilot rows and results", {
  x <- handle_test_rows(300, 8)
  expect_error(adaptive(x, target = 0.5, threads = 0L), "HNSW target_recall must be 0.90, 0.95, or 0.99")
  expect_error(adaptive(x, threads = 0L, exclude_self = TRUE, query = x), "n_threads must be positive")
  expect_error(adaptive(x, query = x, exclude_self = TRUE), "HNSW self-exclusion requires a self query")
  expect_error(adaptive("a", query = x, k = 0L), "data must be")
  expect_error(adaptive(x, query = x[, 1:7]), "Invalid HNSW data, query, or k dimensions")
  expect_error(adaptive(x, k = 300L, storage = "half"), "Invalid HNSW data, query, or k dimensions")
  expect_error(adaptive(x, storage = "half"), "HNSW distance_storage must be double or float")

  a <- adaptive(x, k = 5L, m = NA_integer_, efc = 10L, efs = 2L, exclude_self = TRUE)
  expect_identical(c(a$m, a$requested_m, a$ef_construction), c(32L, NA, 32L))
  expect_identical(a$pilot_row_ids, pilot_call("bridge_hnsw_pilot_rows", 300))
  expect_identical(a$pilot_seed, 20261121L)
  expect_true(a$hnsw_parameters_adjusted)
  expect_gte(a$ef_search, 6L)
  expect_false(any(a$indices == seq_len(300)))
  expect_identical(a$query_call_count, a$pilot_attempts + a$search_batches)
  expect_identical(tail(names(a), 3), c("batch_query", "query_n", "query_call_count"))
  expect_identical(adaptive(x[1:20, ], m = NA_integer_, k = 3L)$m, 20L)
  expect_identical(adaptive(x[1:20, ], m = 1L, k = 3L)$m, 2L)
  wide <- adaptive(x, k = 5L, efs = 2000L)
  expect_identical(c(wide$ef_search, wide$pilot_attempts), c(2000L, 1L))
  f <- adaptive(x, query = float::fl(x[1:40, ] + 0.01), k = 5L, storage = "float32")
  expect_s4_class(f$distances, "float32")
  expect_identical(f$pilot_row_ids, 1:40)
  truth <- handle_exact_knn(x, x[1:40, ] + 0.01, 5L)
  expect_gte(handle_recall(f$indices, truth), 0.95)
  expect_pair_distances(f, x, x[1:40, ] + 0.01, "euclidean")

  many <- handle_test_rows(1200, 4)
  b <- adaptive(many, query = many + 0.001, k = 4L)
  expect_identical(b$pilot_row_ids, pilot_call("bridge_hnsw_pilot_rows", 1200))
  expect_identical(adaptive(many, query = many + 0.001, k = 4L)$pilot_row_ids, b$pilot_row_ids)
  # Self query with the pilot sampled beyond the first 256 rows: the excluded
  # entry is each pilot row's own row.
  s <- adaptive(many, k = 4L, target = 0.99, exclude_self = TRUE)
  expect_identical(s$recall_status, "pilot_exact_reference_passed")
  expect_false(any(s$indices == seq_len(1200)))
  expect_pair_distances(s, many, many, "euclidean")
})

test_that("the tuned adaptive callable passes the tuner's parameters and ends with its rule", {
  x <- handle_test_rows(500, 6)
  tune <- ccall("Vondrel_hnsw_tune_v1", 500L, 6L, 5L, "euclidean", 0.95)
  a <- ccall("Vondrel_hnsw_search_v2", x, NULL, 500L, 6L, 5L, 0.95, 1L, "double")
  expect_identical(a$requested_m, tune$m)
  expect_identical(a$requested_ef_search, tune$ef_search)
  expect_identical(tail(names(a), 1), "tuning_rule")
  expect_identical(a$tuning_rule, tune$rule)
  expect_error(ccall("Vondrel_hnsw_search_v2", x, NULL, 500L, 6L, 5L, 0.97, 1L, "double"), "target_recall")
})

test_that("the double-precision reference asks for no more threads than the cores, so it cannot end R", {
  skip_if(harness_under_sanitizer(), "the sanitizer reserves more address space than the cap allows")
  skip_if_not(nzchar(Sys.which("timeout")), "coreutils timeout is not available")
  # Thread stacks that fit 16 GiB of address space for the cores' threads but
  # not for 256 of them: libgomp ends the process when it cannot start a thread.
  stack_mb <- floor(12 * 1024 / (parallel::detectCores() + 8))
  run <- run_in_child(paste(
    sprintf("bridge <- dyn.load(%s)", deparse(bridge()[["path"]])),
    "set.seed(3); x <- matrix(rnorm(300 * 8), 300); q <- float::fl(x[1:20, ])",
    "h <- v('nn_faiss_hnsw_index_build_float32_cpp', float::fl(x), 16L, 40L, 16L, 'euclidean', 'euclidean', 1L)",
    "args <- list(h, q, 1:20, 5L, 0.9, 5L, 64L, 1000000L)",
    ".Call(getNativeSymbolInfo('bridge_call', bridge), 'Vondrel_hnsw_index_calibrate_v3', args)$pilot_rows",
    sep = "; "), shell = sprintf("ulimit -v 16777216; OMP_STACKSIZE=%dM", stack_mb))
  expect_identical(run$result, list(ok = TRUE, value = 20L), info = paste("status", run$status))
})
