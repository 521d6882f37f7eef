# Small R references of the embedding scores and projections, written from
# their definitions (full sorts, no heaps or difference arrays), for tests on
# small inputs.

# Per kept position: preservation, trustworthiness, continuity, vote (NA when
# the row is not counted). Neighbour rows follow the layout's rows when
# `indices` has one row per layout row, else the kept positions.
structure_reference_rows <- function(layout, indices, keep, k, labels = integer(), n_labels = 0L) {
  n <- nrow(layout)
  cols <- ncol(indices)
  rows <- lapply(seq_along(keep), function(l) {
    o <- keep[l]
    if (is.na(o) || o < 1 || o > n) return(NULL)
    hrow <- if (nrow(indices) == length(keep)) indices[l, ] else indices[o, ]
    d2 <- colSums((t(layout) - layout[o, ])^2)
    others <- setdiff(seq_len(n), o)
    if (length(others) < k) return(NULL)
    ord <- others[order(d2[others], others)]
    nl <- ord[seq_len(k)]
    rank_h <- vapply(nl, function(v) { p <- match(v, hrow); if (is.na(p)) cols + 1 else p }, 0)
    pres <- sum(rank_h <= k) / k
    trust <- min(1, max(0, 1 - sum(pmax(0, rank_h - k)) / (k * max(1, cols - k + 1))))
    hd <- hrow[seq_len(k)]
    hd <- hd[!is.na(hd) & hd >= 1 & hd <= n]
    # Layout rank of an HD entry: 1 + the points i != o whose key is smaller.
    lrank <- vapply(hd, function(v) 1 + sum(d2[others] < d2[v] | (d2[others] == d2[v] & others < v)), 0)
    cont <- min(1, max(0, 1 - sum(pmax(0, lrank - k)) / (k * max(1, n - k))))
    vote <- NA
    if (length(labels) == n && n_labels >= 1 && !is.na(labels[o])) {
      lv <- labels[nl]
      lv <- lv[!is.na(lv) & lv >= 1 & lv <= n_labels]
      if (length(lv)) {
        tab <- table(lv)
        winner <- as.integer(names(tab)[which.max(tab)])  # first maximum: smallest code
        vote <- as.numeric(winner == labels[o])
      }
    }
    c(pres = pres, trust = trust, cont = cont, vote = vote)
  })
  rows
}

structure_reference <- function(...) {
  rows <- Filter(Negate(is.null), structure_reference_rows(...))
  if (!length(rows)) return(rep(NA_real_, 5))
  m <- do.call(rbind, rows)
  seq_sum <- function(v) Reduce(`+`, v, 0)
  N <- nrow(m)
  p <- seq_sum(m[, "pres"]) / N
  t <- seq_sum(m[, "trust"]) / N
  c <- seq_sum(m[, "cont"]) / N
  votes <- m[!is.na(m[, "vote"]), "vote"]
  acc <- if (length(votes)) seq_sum(votes) / length(votes) else NaN
  c(knn_preservation = p, local_trustworthiness = t, local_continuity = c,
    structure_score = (p + t + c) / 3, embedding_knn_accuracy = acc)
}

# Mean silhouette with the singleton rule: a point alone in its cluster has
# a = 0, so it scores 1 against a positive b.
silhouette_reference <- function(x, labels) {
  ok <- !is.na(labels) & labels >= 1 & apply(is.finite(x), 1, all)
  x <- x[ok, , drop = FALSE]
  labels <- labels[ok]
  if (length(labels) < 2 || length(unique(labels)) < 2) return(NA_real_)
  d <- as.matrix(dist(x))
  s <- vapply(seq_along(labels), function(i) {
    own <- labels == labels[i]
    a <- if (sum(own) >= 2) sum(d[i, own]) / (sum(own) - 1) else 0
    b <- min(vapply(setdiff(unique(labels), labels[i]), function(l) mean(d[i, labels == l]), 0))
    if (max(a, b) > 0) (b - a) / max(a, b) else 0
  }, 0)
  mean(s)
}

# Kernel rule of one query row (single-precision offsets and weights).
kernel_row_reference <- function(layout, idx, dist) {
  eps <- 2^-26
  f <- function(v) readBin(writeBin(v, raw(), size = 4), "double", n = length(v), size = 4)
  exact <- dist <= eps
  if (any(exact)) return(colMeans(layout[idx[exact], , drop = FALSE]))
  stored <- f(dist)
  m <- min(dist)
  off <- f(pmax(0, stored - m))
  src <- if (any(off > eps)) median(off[off > eps]) else median(stored)
  h <- if (is.finite(src)) max(eps, src) else eps
  w <- exp(-off / h)
  s <- sum(w)
  w <- f(w)
  if (!is.finite(s) || s <= 0) { w <- rep(1, length(w)); s <- length(w) }
  colSums(w * layout[idx, , drop = FALSE]) / s
}

# Affine rule of one query row, solved with R's own linear algebra.
affine_row_reference <- function(ref, query, layout, idx, dist, k_used, ridge = 0.001, cap = 2.5) {
  eps <- 2^-26
  m <- min(dist)
  if (any(dist <= eps)) return(list(row = layout[idx[which(dist <= eps)[1]], ], conf = 1))
  f <- function(v) readBin(writeBin(v, raw(), size = 4), "double", n = length(v), size = 4)
  off <- f(pmax(0, dist - m))
  src <- if (any(off > eps)) median(off[off > eps]) else max(eps, m)
  h <- max(eps, src)
  use <- seq_len(k_used)
  w <- exp(-pmax(0, dist[use] - m) / h)
  s1 <- sum(w); s2 <- sum(w^2)
  w <- w / s1
  X <- ref[idx[use], , drop = FALSE]
  Y <- layout[idx[use], , drop = FALSE]
  xbar <- colSums(w * X)
  ybar <- colSums(w * Y)
  Xc <- sweep(X, 2, xbar)
  Yc <- sweep(Y, 2, ybar)
  V <- sum(w * rowSums(Xc^2))
  sw <- sqrt(w)
  G <- (sw * Xc) %*% t(sw * Xc) + diag(eps + ridge * max(eps, V), k_used)
  A <- solve(G, sw * Yc)
  t_q <- sw * (Xc %*% (query - xbar))
  o <- drop(t(A) %*% t_q)
  M <- cap * sqrt(max(eps, max(rowSums(Yc^2))))
  norm <- sqrt(sum(o^2))
  capped <- norm > M
  if (capped) o <- o * M / (norm + eps)
  list(row = ybar + o, conf = min(1, max(0, (s1^2 / s2) / k_used)), capped = capped, ybar = ybar, cap = M,
       norm = norm)
}
