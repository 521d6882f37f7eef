# FAISS k-means, FAISS's console output and the thread counts around FAISS calls.

kmeans_faiss <- function(data, centers, max_iter = 20L, n_init = 1L, tol = 1e-4, seed = 7L,
                         n_threads = 2L, pp = FALSE) {
  vcall("kmeans_faiss_cpp", data, as.integer(centers), as.integer(max_iter), as.integer(n_init),
        as.double(tol), as.integer(seed), as.integer(n_threads), pp)
}

test_that("separated blobs give the partition of stats::kmeans", {
  set.seed(21)
  centres <- rbind(c(0, 0, 0), c(10, 0, 0), c(0, 10, 0), c(0, 0, 10))
  x <- centres[rep(1:4, each = 50), ] + matrix(rnorm(600, sd = 0.5), 200)
  got <- kmeans_faiss(x, 4, n_init = 3L)
  ref <- stats::kmeans(x, centres)
  expect_identical(names(got), c("cluster", "centers", "withinss", "tot.withinss", "size", "iter",
                                 "backend_library", "parameters"))
  expect_identical(table(got$cluster, ref$cluster) |> apply(1, max) |> sum(), 200L)
  map <- apply(table(got$cluster, ref$cluster), 1, which.max)
  expect_equal(unname(got$centers), unname(ref$centers[map, ]), tolerance = 1e-5)
  expect_equal(got$withinss, ref$withinss[map], tolerance = 1e-5)
  expect_equal(got$tot.withinss, ref$tot.withinss, tolerance = 1e-5)
  expect_identical(got$size, as.integer(ref$size[map]))
  expect_identical(got$backend_library, "faiss")
  expect_true(got$iter >= 1L)
})

test_that("within-cluster sums stay accurate far from the origin", {
  set.seed(22)
  x <- matrix(1e4 + rnorm(400, sd = 0.01), 200)
  got <- kmeans_faiss(x, 1)
  want <- sum(sweep(x, 2, got$centers[1, ])^2)
  expect_equal(got$tot.withinss, want, tolerance = 1e-6)
  expect_true(got$tot.withinss > 0)
})

test_that("the k-means parameter rules", {
  set.seed(23)
  x <- matrix(rnorm(1000 * 2), 1000)
  small <- x[1:100, ]
  cases <- list(
    list(args = list(x, 1), check = list(max_points_per_centroid = 1000L)),
    list(args = list(x, 3), check = list(max_points_per_centroid = 334L)),
    list(args = list(small, 10), check = list(max_points_per_centroid = 256L)),
    list(args = list(small, 2, max_iter = 0L, n_init = -5L), check = list(max_iter = 1L, n_init = 1L)),
    list(args = list(small, 2, max_iter = NA), check = list(max_iter = 1L)),
    list(args = list(small, 2, tol = NA), check = list(tol = 1e-4)),
    list(args = list(small, 2, tol = Inf), check = list(tol = 1e-4)),
    list(args = list(small, 2, tol = -1), check = list(tol = 1e-4)),
    list(args = list(small, 2, tol = 0), check = list(tol = 0)),
    list(args = list(small, 2, seed = NA, n_threads = NA, pp = TRUE),
         check = list(seed = NA_integer_, n_threads = NA_integer_, kmeans_plus_plus_requested = TRUE,
                      kmeans_plus_plus_applied_by_faiss = FALSE, tol_applied_by_faiss = FALSE)))
  for (case in cases) {
    got <- do.call(kmeans_faiss, case$args)
    for (name in names(case$check)) {
      expect_identical(got$parameters[[name]], case$check[[name]], info = name)
    }
    expect_identical(names(got$parameters),
                     c("centers", "max_iter", "n_init", "tol", "tol_applied_by_faiss",
                       "kmeans_plus_plus_requested", "kmeans_plus_plus_applied_by_faiss", "seed",
                       "n_threads", "max_points_per_centroid"))
  }
  one <- kmeans_faiss(x, 1)
  expect_identical(one$cluster, rep(1L, 1000))
  expect_identical(one$size, 1000L)
  bad <- x[1:10, ]; bad[2, 2] <- Inf
  expect_error(kmeans_faiss(bad, 2), "^FAISS backend requires finite numeric input$")
  expect_error(kmeans_faiss(x[0, , drop = FALSE], 1), "data must have at least one row and one column",
               fixed = TRUE)
  expect_error(kmeans_faiss(small, 101), "centers must be in [1, nrow(data)]", fixed = TRUE)
  expect_error(kmeans_faiss(small, 0), "centers must be in [1, nrow(data)]", fixed = TRUE)
})

