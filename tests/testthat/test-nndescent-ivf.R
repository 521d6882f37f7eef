# NN-descent and IVF self-KNN.

nnd <- function(x, k, pool = 20L, iters = 4L, cand = 60L, proj = 3L, seed = 7L, parallel = TRUE,
                threads = 2L, metric = "euclidean", fn = "nndescent_self_knn_cpp") {
  vcall(fn, x, as.integer(k), as.integer(pool), as.integer(iters), as.integer(cand), as.integer(proj),
        as.integer(seed), parallel, as.integer(threads), metric)
}
ivf <- function(x, k, nlist = 8L, nprobe = 2L, seed = 3L, parallel = TRUE, threads = 2L) {
  vcall("ivf_self_knn_cpp", x, as.integer(k), as.integer(nlist), as.integer(nprobe), as.integer(seed),
        parallel, as.integer(threads))
}

test_that("a pool of every other row gives the exact search in both metrics", {
  x <- clustered_fixture(60, 4)
  for (metric in c("euclidean", "inner_product")) {
    ref <- exact_self_knn(x, 6, metric)
    r <- nnd(x, 6, pool = 1000, iters = 0, metric = metric)
    expect_identical(r$indices, ref$indices)
    expect_identical(r$distances, ref$distances)
  }
  ip <- nnd(x, 6, metric = "inner_product")
  expect_identical(ip$distances[, 1], rep(0, 60))
  expect_true(all(ip$distances >= 0))
  expect_named(ip, c("indices", "distances"))
})

test_that("NN-descent depends on the seed only, never on threads", {
  x <- clustered_fixture(500, 6)
  base <- nnd(x, 8, parallel = FALSE)
  expect_identical(nnd(x, 8, threads = 5L), base)
  expect_identical(nnd(x, 8, threads = 0L), base)
  expect_identical(nnd(x, 8, threads = 1L), base)
  ip <- nnd(x, 8, metric = "inner_product", parallel = FALSE)
  expect_identical(nnd(x, 8, metric = "inner_product", threads = 4L), ip)
  expect_false(identical(nnd(x, 8, iters = 0, seed = 8L)$indices, nnd(x, 8, iters = 0)$indices))
  # rows list no self and no repeats
  expect_false(any(base$indices == seq_len(500)))
  expect_true(all(apply(base$indices, 1, anyDuplicated) == 0))
})

test_that("NN-descent clamps its counts", {
  x <- clustered_fixture(80, 3)
  expect_identical(nnd(x, 5, pool = 2), nnd(x, 5, pool = 5))
  expect_identical(nnd(x, 5, iters = -3), nnd(x, 5, iters = 0))
  expect_identical(nnd(x, 5, proj = -1), nnd(x, 5, proj = 1))
  expect_identical(nnd(x, 5, pool = 10, cand = 1), nnd(x, 5, pool = 10, cand = 10))
  expect_identical(nnd(x, 5, pool = 500, iters = 0), nnd(x, 5, pool = 79, iters = 0))
  two <- nnd(matrix(c(0, 3, 0, 4), 2, 2), 1)
  expect_identical(two$indices, matrix(c(2L, 1L), 2, 1))
  expect_identical(two$distances, matrix(c(5, 5), 2, 1))
})

test_that("NN-descent recall on a clustered fixture", {
  x <- clustered_fixture(1500, 8, clusters = 12)
  truth <- exact_self_knn(x, 10)$indices
  r <- nnd(x, 10, pool = 20, iters = 5, cand = 120, proj = 4)
  expect_gt(knn_recall(r$indices, truth), 0.95)
})

test_that("the float32 twin reads any matrix argument and reports its view", {
  x <- clustered_fixture(200, 5)
  d <- nnd(x, 6)
  f <- nnd(x, 6, fn = "nndescent_self_knn_float32_cpp")
  expect_identical(f[1:2], d)
  expect_identical(f[3:6], list(input_type = "float32",
                                input_layout = "r_double_column_major_to_row_major_float32",
                                input_owns_data = TRUE, float32_compatibility_conversion = TRUE))
  skip_if_not_installed("float")
  g <- nnd(make_f32(x, row_major = TRUE), 6, fn = "nndescent_self_knn_float32_cpp")
  expect_identical(g[1:2], d)
  expect_identical(g$input_layout, "float32_payload_direct_row_major")
})

