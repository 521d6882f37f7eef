# Embedding quality scores: rank error, majority vote, batch entropy, pair
# distances, structure score, silhouette and low-confidence selection.

brute_knn <- function(x, k) {
  d <- as.matrix(dist(x))
  diag(d) <- Inf
  t(apply(d, 1, function(r) order(r, seq_along(r))[seq_len(k)]))
}

test_that("rank error, majority vote and batch entropy follow their case tables", {
  hi <- rbind(c(1L, 2L, 3L), c(4L, 5L, 6L))
  cases <- list(
    list(hi, hi, 3L, 0),
    list(hi, hi, 0L, NA_real_),
    list(hi, hi, NA_integer_, NA_real_),
    # 4 is absent from row 1's high list: it costs |K + 1 - 1| = 3.
    list(hi, rbind(c(4L, 2L, 3L), c(4L, 5L, 6L)), 3L, 3 / 6),
    list(hi, rbind(c(2L, 1L, 3L), c(4L, 5L, 6L)), 3L, 2 / 6),
    # k above the column counts uses the smaller matrix's columns.
    list(hi, hi[, 1:2], 10L, 0),
    list(matrix(integer(), 0, 3), matrix(integer(), 0, 3), 3L, NA_real_))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    expect_identical(vcall("mean_neighbor_rank_error_cpp", cs[[1]], cs[[2]], cs[[3]]), cs[[4]], info = i)
  }

  big <- 2000000000L
  vote_cases <- list(
    # indices, labels, k, L, expected
    list(rbind(c(2L, 3L), c(1L, 3L), c(1L, 2L)), c(1L, 2L, 1L), 2L, 2L, c(1L, 1L, 1L)),
    list(rbind(c(3L, 2L), c(3L, 1L), c(2L, 1L)), c(1L, 2L, 1L), 2L, 2L, c(1L, 1L, 1L)),
    list(rbind(c(2L, 3L, 2L), c(1L, 3L, 3L), c(2L, 2L, 1L)), c(1L, 2L, 3L), 3L, 3L, c(2L, 3L, 2L)),
    # Out of range and NA neighbours give no vote.
    list(rbind(c(0L, NA), c(4L, -1L), c(.Machine$integer.max, NA)), c(1L, 2L, 1L), 2L, 2L, rep(NA_integer_, 3)),
    # NA labels, codes below 1 and above L do not vote.
    list(rbind(c(2L, 3L), c(1L, 3L), c(1L, 2L)), c(NA, 0L, 5L), 2L, 2L, rep(NA_integer_, 3)),
    # k above the columns uses all of them.
    list(rbind(c(2L, 3L, 3L), c(1L, 1L, 3L), c(1L, 2L, 2L)), c(1L, 2L, 3L), 99L, 3L, c(3L, 1L, 2L)),
    # No label counts at all: nothing votes.
    list(rbind(c(2L, 3L), c(1L, 3L), c(1L, 2L)), c(1L, 2L, 1L), 2L, 0L, rep(NA_integer_, 3)),
    # A code of 2e9 with L = INT_MAX votes without a table of 2e9 slots.
    list(rbind(c(2L, 3L), c(1L, 3L), c(1L, 2L)), c(big, big, 7L), 2L, .Machine$integer.max, c(7L, 7L, big)))
  for (i in seq_along(vote_cases)) {
    cs <- vote_cases[[i]]
    expect_identical(vcall("majority_vote_knn_labels_cpp", cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]], info = i)
  }

  ent <- function(idx, batch, k, B) vcall("batch_entropy_cpp", idx, batch, k, B)
  both <- function(v) c(batch_entropy = v, batch_mixing_score = v)
  idx4 <- rbind(c(2L, 3L, 4L), c(1L, 3L, 4L), c(1L, 2L, 4L), c(1L, 2L, 3L))
  expect_identical(ent(idx4, c(1L, 1L, 2L, 2L), 3L, 1L), both(NA_real_))
  expect_identical(ent(idx4, c(1L, 1L, 2L, 2L), 0L, 2L), both(NA_real_))
  expect_identical(ent(idx4, c(1L, 1L, 1L, 1L), 3L, 2L), both(0))
  # Row 1 sees batches 1, 2, 2 ...; every row splits 1:2 here.
  p <- c(1, 2) / 3
  expect_equal(ent(idx4, c(1L, 1L, 2L, 2L), 3L, 2L), both(-sum(p * log(p)) / log(2)), tolerance = 1e-15)
  # An even split over all B batches adds exactly 1: rows 1 and 3 split, row 2 does not.
  expect_identical(ent(rbind(c(2L, 3L), c(3L, 1L), c(1L, 2L)), c(1L, 2L, 1L), 2L, 2L), both(2 / 3))
  expect_identical(ent(matrix(c(2L, 1L), 2, 1), c(1L, 2L), 1L, 2L), both(0))
  # Rows without a valid neighbour are not counted; none at all gives NA.
  expect_identical(ent(rbind(c(0L, NA), c(NA, 9L)), c(1L, 2L), 2L, 2L), both(NA_real_))
  expect_identical(ent(rbind(c(2L, NA), c(NA, 9L)), c(1L, 2L), 2L, 2L), both(0))
  # B = INT_MAX: the normaliser is ln(INT_MAX), no per-code table of that size.
  expect_equal(ent(rbind(c(2L, 3L), c(1L, 3L), c(1L, 2L)), c(1L, 1L, 2000000000L), 2L, .Machine$integer.max)[[1]],
               (2 * log(2) / log(.Machine$integer.max)) / 3, tolerance = 1e-15)
})

