# Sorting, self-neighbour strip and prepend, projection checks and column
# standardisation of KNN results.

test_that("rows sort by distance with NaN and NA last, then by index with NA last", {
  r <- vcall("sort_knn_rows_cpp", matrix(c(5L, 6L, 9L, 3L), 1), matrix(c(2, NaN, 1, 1), 1))
  expect_identical(r$distances, matrix(c(1, 1, 2, NaN), 1))
  expect_identical(r$indices, matrix(c(3L, 9L, 5L, 6L), 1))
  tie <- vcall("sort_knn_rows_cpp", matrix(c(NA, 4L), 1), matrix(c(1, 1), 1))
  expect_identical(tie$indices, matrix(c(4L, NA), 1))
  na_mix <- vcall("sort_knn_rows_cpp", matrix(c(7L, NA, 2L, 8L), 1), matrix(c(NA, 3, NaN, -0), 1))
  expect_identical(na_mix$indices, matrix(c(8L, NA, 2L, 7L), 1))
  expect_identical(na_mix$distances[1, 1:2], c(0, 3))
  expect_true(all(is.na(na_mix$distances[1, 3:4])))
  one <- matrix(c(9L, 2L), 2)
  single <- vcall("sort_knn_rows_cpp", one, matrix(c(NaN, 1), 2))
  expect_identical(single$indices, one)
  expect_identical(vcall("sort_knn_rows_cpp", matrix(integer(0), 2, 0), matrix(0, 2, 0))$indices, matrix(integer(0), 2, 0))
})

test_that("sorting rows full of NaN keys stays within each row and is a total order", {
  set.seed(7)
  n <- 40
  k <- 33
  d <- matrix(sample(c(NaN, NA, 1, 2, 3, Inf, -Inf), n * k, replace = TRUE), n, k)
  idx <- matrix(sample(c(NA, 1:5), n * k, replace = TRUE), n, k)
  r <- vcall("sort_knn_rows_cpp", idx, d)
  key <- function(dv, iv) order(is.na(dv), ifelse(is.na(dv), 0, dv), is.na(iv), iv)
  for (i in seq_len(n)) {
    o <- key(d[i, ], idx[i, ])
    expect_identical(r$indices[i, ], idx[i, o])
    expect_identical(is.na(r$distances[i, ]), is.na(d[i, o]))
    expect_identical(r$distances[i, !is.na(r$distances[i, ])], d[i, o][!is.na(d[i, o])])
  }
})

strip <- function(idx, dst) vcall("strip_self_neighbors_cpp", idx, dst)

test_that("an exact self-search result is returned as is with col_start 1", {
  idx <- matrix(c(1L, 2L, 3L, 2L, 3L, 1L, 3L, 1L, 2L), 3)
  dst <- matrix(c(0, 0, 0, 1, 2, 3, 4, 5, 6), 3)
  r <- strip(idx, dst)
  expect_identical(names(r), c("indices", "distances", "has_self", "col_start", "n_neighbors", "materialized"))
  expect_identical(r[-(1:2)], list(has_self = TRUE, col_start = 1L, n_neighbors = 2L, materialized = FALSE))
  expect_identical(r$indices, idx)
  expect_identical(r$distances, dst)
})

test_that("an own entry in a later column is cut out of rebuilt matrices", {
  # Rows 1 and 2 are identical points: row 2 finds row 1 first.
  idx <- matrix(c(1L, 1L, 3L, 2L, 2L, 1L, 3L, 3L, 2L), 3)
  dst <- matrix(c(0, 0, 0, 0, 0, 1, 1, 1, 1), 3)
  r <- strip(idx, dst)
  expect_identical(r[-(1:2)], list(has_self = TRUE, col_start = 0L, n_neighbors = 2L, materialized = TRUE))
  expect_identical(r$indices, matrix(c(2L, 1L, 1L, 3L, 3L, 2L), 3))
  expect_identical(r$distances, matrix(c(0, 0, 1, 1, 1, 1), 3))
})

