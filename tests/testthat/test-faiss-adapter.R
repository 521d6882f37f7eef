# The FAISS adapter: reading matrix arguments, converting FAISS answers,
# re-sorting rows and the GPU transfer metadata.

test_that("FAISS answers convert per distance mode, with self-skipping", {
  convert <- function(labels, distances, k, mode, self = FALSE, float = FALSE) {
    fbcall("bridge_faiss_result_list", labels, distances, as.integer(k), self, self,
           as.integer(mode), float)
  }
  # Mode 2 clamps only just outside [0, 2].
  ips <- matrix(c(1 + 5e-7, 1.01, -1 - 5e-7, -1.5, 0.25), 1)
  got <- convert(matrix(0:4, 1), ips, 5, 2)
  expect_equal(got$distances[1, ], c(0, -0.01, 2, 2.5, 0.75), tolerance = 1e-6)
  expect_identical(got$indices, matrix(1:5, 1))
  expect_identical(got$metric, "one_minus_inner_product")
  # Mode 1: the best kept entry gets 0; the skipped own row takes no part.
  got <- convert(rbind(c(0, 1, 2), c(1, 2, 0)), rbind(c(9, 4, 3), c(8, 6, 1)), 2, 1, self = TRUE)
  expect_identical(got$indices, rbind(c(2L, 3L), c(3L, 1L)))
  expect_equal(got$distances, rbind(c(0, 1), c(0, 5)))
  # Mode 0: square roots, negatives as 0; -1 labels are skipped.
  got <- convert(matrix(c(-1, 3, 5), 1), matrix(c(0, -1, 4), 1), 2, 0)
  expect_identical(got$indices, matrix(c(4L, 6L), 1))
  expect_identical(got$distances, matrix(c(0, 2), 1))
  # Own row absent from k + 1 answers: the first k are reported.
  got <- convert(rbind(c(4, 5, 6)), rbind(c(1, 4, 9)), 2, 0, self = TRUE)
  expect_identical(got$indices, matrix(c(5L, 6L), 1))
  # Too few usable entries.
  expect_error(convert(matrix(c(0, 1), 1), matrix(c(0, 1), 1), 2, 0, self = TRUE),
               "FAISS returned fewer neighbors than requested", fixed = TRUE)
  expect_error(convert(matrix(c(3, -1), 1), matrix(c(0, 1), 1), 2, 0),
               "FAISS returned fewer neighbors than requested", fixed = TRUE)
})

test_that("the result list keeps its element order and marks float storage", {
  got <- fbcall("bridge_faiss_result_list", matrix(c(0, 1), 1), matrix(c(1, 4), 1), 2L, FALSE,
                FALSE, 0L, TRUE)
  expect_identical(names(got), c("indices", "distances", "index_type", "exact", "nprobe",
                                 "metric", "distance_type"))
  expect_identical(attr(got, "distance_type"), "float32")
  expect_s4_class(got$distances, "float32")
  expect_identical(float::dbl(got$distances), matrix(c(1, 2), 1))
  dbl <- fbcall("bridge_faiss_result_list", matrix(c(0, 1), 1), matrix(c(1, 4), 1), 2L, FALSE,
                FALSE, 0L, FALSE)
  expect_false("distance_type" %in% names(dbl))
  expect_null(attr(dbl, "distance_type"))
})

test_that("rows re-sort good entries first, by distance then index", {
  got <- fbcall("bridge_faiss_sort_rows", matrix(c(7L, 2L, 3L, NA), 1), matrix(c(0.5, Inf, 0.5, 0.1), 1))
  expect_identical(got$indices, matrix(c(3L, 7L, NA, 2L), 1))
  expect_identical(got$distances, matrix(c(0.5, 0.5, 0.1, Inf), 1))
})

