# Brute-force references in plain R: neighbours ordered by (distance, row).

knn_reference_keys <- function(data, q, metric) {
  switch(metric,
    euclidean = colSums((t(data) - q)^2),
    inner_product = -as.vector(data %*% q),
    cosine = , correlation = {
      if (metric == "correlation") {
        data <- data - rowMeans(data)
        q <- q - mean(q)
      }
      xx <- rowSums(data^2); qq <- sum(q^2)
      cs <- as.vector(data %*% q) / (sqrt(qq) * sqrt(xx))
      d <- 1 - pmax(pmin(cs, 1), -1)
      d[xx <= 0 & qq <= 0] <- 0
      d[xor(xx <= 0, qq <= 0)] <- 1
      d
    })
}

knn_reference <- function(data, points, k, metric = "euclidean", exclude_self = FALSE, squared = FALSE) {
  nq <- nrow(points)
  idx <- matrix(NA_integer_, nq, k)
  dst <- matrix(NA_real_, nq, k)
  for (i in seq_len(nq)) {
    key <- knn_reference_keys(data, points[i, ], metric)
    rows <- seq_len(nrow(data))
    if (exclude_self) { key <- key[-i]; rows <- rows[-i] }
    o <- order(key, rows)[seq_len(k)]
    idx[i, ] <- rows[o]
    dst[i, ] <- key[o]
  }
  if (metric == "euclidean" && !squared) dst <- sqrt(pmax(dst, 0))
  if (metric == "inner_product") dst <- pmax(dst - dst[, 1], 0)
  list(indices = idx, distances = dst)
}

# Self-KNN by brute force in 2-D or 3-D, rows other than the query itself.
# NaN and infinite squared distances are never admitted: slots they would
# fill are NA and +Inf.
grid_reference <- function(data, k, include_self = FALSE) {
  n <- nrow(data)
  kk <- if (include_self) k - 1 else k
  idx <- matrix(NA_integer_, n, k)
  dst <- matrix(NA_real_, n, k)
  for (i in seq_len(n)) {
    d2 <- colSums((t(data) - data[i, ])^2)
    d2[i] <- Inf
    o <- order(d2, seq_len(n))
    o <- o[is.finite(d2[o])][seq_len(kk)]
    # Slots left without a finite neighbour hold index 0 and distance 0.
    row_idx <- ifelse(is.na(o), 0L, o); row_dst <- ifelse(is.na(o), 0, sqrt(d2[o]))
    if (include_self) { row_idx <- c(i, row_idx); row_dst <- c(0, row_dst) }
    idx[i, ] <- row_idx
    dst[i, ] <- row_dst
  }
  list(indices = idx, distances = dst)
}

expect_knn_equal <- function(got, want, tolerance = 1e-12) {
  expect_identical(got$indices, want$indices)
  expect_equal(got$distances, want$distances, tolerance = tolerance)
}

# A float32 object (column-major integer payload) holding m, and m rounded to
# single precision.
knn_f32_round <- function(m) {
  out <- readBin(writeBin(as.double(m), raw(), size = 4), "double", n = length(m), size = 4)
  dim(out) <- dim(m)
  out
}
knn_f32 <- function(m) {
  requireNamespace("float", quietly = TRUE)
  bits <- readBin(writeBin(as.double(m), raw(), size = 4), "integer", n = length(m), size = 4)
  dim(bits) <- dim(m)
  obj <- methods::new("float32")
  methods::slot(obj, "Data", check = FALSE) <- bits
  obj
}

# Each returned (query row, neighbour row) pair must carry that pair's exact
# distance in the route's distance mode, computed here in double precision
# from the values the index holds (`data` and `points` as given, rounded to
# single precision with `single = TRUE`). Modes: "euclidean" (true, not
# squared, distance), "inner_product" (the row's best returned inner product
# minus the pair's), "one_minus_inner_product", and the metrics "cosine" and
# "correlation". Empty slots (NA) are skipped. Single-precision search loses
# about `tolerance` of the operands' squared norms, so the Euclidean check
# compares squares within tolerance × (1 + |q|^2 + |r|^2), the inner-product
# mode within tolerance × (1 + the row's largest |<q, r>|), the others within
# tolerance × (1 + exact distance). The first failing pairs are named.
expect_pair_distances <- function(result, data, points, mode, tolerance = 1e-4, single = TRUE, info = NULL) {
  if (single) {
    data <- knn_f32_round(data)
    points <- knn_f32_round(points)
  }
  idx <- result$indices
  got <- result$distances
  if (isS4(got)) got <- float::dbl(got)
  got <- unname(as.matrix(got))
  ok <- !is.na(idx)
  qi <- row(idx)[ok]
  q <- points[qi, , drop = FALSE]
  r <- data[idx[ok], , drop = FALSE]
  centre <- function(m) m - rowMeans(m)
  if (mode == "correlation") { q <- centre(q); r <- centre(r) }
  ip <- rowSums(q * r)
  want <- switch(mode,
    euclidean = sqrt(rowSums((q - r)^2)),
    inner_product = ave(ip, qi, FUN = max) - ip,
    one_minus_inner_product = 1 - ip,
    cosine = , correlation = {
      qq <- rowSums(q^2); rr <- rowSums(r^2)
      # A zero row is at 1 from every other row and at 0 from a zero row.
      ifelse(qq > 0 & rr > 0, 1 - ip / sqrt(qq * rr), as.numeric(xor(qq > 0, rr > 0)))
    },
    stop("unknown distance mode ", mode))
  have <- got[ok]
  off <- if (mode == "euclidean") {
    abs(have^2 - want^2) > tolerance * (1 + rowSums(q^2) + rowSums(r^2))
  } else {
    scale <- if (mode == "inner_product") ave(abs(ip), qi, FUN = max) else abs(want)
    abs(have - want) > tolerance * (1 + scale)
  }
  off <- which(!(off %in% FALSE))
  shown <- head(off, 5)
  where <- which(ok)[shown]
  expect(sum(ok) > 0 && length(off) == 0,
         paste(c(if (!is.null(info)) info,
                 if (sum(ok) == 0) "no pair was returned",
                 if (length(off)) sprintf("%d of %d pairs off the exact %s distance:", length(off), sum(ok), mode),
                 sprintf("  query %d, column %d (row %d): reported %.7g, exact %.7g", row(idx)[where],
                         col(idx)[where], idx[where], have[shown], want[shown])), collapse = "\n"))
  invisible(result)
}
