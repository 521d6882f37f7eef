# Exact FAISS Flat routes against an R brute force, with their result layout.

set.seed(11)
flat_data <- matrix(rnorm(120 * 6), 120)
flat_points <- matrix(rnorm(30 * 6), 30)
unit_rows <- function(m) m / sqrt(rowSums(m^2))

expect_knn_close <- function(result, ref, tol = 1e-4) {
  expect_identical(result$indices, ref$indices)
  expect_equal(faiss_distances(result), ref$distances, tolerance = tol)
}

test_that("double Flat routes equal the brute force, with their elements in order", {
  base <- c("indices", "distances", "index_type", "exact", "metric", faiss_search_names)
  routes <- list(
    list("nn_faiss_flat_cpp", "IndexFlatL2", "euclidean", "euclidean", identity),
    list("nn_faiss_flat_ip_cpp", "IndexFlatIP", "inner_product_similarity_shifted_to_distance",
         "inner_product", identity),
    list("nn_faiss_flat_normalized_ip_distance_cpp", "IndexFlatIP", "one_minus_inner_product",
         "cosine", unit_rows))
  for (r in routes) {
    data <- r[[5]](flat_data); points <- r[[5]](flat_points)
    got <- vcall(r[[1]], data, points, 5L, FALSE, 2L)
    expect_identical(names(got), base)
    expect_identical(got$index_type, r[[2]])
    expect_identical(got$metric, r[[3]])
    expect_true(got$exact)
    expect_identical(got$search_seconds_scope, "faiss_index_search")
    expect_knn_close(got, knn_reference(data, points, 5L, r[[4]]))
    self <- vcall(r[[1]], data, data, 4L, TRUE, 1L)
    expect_knn_close(self, knn_reference(data, data, 4L, r[[4]], exclude_self = TRUE))
  }
})

test_that("the float32 Flat route equals the brute force in four metrics and three input forms", {
  set.seed(12)
  data <- matrix(rnorm(80 * 5), 80)
  points <- matrix(rnorm(20 * 5), 20)
  forms <- list(double = identity, column_major = function(m) make_f32(m),
                row_major = function(m) make_f32(m, row_major = TRUE))
  for (metric in c("euclidean", "cosine", "correlation", "inner_product")) {
    ref <- knn_reference(data, points, 6L, metric)
    for (form in names(forms)) {
      for (storage in c("double", "float")) {
        got <- vcall("nn_faiss_flat_float32_cpp", forms[[form]](data), forms[[form]](points), 6L,
                     FALSE, 2L, metric, storage)
        info <- paste(metric, form, storage)
        normalized_double <- metric %in% c("cosine", "correlation") && storage == "double"
        want <- c("indices", "distances", "index_type", "exact", "metric",
                  if (storage == "float") "distance_type", faiss_search_names,
                  if (normalized_double) "metric_transform", faiss_input_names)
        expect_identical(names(got), want, info = info)
        expect_identical(got$indices, ref$indices, info = info)
        expect_equal(faiss_distances(got), ref$distances, tolerance = 1e-4, info = info)
        expect_identical(got$metric, if (normalized_double) metric else
                           switch(metric, euclidean = "euclidean", inner_product =
                                    "inner_product_similarity_shifted_to_distance",
                                  "one_minus_inner_product"), info = info)
        if (storage == "float") {
          expect_s4_class(got$distances, "float32")
          expect_null(attr(got$distances, "dim"))  # the object itself has no dim
          expect_identical(dim(got$distances@Data), dim(got$indices))
          expect_identical(attr(got, "distance_type"), "float32")
        } else {
          expect_null(attr(got, "distance_type"))
        }
      }
    }
  }
})

test_that("the float32 routes report how the rows were read", {
  data <- flat_data[1:40, ]
  rm <- make_f32(data, row_major = TRUE)
  same <- vcall("nn_faiss_flat_float32_cpp", rm, rm, 3L, TRUE, 1L, "euclidean", "double")
  expect_identical(same$input_layout, "float32_payload_direct_row_major")
  expect_false(same$input_owns_data)
  two <- vcall("nn_faiss_flat_float32_cpp", data, make_f32(flat_points, row_major = TRUE), 3L,
               FALSE, 1L, "euclidean", "double")
  expect_identical(two$input_layout,
                   "data=r_double_column_major_to_row_major_float32;points=float32_payload_direct_row_major")
  expect_true(two$input_owns_data)
  expect_true(two$float32_compatibility_conversion)
  cm <- make_f32(data)
  cos <- vcall("nn_faiss_flat_float32_cpp", cm, cm, 3L, FALSE, 1L, "cosine", "double")
  expect_identical(cos$input_layout, "float32_column_major_payload_to_row_major_normalized_copy")
})

