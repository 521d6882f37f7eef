# Projection of new points into a layout (kernel and local affine rules) and
# landmark interpolation, against small R references.

knn_of <- function(ref, query, k) {
  d <- t(apply(query, 1, function(q) sqrt(colSums((t(ref) - q)^2))))
  idx <- t(apply(d, 1, function(r) order(r)[seq_len(k)]))
  list(idx = matrix(as.integer(idx), nrow(query)),
       dist = t(vapply(seq_len(nrow(query)), function(i) d[i, idx[i, ]], numeric(k))))
}
affine <- function(ref, q, lay, nb, max_nb = 6L, ridge = 0.001, cap = 2.5, threads = NULL) {
  if (is.null(threads)) vcall("project_embedding_affine_cpp", ref, q, lay, nb$idx, nb$dist, max_nb, ridge, cap)
  else vcall("project_embedding_affine_parallel_cpp", ref, q, lay, nb$idx, nb$dist, max_nb, ridge, cap, threads)
}

set.seed(21)
ref <- matrix(rnorm(200 * 6), 200, 6)
lay <- cbind(ref[, 1] + 0.1 * ref[, 3], ref[, 2] - 0.2 * ref[, 4])
query <- ref[1:40, ] + matrix(rnorm(40 * 6, sd = 0.3), 40, 6)
nb <- knn_of(ref, query, 10L)

test_that("the kernel rule matches the R reference, exact matches and equal distances", {
  got <- vcall("project_embedding_knn_cpp", lay, nb$idx, nb$dist)
  want <- t(vapply(seq_len(40), function(i) kernel_row_reference(lay, nb$idx[i, ], nb$dist[i, ]), numeric(2)))
  expect_equal(got, want, tolerance = 1e-13)
  # Points already in the layout land on themselves.
  self <- knn_of(ref, ref[1:50, ], 8L)
  expect_identical(vcall("project_embedding_knn_cpp", lay, self$idx, self$dist), lay[1:50, ])
  # Two neighbours at distance 0: the mean of their two rows.
  expect_identical(vcall("project_embedding_knn_cpp", lay, matrix(c(3L, 7L, 9L), 1), matrix(c(0, 0, 1), 1)),
                   matrix(colMeans(lay[c(3, 7), ]), 1))
  # Equal distances: equal weights, the plain mean.
  expect_equal(vcall("project_embedding_knn_cpp", lay, matrix(c(3L, 7L, 9L), 1), matrix(0.5, 1, 3)),
               matrix(colMeans(lay[c(3, 7, 9), ]), 1), tolerance = 1e-15)
  # Offsets 1..4 above the nearest: bandwidth = their median, 2.5.
  d <- matrix(0.5 + 0:4, 1)
  w <- exp(-(0:4) / 2.5)
  expect_equal(vcall("project_embedding_knn_cpp", lay, matrix(1:5, 1), d),
               matrix(colSums(w * lay[1:5, ]) / sum(w), 1), tolerance = 1e-7)
})

