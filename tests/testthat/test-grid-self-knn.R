grid <- function(data, k, bins, include_self = FALSE, threads = 1L, dims = ncol(data), float = FALSE) {
  routine <- sprintf("grid%dd_self_knn%s_cpp", dims, if (float) "_float32" else "")
  vcall(routine, data, as.integer(k), TRUE, as.integer(threads), as.integer(bins), include_self)
}

test_that("grid self-search equals brute force on random and tie-heavy data at any bin count", {
  set.seed(31)
  sets <- list(
    random2 = matrix(runif(300 * 2), 300, 2),
    lattice2 = as.matrix(expand.grid(0:14, 0:14))[sample(225), ] * 1.0,
    random3 = matrix(rnorm(250 * 3), 250, 3),
    lattice3 = as.matrix(expand.grid(0:5, 0:5, 0:5)) * 0.1,
    skewed2 = cbind(rexp(200)^3, runif(200) * 1e-3))
  for (name in names(sets)) for (bins in c(1L, 3L, 17L, 200L)) for (include_self in c(FALSE, TRUE)) {
    data <- sets[[name]]
    k <- if (include_self) 9L else 8L
    got <- grid(data, k, bins, include_self, threads = 3L)
    want <- grid_reference(data, k, include_self)
    info <- sprintf("%s bins=%d self=%s", name, bins, include_self)
    expect_identical(got$indices, want$indices, info = info)
    expect_equal(got$distances, want$distances, tolerance = 1e-14, info = info)
    expect_identical(got$n_cells, as.integer(bins^ncol(data)), info = info)
  }
})

test_that("grid results carry the documented diagnostics", {
  data <- matrix(runif(40), 20, 2)
  res <- grid(data, 3L, 4L, threads = 2L)
  expect_identical(names(res), c("indices", "distances", "bins_per_dim", "n_cells", "n_threads",
                                 "self_column_included", "output_layout", "r_side_reshaping"))
  expect_identical(res[3:8], list(bins_per_dim = 4L, n_cells = 16L, n_threads = 2L,
                                  self_column_included = FALSE, output_layout = "knn_matrix_final",
                                  r_side_reshaping = FALSE))
})

test_that("identical points, two rows and the self column", {
  same <- matrix(3.5, 10, 3)
  res <- grid(same, 4L, 5L)
  expect_identical(res$distances, matrix(0, 10, 4))
  expect_identical(res$indices[1, ], 2:5)
  expect_identical(res$indices[5, ], c(1:4))
  two <- rbind(c(0, 0), c(1, 1))
  expect_identical(grid(two, 1L, 2L)$indices, matrix(c(2L, 1L), 2, 1))
  expect_error(grid(two, 2L, 2L), "^k must be in \\[1, nrow\\(data\\) - 1\\] when excluding self$")
  expect_identical(grid(two, 2L, 2L, include_self = TRUE)$indices, rbind(c(1L, 2L), c(2L, 1L)))
  res <- grid(two, 1L, 2L, include_self = TRUE)
  expect_identical(res$indices, matrix(1:2, 2, 1))
  expect_identical(res$distances, matrix(0, 2, 1))
})

test_that("slots that no finite distance can fill keep index 0 and distance 0", {
  far <- rbind(c(0, 0), c(1e200, 0), c(-1e200, 0), c(1, 0))
  res <- grid(far, 3L, 4L)
  expect_identical(res$indices[1, ], c(4L, 0L, 0L))
  expect_identical(res$distances[1, ], c(1, 0, 0))
})