test_that("sampled pair distances match R at any thread count and check every pair first", {
  set.seed(3)
  x <- matrix(rnorm(300 * 7), 300, 7)
  a <- sample(300L, 1000, TRUE)
  b <- sample(300L, 1000, TRUE)
  want <- sqrt(rowSums((x[a, ] - x[b, ])^2))
  one <- vcall("sampled_pair_distances_cpp", x, a, b, 1L)
  expect_equal(one, want, tolerance = 1e-14)
  for (t in c(0L, -3L, 2L, 7L, 1000000L, .Machine$integer.max))
    expect_identical(vcall("sampled_pair_distances_cpp", x, a, b, t), one, info = t)
  expect_identical(vcall("sampled_pair_distances_cpp", x, integer(), integer(), 4L), numeric())
  expect_identical(vcall("sampled_pair_distances_cpp", matrix(0, 3, 0), 1:2, 2:3, 1L), c(0, 0))
  for (bad in list(0L, NA_integer_, 301L, -1L)) for (t in c(1L, 4L)) {
    bb <- b
    bb[500] <- bad
    expect_error(vcall("sampled_pair_distances_cpp", x, a, bb, t), "^pair indices are out of range$")
  }
  expect_error(vcall("sampled_pair_distances_cpp", x, a, b[-1], 1L), "^a and b must have the same length$")
})

