# Tuned routes on Fashion-MNIST: for k = 15 and 30 and targets 0.90, 0.95 and
# 0.99, each route's tuner picks the parameters, the route runs with them as a
# self-KNN, and recall@k is measured against the exact self-KNN of nn_cpp on
# every row, on the 60,000 training images and on the 10,000 test images as
# their own set. Routes: the native NN-descent (nn_tune_cpu_nndescent_cpp,
# nndescent_self_knn_cpp) and FAISS HNSW, IVF-Flat and IVF-PQ
# (nn_tune_faiss_hnsw_cpp, nn_tune_faiss_ivf_cpp; nn_faiss_hnsw_cpp,
# nn_faiss_ivf_cpp, nn_faiss_ivfpq_cpp). A row whose tuner reports the target
# met must reach it.
#
# Usage (package root, after make install):
#   Rscript bench/calibration_fashion_mnist.R [threads] [seed] [metric] [routes]
# routes: comma-separated from nndescent, hnsw, ivf, ivfpq (default all).
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
seed <- if (length(args) >= 2) as.integer(args[2]) else 42L
metric <- if (length(args) >= 3) args[3] else "euclidean"
routes <- if (length(args) >= 4) strsplit(args[4], ",", fixed = TRUE)[[1]] else c("nndescent", "hnsw", "ivf", "ivfpq")
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "calibration", "datasets.R"))

# Each route: its tuner's parameters for (n, p, k, target) and a self-KNN run.
tuned <- list(
  nndescent = list(
    tune = function(n, p, k, target) {
      tu <- vc("nn_tune_cpu_nndescent_cpp", n, p, k, metric, target)
      list(values = tu[c("pool_size", "n_iters", "max_candidates", "n_random_projections")], met = tu$tuning_benchmark_target_met)
    },
    run = function(x, k, v, route_metric) vc("nndescent_self_knn_cpp", x, k, v$pool_size, v$n_iters, v$max_candidates,
                                              v$n_random_projections, seed, TRUE, threads, route_metric)),
  hnsw = list(
    tune = function(n, p, k, target) {
      tu <- vc("nn_tune_faiss_hnsw_cpp", n, p, k, metric, target, NA_integer_, NA_integer_, NA_integer_, FALSE)
      list(values = tu[c("m", "ef_construction", "ef_search")], met = tu$tuning_benchmark_target_met)
    },
    run = function(x, k, v, route_metric) vc("nn_faiss_hnsw_cpp", x, x, k, v$m, v$ef_construction, v$ef_search,
                                              route_metric, route_metric, TRUE, threads)),
  ivf = list(
    tune = function(n, p, k, target) {
      tu <- vc("nn_tune_faiss_ivf_cpp", n, p, k, metric, target, "cpu", "ivf", NA_integer_, NA_integer_, FALSE)
      list(values = tu[c("nlist", "nprobe")], met = tu$tuning_benchmark_target_met)
    },
    run = function(x, k, v, route_metric) vc("nn_faiss_ivf_cpp", x, x, k, v$nlist, v$nprobe, route_metric,
                                              route_metric, TRUE, threads)),
  ivfpq = list(
    tune = function(n, p, k, target) {
      tu <- vc("nn_tune_faiss_ivf_cpp", n, p, k, metric, target, "cpu", "ivfpq", NA_integer_, NA_integer_, FALSE)
      list(values = tu[c("nlist", "nprobe", "pq_m", "pq_nbits")], met = tu$tuning_benchmark_target_met)
    },
    run = function(x, k, v, route_metric) vc("nn_faiss_ivfpq_cpp", x, x, k, v$nlist, v$nprobe, v$pq_m, v$pq_nbits,
                                              route_metric, route_metric, TRUE, threads)))

out <- list()
for (d in c("fmnist_train", "fmnist_test")) {
  raw <- load_calibration_dataset(d)
  view <- metric_view(raw, metric); x <- view$x
  truth <- exact_neighbours(d, x, metric, view$route_metric, 100L, threads)
  for (r in routes) for (k in c(15L, 30L)) for (target in c(0.90, 0.95, 0.99)) {
    tu <- tuned[[r]]$tune(nrow(raw), ncol(raw), k, target)
    secs <- system.time(res <- tuned[[r]]$run(x, k, tu$values, view$route_metric))[["elapsed"]]
    rec <- recall_at_k(res$indices, truth, k)
    row <- data.frame(route = r, dataset = d, metric = metric, k = k, target = target,
                      parameters = paste(names(tu$values), unlist(tu$values), collapse = " "),
                      target_met_reported = tu$met, recall = round(rec, 4), seconds = round(secs, 2),
                      ok = !tu$met || rec >= target)
    print(row, row.names = FALSE)
    out[[length(out) + 1]] <- row
  }
}
all <- do.call(rbind, out)
cat(sprintf("\nseed %d, %d threads\n", seed, threads))
print(all, row.names = FALSE)
if (!all(all$ok)) { cat("FAIL: a row reported as meeting its target did not reach it\n"); quit(status = 1) }
cat("every row reported as meeting its target reached it\n")
