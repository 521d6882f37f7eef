nn <- function(data, points, k, metric = "euclidean", squared = FALSE, sort_results = FALSE,
               parallel = TRUE, threads = 1L, exclude_self = FALSE) {
  vcall("nn_cpp", data, points, as.integer(k), metric, squared, sort_results, 0, parallel,
        as.integer(threads), exclude_self)
}

with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(vars))
  on.exit(for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
  force(code)
}

metrics <- c("euclidean", "cosine", "correlation", "inner_product")

test_that("nn_cpp matches the R reference in every metric, layout, selection path and thread count", {
  set.seed(11)
  # nq * n * p above the threading threshold; k = 5 takes the heap, k = 60 the full collection.
  data <- matrix(rnorm(400 * 13), 400, 13)
  points <- matrix(rnorm(200 * 13), 200, 13)
  for (metric in metrics) for (k in c(5L, 60L)) {
    want <- knn_reference(data, points, k, metric)
    for (layout in c("1", "0")) for (threads in c(1L, 4L)) {
      got <- with_env(c(VONDREL_NN_ROW_MAJOR = layout), nn(data, points, k, metric, threads = threads))
      info <- sprintf("%s k=%d copy=%s threads=%d", metric, k, layout, threads)
      expect_identical(got$indices, want$indices, info = info)
      expect_equal(got$distances, want$distances, tolerance = 1e-12, info = info)
      expect_identical(attr(got, "row_major_copy"), layout == "1", info = info)
    }
  }
})

test_that("integer-valued data gives exactly the reference distances", {
  set.seed(12)
  data <- matrix(sample(0:30, 500 * 9, TRUE), 500, 9)
  points <- matrix(sample(0:30, 120 * 9, TRUE), 120, 9)
  for (metric in c("euclidean", "inner_product")) {
    got <- nn(data, points, 7L, metric, threads = 3L)
    want <- knn_reference(data, points, 7L, metric)
    expect_identical(got$indices, want$indices)
    expect_identical(got$distances, want$distances)
  }
  got <- nn(data, points, 7L, squared = TRUE)
  expect_identical(got$distances, knn_reference(data, points, 7L, squared = TRUE)$distances)
})

test_that("every kernel path gives bit-identical indices and distances", {
  best <- bcall("bridge_exact_kernel_best")
  on.exit(bcall("bridge_exact_kernel_force", -1L))
  set.seed(13)
  cases <- list(
    doubles = list(matrix(rnorm(333 * 21), 333, 21), matrix(rnorm(77 * 21), 77, 21)),
    integers = list(matrix(sample(0:255, 333 * 21, TRUE), 333, 21), matrix(sample(0:255, 77 * 21, TRUE), 77, 21)),
    few_queries = list(matrix(sample(-9:9, 4000 * 20, TRUE), 4000, 20), matrix(sample(-9:9, 3 * 20, TRUE), 3, 20)))
  for (case in names(cases)) for (metric in metrics) for (layout in c("1", "0")) {
    d <- cases[[case]][[1]]; p <- cases[[case]][[2]]
    run <- function(path) {
      bcall("bridge_exact_kernel_force", path)
      with_env(c(VONDREL_NN_ROW_MAJOR = layout), nn(d, p, 9L, metric, threads = 6L))
    }
    scalar <- run(0L)
    for (path in seq_len(best)) {
      info <- sprintf("%s %s copy=%s path=%d", case, metric, layout, path)
      expect_identical(run(path), scalar, info = info)
    }
    # The same object for data and points shares one copy and gives the same answer.
    self_scalar <- { bcall("bridge_exact_kernel_force", 0L); nn(d, d, 4L, metric, threads = 2L) }
    bcall("bridge_exact_kernel_force", -1L)
    expect_identical(nn(d, d, 4L, metric, threads = 2L), self_scalar, info = paste(case, metric, "self"))
  }
})

test_that("few queries against a large reference split the reference and stay exact", {
  set.seed(14)
  data <- matrix(rnorm(20000 * 20), 20000, 20)
  points <- matrix(rnorm(3 * 20), 3, 20)
  for (metric in c("euclidean", "cosine")) {
    expect_knn_equal(nn(data, points, 12L, metric, threads = 8L), knn_reference(data, points, 12L, metric))
  }
})

