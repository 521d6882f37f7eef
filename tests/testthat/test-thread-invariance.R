# The shared thread-invariance check itself: it passes on equal results and
# fails when any thread count changes an index or a distance bit.
fake_result <- function(indices, distances) list(indices = indices, distances = distances)

test_that("equal results with every thread count pass", {
  run <- function(threads) fake_result(matrix(1:4, 2), matrix(c(0, 0.5, 1, 2), 2))
  expect_success(expect_thread_invariant(run))
  expect_identical(expect_thread_invariant(run)$indices, matrix(1:4, 2))
})

test_that("a result that depends on the thread count fails", {
  swapped <- function(threads) fake_result(if (threads > 2) matrix(c(2L, 1L), 1) else matrix(1:2, 1),
                                           matrix(c(0, 1), 1))
  expect_failure(expect_thread_invariant(swapped), "indices with 3 threads")
  nudged <- function(threads) fake_result(matrix(1:2, 1), matrix(c(0, 1 + (threads == 2) * 1e-16 * 2), 1))
  expect_failure(expect_thread_invariant(nudged), "distances with 2 threads")
})

test_that("float32 distances compare by their bit patterns", {
  skip_if_not_installed("float")
  f32 <- function(bits) { x <- methods::new("float32"); attr(x, "Data") <- bits; x }
  run <- function(threads) fake_result(matrix(1L), f32(matrix(if (threads == 8) 1L else 0L)))
  expect_failure(expect_thread_invariant(run), "distances with 8 threads")
})