test_that("the affine rule matches the R reference, serial and parallel identical", {
  serial <- affine(ref, query, lay, nb)
  for (i in seq_len(40)) {
    want <- affine_row_reference(ref, query[i, ], lay, nb$idx[i, ], nb$dist[i, ], 6L)
    expect_equal(serial$layout[i, ], want$row, tolerance = 1e-9, info = i)
    expect_equal(serial$confidence[i], want$conf, tolerance = 1e-12, info = i)
  }
  expect_identical(serial$fallback, integer(40))
  expect_identical(serial$used_neighbors, rep(6L, 40))
  expect_identical(serial[5:8], list(method = "local_affine_knn_projection", max_neighbors = 6L, ridge = 0.001,
                                     max_extrapolation = 2.5))
  for (t in c(0L, 1L, 2L, 3L, 8L, 32L, 1000000L)) {
    par <- affine(ref, query, lay, nb, threads = t)
    expect_identical(par[1:4], serial[1:4], info = t)
    expect_identical(par$method, "local_affine_knn_projection_parallel")
  }
  expect_identical(affine(ref, query, lay, nb, threads = 3L)$n_threads, 3L)
  expect_identical(affine(ref, query, lay, nb, threads = 1000000L)$n_threads, 40L)
  # A huge request is capped at 256 threads, whatever the row count.
  many <- ref[rep(1:200, 2), ] + 0.01
  mnb <- knn_of(ref, many, 4L)
  capped <- affine(ref, many, lay, mnb, threads = 1000000L)
  expect_identical(capped$n_threads, 256L)
  expect_identical(capped[1:4], affine(ref, many, lay, mnb)[1:4])
  # 0 means the hardware concurrency, never more than the rows.
  hw <- affine(ref, query, lay, nb, threads = 0L)$n_threads
  expect_true(hw >= 1L && hw <= 40L)
  one <- lapply(nb, function(m) m[1, , drop = FALSE])
  expect_identical(affine(ref, query[1, , drop = FALSE], lay, one, threads = 8L)$n_threads, 1L)
  # Points already in the layout land on themselves with full confidence.
  self <- knn_of(ref, ref[1:30, ], 8L)
  s <- affine(ref, ref[1:30, ], lay, self, threads = 4L)
  expect_identical(s$layout, lay[1:30, ])
  expect_identical(s$confidence, rep(1, 30))
  expect_identical(s$used_neighbors, rep(1L, 30))
  expect_identical(s$fallback, integer(30))
})

test_that("affine controls, extrapolation cap, singular spread and fallbacks", {
  r <- affine(ref, query, lay, nb, max_nb = 1L, ridge = 0, cap = Inf)
  expect_identical(r[6:8], list(max_neighbors = 3L, ridge = 0.001, max_extrapolation = 2.5))
  two <- lapply(nb, function(m) m[, 1:2])
  expect_identical(affine(ref, query, lay, two, max_nb = 1L)$max_neighbors, 2L)
  for (bad in c(-1, NaN, NA)) expect_identical(affine(ref, query, lay, nb, ridge = bad)$ridge, 0.001)
  expect_identical(affine(ref, query, lay, nb, max_nb = NA_integer_)$max_neighbors, 3L)
  # A query far outside its neighbours' span is pulled back just inside the cap.
  far <- query[1, , drop = FALSE] * 0 + 1000
  fn <- lapply(nb, function(m) m[1, , drop = FALSE])
  res <- affine(ref, far, lay, fn, max_nb = 6L)
  want <- affine_row_reference(ref, far[1, ], lay, fn$idx[1, ], fn$dist[1, ], 6L)
  expect_equal(res$layout[1, ], want$row, tolerance = 1e-9)
  expect_true(want$capped)
  expect_equal(sqrt(sum((res$layout[1, ] - want$ybar)^2)), want$cap * want$norm / (want$norm + 2^-26),
               tolerance = 1e-9)
  expect_lt(sqrt(sum((res$layout[1, ] - want$ybar)^2)), want$cap)
  # Identical neighbour data rows: zero spread, the ridge keeps the factor
  # positive and the prediction is the weighted layout mean.
  flat <- matrix(1, 200, 6)
  fl <- affine(flat, query[1:3, ], lay, lapply(nb, function(m) m[1:3, ]))
  expect_identical(fl$fallback, integer(3))
  for (i in 1:3) {
    w <- exp(-pmax(0, nb$dist[i, 1:6] - min(nb$dist[i, ])) / {
      off <- pmax(0, nb$dist[i, ] - min(nb$dist[i, ]))
      median(off[off > 2^-26])
    })
    expect_equal(fl$layout[i, ], colSums(w / sum(w) * lay[nb$idx[i, 1:6], ]), tolerance = 1e-6)
  }
  # A Gram matrix that overflows fails the factor: the kernel row, confidence 0.
  huge <- ref * 1e200
  h <- affine(huge, query[1:3, ] * 1e200, lay, lapply(nb, function(m) m[1:3, ]))
  expect_identical(h$fallback, rep(1L, 3))
  expect_identical(h$confidence, rep(0, 3))
  expect_identical(h$used_neighbors, rep(6L, 3))
  expect_identical(h$layout, vcall("project_embedding_knn_cpp", lay, nb$idx[1:3, ], nb$dist[1:3, ]))
  # A non-finite query value is no failed fit: the prediction carries it (a
  # NaN row), fallback 0 and the confidence E / k_used the weights give,
  # in both forms.
  nb4 <- lapply(nb, function(m) m[1:4, ])
  clean <- affine(ref, query[1:4, ], lay, nb4)
  bad_query <- list(list(col = 3, value = NaN), list(col = 1, value = Inf),
                    list(col = 6, value = -Inf), list(col = 2, value = NA_real_))
  for (cs in bad_query) {
    qn <- query[1:4, ]
    qn[2, cs$col] <- cs$value
    for (threads in list(NULL, 2L)) {
      info <- paste(cs$value, if (is.null(threads)) "serial" else "parallel")
      nn <- affine(ref, qn, lay, nb4, threads = threads)
      expect_true(all(is.na(nn$layout[2, ])), info = info)
      expect_identical(nn$layout[-2, ], clean$layout[-2, ], info = info)
      expect_identical(nn$fallback, integer(4), info = info)
      expect_identical(nn$used_neighbors, rep(6L, 4), info = info)
      expect_identical(nn$confidence, clean$confidence, info = info)
      expect_gt(nn$confidence[2], 0)
    }
  }
})

