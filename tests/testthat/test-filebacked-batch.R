# Exact streaming batch KNN: every residency of query and reference gives
# the neighbours of the exact in-memory search on the same float values.

# Sources of one matrix in every residency; `x` holds float values.
residencies <- function(x) {
  list(f32 = f32_source(x), fbin = fbin_source(x),
       double = memory_source(x, nrow(x), ncol(x)),
       float32 = memory_source(make_f32(x), nrow(x), ncol(x)),
       float32_row_major = memory_source(make_f32(x, row_major = TRUE), nrow(x), ncol(x)))
}

test_that("batch results equal the exact search for every residency, view, block size and width", {
  for (d in c(5L, 40L)) {
    x <- float_matrix(203L, d, seed = d)
    sources <- residencies(x)
    ids <- c(17, 3, 3, 100, 1, 99, 42)
    # A view of rows 12..161, and a view of a view (rows 12 + 4 .. 12 + 4 + 99).
    vx <- x[12:161, , drop = FALSE]
    vvx <- vx[5:104, , drop = FALSE]
    for (name in names(sources)) {
      s <- sources[[name]]
      for (case in list(list(q = s, r = s, data = x, qx = x, label = "whole"),
                        list(q = s, r = view_source(s, 12, 150), data = vx, qx = x, label = "view reference"),
                        list(q = view_source(view_source(s, 12, 150), 5, 100), r = s, data = x, qx = vvx,
                             label = "view of a view queries"))) {
        want <- nn_exact(case$data, case$qx[ids, , drop = FALSE], 6L)
        for (block in c(7L, 64L, 1000L)) {
          got <- knn_batch(case$q, case$r, ids, 6L, block_rows = block)
          info <- sprintf("d = %d, %s, %s, block %d", d, name, case$label, block)
          expect_identical(got$indices, want$indices, info = info)
          expect_identical(got$distances, want$distances, info = info)
        }
      }
    }
  }
})

test_that("query and reference of different residencies mix, and residency is reported", {
  x <- float_matrix(90L, 33L, seed = 4)
  s <- residencies(x)
  want <- nn_exact(x, x[c(5, 80, 2), ], 4L)
  for (pair in list(c("f32", "double", "mixed"), c("float32", "fbin", "mixed"),
                    c("float32_row_major", "double", "resident"), c("fbin", "f32", "file-backed"))) {
    got <- knn_batch(s[[pair[1]]], s[[pair[2]]], c(5, 80, 2), 4L, block_rows = 13L)
    expect_identical(got$indices, want$indices, info = paste(pair, collapse = " / "))
    expect_identical(got$distances, want$distances)
    expect_identical(got$residency, pair[3])
  }
  r <- knn_batch(s$double, s$float32, 1:3, 2L)
  expect_identical(r$search_seconds_scope, "complete_batch_wall_resident")
  expect_identical(names(r), c("indices", "distances", "provider", "backend_used", "method", "residency",
                               "device_ids", "exact", "index_build_seconds", "search_seconds",
                               "search_seconds_scope", "total_seconds", "query_read_seconds",
                               "reference_read_seconds", "candidate_processing_seconds",
                               "result_format_seconds", "timing_detail", "peak_ram_bytes_estimate",
                               "peak_device_bytes", "peak_device_bytes_by_id",
                               "observed_metal_owned_live_buffer_bytes", "device_memory_model"))
  expect_identical(r[c("provider", "backend_used", "method", "exact", "device_ids", "device_memory_model")],
                   list(provider = "Vondrel", backend_used = "faiss_cpu_stream_exact", method = "stream_exact",
                        exact = TRUE, device_ids = integer(0), device_memory_model = "none"))
  expect_identical(r$search_seconds, r$total_seconds)
})

test_that("ties go to the lower row, self matches are excluded on request, repeats repeat", {
  set.seed(9)
  x <- matrix(sample(0:1, 120 * 36, replace = TRUE), 120, 36)
  x[31:40, ] <- rep(x[30, ], each = 10)  # a block of identical rows
  storage.mode(x) <- "double"
  s <- f32_source(x)
  ids <- c(30, 35, 35, 1, 120)
  got <- knn_batch(s, s, ids, 8L, block_rows = 11L)
  expect_identical(got$indices, nn_exact(x, x[ids, ], 8L)$indices)
  expect_identical(got$indices[1, 1:8], 30:37)
  expect_identical(got$indices[2, ], got$indices[3, ])
  self <- knn_batch(s, s, 1:120, 8L, block_rows = 17L, exclude_self = TRUE)
  expect_identical(self$indices, nn_exact(x, x, 8L, exclude_self = TRUE)$indices)
  expect_identical(self$indices[35, 1:8], c(30:34, 36:38))
})

