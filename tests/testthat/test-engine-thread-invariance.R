# Every native engine that is registered gives the same indices and distances with
# one, two and many threads, on data with ties across row blocks.

registered <- sub("^_Vondrel_", "", names(getDLLRegisteredRoutines("Vondrel")$.Call))

as_float32 <- function(m) {
  x <- methods::new("float32")
  bits <- readBin(writeBin(as.double(m), raw(), size = 4), "integer", n = length(m), size = 4)
  dim(bits) <- dim(m)
  attr(x, "Data") <- bits
  x
}

set.seed(808)
tied_rows <- function(n, d) {
  x <- matrix(round(stats::rnorm(n * d), 1), n, d)
  x[seq(n - 40L, n), ] <- x[1:41, ]  # equal rows at both ends, so in different blocks
  x
}
inv_data <- tied_rows(500L, 4L)
inv_points <- tied_rows(130L, 4L)
inv_2d <- tied_rows(500L, 2L)
inv_3d <- tied_rows(500L, 3L)
inv_candidates <- matrix(sample.int(500L, 130L * 25L, replace = TRUE), 130L, 25L)
inv_buckets <- matrix(sample.int(12L, 500L * 2L, replace = TRUE), 500L, 2L)
metrics <- c("euclidean", "cosine", "correlation", "inner_product")

engine_runs <- list(
  nn_cpp = function(metric) function(t)
    vcall("nn_cpp", inv_data, inv_points, 9L, metric, FALSE, FALSE, 0, TRUE, t, FALSE),
  candidate_knn_cpp = function(metric) function(t)
    vcall("candidate_knn_cpp", inv_data, inv_points, inv_candidates, 6L, metric, FALSE, FALSE, TRUE, t),
  candidate_knn_float32_cpp = function(metric) function(t)
    vcall("candidate_knn_float32_cpp", as_float32(inv_data), as_float32(inv_points), inv_candidates, 6L,
          metric, FALSE, FALSE, TRUE, t),
  inner_product_scores_float32_cpp = function(metric) function(t)
    list(indices = inv_candidates,
         distances = vcall("inner_product_scores_float32_cpp", as_float32(inv_data), as_float32(inv_points),
                           inv_candidates, t)),
  grid2d_self_knn_cpp = function(metric) function(t) vcall("grid2d_self_knn_cpp", inv_2d, 8L, TRUE, t, 6L, FALSE),
  grid3d_self_knn_cpp = function(metric) function(t) vcall("grid3d_self_knn_cpp", inv_3d, 8L, TRUE, t, 6L, FALSE),
  grid2d_self_knn_float32_cpp = function(metric) function(t)
    vcall("grid2d_self_knn_float32_cpp", as_float32(inv_2d), 8L, TRUE, t, 6L, FALSE),
  grid3d_self_knn_float32_cpp = function(metric) function(t)
    vcall("grid3d_self_knn_float32_cpp", as_float32(inv_3d), 8L, TRUE, t, 6L, FALSE),
  landmark_candidate_knn_cpp = function(metric) function(t)
    vcall("landmark_candidate_knn_cpp", inv_data, inv_buckets, 7L, 2L, 1L, TRUE, t),
  landmark_candidate_knn_subset_cpp = function(metric) function(t)
    vcall("landmark_candidate_knn_subset_cpp", inv_data, inv_buckets, seq(1L, 500L, by = 3L), 7L, 2L, 1L, TRUE, t),
  landmark_projection_knn_approx_cpp = function(metric) function(t)
    vcall("landmark_projection_knn_approx_cpp", inv_data, inv_points, 7L, 6L, 8L, 3L, TRUE, t),
  nndescent_self_knn_cpp = function(metric) function(t)
    vcall("nndescent_self_knn_cpp", inv_data, 8L, 16L, 4L, 24L, 3L, 11L, TRUE, t, metric),
  nndescent_self_knn_float32_cpp = function(metric) function(t)
    vcall("nndescent_self_knn_float32_cpp", as_float32(inv_data), 8L, 16L, 4L, 24L, 3L, 11L, TRUE, t, metric),
  ivf_self_knn_cpp = function(metric) function(t) vcall("ivf_self_knn_cpp", inv_data, 8L, 10L, 3L, 5L, TRUE, t))

# The routines that take a metric run once per metric. The metrics a routine
# refuses are listed with its message; every other metric must run.
metric_routines <- c("nn_cpp", "candidate_knn_cpp", "candidate_knn_float32_cpp",
                     "nndescent_self_knn_cpp", "nndescent_self_knn_float32_cpp")
nndescent_refusal <- "native CPU NN-descent supports euclidean or inner_product metrics"
refused_metrics <- list(
  nndescent_self_knn_cpp = c(cosine = nndescent_refusal, correlation = nndescent_refusal),
  nndescent_self_knn_float32_cpp = c(cosine = nndescent_refusal, correlation = nndescent_refusal))
float32_routines <- grep("float32", names(engine_runs), value = TRUE)

# Only the engines registered in this build; each one that lands is covered.
for (name in intersect(names(engine_runs), registered)) {
  test_that(paste(name, "gives the same neighbours with 1, 2 and many threads"), {
    if (name %in% float32_routines) skip_if_not_installed("float")
    for (metric in if (name %in% metric_routines) metrics else "euclidean") {
      run <- engine_runs[[name]](metric)
      refusal <- refused_metrics[[name]][metric]
      if (!is.null(refusal) && !is.na(refusal)) {
        for (t in c(1L, 8L)) expect_error(run(t), refusal, fixed = TRUE, info = paste(metric, t))
        next
      }
      expect_thread_invariant(run, threads = c(1L, 2L, 3L, 8L, 32L, 0L))
    }
  })
}
