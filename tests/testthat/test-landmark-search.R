# Landmark-bucket search and random-projection window search.

bucket_knn <- function(x, ids, k, bc = 1L, pc = 1L, parallel = TRUE, threads = 2L) {
  vcall("landmark_candidate_knn_cpp", x, ids, as.integer(k), as.integer(bc), as.integer(pc), parallel, as.integer(threads))
}
bucket_subset <- function(x, ids, rows, k, bc = 1L, pc = 1L, parallel = TRUE, threads = 2L) {
  vcall("landmark_candidate_knn_subset_cpp", x, ids, rows, as.integer(k), as.integer(bc), as.integer(pc),
        parallel, as.integer(threads))
}
window_knn <- function(lm, q, k, p = 8L, w = 4L, seed = 1L, parallel = TRUE, threads = 2L) {
  vcall("landmark_projection_knn_approx_cpp", lm, q, as.integer(k), as.integer(p), as.integer(w),
        as.integer(seed), parallel, as.integer(threads))
}

test_that("one shared bucket, or every row alone, gives the exact search", {
  x <- clustered_fixture(120, 4)
  ref <- exact_self_knn(x, 7)
  one <- bucket_knn(x, matrix(1L, 120, 1), 7)
  expect_identical(one$indices, ref$indices)
  expect_identical(one$distances, ref$distances)
  alone <- bucket_knn(x, matrix(1:120, 120, 2), 7, bc = 2, pc = 2)
  expect_identical(alone$indices, ref$indices)
  expect_identical(alone$distances, ref$distances)
  expect_named(one, c("indices", "distances", "seed_initialization", "candidate_layout",
                      "reverse_storage", "distance_snapshot_copy"))
  expect_identical(one[3:6], list(seed_initialization = "random_projection_window_plus_row_fill",
                                  candidate_layout = "flat_row_major_graph",
                                  reverse_storage = "flat_fixed_width", distance_snapshot_copy = FALSE))
  rows <- c(5L, 1L, 5L, 120L)
  sub <- bucket_subset(x, matrix(1L, 120, 1), rows, 7)
  expect_named(sub, c("indices", "distances", "row_ids"))
  expect_identical(sub$indices, ref$indices[rows, ])
  expect_identical(sub$distances, ref$distances[rows, ])
  expect_identical(sub$row_ids, rows)
})

test_that("bucket search: threads, id values and clamps do not change results", {
  x <- clustered_fixture(300, 5)
  set.seed(3)
  ids <- matrix(sample(1:12, 300 * 3, replace = TRUE), 300, 3)
  base <- bucket_knn(x, ids, 6, bc = 2, pc = 3, parallel = FALSE, threads = 1L)
  expect_identical(bucket_knn(x, ids, 6, bc = 2, pc = 3, threads = 7L), base)
  expect_identical(bucket_knn(x, ids, 6, bc = 2, pc = 3, threads = 0L), base)
  # a huge id sizes nothing by its value
  huge <- ids
  huge[huge == 12L] <- 2000000000L
  expect_identical(bucket_knn(x, huge, 6, bc = 2, pc = 3)$indices, base$indices)
  expect_identical(bucket_knn(x, ids, 6, bc = 0, pc = -4)$indices, bucket_knn(x, ids, 6, bc = 1, pc = 1)$indices)
  expect_identical(bucket_knn(x, ids, 6, bc = 99, pc = 99)$indices, bucket_knn(x, ids, 6, bc = 3, pc = 3)$indices)
  # never the row itself; duplicate rows are each other's nearest at 0
  dup <- rbind(x, x[1:3, ])
  r <- bucket_knn(dup, matrix(1L, 303, 1), 1)
  expect_false(any(r$indices[, 1] == seq_len(303)))
  expect_identical(r$indices[301:303, 1], 1:3)
  expect_identical(r$distances[301:303, 1], c(0, 0, 0))
})

test_that("bucket search recall on a clustered fixture with cluster buckets", {
  x <- clustered_fixture(400, 6, clusters = 8)
  ids <- matrix(rep_len(1:8, 400), 400, 1)
  r <- bucket_knn(x, ids, 10)
  expect_gt(knn_recall(r$indices, exact_self_knn(x, 10)$indices), 0.95)
})

