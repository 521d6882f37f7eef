# The layout radii callable: distance from each point of a 2-D layout to its
# k-th nearest other point.

radii <- function(layout, k) ccall("Vondrel_layout_radii_v1", layout, k)
# Column j: the radius for ks[j], from one distance matrix.
brute_radii <- function(layout, ks) {
  d <- as.matrix(dist(layout))
  diag(d) <- Inf
  r <- vapply(seq_len(nrow(d)), function(i) sort(d[, i], partial = ks)[ks], numeric(length(ks)))
  if (length(ks) == 1) r else t(r)
}

test_that("radii equal brute force on a random layout for k = 1 and 15", {
  set.seed(41)
  layout <- matrix(runif(5000 * 2), 5000, 2)
  want <- brute_radii(layout, c(1L, 15L))
  expect_equal(radii(layout, 1L), want[, 1], tolerance = 1e-15)
  expect_equal(radii(layout, 15L), want[, 2], tolerance = 1e-15)
  # Clustered and collinear layouts (ties on one axis everywhere).
  clustered <- rbind(matrix(rnorm(600, sd = 0.01), 300), matrix(rnorm(600, 5, 2), 300))
  expect_equal(radii(clustered, 7L), brute_radii(clustered, 7L), tolerance = 1e-15)
  line <- cbind(0, sample(200) / 7)
  expect_equal(radii(line, 3L), brute_radii(line, 3L), tolerance = 1e-15)
  expect_equal(radii(line[, 2:1], 3L), brute_radii(line, 3L), tolerance = 1e-15)
  # Integer and logical layouts are read as doubles; k may come as a double.
  grid <- as.matrix(expand.grid(0:2, 0:2))
  storage.mode(grid) <- "integer"
  expect_identical(radii(grid, 1L), rep(1, 9))
  expect_identical(radii(grid, 1.9), rep(1, 9))
  expect_identical(radii(matrix(c(TRUE, FALSE, TRUE, TRUE), 2), 1L), c(1, 1))
})

test_that("grid and tie cases", {
  grid <- as.matrix(expand.grid(0:2, 0:2)) * 1.0
  centre <- 5
  corners <- c(1, 3, 7, 9)
  edges <- c(2, 4, 6, 8)
  r4 <- radii(grid, 4L)
  expect_identical(r4[centre], 1)
  expect_identical(r4[edges], rep(sqrt(2), 4))
  expect_identical(r4[corners], rep(2, 4))
  expect_identical(radii(rbind(c(0, 0), c(3, 4)), 1L), c(5, 5))
  # Two identical points and a third: k = 2 reaches the third point.
  expect_identical(radii(rbind(c(1, 1), c(1, 1), c(4, 5)), 2L), c(5, 5, 5))
  expect_error(radii(rbind(c(1, 1), c(1, 1), c(4, 5)), 1L), "^Local projection radii must be positive and finite\\.$")
  # A plain result: no names, no attributes.
  expect_null(attributes(radii(grid, 1L)))
})

test_that("every radii message, in check order", {
  shape <- "^Layout radii require an n-by-2 matrix and 1 <= k < n\\.$"
  two <- rbind(c(0, 0), c(1, 1))
  expect_error(radii(two, 2L), shape)
  expect_error(radii(cbind(two, 1), 1L), shape)
  expect_error(radii(matrix(0, 0, 2), 1L), shape)
  for (k in list(0L, -1L, NA_integer_, NA_real_, 2L, .Machine$integer.max)) expect_error(radii(two, k), shape)
  # The shape check comes before the finiteness check.
  expect_error(radii(cbind(c(NA, 1), 1, 1), 1L), shape)
  for (bad in c(NA, NaN, Inf, -Inf)) expect_error(radii(rbind(c(0, 0), c(bad, 1), c(2, 2)), 1L), "^Layout must be finite\\.$")
  expect_error(radii(rbind(c(0, 0), c(0, 0)), 1L), "^Local projection radii must be positive and finite\\.$")
  # Values that are not matrices fail in the conversion with an R error.
  expect_error(radii(1:4, 1L))
  expect_error(radii(two, "a"))
})

test_that("a pending user interrupt ends the call as an R interrupt", {
  interrupt_bridge <- build_bridge("interrupt_bridge.cpp")
  layout <- matrix(runif(5000 * 2), 5000, 2)
  got <- tryCatch(.Call(getNativeSymbolInfo("bridge_call_interrupted", interrupt_bridge),
                        "Vondrel_layout_radii_v1", layout, 5L),
                  interrupt = function(e) "interrupted")
  expect_identical(got, "interrupted")
  # The next call runs normally.
  expect_length(radii(layout, 5L), 5000)
})
