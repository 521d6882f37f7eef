# Recall@10 of every one-shot ANN route against the exact Flat route on
# Fashion-MNIST (10,000 test rows as queries against the 60,000 training
# rows), at the routes' own defaults (every parameter NA) and at one tuned
# setting, with build and search seconds. Each recall is checked against a
# floor stated below, fixed before the run.
#
# Usage (package root, after make install):
#   Rscript bench/faiss_ann_routes_fashion_mnist.R [threads]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
k <- 10L
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "fashion_mnist.R"))
vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
Sys.setenv(OMP_NUM_THREADS = threads, OPENBLAS_NUM_THREADS = threads)

fm <- load_fashion_mnist()
x <- fm$train
q <- fm$test
cat(sprintf("Fashion-MNIST: data %d x %d, queries %d, k = %d, threads = %d (shared machine)\n",
            nrow(x), ncol(x), nrow(q), k, threads))
t_exact <- system.time(truth <- vc("nn_faiss_flat_cpp", x, q, k, FALSE, threads)$indices)[["elapsed"]]
cat(sprintf("exact Flat route: %.2f s\n", t_exact))
recall <- function(found) mean(vapply(seq_len(nrow(truth)), function(i)
  length(intersect(found[i, ], truth[i, ])), numeric(1))) / k

NA_ <- NA_integer_
e <- "euclidean"
settings <- list(
  list(route = "IVF-Flat", setting = "defaults", floor = 0.99, params = "nlist NA -> 1 list",
       call = function() vc("nn_faiss_ivf_cpp", x, q, k, NA_, NA_, e, e, FALSE, threads)),
  list(route = "IVF-Flat", setting = "tuned", floor = 0.95, params = "nlist 1024, nprobe 32",
       call = function() vc("nn_faiss_ivf_cpp", x, q, k, 1024L, 32L, e, e, FALSE, threads)),
  list(route = "IVF-PQ", setting = "defaults", floor = 0.10, params = "1 list, pq_m 8, 4 bits",
       call = function() vc("nn_faiss_ivfpq_cpp", x, q, k, NA_, NA_, NA_, NA_, e, e, FALSE, threads)),
  list(route = "IVF-PQ", setting = "tuned", floor = 0.60, params = "nlist 1024, nprobe 32, pq_m 56 (-> 56), 8 bits",
       call = function() vc("nn_faiss_ivfpq_cpp", x, q, k, 1024L, 32L, 56L, 8L, e, e, FALSE, threads)),
  list(route = "FastScan", setting = "defaults", floor = 0.40, params = "1 list, pq_m 32 -> 28, no refinement",
       call = function() vc("nn_faiss_ivfpq_fastscan_float32_cpp", x, q, k, NA_, NA_, NA_, e, e, NA_, NA_, FALSE,
                            threads, "double")),
  list(route = "FastScan", setting = "tuned", floor = 0.90, params = "nlist 1024, nprobe 32, pq_m 56, refine 10",
       call = function() vc("nn_faiss_ivfpq_fastscan_float32_cpp", x, q, k, 1024L, 32L, 56L, e, e, 10L, 32L, FALSE,
                            threads, "double")),
  list(route = "HNSW", setting = "defaults", floor = 0.70, params = "m 32, ef_construction 32, ef_search 10",
       call = function() vc("nn_faiss_hnsw_cpp", x, q, k, NA_, NA_, NA_, e, e, FALSE, threads)),
  list(route = "HNSW", setting = "tuned", floor = 0.97, params = "m 16, ef_construction 200, ef_search 128",
       call = function() vc("nn_faiss_hnsw_cpp", x, q, k, 16L, 200L, 128L, e, e, FALSE, threads)),
  list(route = "NSG", setting = "defaults", floor = 0.70, params = "r 32, search_l 10, brute-force start",
       call = function() vc("nn_faiss_nsg_cpp", x, q, k, NA_, NA_, NA_, e, e, FALSE, threads)),
  list(route = "NSG", setting = "tuned", floor = 0.95, params = "r 32, search_l 64, brute-force start",
       call = function() vc("nn_faiss_nsg_cpp", x, q, k, 32L, 64L, 0L, e, e, FALSE, threads)),
  list(route = "NN-descent", setting = "defaults", floor = 0.20, params = "graph_k 10, n_iter 1, search_l 10",
       call = function() vc("nn_faiss_nndescent_cpp", x, q, k, NA_, NA_, NA_, e, e, FALSE, threads)),
  list(route = "NN-descent", setting = "tuned", floor = 0.90, params = "graph_k 32, n_iter 10, search_l 64",
       call = function() vc("nn_faiss_nndescent_cpp", x, q, k, 32L, 10L, 64L, e, e, FALSE, threads)))

rows <- lapply(settings, function(s) {
  elapsed <- system.time(r <- s$call())[["elapsed"]]
  rec <- recall(r$indices)
  out <- data.frame(route = s$route, setting = s$setting, params = s$params, recall = round(rec, 4),
                    floor = s$floor, pass = rec > s$floor, build_s = round(r$index_build_seconds, 2),
                    search_s = round(r$search_seconds, 2), call_s = round(elapsed, 2))
  print(out, row.names = FALSE)
  out
})
table <- do.call(rbind, rows)
cat("\nrecall@10 against the exact Flat route, and seconds\n")
print(table, row.names = FALSE)
if (!all(table$pass)) cat("\nsome routes are below their floor\n")