test_that("the self threshold is 2^-26, and one row without its own entry strips nothing", {
  idx <- matrix(c(1L, 2L, 2L, 1L), 2)
  at <- strip(idx, matrix(c(0, 2^-26, 1, 1), 2))
  expect_identical(at[-(1:2)], list(has_self = TRUE, col_start = 1L, n_neighbors = 1L, materialized = FALSE))
  expect_identical(2^-26, 1.4901161193847656e-08)
  dst_over <- matrix(c(0, 2^-25, 1, 1), 2)
  over <- strip(idx, dst_over)
  expect_identical(over[-(1:2)], list(has_self = FALSE, col_start = 0L, n_neighbors = 2L, materialized = FALSE))
  expect_identical(over$distances, dst_over)
})

test_that("0-based indices, or indices beyond the row count, are matched against the 0-based row", {
  zero_based <- strip(matrix(c(0L, 1L, 1L, 0L), 2), matrix(c(0, 0, 1, 1), 2))
  expect_identical(zero_based$col_start, 1L)
  expect_true(zero_based$has_self)
  beyond <- strip(matrix(c(0L, 1L, 5L, 5L), 2), matrix(c(1, 0, 1, 1), 2))
  expect_false(beyond$has_self)  # row 1's own index is 0: only at distance 1
  wide <- strip(matrix(c(9L, 1L, 0L, 9L), 2), matrix(c(1, 0, 0, 1), 2))
  expect_identical(wide[-(1:2)], list(has_self = TRUE, col_start = 0L, n_neighbors = 1L, materialized = TRUE))
  expect_identical(wide$indices, matrix(c(9L, 9L), 2))
})

test_that("strip edge shapes: no columns, no rows", {
  none <- strip(matrix(integer(0), 2, 0), matrix(0, 2, 0))
  expect_identical(none[-(1:2)], list(has_self = FALSE, col_start = 0L, n_neighbors = 0L, materialized = FALSE))
  empty <- strip(matrix(integer(0), 0, 3), matrix(0, 0, 3))
  expect_identical(empty[-(1:2)], list(has_self = TRUE, col_start = 1L, n_neighbors = 2L, materialized = FALSE))
  lone <- strip(matrix(1L, 1, 1), matrix(0, 1, 1))
  expect_identical(lone$n_neighbors, 0L)
})

test_that("prepend puts each row first at distance 0 without looking for one already there", {
  r <- vcall("prepend_self_neighbors_cpp", matrix(c(1L, 3L, 2L, 1L), 2), matrix(c(0, 0.5, 1, 2), 2))
  expect_identical(r$indices, matrix(c(1L, 2L, 1L, 3L, 2L, 1L), 2))
  expect_identical(r$distances, matrix(c(0, 0, 0, 0.5, 1, 2), 2))
  bare <- vcall("prepend_self_neighbors_cpp", matrix(integer(0), 3, 0), matrix(0, 3, 0))
  expect_identical(bare$indices, matrix(1:3, 3))
  expect_identical(bare$distances, matrix(0, 3, 1))
  na <- vcall("prepend_self_neighbors_cpp", matrix(NA_integer_, 1, 1), matrix(NaN, 1, 1))
  expect_identical(na$indices, matrix(c(1L, NA), 1))
})