test_that("the structure score matches the reference for every way of naming neighbour rows", {
  set.seed(5)
  n <- 60L
  layout <- matrix(rnorm(n * 2), n, 2)
  high <- layout + matrix(rnorm(n * 2, sd = 0.4), n, 2)
  idx <- brute_knn(high, 12L)
  labels <- sample(c(1:3, NA), n, TRUE)
  score <- function(keep, indices, k = 5L, lab = labels, L = 3L)
    vcall("knn_structure_score_cpp", layout, indices, as.integer(keep), k, lab, L)
  sub <- sample(n, 20)
  perm <- sample(n)
  repeats <- sample(n, n, replace = TRUE)
  cases <- list(
    all = list(seq_len(n), idx),
    subset_full_rows = list(sub, idx),
    subset_own_rows = list(sub, idx[sub, ]),
    # keep of length n, in any order: rows follow the kept positions.
    permutation = list(perm, idx[perm, ]),
    permutation_unaligned = list(perm, idx),
    with_repeats = list(repeats, idx[repeats, ]),
    out_of_range_kept = list(c(0L, NA, n + 1L, 3L, 9L), idx))
  for (name in names(cases)) {
    cs <- cases[[name]]
    expect_equal(score(cs[[1]], cs[[2]]), structure_reference(layout, cs[[2]], cs[[1]], 5L, labels, 3L),
                 tolerance = 1e-14, info = name)
  }
  # A permutation with its neighbour rows aligned scores what 1..n does.
  expect_equal(score(perm, idx[perm, ]), score(seq_len(n), idx), tolerance = 1e-14)
  # The layout's own neighbours: everything preserved, also with keep = n:1
  # and the rows given in keep's order.
  own <- brute_knn(layout, 8L)
  expect_identical(unname(score(seq_len(n), own)[1:4]), c(1, 1, 1, 1))
  expect_identical(unname(score(n:1, own[n:1, ])[1:4]), c(1, 1, 1, 1))
  expect_lt(score(n:1, own)[["knn_preservation"]], 0.5)
  # Empty labels: NaN accuracy (not NA), the rest numbers.
  s <- score(seq_len(n), idx, lab = integer(), L = 3L)
  expect_true(is.nan(s[["embedding_knn_accuracy"]]))
  expect_false(anyNA(s[1:4]))
  # Fewer than preserve_k + 1 points: no row counts, all five NA.
  few <- vcall("knn_structure_score_cpp", layout[1:5, ], matrix(1:5, 5, 5), 1:5, 5L, integer(), 0L)
  expect_true(all(is.na(few)) && !any(is.nan(few)))
  expect_identical(names(few), c("knn_preservation", "local_trustworthiness", "local_continuity",
                                 "structure_score", "embedding_knn_accuracy"))
  # A label code of 2e9 with L = INT_MAX.
  big <- ifelse(is.na(labels), NA, labels + 1999999990L)
  expect_identical(score(seq_len(n), idx, lab = big, L = .Machine$integer.max), score(seq_len(n), idx))
})

test_that("the structure score does not depend on the thread count at 127 and 128 rows", {
  set.seed(8)
  n <- 300L
  layout <- matrix(rnorm(n * 3), n, 3)
  idx <- brute_knn(layout + rnorm(n * 3, sd = 0.5), 10L)
  labels <- sample(1:4, n, TRUE)
  for (m in c(127L, 128L, 300L)) {
    keep <- sample(n, m)
    # With every row kept the neighbour rows go in keep's order.
    rows <- if (m == n) idx[keep, ] else idx
    whole <- vcall("knn_structure_score_cpp", layout, rows, keep, 6L, labels, 4L)
    # Rows one at a time (one thread each), added in row order.
    per_row <- lapply(keep, function(o) vcall("knn_structure_score_cpp", layout, idx, o, 6L, labels, 4L))
    acc <- function(j) Reduce(`+`, vapply(per_row, `[[`, 0, j), 0) / m
    p <- acc(1); t <- acc(2); c <- acc(3)
    want <- c(knn_preservation = p, local_trustworthiness = t, local_continuity = c,
              structure_score = (p + t + c) / 3, embedding_knn_accuracy = acc(5))
    expect_identical(whole, want, info = m)
  }
})

# Three clusters of 60, 60 and 30 points in the plane.
silhouette_fixture <- function() {
  set.seed(11)
  x <- rbind(matrix(rnorm(120, 0), 60), matrix(rnorm(120, 3), 60), matrix(rnorm(60, c(0, 5)), 30, byrow = TRUE))
  list(x = x, lab = rep(1:3, c(60, 60, 30)))
}

