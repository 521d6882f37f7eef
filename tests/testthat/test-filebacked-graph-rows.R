# Bounded reads of KNN graph files, and the Metal file-IVF plan.

graph_files <- function(ids, dists, dir = tempfile("fb-graph-")) {
  dir.create(dir)
  ip <- file.path(dir, "g.indices.u32")
  dp <- file.path(dir, "g.distances.f32")
  writeBin(as.integer(as.vector(t(ids))), ip, size = 4, endian = "little")
  writeBin(as.vector(t(dists)), dp, size = 4, endian = "little")
  list(indices_path = ip, distances_path = dp)
}

rows_read <- function(files, n_rows, n_reference, first_row, k, count, max_bytes = 1e9, ...) {
  ccall("Vondrel_knn_rows_read_v1", c(files, list(n_rows = n_rows, n_reference = n_reference,
                                                  first_row = first_row, k = as.integer(k),
                                                  count = as.integer(count), max_bytes = max_bytes), list(...)))
}

test_that("graph rows read back as written, in the result layout", {
  set.seed(3)
  ids <- matrix(sample.int(50L, 9 * 4, replace = TRUE), 9, 4)
  dists <- f32_round(matrix(runif(36) * 10, 9, 4))
  dists[2, 3] <- -0  # a negative zero passes
  g <- graph_files(ids, dists)
  r <- rows_read(g, 9, 50, 3, 4, 5)
  expect_identical(names(r), c("indices", "distances", "provider", "backend_used", "method"))
  expect_identical(r$indices, ids[3:7, ])
  expect_identical(r$distances, dists[3:7, ])
  expect_identical(r[3:5], list(provider = "Vondrel", backend_used = "vondrel_cpu_knn_rows_read",
                                method = "bounded_file_rows"))
  # The last row alone, exactly 20 bytes per slot, and settings as a pairlist.
  expect_identical(rows_read(g, 9, 50, 9, 4, 1, max_bytes = 80)$indices, ids[9, , drop = FALSE])
  settings <- as.pairlist(c(g, list(n_rows = 9, n_reference = 50, first_row = 1, k = 4L, count = 2L, max_bytes = 160)))
  expect_identical(ccall("Vondrel_knn_rows_read_v1", settings)$distances, dists[1:2, ])
})

test_that("graph row reads are refused with their messages", {
  ids <- matrix(c(1L, 2L, 3L, 4L, 5L, 6L), 3, 2)
  dists <- matrix(c(0.5, 1, 2, 3, 4, 5), 3, 2)
  g <- graph_files(ids, dists)
  bad_id <- graph_files(replace(ids, 4, 0L), dists)
  big_id <- graph_files(replace(ids, 4, 7L), dists)
  neg <- graph_files(ids, replace(dists, 5, -1))
  nan <- graph_files(ids, replace(dists, 2, NaN))
  short <- g
  short$distances_path <- graph_files(ids[1:2, ], dists[1:2, ])$distances_path
  range <- "Invalid massive KNN row range or dimensions."
  cases <- list(
    list(function() rows_read(g, 3, 6, 0, 2, 1), range),
    list(function() rows_read(g, 3, 6, 4, 2, 1), range),
    list(function() rows_read(g, 3, 6, 2, 2, 3), range),
    list(function() rows_read(g, 3, 0, 1, 2, 1), range),
    list(function() rows_read(g, 3, 2^31, 1, 2, 1), range),
    list(function() rows_read(g, 0, 6, 1, 2, 1), range),
    list(function() rows_read(g, 3, 6, 1, 0, 1), range),
    list(function() rows_read(g, 3, 6, 1, 2, 0), range),
    list(function() rows_read(g, 3, 6, 1, NA, 1), range),
    list(function() rows_read(g, 3, 6, 1.5, 2, 1), "first_row must be an exact nonnegative integer."),
    list(function() rows_read(g, -1, 6, 1, 2, 1), "n_rows must be an exact nonnegative integer."),
    list(function() rows_read(g, 3, NaN, 1, 2, 1), "n_reference must be an exact nonnegative integer."),
    list(function() rows_read(g, 3, 6, 1, 2, 2, max_bytes = 79), "Massive KNN row read exceeds its byte limit."),
    list(function() rows_read(g, 3, 6, 1, 2, 2, max_bytes = NaN), "Massive KNN row read exceeds its byte limit."),
    list(function() rows_read(g, 3, 6, 1, 2, 2, max_bytes = Inf), "Massive KNN row read exceeds its byte limit."),
    list(function() rows_read(g, 3, 6, 1, 2, 2, max_bytes = 0), "Massive KNN row read exceeds its byte limit."),
    list(function() rows_read(g, 2^53 - 1, 6, 1, 1024, 1), "Posting byte count exceeds native limits."),
    list(function() rows_read(g, 2^51 + 1, 6, 2^51 + 1, 1024, 1, max_bytes = 1e300),
         "Massive KNN file offset exceeds stream limits."),
    list(function() rows_read(g, 4, 6, 1, 2, 1), "Massive KNN index file size mismatch."),
    list(function() rows_read(short, 3, 6, 1, 2, 1), "Massive KNN distance file size mismatch."),
    list(function() rows_read(replace(g, "indices_path", list(NA_character_)), 3, 6, 1, 2, 1), "Massive KNN index file size mismatch."),
    list(function() rows_read(replace(g, "distances_path", list(tempfile())), 3, 6, 1, 2, 1),
         "Massive KNN distance file size mismatch."),
    list(function() rows_read(bad_id, 3, 6, 1, 2, 3), "Massive KNN row contains invalid values."),
    list(function() rows_read(big_id, 3, 6, 1, 2, 3), "Massive KNN row contains invalid values."),
    list(function() rows_read(neg, 3, 6, 1, 2, 3), "Massive KNN row contains invalid values."),
    list(function() rows_read(nan, 3, 6, 1, 2, 3), "Massive KNN row contains invalid values."),
    list(function() ccall("Vondrel_knn_rows_read_v1", g), "Index out of bounds: [index='n_rows']."))
  for (case in cases) expect_identical(tryCatch({ case[[1]](); "<no error>" }, error = conditionMessage), case[[2]])
  # Rows before and after a bad value are still readable.
  expect_identical(rows_read(bad_id, 3, 6, 2, 2, 2)$indices, ids[2:3, ])
})