test_that("duplicate rows come at distance exactly 0, smaller row first, on both paths", {
  data <- rbind(c(1, 2), c(5, 5), c(1, 2), c(1, 2), c(9, 9), c(5, 5), c(0, 0), c(3, 3), c(7, 1))
  for (k in c(1L, 2L)) {  # k * 8 < 9 takes the heap, k * 8 >= 9 the full collection
    got <- nn(data, data, k)
    expect_true(all(got$distances[, 1] == 0))
    expect_identical(got$indices[, 1], c(1L, 2L, 1L, 1L, 5L, 2L, 7L, 8L, 9L))
  }
  got <- nn(data, data, 3L, exclude_self = TRUE)
  expect_identical(got$indices[1, ], c(3L, 4L, 7L))  # (0, 0) and (3, 3) tie: row 7 first
  expect_identical(got$indices[3, ], c(1L, 4L, 7L))
  expect_identical(got$distances[1, 1:2], c(0, 0))
})

test_that("ties at k * 8 = n and k * 8 = n - 1 agree between the heap and the full collection", {
  data <- cbind(rep(0:5, each = 3), rep(0:2, times = 6))[1:17, ]  # 17 lattice rows
  points <- rbind(c(2, 1), c(0.5, 0.5), c(4, 0))
  heap <- nn(data, points, 2L)          # 16 < 17
  full <- nn(data[1:16, ], points, 2L)  # 16 = 16
  want_heap <- knn_reference(data, points, 2L)
  want_full <- knn_reference(data[1:16, ], points, 2L)
  expect_knn_equal(heap, want_heap)
  expect_knn_equal(full, want_full)
  expect_identical(nn(data[1:16, ], points, 2L, sort_results = TRUE), full)
})

test_that("cosine and correlation handle zero vectors; inner product shifts to the best", {
  data <- rbind(c(0, 0, 0), c(1, 2, 3), c(-1, -2, -3), c(2, 2, 2))
  got <- nn(data, rbind(c(0, 0, 0), c(1, 2, 3)), 4L, "cosine")
  expect_identical(got$indices[1, ], 1:4)
  expect_identical(got$distances[1, ], c(0, 1, 1, 1))
  expect_identical(got$indices[2, c(1, 4)], c(2L, 3L))
  expect_equal(got$distances[2, c(1, 4)], c(0, 2))
  # Constant rows centre to zero: correlation treats them as zero vectors.
  got <- nn(data, rbind(c(5, 5, 5), c(1, 2, 3)), 4L, "correlation")
  expect_identical(got$indices[1, ], c(1L, 4L, 2L, 3L))
  expect_identical(got$distances[1, ], c(0, 0, 1, 1))
  expect_equal(got$distances[2, ], c(0, 1, 1, 2))
  neg <- -abs(matrix(c(1, 3, 2, 5, 4, 1), 3, 2))
  got <- nn(neg, rbind(c(1, 1)), 3L, "inner_product")
  expect_identical(got$indices[1, ], c(3L, 1L, 2L))
  expect_identical(got$distances[1, 1], 0)
  expect_true(all(got$distances >= 0))
})