test_that("silhouette matches cluster::silhouette except for its singleton rule", {
  skip_if_not_installed("cluster")
  fx <- silhouette_fixture()
  x <- fx$x
  lab <- fx$lab
  expect_equal(vcall("silhouette_score_cpp", x, lab), mean(cluster::silhouette(lab, dist(x))[, "sil_width"]),
               tolerance = 1e-13)
  # A point alone in its cluster scores 1 here and 0 in cluster::silhouette.
  lone <- c(lab[-150], 4L)
  ours <- vcall("silhouette_score_cpp", x, lone)
  theirs <- cluster::silhouette(lone, dist(x))[, "sil_width"]
  expect_identical(theirs[150], 0)
  expect_equal(ours, (sum(theirs[-150]) + 1) / 150, tolerance = 1e-13)
})

test_that("silhouette follows its formula, leaves out non-finite rows and scores degenerate labels", {
  fx <- silhouette_fixture()
  x <- fx$x
  lab <- fx$lab
  got <- vcall("silhouette_score_cpp", x, lab)
  expect_equal(got, silhouette_reference(x, lab), tolerance = 1e-13)
  x3 <- cbind(x, rnorm(150))
  expect_equal(vcall("silhouette_score_cpp", x3, lab), silhouette_reference(x3, lab), tolerance = 1e-13)
  cases <- list(
    list(x, rep(1L, 150), NA_real_),
    list(x, rep(NA_integer_, 150), NA_real_),
    list(x[1, , drop = FALSE], 1L, NA_real_),
    list(matrix(0, 0, 2), integer(), NA_real_),
    list(rbind(c(0, 0), c(1, 0)), c(1L, 2L), 1),
    list(rbind(c(0, 0), c(0, 0)), c(1L, 2L), 0),
    # Labels 0 and below take no part: one cluster is left.
    list(rbind(c(0, 0), c(1, 0), c(2, 0)), c(1L, 0L, -4L), NA_real_))
  for (i in seq_along(cases))
    expect_identical(vcall("silhouette_score_cpp", cases[[i]][[1]], cases[[i]][[2]]), cases[[i]][[3]], info = i)
  # A row with a non-finite coordinate is left out of the clusters and the mean.
  xn <- x
  xn[7, 2] <- NaN
  xn[70, 1] <- Inf
  expect_equal(vcall("silhouette_score_cpp", xn, lab), silhouette_reference(x[-c(7, 70), ], lab[-c(7, 70)]),
               tolerance = 1e-13)
  # Labels far apart in value are compacted.
  expect_identical(vcall("silhouette_score_cpp", x, c(1L, 2000000000L, 7L)[lab]), got)
})

test_that("low-confidence selection: counts, ties, the all policy and exclusions", {
  sel <- function(conf, excl, fraction) vcall("select_low_confidence_rows_cpp", conf, as.integer(excl), fraction)
  conf <- c(0.5, 0.1, 0.9, 0.1, 0.3, 0.7, 0.2, 0.8, 0.6, 0.4)
  expect_identical(sel(conf, integer(), 0.3),
                   list(rows = c(2L, 4L, 7L), policy = "low_confidence", selected = 3L, selected_fraction = 0.3,
                        confidence_threshold = 0.2, selection_backend = "cpp_confidence_mask"))
  # Ties go to the smaller row; a tiny fraction still selects one row.
  expect_identical(sel(conf, integer(), 0.01)$rows, 2L)
  expect_identical(sel(conf, 2L, 0.01)$rows, 4L)
  # Whenever every candidate is due, rows is NULL, excluded rows or not;
  # selected and selected_fraction still count only the candidates.
  all_cases <- list(
    list(conf = conf, excl = integer(), f = 1, selected = 10L, fraction = 1),
    list(conf = conf, excl = integer(), f = 2, selected = 10L, fraction = 1),
    list(conf = conf, excl = integer(), f = 1e300, selected = 10L, fraction = 1),
    list(conf = c(.5, .1, .9, .3), excl = 2L, f = 1, selected = 3L, fraction = 0.75),
    list(conf = conf, excl = c(3L, 0L, 99L, NA, 3L, 10L), f = 1, selected = 8L, fraction = 0.8),
    # ceil(0.9 * 8) = 8 reaches every candidate too.
    list(conf = conf, excl = c(3L, 10L), f = 0.9, selected = 8L, fraction = 0.8))
  for (cs in all_cases) {
    expect_identical(sel(cs$conf, cs$excl, cs$f),
                     list(rows = NULL, policy = "all", selected = cs$selected, selected_fraction = cs$fraction,
                          confidence_threshold = NA_real_, selection_backend = "cpp_confidence_mask"),
                     info = paste(deparse(cs[c("excl", "f")]), collapse = ""))
  }
  # Fraction relative to the candidates, selected_fraction relative to all rows.
  part <- sel(conf, c(2L, 4L), 0.25)
  expect_identical(part$rows, c(5L, 7L))
  expect_identical(part$selected_fraction, 0.2)
  expect_identical(sel(conf, 1:10, 0.5),
                   list(rows = integer(), policy = "low_confidence", selected = 0L, selected_fraction = 0,
                        confidence_threshold = NA_real_, selection_backend = "cpp_confidence_mask"))
  # An excluded row's confidence must still be finite.
  expect_error(sel(replace(conf, 3, Inf), 3L, 0.5), "^confidence scores must be finite$")
})