test_that("landmark interpolation: kernel rows, landmarks in place, non-positive distances", {
  n <- 120L
  marks <- sort(sample(n, 30))
  pts <- matrix(rnorm(n * 5), n, 5)
  ml <- pts[marks, 1:2] * 2
  nbl <- knn_of(pts[marks, ], pts, 6L)
  got <- vcall("interpolate_landmark_layout_cpp", ml, marks, nbl$idx, nbl$dist, n)
  want <- t(vapply(seq_len(n), function(i) kernel_row_reference(ml, nbl$idx[i, ], nbl$dist[i, ]), numeric(2)))
  want[marks, ] <- ml
  expect_equal(got, want, tolerance = 1e-13)
  # A landmark keeps its own row even when its list points elsewhere.
  idx <- matrix(c(2L, 3L, 1L, 3L, 1L, 2L), 3, byrow = TRUE)
  far <- vcall("interpolate_landmark_layout_cpp", rbind(c(0, 0), c(10, 0), c(0, 10)), c(3L, 1L, 2L), idx,
               matrix(1, 3, 2), 3L)
  expect_identical(far, rbind(c(10, 0), c(0, 10), c(0, 0)))
  # A negative or NaN distance counts as an exact match (first in column order).
  l3 <- rbind(c(0, 0), c(10, 0), c(0, 10))
  for (d in list(c(1, -2, 3), c(1, NaN, 3), c(1, 0, -1)))
    expect_identical(vcall("interpolate_landmark_layout_cpp", l3, 1:3, matrix(1:3, 4, 3, byrow = TRUE),
                           rbind(matrix(1, 3, 3), d), 4L)[4, ], l3[2, ])
  # No neighbour column: NaN rows except at the landmarks.
  none <- vcall("interpolate_landmark_layout_cpp", l3, c(2L, 4L, 5L), matrix(integer(), 5, 0), matrix(0, 5, 0), 5L)
  expect_true(all(is.nan(none[c(1, 3), ])))
  expect_identical(none[c(2, 4, 5), ], l3)
})