test_that("grid routines refuse bad input with clear messages", {
  d2 <- matrix(runif(20), 10, 2)
  expect_error(grid(cbind(d2, 1), 2L, 2L, dims = 2L), "^grid2d_self_knn_cpp requires exactly two columns$")
  expect_error(grid(d2, 2L, 2L, dims = 3L), "^grid3d_self_knn_cpp requires exactly three columns$")
  expect_error(grid(d2[1, , drop = FALSE], 1L, 2L), "^data must have at least two rows$")
  expect_error(grid(d2, 11L, 2L, include_self = TRUE), "^k must be in \\[1, nrow\\(data\\)\\]$")
  expect_error(grid(d2, 0L, 2L), "^k must be in \\[1, nrow\\(data\\)\\]$")
  expect_error(grid(d2, 10L, 2L), "^k must be in \\[1, nrow\\(data\\) - 1\\] when excluding self$")
  expect_error(grid(d2, 2L, 0L), "^bins_per_dim must be positive$")
  expect_error(grid(d2, 2L, 46341L), "bins_per_dim is too large")
  expect_error(grid(cbind(d2, 1), 2L, 1291L), "bins_per_dim is too large")
})

test_that("NaN and infinite coordinates run and their distances are never admitted", {
  # Each case: a fixture with non-finite cells. Rows with a non-finite
  # coordinate get no neighbour; the other rows get exactly their finite
  # neighbours, at every bin count.
  set.seed(33)
  base2 <- matrix(runif(60 * 2), 60, 2)
  base3 <- matrix(rnorm(50 * 3), 50, 3)
  with_cells <- function(m, cells, value) { m[cells] <- value; m }
  cases <- list(
    "one NaN" = with_cells(base2, cbind(3, 2), NaN),
    "NA and +Inf" = with_cells(with_cells(base2, cbind(5, 1), NA), cbind(9, 2), Inf),
    "-Inf rows" = with_cells(base2, cbind(c(1, 2, 60), 1), -Inf),
    "whole NaN column" = with_cells(base2, cbind(1:60, 1), NaN),
    "3-D mixed" = with_cells(base3, cbind(c(4, 7, 7, 50), c(3, 1, 2, 2)), c(NaN, Inf, -Inf, NaN)),
    "3-D all non-finite but two" = with_cells(base3, cbind(3:50, 3), Inf),
    "finite but far apart" = rbind(c(0, 0), c(1e200, 0), c(-1e200, 0), c(1, 0), c(1.7e308, -1.7e308), c(-1.7e308, 5)))
  for (name in names(cases)) for (bins in c(1L, 4L, 50L)) for (include_self in c(FALSE, TRUE)) {
    data <- cases[[name]]
    k <- if (include_self) 4L else 3L
    info <- sprintf("%s bins=%d self=%s", name, bins, include_self)
    got <- grid(data, k, bins, include_self, threads = 2L)
    want <- grid_reference(data, k, include_self)
    expect_identical(got$indices, want$indices, info = info)
    expect_equal(got$distances, want$distances, tolerance = 1e-14, info = info)
  }
  # The NaN row itself: nothing but its self column.
  res <- grid(cases[["one NaN"]], 3L, 4L, include_self = TRUE)
  expect_identical(res$indices[3, ], c(3L, 0L, 0L))
  expect_identical(res$distances[3, ], c(0, 0, 0))
  expect_false(any(res$indices == 3L & col(res$indices) > 1))
})

test_that("the float32 twins search widened floats and report the view", {
  skip_if_not_installed("float")
  set.seed(32)
  data <- matrix(runif(150 * 3), 150, 3)
  x <- knn_f32(data)
  rounded <- knn_f32_round(data)
  for (dims in 2:3) {
    cols <- seq_len(dims)
    got <- grid(knn_f32(data[, cols]), 5L, 6L, float = TRUE, dims = dims)
    want <- grid(rounded[, cols], 5L, 6L, dims = dims)
    expect_identical(got[1:8], want)
    expect_identical(got$input_layout, "float32_column_major_payload_to_row_major")
    expect_identical(got$input_type, "float32")
  }
  expect_error(grid(knn_f32(data), 2L, 2L, float = TRUE, dims = 2L),
               "^grid2d_self_knn_float32_cpp requires exactly two columns$")
  expect_error(grid(cbind(data[, 1:2], NA), 2L, 2L, float = TRUE, dims = 3L), "^data requires finite values$")
})