test_that("the Metal file-IVF plan estimates memory and shape; the route itself is unavailable", {
  s100 <- f32_source(matrix(0, 3, 100))
  plan <- ccall("Vondrel_metal_file_ivf_plan_v1", s100, 2L, 2^30)
  # n = 3, d = 100, k = 2: M = 64.
  ram <- 20 * 3 * 2 + 8 * 3 * 100 + 4 * 3 * 64 + 2^28
  device <- 8 * 3 * 2 + 4 * 3 * 100 + 4 * 3 * 64 + 2^27
  expect_identical(plan, list(fits = FALSE, shape_supported = TRUE, ram_fits = TRUE, metal_fits = FALSE,
                              peak_ram_bytes_estimate = ram, peak_device_bytes_estimate = device,
                              memory_budget_bytes = 2^30))
  expect_true(ccall("Vondrel_metal_file_ivf_plan_v1", s100, 2L, ram)$ram_fits)
  expect_false(ccall("Vondrel_metal_file_ivf_plan_v1", s100, 2L, ram - 1)$ram_fits)
  expect_false(ccall("Vondrel_metal_file_ivf_plan_v1", s100, 2L, Inf)$ram_fits)
  expect_false(ccall("Vondrel_metal_file_ivf_plan_v1", s100, 3L, 2^30)$shape_supported)  # k = n
  s1000 <- fbin_source(matrix(0, 200, 1000))
  p1000 <- ccall("Vondrel_metal_file_ivf_plan_v1", view_source(s1000, 2, 150), 128L, 2^40)
  expect_true(p1000$shape_supported)
  expect_identical(p1000$peak_device_bytes_estimate, 8 * 150 * 128 + 4 * 150 * 1000 + 4 * 150 * 128 + 2^27)
  expect_false(ccall("Vondrel_metal_file_ivf_plan_v1", s1000, 129L, 2^40)$shape_supported)
  expect_true(ccall("Vondrel_metal_file_ivf_plan_v1", f32_source(matrix(0, 2, 1024)), 1L, 0)$shape_supported)
  expect_false(ccall("Vondrel_metal_file_ivf_plan_v1", f32_source(matrix(0, 2, 1025)), 1L, 0)$shape_supported)
  # Only row files: memory sources and views past the end are refused.
  msg <- function(expr) tryCatch({ expr; "<no error>" }, error = conditionMessage)
  expect_identical(msg(ccall("Vondrel_metal_file_ivf_plan_v1", memory_source(diag(3), 3, 3), 1L, 1e9)),
                   "File-backed KNN requires f32 or fbin input")
  expect_identical(msg(ccall("Vondrel_metal_file_ivf_plan_v1", view_source(memory_source(diag(3), 3, 3), 1, 2),
                             1L, 1e9)), "File-backed KNN requires f32 or fbin input")
  expect_identical(msg(ccall("Vondrel_metal_file_ivf_plan_v1", view_source(s100, 3, 2), 1L, 1e9)),
                   "File-backed view exceeds its source")
  expect_identical(msg(ccall("Vondrel_metal_file_ivf_v1")), "File-backed Metal IVF is unavailable on this platform")
})