test_that("the pre-transformed route searches the rows as given", {
  data <- unit_rows(flat_data)
  points <- unit_rows(flat_points)
  got <- vcall("nn_faiss_flat_pretransformed_float32_cpp", make_f32(data, row_major = TRUE),
               make_f32(points, row_major = TRUE), 4L, FALSE, 2L, "float")
  expect_identical(names(got), c("indices", "distances", "index_type", "exact", "metric",
                                 "distance_type", faiss_search_names, faiss_input_names))
  expect_identical(got$index_type, "IndexFlatIP")
  expect_identical(got$metric, "one_minus_inner_product")
  expect_identical(attr(got, "distance_type"), "float32")
  expect_identical(got$input_layout,
                   "data=float32_payload_direct_row_major;points=float32_payload_direct_row_major")
  expect_knn_close(got, knn_reference(data, points, 4L, "cosine"))
})

test_that("self-exclusion is by position: query row i drops data row i", {
  x <- flat_data[1:100, ]
  self <- vcall("nn_faiss_flat_cpp", x, x, 5L, TRUE, 1L)
  expect_false(any(self$indices == seq_len(100)))
  expect_knn_close(self, knn_reference(x, x, 5L, exclude_self = TRUE))
  # Another matrix of the same rows: excluded by position like the data.
  other <- x + 0
  f <- make_f32(x)
  expect_identical(vcall("nn_faiss_flat_cpp", x, other, 5L, TRUE, 1L)$indices, self$indices)
  expect_identical(vcall("nn_faiss_flat_ip_cpp", x, other, 5L, TRUE, 1L)$indices,
                   vcall("nn_faiss_flat_ip_cpp", x, x, 5L, TRUE, 1L)$indices)

  # The pre-transformed route makes no row-count check: 10 query rows
  # against 20 data rows, query row i drops data row i (not its copy).
  u <- flat_data[1:20, ] / sqrt(rowSums(flat_data[1:20, ]^2))
  fu <- make_f32(u)
  head10 <- vcall("nn_faiss_flat_pretransformed_float32_cpp", fu, make_f32(u[1:10, ]), 3L, TRUE, 1L, "double")
  expect_identical(head10$indices, vcall("nn_faiss_flat_pretransformed_float32_cpp", fu, fu, 3L, TRUE, 1L,
                                         "double")$indices[1:10, ])
  tail10 <- vcall("nn_faiss_flat_pretransformed_float32_cpp", fu, make_f32(u[11:20, ]), 3L, TRUE, 1L, "double")
  expect_identical(tail10$indices[, 1], 11:20)
  expect_false(any(tail10$indices == seq_len(10)))

  # Each route's own check and text; k = nrow(data) with exclusion runs and
  # ends short.
  cases <- list(
    list("nn_faiss_flat_cpp", list(x, x[1:10, ], 5L, TRUE, 1L), "self-neighbor exclusion requires points to be data"),
    list("nn_faiss_flat_normalized_ip_distance_cpp", list(x, x[1:99, ], 5L, TRUE, 1L),
         "self-neighbor exclusion requires points to be data"),
    list("nn_faiss_flat_float32_cpp", list(f, make_f32(x), 3L, TRUE, 1L, "euclidean", "double"),
         "self-neighbor exclusion requires points to be data"),
    list("nn_faiss_flat_cpp", list(x, x, 100L, TRUE, 1L), "FAISS returned fewer neighbors than requested"),
    list("nn_faiss_flat_ip_cpp", list(x, x, 100L, TRUE, 1L), "FAISS returned fewer neighbors than requested"),
    list("nn_faiss_flat_float32_cpp", list(f, f, 100L, TRUE, 1L, "euclidean", "double"),
         "FAISS returned fewer neighbors than requested"),
    list("nn_faiss_flat_pretransformed_float32_cpp", list(fu, make_f32(u[1:10, ]), 20L, TRUE, 1L, "double"),
         "FAISS returned fewer neighbors than requested"))
  for (case in cases) {
    msg <- tryCatch({ do.call(vcall, c(case[[1]], case[[2]])); "no error" }, error = conditionMessage)
    expect_identical(msg, case[[3]], info = case[[1]])
  }
})

