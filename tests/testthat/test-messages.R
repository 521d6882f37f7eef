# Every message of the matrix readers, the metric transforms and the KNN
# post-processing, quoted exactly, from one table of cases.

test_that("each failure gives its exact message", {
  skip_if_not_installed("float")
  setClass("VondrelTestNoData", representation(y = "numeric"), where = globalenv())
  on.exit(removeClass("VondrelTestNoData", where = globalenv()), add = TRUE)
  m <- matrix(c(1, 2, 3, 4), 2)
  i2 <- matrix(1:4, 2)
  lgl_data <- methods::new("float32")
  methods::slot(lgl_data, "Data", check = FALSE) <- matrix(TRUE, 2, 2)
  with_dim <- function(x, d) mcall("bridge_set_dim", x, d)
  s4 <- function(data) {
    obj <- methods::new("float32")
    methods::slot(obj, "Data", check = FALSE) <- data
    obj
  }
  short_double <- with_dim(s4(c(1, 2, 3, 4, 5)), c(2L, 3L))
  short_int <- with_dim(s4(1:5), c(2L, 3L))
  short_raw <- with_dim(make_f32(m, payload = "raw"), c(3L, 5L))
  huge <- with_dim(make_f32(m), c(.Machine$integer.max, .Machine$integer.max))
  big_raw <- with_dim(make_f32(m, payload = "raw"), c(2L^30, 2L^21))
  bad_double <- with_dim(c(1, 2, 3, 4, 5, 6), c(2L, 2L))
  nodata <- methods::new("VondrelTestNoData", y = 1)
  nan_bits <- make_f32(m)
  methods::slot(nan_bits, "Data", check = FALSE) <- matrix(c(1L, 0x7fc00000L, 3L, 4L), 2)
  view <- function(x, name) function() mcall("bridge_float32_view", x, name)
  fp <- function(x) function() vcall("matrix_fingerprint_cpp", x)
  mips_points <- function(p) function() vcall("mips_l2_float32_transform_cpp", m, p, FALSE)
  knn_i <- matrix(c(1L, 2L, 2L, 1L), 2)
  knn_d <- matrix(c(0, 0, 1, 1), 2)

  cases <- list(
    # Matrix readers, with the caller's label.
    list(fp(c(1, 2)), "x must be a two-dimensional numeric or float32 matrix"),
    list(fp(array(0, c(2, 2, 2))), "x must be a two-dimensional numeric or float32 matrix"),
    list(fp(methods::new("float32")), "x must be a two-dimensional numeric or float32 matrix"),
    list(fp(list(1, 2)), "x must be a two-dimensional numeric or float32 matrix"),
    list(mips_points(matrix(0, 0, 2)), "points must have at least one row and one column"),
    list(function() vcall("row_normalize_cpp", matrix(0, 3, 0), FALSE), "x must have at least one row and one column"),
    list(fp(huge), "matrix dimensions exceed R vector limits"),
    list(fp(i2), "x must be an ordinary R double matrix or float::fl()/float32 object"),
    list(function() vcall("mips_l2_float32_transform_cpp", i2, m, FALSE), "data must be an ordinary R double matrix or float::fl()/float32 object"),
    list(fp(structure(list(1, 2, 3, 4), dim = c(2L, 2L))), "x must be an ordinary R double matrix or float::fl()/float32 object"),
    list(fp(lgl_data), "x must be an ordinary R double matrix or float::fl()/float32 object"),
    list(view(lgl_data, "data"), "data must be a float::fl()/float32 object with an integer or raw @Data payload"),
    list(fp(bad_double), "x payload length does not match its dimensions"),
    list(view(bad_double, "points"), "points payload length does not match its dimensions"),
    list(mips_points(short_double), "points payload length does not match its dimensions"),
    list(fp(short_int), "x float32 payload length does not match its dimensions"),
    list(view(short_int, "data"), "data float32 payload length does not match its dimensions"),
    list(fp(big_raw), "x float32 payload exceeds R vector limits"),
    list(view(big_raw, "points"), "points float32 payload exceeds R vector limits"),
    list(fp(short_raw), "x float32 raw payload length does not match its dimensions"),
    list(view(short_raw, "data"), "data float32 raw payload length does not match its dimensions"),
    list(view(matrix(c(1, NaN), 1), "data"), "data requires finite values"),
    list(view(matrix(c(1, 1e39), 1), "points"), "points requires finite values"),
    list(view(nan_bits, "data"), "data requires finite values"),
    list(function() mcall("bridge_metric_code", "Euclidean"), "unsupported metric"),
    list(fp(nodata), "no slot of name \"Data\" for this object of class \"VondrelTestNoData\""),
    list(view(with_dim(nodata, c(2L, 2L)), "data"), "no slot of name \"Data\" for this object of class \"VondrelTestNoData\""),
    # Metric transforms and distance conversions.
    list(function() vcall("normalized_float32_transform_cpp", m, "euclidean"), "normalized_float32_transform_cpp requires cosine or correlation"),
    list(function() vcall("normalized_float32_transform_cpp", c(1, 2), "Cosine"), "normalized_float32_transform_cpp requires cosine or correlation"),
    list(function() vcall("row_normalize_cpp", matrix(c(1, Inf), 1), TRUE), "metric normalization requires finite values"),
    list(function() vcall("normalized_float32_transform_cpp", matrix(c(NaN, 1), 1), "cosine"), "metric normalization requires finite values"),
    list(function() vcall("mips_l2_float32_transform_cpp", m, matrix(1, 1, 3), FALSE), "data and points must have the same number of columns"),
    list(function() vcall("mips_l2_float32_transform_cpp", matrix(c(1, NA), 1), matrix(1, 1, 2), FALSE), "maximum-inner-product transforms require finite values"),
    list(function() vcall("mips_l2_float32_transform_cpp", matrix(c(1e200, 1), 1), matrix(1, 1, 2), TRUE), "maximum-inner-product transforms require finite values"),
    list(function() vcall("mips_l2_to_shifted_inner_product_distance_cpp", knn_d, numeric(0), 1), "points_norm2 must contain at least one value"),
    list(function() vcall("normalized_euclidean_to_similarity_distance_cpp", knn_i, knn_d[, 1, drop = FALSE], TRUE, c(TRUE, TRUE)), "KNN indices and distances must have the same dimensions"),
    list(function() vcall("normalized_euclidean_to_similarity_distance_cpp", knn_i, knn_d, TRUE, TRUE), "points_zero must have one value per query row"),
    list(function() vcall("restore_zero_normalized_ip_distances_cpp", knn_i, knn_d[1, , drop = FALSE], TRUE, TRUE, FALSE, FALSE), "KNN indices and distances must have the same dimensions"),
    list(function() vcall("restore_zero_normalized_ip_distances_cpp", knn_i, knn_d, TRUE, logical(3), FALSE, FALSE), "points_zero must have one value per query row"),
    # KNN post-processing.
    list(function() vcall("sort_knn_rows_cpp", knn_i, knn_d[1, , drop = FALSE]), "KNN indices and distances must have the same dimensions"),
    list(function() vcall("strip_self_neighbors_cpp", knn_i, knn_d[, 1, drop = FALSE]), "KNN indices and distances must have the same dimensions"),
    list(function() vcall("prepend_self_neighbors_cpp", knn_i[1, , drop = FALSE], knn_d), "KNN indices and distances must have the same dimensions"),
    list(function() vcall("validate_projection_knn_cpp", knn_i, matrix(0, 2, 3), 2L, 1L), "KNN indices and distances must have the same dimensions"),
    list(function() vcall("strip_self_neighbors_cpp", matrix(c(1L, NA), 2), matrix(0, 2, 1)), "KNN indices must not contain NA values"),
    list(function() vcall("strip_self_neighbors_cpp", matrix(1:2, 2), matrix(c(0, -1e-300), 2)), "KNN distances must be finite and non-negative"),
    list(function() vcall("strip_self_neighbors_cpp", matrix(1:2, 2), matrix(c(0, NaN), 2)), "KNN distances must be finite and non-negative"),
    list(function() vcall("validate_projection_knn_cpp", knn_i, matrix(c(0, Inf, 1, 1), 2), 2L, 1L), "KNN distances must be finite and non-negative"),
    list(function() vcall("validate_projection_knn_cpp", matrix(integer(0), 0, 2), matrix(0, 0, 2), 2L, 1L), "KNN must have at least one row and one neighbor column"),
    list(function() vcall("validate_projection_knn_cpp", matrix(integer(0), 2, 0), matrix(0, 2, 0), 2L, 1L), "KNN must have at least one row and one neighbor column"),
    list(function() vcall("validate_projection_knn_cpp", knn_i, knn_d, 0L, 1L), "n_reference must be positive"),
    list(function() vcall("validate_projection_knn_cpp", knn_i, knn_d, NA_integer_, 1L), "n_reference must be positive"),
    list(function() vcall("validate_projection_knn_cpp", knn_i, knn_d, 2L, 3L), "k must be in the available neighbor range"),
    list(function() vcall("validate_projection_knn_cpp", knn_i, knn_d, 2L, 0L), "k must be in the available neighbor range"),
    list(function() vcall("validate_projection_knn_cpp", knn_i, knn_d, 1L, 1L), "KNN indices must be 1-based row numbers into the reference layout"),
    list(function() vcall("validate_projection_knn_cpp", matrix(c(1L, NA), 2), matrix(0, 2, 1), 2L, 1L), "KNN indices must be 1-based row numbers into the reference layout"),
    list(function() vcall("standardize_cpu_cpp", matrix(0, 0, 2)), "data must have at least one row and one column"),
    list(function() vcall("standardize_cpu_cpp", matrix(0, 2, 0)), "data must have at least one row and one column"),
    list(function() vcall("standardize_cpu_cpp", matrix(c(1, NA), 2)), "data must contain only finite values"),
    list(function() vcall("standardize_cpu_cpp", matrix(c(1, -Inf), 2)), "data must contain only finite values")
  )
  for (cs in cases) {
    err <- tryCatch({ cs[[1]](); NULL }, error = function(e) e)
    expect_false(is.null(err), info = cs[[2]])
    if (!is.null(err)) expect_identical(conditionMessage(err), cs[[2]])
  }
})
