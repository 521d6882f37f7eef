# Tuned routes on Fashion-MNIST: for k = 15 and 30 and targets 0.90, 0.95 and
# 0.99, the native NN-descent tuner (nn_tune_cpu_nndescent_cpp) picks the
# parameters, the route (nndescent_self_knn_cpp) runs with them, and recall@k
# is measured against the exact self-KNN of nn_cpp on every row, on the
# 60,000 training images and on the 10,000 test images as their own set.
# A row whose tuner reports the target met must reach it.
#
# Usage (package root, after make install):
#   Rscript bench/calibration_fashion_mnist.R [threads] [seed] [metric]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) min(8L, as.integer(args[1])) else 8L
seed <- if (length(args) >= 2) as.integer(args[2]) else 42L
metric <- if (length(args) >= 3) args[3] else "euclidean"
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "calibration", "datasets.R"))

out <- list()
for (d in c("fmnist_train", "fmnist_test")) {
  raw <- load_calibration_dataset(d)
  view <- metric_view(raw, metric); x <- view$x
  truth <- exact_neighbours(d, x, metric, view$route_metric, 100L, threads)
  for (k in c(15L, 30L)) for (target in c(0.90, 0.95, 0.99)) {
    tu <- vc("nn_tune_cpu_nndescent_cpp", nrow(raw), ncol(raw), k, metric, target)
    secs <- system.time(res <- vc("nndescent_self_knn_cpp", x, k, tu$pool_size, tu$n_iters, tu$max_candidates,
                                  tu$n_random_projections, seed, TRUE, threads, view$route_metric))[["elapsed"]]
    rec <- recall_at_k(res$indices, truth, k)
    row <- data.frame(route = "cpu_nndescent", dataset = d, n = nrow(x), metric = metric, k = k, target = target,
                      pool_size = tu$pool_size, n_iters = tu$n_iters, max_candidates = tu$max_candidates,
                      n_random_projections = tu$n_random_projections, target_met_reported = tu$tuning_benchmark_target_met,
                      recall = round(rec, 4), seconds = round(secs, 2), ok = !tu$tuning_benchmark_target_met || rec >= target)
    print(row, row.names = FALSE)
    out[[length(out) + 1]] <- row
  }
}
all <- do.call(rbind, out)
cat(sprintf("\nseed %d, %d threads (shared machine)\n", seed, threads))
print(all, row.names = FALSE)
if (!all(all$ok)) { cat("FAIL: a row reported as meeting its target did not reach it\n"); quit(status = 1) }
cat("every row reported as meeting its target reached it\n")