test_that("NN-descent refuses bad arguments in order; the double routine takes NA", {
  x <- matrix(as.double(1:20), 10, 2)
  cases <- list(
    list(x[1, , drop = FALSE], 1L, "euclidean", "data must have at least two rows"),
    list(x, 0L, "euclidean", "k must be in [1, nrow(data) - 1]"),
    list(x, 10L, "cosine", "k must be in [1, nrow(data) - 1]"),
    list(x, 2L, "manhattan", "unsupported metric"),
    list(x, 2L, "Euclidean", "unsupported metric"),
    list(x, 2L, "cosine", "native CPU NN-descent supports euclidean or inner_product metrics"),
    list(x, 2L, "correlation", "native CPU NN-descent supports euclidean or inner_product metrics"))
  for (fn in c("nndescent_self_knn_cpp", "nndescent_self_knn_float32_cpp")) {
    for (cs in cases) expect_error(nnd(cs[[1]], cs[[2]], metric = cs[[3]], fn = fn), cs[[4]], fixed = TRUE)
  }
  xna <- replace(x, 3, NA)
  expect_error(nnd(xna, 2L, fn = "nndescent_self_knn_float32_cpp"), "data requires finite values", fixed = TRUE)
  expect_identical(dim(nnd(xna, 2L)$indices), c(10L, 2L))
})

test_that("IVF probing every list gives the exact search", {
  x <- clustered_fixture(300, 5)
  ref <- exact_self_knn(x, 7)
  for (args in list(c(10, 10), c(0, 5), c(1, 9), c(500, 1000))) {
    r <- ivf(x, 7, nlist = args[1], nprobe = args[2])
    expect_identical(r$indices, ref$indices)
    expect_identical(r$distances, ref$distances)
  }
  expect_identical(ivf(x, 7, nlist = 0, nprobe = 5)[c("nlist", "nprobe")], list(nlist = 1L, nprobe = 1L))
  expect_identical(ivf(x, 7, nlist = 500, nprobe = 1000)[c("nlist", "nprobe")], list(nlist = 300L, nprobe = 300L))
  expect_identical(ivf(x, 7, nlist = 10, nprobe = -2)[c("nlist", "nprobe")], list(nlist = 10L, nprobe = 1L))
  expect_named(ivf(x, 3), c("indices", "distances", "nlist", "nprobe"))
})

test_that("IVF depends on the seed only; recall on a clustered fixture", {
  x <- clustered_fixture(1200, 6, clusters = 10)
  base <- ivf(x, 10, nlist = 30, nprobe = 4, parallel = FALSE)
  expect_identical(ivf(x, 10, nlist = 30, nprobe = 4, threads = 6L), base)
  expect_identical(ivf(x, 10, nlist = 30, nprobe = 4, threads = 0L), base)
  expect_false(any(base$indices == seq_len(1200)))
  expect_gt(knn_recall(base$indices, exact_self_knn(x, 10)$indices), 0.9)
  # lists too small for k: the bounded scan still fills every slot
  small <- ivf(x[1:100, ], 30, nlist = 50, nprobe = 1)
  expect_false(anyNA(small$indices))
  expect_true(all(apply(small$indices, 1, anyDuplicated) == 0))
  two <- ivf(matrix(c(0, 3, 0, 4), 2, 2), 1, nlist = 2, nprobe = 1)
  expect_identical(two$indices, matrix(c(2L, 1L), 2, 1))
  expect_error(ivf(x[1, , drop = FALSE], 1), "data must have at least two rows", fixed = TRUE)
  expect_error(ivf(x, 1200), "k must be in [1, nrow(data) - 1]", fixed = TRUE)
})