test_that("every kernel path and thread count gives the same result", {
  x <- float_matrix(700L, 70L, seed = 2)
  s <- f32_source(x)
  ids <- c(1:97, 600:650)
  want <- nn_exact(x, x[ids, ], 9L)
  on.exit(bcall("bridge_exact_kernel_force", -1L))
  for (path in 0:2) {
    bcall("bridge_exact_kernel_force", path)
    got <- knn_batch(s, s, ids, 9L, block_rows = 100L, threads = 3L)
    expect_identical(got$indices, want$indices, info = sprintf("kernel path %d", path))
    expect_identical(got$distances, want$distances, info = sprintf("kernel path %d", path))
  }
  bcall("bridge_exact_kernel_force", -1L)
  expect_thread_invariant(function(t) knn_batch(s, s, ids, 9L, block_rows = 100L, threads = t))
  # Wide rows: chunks of one tile, small query tiles.
  w <- float_matrix(50L, 3000L, seed = 12)
  ws <- f32_source(w)
  expect_identical(knn_batch(ws, ws, c(50, 1:9), 4L, block_rows = 37L, threads = 3L)$indices,
                   nn_exact(w, w[c(50, 1:9), ], 4L)$indices)
})

test_that("the memory estimate counts resident payloads once and allows exactly its value", {
  x <- float_matrix(1000L, 8L, seed = 3)
  s <- f32_source(x)
  run <- function(limit, q = s, r = s) knn_batch(q, r, 1:100, 5L, block_rows = 1000L, memory_limit = limit)
  expect_identical(run(67160064)$peak_ram_bytes_estimate, 67160064)
  expect_error(run(67160063), "File-backed KNN batch buffers exceed memory_limit", fixed = TRUE)
  m <- memory_source(x, 1000L, 8L)
  # The same R object counts once; a second object counts again.
  expect_identical(run(1e12, q = m, r = m)$peak_ram_bytes_estimate, 67160064 + 1000 * 8 * 8)
  m2 <- memory_source(x + 0, 1000L, 8L)
  expect_identical(run(1e12, q = m, r = m2)$peak_ram_bytes_estimate, 67160064 + 2 * 1000 * 8 * 8)
  f <- memory_source(make_f32(x), 1000L, 8L)
  expect_identical(run(1e12, q = f, r = s)$peak_ram_bytes_estimate, 67160064 + 1000 * 8 * 4)
  for (limit in c(NaN, Inf, NA))
    expect_error(run(limit), "File-backed KNN batch buffers exceed memory_limit", fixed = TRUE)
})

test_that("an fbin file written by numpy reads back the same rows", {
  python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
  skip_if(!nzchar(python), "python3 is not available")
  ok <- system2(python, c("-c", shQuote("import numpy")), stdout = FALSE, stderr = FALSE) == 0
  skip_if_not(ok, "numpy is not available")
  path <- tempfile(fileext = ".fbin")
  script <- c("import sys, numpy as np",
              "x = (np.arange(37 * 6, dtype=np.float64).reshape(37, 6) * 0.37 - 11).astype(np.float32)",
              "with open(sys.argv[1], 'wb') as f:",
              "    np.array(x.shape, dtype=np.uint32).tofile(f)",
              "    x.tofile(f)")
  py <- tempfile(fileext = ".py")
  writeLines(script, py)
  expect_identical(system2(python, c(py, path)), 0L)
  x <- f32_round(matrix(seq(0, 37 * 6 - 1) * 0.37 - 11, 37, 6, byrow = TRUE))
  s <- list(format = "fbin", path = path, nrow = 37, ncol = 6)
  got <- knn_batch(s, memory_source(x, 37L, 6L), 1:37, 1L)
  # Every row of the file is the same row of x, at distance 0.
  expect_identical(got$indices[, 1], 1:37)
  expect_identical(got$distances[, 1], rep(0, 37))
})

test_that("descriptors may be non-list values, and views nest to any depth", {
  x <- float_matrix(60L, 3L, seed = 6)
  e <- new.env()
  assign("format", "memory", e)
  assign("data", x + 0, e)
  assign("nrow", 60, e)
  assign("ncol", 3, e)
  want <- nn_exact(x[11:60, ], x[11:15, ], 3L)
  deep <- e
  for (i in 1:20000) deep <- list(format = "view", source = deep, first = 1, nrow = 60)
  deep <- view_source(deep, 11, 50)
  got <- knn_batch(deep, deep, 1:5, 3L, exclude_self = FALSE)
  expect_identical(got$indices, want$indices)
  # The list made from the environment stays protected while rows are read.
  gctorture(TRUE)
  got <- knn_batch(view_source(e, 11, 50), e, 1:5, 3L)
  gctorture(FALSE)
  expect_identical(got$indices, nn_exact(x, x[11:15, ], 3L)$indices)
})