test_that("projection KNN checks every column and cuts to k", {
  idx <- matrix(c(1L, 2L, 3L, 1L, 2L, 3L), 2)
  dst <- matrix(c(0, -0, 1, 2, 3, 4), 2)
  cut <- vcall("validate_projection_knn_cpp", idx, dst, 3L, 2L)
  expect_identical(cut$indices, idx[, 1:2])
  expect_identical(cut$distances, dst[, 1:2])
  full <- vcall("validate_projection_knn_cpp", idx, dst, 3L, 3L)
  expect_identical(full, list(indices = idx, distances = dst))
  bad <- idx
  bad[2, 3] <- 4L
  expect_error(vcall("validate_projection_knn_cpp", bad, dst, 3L, 1L),
               "KNN indices must be 1-based row numbers into the reference layout", fixed = TRUE)
  # Each cell's index is checked before its distance, cell by cell.
  both <- dst
  both[1, 1] <- -1
  bad[1, 1] <- 0L
  expect_error(vcall("validate_projection_knn_cpp", bad, both, 3L, 1L),
               "KNN indices must be 1-based row numbers into the reference layout", fixed = TRUE)
  expect_error(vcall("validate_projection_knn_cpp", idx, both, 3L, 1L),
               "KNN distances must be finite and non-negative", fixed = TRUE)
})

test_that("standardisation centres and scales each column", {
  x <- cbind(c(1, 2, 3, 6), c(5, 5, 5, 5), c(-1, 0, 0, 1))
  r <- vcall("standardize_cpu_cpp", x)
  expect_identical(names(r), c("data", "center", "scale"))
  expect_identical(r$center, c(3, 5, 0))
  expect_equal(r$scale, c(sd(x[, 1]), 1, sd(x[, 3])), tolerance = 1e-15)
  expect_equal(r$data, sweep(sweep(x, 2, r$center), 2, r$scale, "/"), tolerance = 1e-15)
  expect_identical(r$data[, 2], rep(0, 4))
  one <- vcall("standardize_cpu_cpp", matrix(c(2, -7, 0.5), 1))
  expect_identical(one, list(data = matrix(0, 1, 3), center = c(2, -7, 0.5), scale = c(1, 1, 1)))
})

test_that("a spread that overflows gives scale 1; data that would overflow is refused", {
  # Column, then its centre and scale: the centred values stay finite while
  # their squares overflow, so the scale is 1 and the data is only centred.
  kept <- list(
    list(c(1e200, -1e200), 0, 1),
    list(c(1e308, -1e308), 0, 1),
    list(c(3e200, 1e200, 2e200), 2e200, 1),
    list(c(1e300, -1e300, 0, 2e300), 5e299, 1))
  for (cs in kept) {
    x <- matrix(cs[[1]], ncol = 1)
    r <- vcall("standardize_cpu_cpp", x)
    expect_identical(r$center, cs[[2]], info = format(cs[[1]]))
    expect_identical(r$scale, cs[[3]], info = format(cs[[1]]))
    expect_identical(r$data, x - cs[[2]], info = format(cs[[1]]))
  }
  # Beside an ordinary column, which keeps its own scale.
  r <- vcall("standardize_cpu_cpp", cbind(c(1e200, -1e200), c(1, 3)))
  expect_identical(r$data, cbind(c(1e200, -1e200), c(-1, 1) / sqrt(2)))
  expect_identical(r$scale, c(1, sqrt(2)))
  # A mean that overflows, or a value whose distance from the mean does.
  for (x in list(matrix(c(1.7e308, 1.7e308), 2), matrix(c(-1.7e308, -1.7e308, 1), 3),
                 matrix(c(1.7e308, -1.7e308, -1.7e308), 3))) {
    expect_error(vcall("standardize_cpu_cpp", x), "data must contain only finite values", fixed = TRUE)
  }
})

test_that("inputs are never modified", {
  idx <- matrix(c(2L, 1L, 1L, 2L), 2)
  dst <- matrix(c(3, 1, 0, 0), 2)
  keep_i <- idx + 0L
  keep_d <- dst + 0
  vcall("sort_knn_rows_cpp", idx, dst)
  vcall("strip_self_neighbors_cpp", idx, dst)
  vcall("prepend_self_neighbors_cpp", idx, dst)
  vcall("validate_projection_knn_cpp", idx, dst, 2L, 1L)
  vcall("standardize_cpu_cpp", dst)
  expect_identical(idx, keep_i)
  expect_identical(dst, keep_d)
})
