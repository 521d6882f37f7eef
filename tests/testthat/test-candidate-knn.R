cand <- function(data, points, candidates, k, metric = "euclidean", squared = FALSE, exclude_self = FALSE,
                 threads = 1L, routine = "candidate_knn_cpp") {
  storage.mode(candidates) <- "integer"
  vcall(routine, data, points, candidates, as.integer(k), metric, squared, exclude_self, TRUE, as.integer(threads))
}

test_that("re-ranking every row equals the exact search in all metrics", {
  set.seed(21)
  data <- matrix(rnorm(60 * 5), 60, 5)
  points <- matrix(rnorm(25 * 5), 25, 5)
  all_rows <- t(replicate(25, sample(60)))
  for (metric in c("euclidean", "cosine", "correlation", "inner_product")) for (threads in c(1L, 3L)) {
    got <- cand(data, points, all_rows, 6L, metric, threads = threads)
    want <- vcall("nn_cpp", data, points, 6L, metric, FALSE, FALSE, 0, FALSE, 1L, FALSE)
    expect_identical(got$indices, want$indices, info = metric)
    expect_identical(got$distances, want$distances, info = metric)
    expect_identical(got$n_threads, threads)
  }
  got <- cand(data, data, t(replicate(60, sample(60))), 4L, squared = TRUE, exclude_self = TRUE)
  want <- knn_reference(data, data, 4L, exclude_self = TRUE, squared = TRUE)
  expect_knn_equal(got, want)
})

test_that("repeated, missing and out-of-range candidates are skipped; short rows are padded", {
  data <- cbind(as.numeric(1:10), 0)
  points <- rbind(c(0, 0), c(10, 0))
  candidates <- rbind(c(3, 3, 3, NA, 0, 11, 5),
                      c(2, NA, NA, NA, NA, NA, NA))
  got <- cand(data, points, candidates, 3L)
  expect_identical(got$indices, rbind(c(3L, 5L, NA), c(2L, NA, NA)))
  expect_identical(got$distances, rbind(c(3, 5, Inf), c(8, Inf, Inf)))
  got <- cand(data, data[1:2, ], rbind(c(1, 2), c(2, 1)), 2L, exclude_self = TRUE)
  expect_identical(got$indices, rbind(c(2L, NA), c(1L, NA)))
})

test_that("candidate routines check their arguments in order", {
  d <- matrix(rnorm(12), 6, 2)
  c1 <- matrix(1L, 6, 3)
  expect_error(cand(d[0, , drop = FALSE], d, c1, 1L), "^data and points must have at least one row$")
  expect_error(cand(d, matrix(0, 6, 3), c1, 1L), "^data and points must have the same positive number of columns$")
  expect_error(cand(d, d, matrix(1L, 5, 3), 1L),
               "^candidate_indices must have one row per query and at least one column$")
  expect_error(cand(d, d, c1, 4L), "^k must be in \\[1, ncol\\(candidate_indices\\)\\]$")
  expect_error(cand(d, d, c1, 0L), "^k must be in \\[1, ncol\\(candidate_indices\\)\\]$")
  expect_error(cand(d, d, c1, 1L, "l2"), "^unsupported metric$")
})

test_that("the float32 twin scores widened floats and reports the data view", {
  skip_if_not_installed("float")
  set.seed(22)
  data <- matrix(rnorm(40 * 4), 40, 4)
  points <- matrix(rnorm(9 * 4), 9, 4)
  candidates <- t(replicate(9, sample(40, 12)))
  rounded <- function(x) knn_f32_round(x)
  want <- cand(rounded(data), rounded(points), candidates, 5L, "cosine")
  got <- cand(knn_f32(data), knn_f32(points), candidates, 5L, "cosine", routine = "candidate_knn_float32_cpp")
  expect_identical(names(got), c("indices", "distances", "n_threads", "input_type", "input_layout",
                                 "input_owns_data", "float32_compatibility_conversion"))
  expect_identical(got[1:3], want)
  expect_identical(got$input_layout, "float32_column_major_payload_to_row_major")
  x <- knn_f32(data)
  self <- cand(x, x, t(replicate(40, sample(40, 12))), 3L, routine = "candidate_knn_float32_cpp")
  expect_identical(self$input_layout, "float32_column_major_payload_to_row_major")
  dbl <- cand(data, points, candidates, 5L, routine = "candidate_knn_float32_cpp")
  expect_identical(dbl$input_layout, "r_double_column_major_to_row_major_float32")
  expect_true(dbl$float32_compatibility_conversion)
  expect_error(cand(data, cbind(points, NaN), candidates, 5L, routine = "candidate_knn_float32_cpp"),
               "^points requires finite values$")
})

test_that("inner product scores are plain dot products with NA outside the rows", {
  data <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)
  points <- rbind(c(1, -1), c(0.5, 2))
  idx <- rbind(c(1L, 3L, 0L), c(4L, NA, 2L))
  want <- rbind(c(1 - 4, 3 - 6, NA), c(NA, NA, 0.5 * 2 + 2 * 5))
  for (threads in c(0L, 1L, 2L)) {
    expect_identical(vcall("inner_product_scores_float32_cpp", data, points, idx, threads), want)
  }
  expect_error(vcall("inner_product_scores_float32_cpp", data, matrix(0, 2, 3), idx, 1L),
               "^data and points must have the same number of columns$")
  expect_error(vcall("inner_product_scores_float32_cpp", data, points, idx[1, , drop = FALSE], 1L),
               "^indices must have one row per query$")
  expect_error(vcall("inner_product_scores_float32_cpp", data, "x", idx, 1L), "points")
})

test_that("a huge thread request is capped and gives the same answer", {
  set.seed(23)
  data <- matrix(rnorm(600 * 3), 600, 3)
  candidates <- t(replicate(600, sample(600, 10)))
  one <- cand(data, data, candidates, 4L, threads = 1L)
  many <- cand(data, data, candidates, 4L, threads = .Machine$integer.max)
  expect_identical(many[1:2], one[1:2])
  expect_lte(many$n_threads, 256L)
  grid_one <- vcall("grid2d_self_knn_cpp", data[, 1:2], 3L, TRUE, 1L, 8L, FALSE)
  grid_many <- vcall("grid2d_self_knn_cpp", data[, 1:2], 3L, TRUE, .Machine$integer.max, 8L, FALSE)
  expect_identical(grid_many[1:2], grid_one[1:2])
  expect_lte(grid_many$n_threads, 256L)
})