test_that("every score message, in check order", {
  i3 <- matrix(1:6, 3)
  x3 <- matrix(as.double(1:6), 3)
  cases <- list(
    list("mean_neighbor_rank_error_cpp", list(i3, i3[1:2, ], 2L), "high_indices and embed_indices must have the same row count"),
    list("majority_vote_knn_labels_cpp", list(i3, 1:2, 0L, 2L), "labels length must match KNN row count"),
    list("majority_vote_knn_labels_cpp", list(i3, 1:3, 0L, 2L), "k must be positive"),
    list("majority_vote_knn_labels_cpp", list(i3, 1:3, NA_integer_, 2L), "k must be positive"),
    list("majority_vote_knn_labels_cpp", list(i3[, 0], 1:3, 5L, 2L), "k must be positive"),
    list("batch_entropy_cpp", list(i3, 1:2, 0L, 0L), "batch length must match KNN row count"),
    list("sampled_pair_distances_cpp", list(x3, 1:2, 0L, 1L), "a and b must have the same length"),
    list("sampled_pair_distances_cpp", list(x3, c(1L, 4L), c(0L, 1L), 1L), "pair indices are out of range"),
    list("knn_structure_score_cpp", list(x3, i3[1:2, ], 1L, 0L, 1L, 1L), "indices row count must match layout row count or keep length"),
    list("knn_structure_score_cpp", list(x3, i3, 1L, 0L, 1L, 1L), "invalid preserve_k"),
    list("knn_structure_score_cpp", list(x3, i3, 1L, 3L, 1L, 1L), "invalid preserve_k"),
    list("knn_structure_score_cpp", list(x3, i3, 1L, NA_integer_, 1L, 1L), "invalid preserve_k"),
    list("knn_structure_score_cpp", list(x3, i3, 1L, 1L, 1:2, 1L), "labels length must match layout row count"),
    list("silhouette_score_cpp", list(x3, 1:2), "labels length must match layout row count"),
    list("select_low_confidence_rows_cpp", list(numeric(), integer(), NaN), "confidence must be non-empty"),
    list("select_low_confidence_rows_cpp", list(NaN, integer(), 0), "fraction must be a positive finite value"),
    list("select_low_confidence_rows_cpp", list(NaN, integer(), Inf), "fraction must be a positive finite value"),
    list("select_low_confidence_rows_cpp", list(NaN, integer(), NA_real_), "fraction must be a positive finite value"),
    list("select_low_confidence_rows_cpp", list(c(1, NA), integer(), 0.5), "confidence scores must be finite"))
  for (cs in cases) {
    msg <- tryCatch({ do.call(vcall, c(list(cs[[1]]), cs[[2]])); "<no error>" }, error = conditionMessage)
    expect_identical(msg, cs[[3]], info = cs[[1]])
  }
})
