# The double routines accept NaN and infinite values: results stay complete
# (every slot a valid other row) and calls never fail or crash.

test_that("non-finite coordinates leave every approximate result complete", {
  x <- clustered_fixture(120, 4)
  x[c(3, 50), 2] <- NaN
  x[7, 1] <- Inf
  x[9, ] <- -Inf
  ids <- matrix(rep_len(1:5, 240), 120, 2)
  complete <- function(idx, n_ref = 120, self = TRUE) {
    ok <- !anyNA(idx) && all(idx >= 1 & idx <= n_ref) && all(apply(idx, 1, anyDuplicated) == 0)
    if (self) ok <- ok && !any(idx == seq_len(nrow(idx)))
    ok
  }
  results <- list(
    vcall("landmark_candidate_knn_cpp", x, ids, 5L, 2L, 2L, TRUE, 3L)$indices,
    vcall("nndescent_self_knn_cpp", x, 5L, 12L, 3L, 40L, 3L, 1L, TRUE, 3L, "euclidean")$indices,
    vcall("nndescent_self_knn_cpp", x, 5L, 12L, 3L, 40L, 3L, 1L, TRUE, 3L, "inner_product")$indices,
    vcall("ivf_self_knn_cpp", x, 5L, 6L, 2L, 1L, TRUE, 3L)$indices,
    unclass(vcall("graph_prune_candidate_graph_cpp", x, exact_self_knn(clustered_fixture(120, 4), 6)$indices,
                  4L, 1.2, "euclidean", 0L, 0, TRUE))[, ])
  for (idx in results) expect_true(complete(idx))
  q <- x[1:30, ]
  w <- vcall("landmark_projection_knn_approx_cpp", x, q, 5L, 10L, 3L, 1L, TRUE, 3L)$indices
  expect_true(complete(w, self = FALSE))
})