test_that("FAISS's clustering warning reaches R's message stream, not file descriptor 2", {
  set.seed(24)
  x <- matrix(rnorm(50 * 3), 50)
  got <- NULL
  msgs <- capture.output(got <- faiss_bcall("bridge_faiss_kmeans_fit", x, 5L, 39L, 2L), type = "message")
  expect_null(got$error)
  expect_identical(got$fd2, "")
  expect_true(any(grepl("WARNING clustering 50 points to 5 centroids", msgs, fixed = TRUE)),
              info = paste(msgs, collapse = "\n"))
})

test_that("thread counts are restored after a FAISS failure", {
  counts <- faiss_bcall("bridge_faiss_thread_counts")
  skip_if(counts[["blas_control"]] == 0L, "the BLAS library has no thread setter")
  faiss_bcall("bridge_faiss_set_thread_counts", 3L, 2L)
  on.exit(faiss_bcall("bridge_faiss_set_thread_counts", counts[["omp"]], counts[["blas"]]), add = TRUE)
  x <- matrix(rnorm(5 * 3), 5)
  # More centres than rows: FAISS itself refuses inside the call scope.
  failed <- faiss_bcall("bridge_faiss_kmeans_fit", x, 9L, 1L, 5L)
  expect_match(failed$error, "^FAISS k-means failed: ")
  expect_identical(faiss_bcall("bridge_faiss_thread_counts")[c("omp", "blas")], c(omp = 3L, blas = 2L))
  # A refusal inside the Flat core's scope, through the routine.
  expect_error(vcall("nn_faiss_flat_float32_cpp", x, x, 2L, FALSE, 6L, "manhattan", "double"),
               "supports metric")
  expect_identical(faiss_bcall("bridge_faiss_thread_counts")[c("omp", "blas")], c(omp = 3L, blas = 2L))
  # A huge request is capped, and the counts come back.
  expect_silent(vcall("nn_faiss_flat_cpp", x, x, 2L, FALSE, 100000L))
  expect_identical(faiss_bcall("bridge_faiss_thread_counts")[c("omp", "blas")], c(omp = 3L, blas = 2L))
})

test_that("the FAISS reports answer the same on every call", {
  expect_true(vcall("faiss_available_cpp"))
  info <- vcall("faiss_info_json_cpp")
  expect_identical(vcall("faiss_info_json_cpp"), info)
  # Exactly seven members, in this order, on one line without blanks.
  members <- regmatches(info, gregexpr('"[a-z_]+":', info))[[1]]
  expect_identical(members, sprintf('"%s":', c("available", "library", "interface", "version", "gpu",
                                              "gpu_cagra", "fastscan")))
  expect_match(info, "^\\{\"available\":true,\"library\":\"faiss\",\"interface\":\"[a-z]+\"")
  expect_match(info, ",\"version\":\"[0-9.]+\",\"gpu\":false,\"gpu_cagra\":false,\"fastscan\":true\\}$")
  expect_false(grepl("[ \n]", info))
  # The version of the archive linked, as configure recorded it: the
  # set-up's own builds are 1.11.0, Debian 12's generic fallback is 1.7.3.
  label <- linked_faiss()$Label
  version <- if (startsWith(label, "source-")) "1.11.0" else if (label == "debian-generic") "1.7.3"
  if (!is.null(version)) expect_match(info, sprintf("\"version\":\"%s\"", version), fixed = TRUE)
})
