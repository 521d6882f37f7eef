# The call envelope as seen through the routines: argument conversion,
# failure messages, the random-number scope and R's own argument count check.

m <- matrix(c(3, 4, 0, 1, 1, 1), 2)
knn_i <- matrix(c(1L, 2L, 2L, 1L, 1L, 2L), 2)
knn_d <- matrix(c(0, 0, 1, 1, 2, 2), 2)

message_of <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)

test_that("an implementation's message reaches R unchanged", {
  expect_identical(message_of(vcall("sort_knn_rows_cpp", knn_i, knn_d[, 1:2])),
                   "KNN indices and distances must have the same dimensions")
  err <- tryCatch(vcall("validate_projection_knn_cpp", knn_i, knn_d, 0L, 1L), error = identity)
  expect_identical(conditionMessage(err), "n_reference must be positive")
  expect_s3_class(err, "error")
})

test_that("conversion failures give Rcpp's messages", {
  expect_identical(message_of(vcall("validate_projection_knn_cpp", knn_i, knn_d, c(2, 3), 1L)),
                   "Expecting a single value: [extent=2].")
  expect_identical(message_of(vcall("validate_projection_knn_cpp", knn_i, knn_d, "2", 1L)),
                   "Not compatible with requested type: [type=character; target=integer].")
  expect_identical(message_of(vcall("standardize_cpu_cpp", c(1, 2, 3))), "Not a matrix.")
  expect_identical(message_of(vcall("standardize_cpu_cpp", data.frame(a = 1:2))),
                   "Not compatible with requested type: [type=list; target=double].")
  expect_identical(message_of(vcall("normalized_float32_transform_cpp", m, c("cosine", "correlation"))),
                   "Expecting a single string value: [type=character; extent=2].")
  expect_identical(message_of(vcall("row_normalize_cpp", m, c(TRUE, FALSE))),
                   "Expecting a single value: [extent=2].")
  expect_identical(message_of(vcall("mips_l2_to_shifted_inner_product_distance_cpp", knn_d, 1, numeric(0))),
                   "Expecting a single value: [extent=0].")
})

test_that("scalars are coerced the way R does", {
  expect_identical(vcall("validate_projection_knn_cpp", knn_i, knn_d, 2L, 2.9),
                   vcall("validate_projection_knn_cpp", knn_i, knn_d, 2L, 2L))
  expect_identical(ncol(vcall("validate_projection_knn_cpp", knn_i, knn_d, 2.9, 2.9)$indices), 2L)
  expect_identical(vcall("row_normalize_cpp", m, NA), vcall("row_normalize_cpp", m, TRUE))
  expect_false(identical(vcall("row_normalize_cpp", m, FALSE), vcall("row_normalize_cpp", m, TRUE)))
  expect_identical(vcall("row_normalize_cpp", m, 2L), vcall("row_normalize_cpp", m, TRUE))
  expect_identical(message_of(vcall("normalized_float32_transform_cpp", m, NA_character_)),
                   "normalized_float32_transform_cpp requires cosine or correlation")
  # An integer matrix given for a double matrix is converted; the argument is kept.
  ints <- matrix(c(1L, 2L, 3L, 5L), 2)
  expect_identical(vcall("standardize_cpu_cpp", ints), vcall("standardize_cpu_cpp", ints + 0))
  expect_identical(typeof(ints), "integer")
  # A double matrix given for an integer matrix is truncated towards zero.
  expect_identical(vcall("prepend_self_neighbors_cpp", matrix(c(2.9, 1.2), 2), matrix(0, 2, 1))$indices,
                   matrix(c(1L, 2L, 2L, 1L), 2))
})

test_that("R's generator state is the same after a successful and a failing call", {
  set.seed(42)
  before <- .Random.seed
  vcall("sort_knn_rows_cpp", knn_i, knn_d)
  expect_identical(.Random.seed, before)
  message_of(vcall("standardize_cpu_cpp", matrix(c(1, NaN), 2)))
  expect_identical(.Random.seed, before)
  message_of(vcall("standardize_cpu_cpp", "not a matrix"))
  expect_identical(.Random.seed, before)
  expect_identical(runif(1), { set.seed(42); runif(1) })
})

test_that("a wrong argument count is refused by R itself", {
  expect_identical(message_of(.Call("_Vondrel_sort_knn_rows_cpp", knn_i, PACKAGE = "Vondrel")),
                   "Incorrect number of arguments (1), expecting 2 for '_Vondrel_sort_knn_rows_cpp'")
  expect_identical(message_of(.Call("_Vondrel_standardize_cpu_cpp", m, m, PACKAGE = "Vondrel")),
                   "Incorrect number of arguments (2), expecting 1 for '_Vondrel_standardize_cpu_cpp'")
})