test_that("the GPU transfer metadata reads VONDREL_FAISS_GPU_REUSE_RESOURCES", {
  meta <- function(value) {
    vars <- c(VONDREL_FAISS_GPU_REUSE_RESOURCES = value)
    if (is.na(value)) {
      old <- Sys.getenv("VONDREL_FAISS_GPU_REUSE_RESOURCES", unset = NA)
      Sys.unsetenv("VONDREL_FAISS_GPU_REUSE_RESOURCES")
      on.exit(if (!is.na(old)) Sys.setenv(VONDREL_FAISS_GPU_REUSE_RESOURCES = old))
      return(fbcall("bridge_faiss_gpu_metadata", 100L, 10L, 8L, 6L))
    }
    with_env(vars, fbcall("bridge_faiss_gpu_metadata", 100L, 10L, 8L, 6L))
  }
  m <- meta(NA)
  expect_identical(names(m)[c(1, 7, 21)], c("accelerator", "gpu_resources_reused", "cpu_side_result_repair"))
  expect_length(m, 21)
  expect_true(m$gpu_resources_reused)
  expect_identical(m$host_to_device_bytes_minimum, 100 * 8 * 4 + 10 * 8 * 4)
  expect_identical(m$device_to_host_result_bytes_minimum, 10 * 6 * 12)
  for (v in c("0", "false", "FALSE", "no", "NO", "off", "OFF")) expect_false(meta(v)$gpu_resources_reused, info = v)
  for (v in c("Off", "2", "yes")) expect_true(meta(v)$gpu_resources_reused, info = v)
})

test_that("the float32 view reads each input form and normalises on request", {
  m <- rbind(c(0, 0, 0), c(2, 2, 2), c(1, -2, 4))
  v <- fbcall("bridge_faiss_view", m, "cosine", FALSE)
  expect_identical(v$zero_rows, c(1L, 0L, 0L))
  expect_equal(v$rows[2, ], rep(1 / sqrt(3), 3), tolerance = 1e-7)
  expect_identical(v$input_layout, "r_double_column_major_to_row_major_float32")
  cor <- fbcall("bridge_faiss_view", m, "correlation", FALSE)
  expect_identical(cor$zero_rows, c(1L, 1L, 0L))
  expect_identical(cor$rows[2, ], c(0, 0, 0))

  f <- make_f32(m)
  raw <- fbcall("bridge_faiss_view", f, "cosine", FALSE)
  expect_identical(raw$rows, m)  # a float32 payload is not normalised while reading
  normed <- fbcall("bridge_faiss_view", f, "cosine", TRUE)
  expect_identical(normed$input_layout, "float32_column_major_payload_to_row_major_normalized_copy")
  expect_true(normed$input_owns_data)
  expect_identical(normed$zero_rows, c(1L, 0L, 0L))
  expect_false(normed$float32_compatibility_conversion)

  one_row <- fbcall("bridge_faiss_view", make_f32(m[3, , drop = FALSE]), "euclidean", FALSE)
  expect_identical(one_row$input_layout, "float32_payload_direct_row_compatible")
  expect_false(one_row$input_owns_data)
  one_col <- fbcall("bridge_faiss_view", make_f32(m[, 3, drop = FALSE]), "euclidean", FALSE)
  expect_identical(one_col$input_layout, "float32_payload_direct_row_compatible")
  s4d <- fbcall("bridge_faiss_view", make_f32(m, payload = "double"), "euclidean", FALSE)
  expect_identical(s4d$input_layout, "s4_double_column_major_to_row_major_float32")
  expect_true(s4d$float32_compatibility_conversion)
  rawp <- fbcall("bridge_faiss_view", make_f32(m, payload = "raw"), "euclidean", FALSE)
  expect_identical(rawp$rows, m)
  # A large payload takes the threaded scan and transpose.
  big <- matrix(seq_len(300 * 250) / 7, 300)
  bv <- fbcall("bridge_faiss_view", make_f32(big), "euclidean", FALSE)
  expect_identical(bv$rows, f32_round(big))
})