test_that("the direct low-dimensional path matches FAISS and breaks ties by row", {
  set.seed(13)
  for (d in 1:4) {
    data <- matrix(rnorm(300 * d), 300)
    points <- matrix(rnorm(50 * d), 50)
    got <- vcall("nn_faiss_flat_cpp", data, points, 7L, FALSE, 2L)
    expect_identical(got$search_seconds_scope,
                     if (d <= 3) "direct_low_dim_flat_l2" else "faiss_index_search")
    expect_identical(got$search_batch_size, 50L)
    expect_identical(got$search_batches, 1L)
    expect_knn_close(got, knn_reference(data, points, 7L))
  }
  # Rows 4 and 2 lie at the same distance from the query as 7 and 9 do.
  data <- rbind(c(5, 5), c(1, 0), c(5, 5), c(-1, 0), c(5, 5), c(5, 5), c(0, 1), c(5, 5), c(0, -1))
  got <- vcall("nn_faiss_flat_cpp", data, matrix(0, 1, 2), 4L, FALSE, 1L)
  expect_identical(got$indices, matrix(c(2L, 4L, 7L, 9L), 1))
})

test_that("the query batch size follows VONDREL_FAISS_QUERY_BATCH_SIZE", {
  set.seed(14)
  data <- matrix(rnorm(40 * 4), 40)
  points <- matrix(rnorm(5000 * 4), 5000)
  cases <- list(c("1000abc", 1000, 5), c("0", 5000, 1), c("-5", 5000, 1), c("abc", 5000, 1),
                c("", 5000, 1), c("99999999999", 5000, 1), c(" +700", 700, 8))
  for (case in cases) {
    got <- with_faiss_env(c(VONDREL_FAISS_QUERY_BATCH_SIZE = case[1]),
                    vcall("nn_faiss_flat_cpp", data, points, 3L, FALSE, 2L))
    expect_identical(c(got$search_batch_size, got$search_batches, got$query_call_count),
                     as.integer(c(case[2], case[3], case[3])), info = case[1])
  }
  ref <- knn_reference(data, points[1:50, ], 3L)
  expect_identical(got$indices[1:50, ], ref$indices)
})

test_that("default batch sizes depend on the neighbours asked per query", {
  batches <- function(nq, k, gpu) faiss_bcall("bridge_faiss_batches", nq, k, gpu, "", NA_integer_)
  with_faiss_env(c(VONDREL_FAISS_QUERY_BATCH_SIZE = "", VONDREL_FAISS_GPU_QUERY_BATCH_SIZE = ""), {
    expect_identical(unname(batches(20000L, 511L, FALSE)), c(16384L, 2L))
    expect_identical(unname(batches(20000L, 512L, FALSE)), c(8192L, 3L))
    expect_identical(unname(batches(20000L, 511L, TRUE)), c(8192L, 3L))
    expect_identical(unname(batches(20000L, 512L, TRUE)), c(4096L, 5L))
    expect_identical(unname(batches(300L, 10L, FALSE)), c(300L, 1L))
    expect_identical(unname(batches(0L, 10L, FALSE)), c(1L, 0L))
  })
  with_faiss_env(c(VONDREL_FAISS_GPU_QUERY_BATCH_SIZE = "3000"),
           expect_identical(unname(batches(9000L, 10L, TRUE)), c(3000L, 3L)))
  # A self-search with exclusion asks k + 1: k = 511 uses the wide default.
  set.seed(15)
  x <- matrix(runif(8200 * 4), 8200)
  got <- with_faiss_env(c(VONDREL_FAISS_QUERY_BATCH_SIZE = ""), vcall("nn_faiss_flat_cpp", x, x, 511L, TRUE, 4L))
  expect_identical(c(got$search_batch_size, got$search_batches), c(8192L, 2L))
})

test_that("a GPU batch out of temporary memory is retried with half the batch", {
  both <- "TemporaryMemoryOverflow: cudaMalloc error out of memory"
  with_faiss_env(c(VONDREL_FAISS_GPU_QUERY_BATCH_SIZE = ""), {
    expect_identical(unname(faiss_bcall("bridge_faiss_batches", 4096L, 10L, TRUE, both, 2048L)),
                     c(2048L, 2L))
    expect_identical(unname(faiss_bcall("bridge_faiss_batches", 4096L, 10L, TRUE, both, 1000L)),
                     c(512L, 8L))
    expect_error(faiss_bcall("bridge_faiss_batches", 4096L, 10L, TRUE, "TemporaryMemoryOverflow", 2048L),
                 "TemporaryMemoryOverflow")
    expect_error(faiss_bcall("bridge_faiss_batches", 4096L, 10L, FALSE, both, 2048L), "cudaMalloc")
  })
})