test_that("the row-major settings force, forbid and limit the copy", {
  data <- matrix(as.numeric(1:40), 20, 2)
  points <- data[1:5, ]
  mb <- (20 + 5) * 2 * 8 / 1048576
  layout <- function(vars) {
    res <- with_env(vars, nn(data, points, 2L))
    c(attr(res, "memory_layout"), attr(res, "row_major_copy"), attr(res, "row_major_copy_mb"))
  }
  expect_identical(layout(c(VONDREL_NN_ROW_MAJOR = "", VONDREL_NN_ROW_MAJOR_MAX_MB = "")),
                   c("row_major_contiguous", "TRUE", as.character(mb)))
  tiny <- "0.0001"  # 104 bytes: below the 400-byte copy
  expect_identical(layout(c(VONDREL_NN_ROW_MAJOR = "yes", VONDREL_NN_ROW_MAJOR_MAX_MB = tiny))[1:2],
                   c("row_major_contiguous", "TRUE"))
  expect_identical(layout(c(VONDREL_NN_ROW_MAJOR = "Yes", VONDREL_NN_ROW_MAJOR_MAX_MB = tiny)),
                   c("r_column_major", "FALSE", "0"))
  expect_identical(layout(c(VONDREL_NN_ROW_MAJOR = "OFF", VONDREL_NN_ROW_MAJOR_MAX_MB = "")),
                   c("r_column_major", "FALSE", "0"))
  for (bad in c("-1", "abc", "inf", "0")) {
    expect_identical(layout(c(VONDREL_NN_ROW_MAJOR = "", VONDREL_NN_ROW_MAJOR_MAX_MB = bad))[1],
                     "row_major_contiguous", info = bad)
  }
  # "0.5" MiB is 524,288 bytes: a copy of exactly that size is made, one 8 bytes larger is not.
  for (rows in c(65535L, 65536L)) {
    res <- with_env(c(VONDREL_NN_ROW_MAJOR = "", VONDREL_NN_ROW_MAJOR_MAX_MB = "0.5mb"),
                    nn(matrix(0, rows, 1), matrix(0, 1, 1), 1L))
    expect_identical(attr(res, "row_major_copy"), rows == 65535L)
  }
  forced <- with_env(c(VONDREL_NN_ROW_MAJOR = "1"), nn(data, points, 3L, "correlation"))
  forbidden <- with_env(c(VONDREL_NN_ROW_MAJOR = "no"), nn(data, points, 3L, "correlation"))
  expect_identical(unclass(forced)[1:2], unclass(forbidden)[1:2])
})

test_that("nn_cpp validates its arguments in order", {
  d <- matrix(rnorm(20), 10, 2)
  expect_error(nn(d, matrix(0, 2, 3), 1L), "^data and points must have the same number of columns$")
  expect_error(nn(d, d[1:4, ], 1L, exclude_self = TRUE),
               "^exclude_self is only valid when data and points have the same number of rows$")
  expect_error(nn(d, d, 10L, exclude_self = TRUE), "^k must be in the available neighbor range$")
  expect_error(nn(d, d, 0L), "^k must be in the available neighbor range$")
  expect_error(nn(d, d, 11L), "^k must be in the available neighbor range$")
  expect_error(nn(d, d, 2L, "Euclidean"), "^unsupported metric$")
  expect_identical(dim(nn(d, d, 9L, exclude_self = TRUE)$indices), c(10L, 9L))
})

test_that("empty queries and matrices without columns give well-formed results", {
  d <- matrix(rnorm(20), 10, 2)
  res <- nn(d, d[0, , drop = FALSE], 3L)
  expect_identical(dim(res$indices), c(0L, 3L))
  expect_identical(dim(res$distances), c(0L, 3L))
  expect_identical(attr(res, "memory_layout"), "row_major_contiguous")
  res <- nn(matrix(0, 5, 0), matrix(0, 2, 0), 3L, "cosine")
  expect_identical(res$indices, matrix(1:3, 2, 3, byrow = TRUE))
  expect_identical(res$distances, matrix(0, 2, 3))
})

test_that("NaN values flow into keys without crashing and never displace numbers", {
  d <- rbind(c(0, 0), c(NaN, 1), c(1, 1), c(2, 2))
  res <- nn(d, rbind(c(0, 0)), 2L)
  expect_identical(res$indices[1, ], c(1L, 3L))
})

test_that("many queries per worker are searched in batches with the same answer", {
  set.seed(15)
  data <- matrix(sample(0:50, 60 * 2, TRUE), 60, 2) + 0.25
  points <- matrix(runif(9000 * 2, 0, 50), 9000, 2)
  want <- knn_reference(data, points, 3L)
  expect_knn_equal(nn(data, points, 3L, threads = 1L), want)
  expect_knn_equal(nn(data, points, 3L, threads = 2L), want)
})