test_that("every projection message, in check order", {
  m <- matrix(1, 3, 2)
  i <- matrix(1L, 3, 2)
  z <- function(r, c) matrix(0, r, c)
  zi <- function(r, c) matrix(1L, r, c)
  knn <- function(...) function() vcall("project_embedding_knn_cpp", ...)
  aff <- function(...) function() vcall("project_embedding_affine_cpp", ..., 3L, 0.001, 2.5)
  par <- function(...) function() vcall("project_embedding_affine_parallel_cpp", ..., 3L, 0.001, 2.5, 2L)
  lm <- function(...) function() vcall("interpolate_landmark_layout_cpp", ...)
  cases <- list(
    list(knn(z(0, 0), zi(0, 0), z(1, 1)), "reference_layout must have at least one row"),
    list(knn(z(3, 0), zi(0, 0), z(1, 1)), "reference_layout must have at least one column"),
    list(knn(m, zi(0, 0), z(1, 1)), "projection_indices must have at least one row"),
    list(knn(m, zi(3, 0), z(1, 1)), "projection_indices must have at least one column"),
    list(knn(m, i, z(3, 3)), "projection_indices and projection_distances must have the same dimensions"),
    list(knn(m, replace(i, 4, NA), replace(z(3, 2), 1, -1)), "projection distances must be finite and non-negative"),
    list(knn(m, replace(i, 2, 4L), replace(z(3, 2), 4, -1)), "projection distances must be finite and non-negative"),
    list(knn(m, replace(i, 1, 4L), replace(z(3, 2), 1, -1)), "projection indices out of range"),
    list(knn(m, replace(i, 1, NA), z(3, 2)), "projection indices out of range"),
    list(knn(m, replace(i, 1, 0L), z(3, 2)), "projection indices out of range"),
    list(knn(m, i, replace(z(3, 2), 2, NaN)), "projection distances must be finite and non-negative"),
    list(knn(m, i, replace(z(3, 2), 2, Inf)), "projection distances must be finite and non-negative"),
    list(aff(z(0, 2), z(3, 3), z(0, 0), i, z(3, 2)), "reference_layout must have at least one row"),
    list(aff(z(2, 2), z(5, 3), m, i, z(3, 2)), "reference_data and reference_layout must have the same number of rows"),
    list(aff(z(3, 2), z(5, 3), m, i, z(3, 2)), "query_data and projection_indices must have the same number of rows"),
    list(aff(z(3, 2), z(3, 3), z(3, 0), i, z(3, 2)), "reference_data and query_data must have the same number of columns"),
    list(aff(z(3, 2), z(3, 2), z(3, 0), i, z(3, 2)), "reference_layout must have at least one column"),
    list(aff(z(3, 2), z(0, 2), m, zi(0, 2), z(3, 2)), "projection_indices must have at least one row"),
    list(aff(z(3, 2), z(3, 2), m, zi(3, 0), z(3, 2)), "projection_indices must have at least one column"),
    list(aff(z(3, 2), z(3, 2), m, i, z(3, 3)), "projection_indices and projection_distances must have the same dimensions"),
    list(aff(z(3, 2), z(3, 2), m, replace(i, 6, 9L), replace(z(3, 2), 2, -1)), "projection distances must be finite and non-negative"),
    list(par(z(3, 2), z(3, 2), m, replace(i, 2, 9L), replace(z(3, 2), 6, -1)), "projection indices out of range"),
    list(par(z(3, 2), z(5, 2), m, i, z(3, 2)), "query_data and projection_indices must have the same number of rows"),
    list(lm(m, 1:3, i, z(3, 2), 0L), "n must be positive"),
    list(lm(m, 1:3, i, z(3, 2), NA_integer_), "n must be positive"),
    list(lm(m, 1:3, i, z(3, 3), 4L), "projection_indices row count must equal n"),
    list(lm(m, 1:3, i, z(3, 3), 3L), "projection_indices and projection_distances must have the same dimensions"),
    list(lm(m, 1:2, replace(i, 1, 9L), z(3, 2), 3L), "landmark_indices length must match landmark_layout rows"),
    list(lm(m, c(0L, 1L, 2L), replace(i, 1, 9L), z(3, 2), 3L), "projection indices out of range"),
    list(lm(m, c(0L, 1L, 2L), i, z(3, 2), 3L), "landmark indices out of range"),
    list(lm(m, c(NA, 1L, 2L), i, z(3, 2), 3L), "landmark indices out of range"),
    list(lm(m, c(4L, 1L, 2L), i, z(3, 2), 3L), "landmark indices out of range"))
  for (k in seq_along(cases)) {
    msg <- tryCatch({ cases[[k]][[1]](); "<no error>" }, error = conditionMessage)
    expect_identical(msg, cases[[k]][[2]], info = k)
  }
})