test_that("bucket search refuses bad arguments in order", {
  x <- matrix(as.double(1:20), 10, 2)
  ids <- matrix(1L, 10, 2)
  cases <- list(
    list(x[1, , drop = FALSE], ids[1, , drop = FALSE], 1L, "data must have at least two rows"),
    list(x, ids[1:9, ], 1L, "projection_indices row count must match data"),
    list(x, ids[, 0, drop = FALSE], 1L, "projection_indices must have at least one column"),
    list(x, ids, 0L, "k must be in [1, nrow(data) - 1]"),
    list(x, ids, 10L, "k must be in [1, nrow(data) - 1]"),
    list(x, replace(ids, 3, 0L), 2L, "projection_indices must be 1-based positive integers"),
    list(x, replace(ids, 4, NA_integer_), 2L, "projection_indices must be 1-based positive integers"))
  for (cs in cases) expect_error(bucket_knn(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE)
  expect_error(bucket_subset(x, ids, integer(), 0L), "query_rows must contain at least one row", fixed = TRUE)
  expect_error(bucket_subset(x, ids, c(1L, 11L), 2L), "query_rows must contain 1-based row indices", fixed = TRUE)
  expect_error(bucket_subset(x, ids, 0L, 2L), "query_rows must contain 1-based row indices", fixed = TRUE)
  expect_error(bucket_subset(x, replace(ids, 1, -1L), 3L, 2L),
               "projection_indices must be 1-based positive integers", fixed = TRUE)
})

test_that("full windows give the exact search; k = nL lists every landmark", {
  lm <- clustered_fixture(150, 5)
  q <- clustered_fixture(40, 5, seed = 5)
  ref <- vcall("nn_cpp", lm, q, 6L, "euclidean", FALSE, FALSE, 0, FALSE, 1L, FALSE)
  full <- window_knn(lm, q, 6, p = 12, w = 150)
  expect_identical(full$indices, ref$indices)
  expect_identical(full$distances, ref$distances)
  all <- window_knn(lm, q[1:5, ], 150, w = 1)
  ref_all <- vcall("nn_cpp", lm, q[1:5, ], 150L, "euclidean", FALSE, FALSE, 0, FALSE, 1L, FALSE)
  expect_identical(all$indices, ref_all$indices)
  expect_named(full, c("indices", "distances", "n_projections", "window", "n_threads", "score_threads",
                       "visited_stamp_mb_per_thread"))
  expect_identical(full$visited_stamp_mb_per_thread, 150 * 2 / 2^20)
})

test_that("window search: seed and threads, axes only, clamps and projection threads", {
  lm <- clustered_fixture(500, 12)
  q <- clustered_fixture(120, 12, seed = 9)
  base <- window_knn(lm, q, 5, p = 20, w = 3, seed = 17L, parallel = FALSE)
  r4 <- window_knn(lm, q, 5, p = 20, w = 3, seed = 17L, threads = 4L)
  expect_identical(r4[1:2], base[1:2])
  expect_identical(c(base$n_threads, r4$n_threads), c(1L, 4L))
  expect_identical(window_knn(lm, q, 5, p = 20, w = 3, seed = 17L)[1:2], base[1:2])
  # two columns and two directions: both are axes, so the seed has no effect
  x2 <- lm[, 1:2]
  q2 <- q[, 1:2]
  expect_identical(window_knn(x2, q2, 4, p = 2, w = 2, seed = 1L)[1:2], window_knn(x2, q2, 4, p = 2, w = 2, seed = 99L)[1:2])
  expect_identical(window_knn(lm, q, 5, p = 0, w = 0)[c("n_projections", "window")], list(n_projections = 1L, window = 1L))
  expect_identical(window_knn(lm, q, 5, p = 1000, w = 10^6)[c("n_projections", "window")],
                   list(n_projections = 64L, window = 500L))
  expect_identical(base$score_threads, 1L)
  big <- matrix(as.double(sample(0:9, 5000 * 32, replace = TRUE)), 5000, 32)
  r <- window_knn(big, big[1:10, ], 3, p = 64, w = 2, threads = 3L)
  expect_identical(r$score_threads, 3L)
  expect_identical(r[1:2], window_knn(big, big[1:10, ], 3, p = 64, w = 2, parallel = FALSE)[1:2])
})

test_that("window search recall on a clustered fixture", {
  lm <- clustered_fixture(600, 6)
  q <- clustered_fixture(100, 6, seed = 21)
  truth <- vcall("nn_cpp", lm, q, 10L, "euclidean", FALSE, FALSE, 0, FALSE, 1L, FALSE)$indices
  expect_gt(knn_recall(window_knn(lm, q, 10, p = 16, w = 40)$indices, truth), 0.9)
})

test_that("window search refuses bad arguments in order", {
  lm <- matrix(as.double(1:20), 10, 2)
  cases <- list(
    list(lm[0, , drop = FALSE], lm, 1L, "landmarks must have at least one row"),
    list(lm, lm[0, , drop = FALSE], 1L, "queries must have at least one row"),
    list(lm[, 0, drop = FALSE], lm[, 0, drop = FALSE], 1L, "landmarks must have at least one column"),
    list(lm, cbind(lm, 1), 1L, "landmarks and queries must have the same number of columns"),
    list(lm, lm, 0L, "k must be in [1, nrow(landmarks)]"),
    list(lm, lm, 11L, "k must be in [1, nrow(landmarks)]"))
  for (cs in cases) expect_error(window_knn(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE)
})