test_that("rows that normalise to zero are repaired for cosine and correlation", {
  set.seed(16)
  x <- matrix(runif(8 * 4, 1, 2), 8)  # nonzero rows far from orthogonal
  x[2, ] <- 0
  x[5, ] <- 0
  got <- vcall("nn_faiss_flat_float32_cpp", x, x, 3L, TRUE, 1L, "cosine", "double")
  expect_identical(got$indices[2, ], c(5L, 1L, 3L))
  expect_identical(got$indices[5, ], c(2L, 1L, 3L))
  expect_identical(got$distances[2, ], c(0, 1, 1))
  expect_identical(got$metric, "cosine")
  expect_identical(got$metric_transform, "row_l2_normalize_then_IndexFlatIP")
  ref <- knn_reference(x, x, 3L, "cosine", exclude_self = TRUE)
  expect_identical(got$indices[-c(2, 5), ], ref$indices[-c(2, 5), ])
  expect_equal(got$distances, ref$distances, tolerance = 1e-5)

  const <- matrix(rep(c(3, 0, -2, 7), each = 4), 4)  # every row constant
  cor <- vcall("nn_faiss_flat_float32_cpp", const, const, 2L, FALSE, 1L, "correlation", "double")
  expect_identical(cor$indices, matrix(rep(1:2, each = 4), 4))
  expect_identical(cor$distances, matrix(0, 4, 2))
  expect_identical(cor$metric_transform, "row_center_l2_normalize_then_IndexFlatIP")

  # A zero row forces double storage.
  flt <- vcall("nn_faiss_flat_float32_cpp", make_f32(x), make_f32(x), 3L, FALSE, 1L, "cosine", "float")
  expect_type(flt$distances, "double")
  expect_false("distance_type" %in% names(flt))
  expect_null(attr(flt, "distance_type"))
  euc <- vcall("nn_faiss_flat_float32_cpp", x, x, 3L, FALSE, 1L, "euclidean", "float")
  expect_identical(euc$metric, "euclidean")
  expect_identical(euc$distance_type, "float32")
  expect_false("metric_transform" %in% names(euc))
})

test_that("the Flat routes refuse bad input with their messages", {
  x <- flat_data[1:10, ]
  bad <- x; bad[3, 2] <- NA
  huge <- x; huge[1, 1] <- 1e300
  nodata <- asS4(matrix(1L, 10, 6))  # an S4 object without a Data slot
  f <- make_f32(x)
  inf <- make_f32(replace(x, 4, Inf))
  cases <- list(
    list("nn_faiss_flat_cpp", list(x, x, 0L, FALSE, 1L), "k must be in [1, nrow(data)]"),
    list("nn_faiss_flat_cpp", list(x, x, 11L, FALSE, 1L), "k must be in [1, nrow(data)]"),
    list("nn_faiss_flat_cpp", list(x, x[, 1:3], 2L, FALSE, 1L), "same number of columns"),
    list("nn_faiss_flat_cpp", list(x[0, ], x, 2L, FALSE, 1L), "at least one row"),
    list("nn_faiss_flat_ip_cpp", list(bad, x, 2L, FALSE, 1L), "FAISS backend requires finite numeric input"),
    list("nn_faiss_flat_cpp", list(x, huge, 2L, FALSE, 1L), "FAISS backend requires finite numeric input"),
    list("nn_faiss_flat_float32_cpp", list(x, x, 2L, FALSE, 1L, "euclidean", "half"),
         "`distance_storage` must be \"double\" or \"float\""),
    list("nn_faiss_flat_float32_cpp", list(x, x, 2L, FALSE, 1L, "manhattan", "double"),
         "FAISS float32 Flat input supports metric"),
    list("nn_faiss_flat_float32_cpp", list(huge, x, 2L, FALSE, 1L, "euclidean", "double"),
         "FAISS float32 input requires finite values representable in float32"),
    list("nn_faiss_flat_float32_cpp", list(inf, inf, 2L, FALSE, 1L, "euclidean", "double"),
         "FAISS float32 input requires finite values representable in float32"),
    list("nn_faiss_flat_float32_cpp", list(bad, bad, 2L, FALSE, 1L, "cosine", "double"),
         "metric normalization requires finite values"),
    list("nn_faiss_flat_float32_cpp", list(nodata, x, 2L, FALSE, 1L, "euclidean", "double"),
         "data must be a float::fl()/float32 object with an integer or raw @Data payload"),
    list("nn_faiss_flat_float32_cpp", list(x, 1:10, 2L, FALSE, 1L, "euclidean", "double"),
         "points must be a two-dimensional numeric or float32 matrix"),
    list("nn_faiss_flat_pretransformed_float32_cpp", list(f, make_f32(x[, 1:2]), 2L, FALSE, 1L, "double"),
         "same number of columns"))
  for (case in cases) {
    expect_error(do.call(vcall, c(case[[1]], case[[2]])), case[[3]], fixed = TRUE,
                 info = paste(case[[1]], case[[3]]))
  }
  # 1e300 normalises fine for cosine.
  expect_silent(vcall("nn_faiss_flat_float32_cpp", huge, huge, 2L, FALSE, 1L, "cosine", "double"))
})
