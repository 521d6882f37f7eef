# Exact neighbours (self excluded) of a sample of rows by brute force through
# R's BLAS, ranked by (squared distance, row). Recall of an approximate graph
# is measured on these rows.
exact_sample_knn <- function(x, rows, k) {
  sq <- rowSums(x * x)
  out <- matrix(0L, length(rows), k)
  for (start in seq(1, length(rows), by = 500)) {
    block <- rows[start:min(start + 499, length(rows))]
    g <- tcrossprod(x[block, , drop = FALSE], x)
    d2 <- outer(sq[block], sq, "+") - 2 * g
    for (t in seq_along(block)) {
      d <- d2[t, ]
      d[block[t]] <- Inf
      cand <- order(d)[seq_len(k + 20)]
      # re-rank the leading candidates exactly so ties break by row
      e <- colSums((t(x[cand, , drop = FALSE]) - x[block[t], ])^2)
      out[start + t - 1, ] <- cand[order(e, cand)][seq_len(k)]
    }
  }
  out
}

sample_recall <- function(found, truth, rows) {
  k <- ncol(truth)
  mean(vapply(seq_along(rows), function(t) length(intersect(found[rows[t], seq_len(k)], truth[t, ])), numeric(1))) / k
}
