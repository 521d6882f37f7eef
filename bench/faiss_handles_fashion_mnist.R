# FAISS index handles on Fashion-MNIST (train 60,000 x 784 as the indexed rows,
# the 10,000 test images as queries in 10 batches of 1,000), k = 10.
#  1. Build once, search many: an HNSW handle and an IVF-Flat fitted handle
#     are built once and searched with the 10 batches; against it, the
#     one-shot routes (nn_faiss_hnsw_float32_cpp, nn_faiss_ivf_float32_cpp)
#     answer each batch with the same parameters, building their index each
#     time. Wall seconds of the whole 10-batch job, and recall@10.
#  2. Recall@10 of each of the six fitted kinds against exact search, on a
#     subset (first `sub_n` train rows, first 1,000 test rows), with build and
#     search seconds.
# Exact neighbours come from the exact float32 Flat route.
#
# Usage (package root, after make install):
#   Rscript bench/faiss_handles_fashion_mnist.R [threads] [sub_n]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
sub_n <- if (length(args) >= 2) as.integer(args[2]) else 20000L
k <- 10L
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "fashion_mnist.R"))
vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
wall <- function(expr) system.time(expr)[["elapsed"]]
recall <- function(found, truth) mean(vapply(seq_len(nrow(truth)), function(i)
  length(intersect(found[i, ], truth[i, ])) / ncol(truth), numeric(1)))

fm <- load_fashion_mnist()
x <- fm$train
q <- fm$test
batches <- split(seq_len(nrow(q)), rep(1:10, each = nrow(q) / 10))
cat(sprintf("data %d x %d, queries %d in %d batches, k = %d, threads = %d\n",
            nrow(x), ncol(x), nrow(q), length(batches), k, threads))

exact <- function(data, points) vc("nn_faiss_flat_float32_cpp", data, points, k, FALSE, threads,
                                   "euclidean", "double")$indices
t_exact <- wall(truth <- exact(x, q))
cat(sprintf("exact Flat: %.1f s\n", t_exact))

run_batches <- function(search) {
  found <- matrix(0L, nrow(q), k)
  secs <- wall(for (b in batches) found[b, ] <- search(q[b, , drop = FALSE]))
  list(seconds = secs, recall = recall(found, truth))
}
report <- function(label, build, res) {
  cat(sprintf("%-34s build %7.2f s  10 batches %7.2f s  total %7.2f s  recall@10 %.4f\n",
              label, build, res$seconds, build + res$seconds, res$recall))
}

# HNSW: M 32, efConstruction 100, efSearch 64.
m <- 32L; efc <- 100L; efs <- 64L
t_build <- wall(h <- vc("nn_faiss_hnsw_index_build_float32_cpp", x, m, efc, efs, "euclidean", "euclidean", threads))
res <- run_batches(function(b) vc("nn_faiss_hnsw_index_search_float32_cpp", h, b, k, FALSE, efs, threads,
                                  "double")$indices)
report("HNSW handle (build once)", t_build, res)
res <- run_batches(function(b) vc("nn_faiss_hnsw_float32_cpp", x, b, k, m, efc, efs, "euclidean", "euclidean",
                                  FALSE, threads, "double")$indices)
report("HNSW one-shot route (10 builds)", 0, res)
rm(h); invisible(gc())

# IVF-Flat: nlist 256, nprobe 16.
nlist <- 256L; nprobe <- 16L
t_build <- wall(f <- vc("nn_faiss_index_build_float32_cpp", x, "ivf", nlist, nprobe, 0L, 0L, 0L, nprobe, 0L, 0L,
                        "euclidean", "euclidean", threads))
res <- run_batches(function(b) vc("nn_faiss_index_search_float32_cpp", f, b, k, FALSE, nprobe, threads,
                                  "double")$indices)
report("IVF-Flat handle (build once)", t_build, res)
res <- run_batches(function(b) vc("nn_faiss_ivf_float32_cpp", x, b, k, nlist, nprobe, "euclidean", "euclidean",
                                  FALSE, threads, "double")$indices)
report("IVF-Flat one-shot route (10 builds)", 0, res)
rm(f); invisible(gc())

# Six kinds on the subset.
xs <- x[seq_len(sub_n), ]
qs <- q[1:1000, ]
truth_s <- exact(xs, qs)
cat(sprintf("\nsix fitted kinds: %d indexed rows, 1000 queries\n", sub_n))
kinds <- list(
  flat = list(),
  ivf = list(nlist = 128L, nprobe = 8L, search_width = 8L),
  ivfpq = list(nlist = 128L, nprobe = 8L, pq_m = 56L, pq_nbits = 8L, search_width = 8L),
  ivfpq_fastscan = list(nlist = 128L, nprobe = 8L, pq_m = 56L, graph_degree = 4L, search_width = 8L),
  nsg = list(graph_degree = 32L, search_width = 64L),
  nndescent = list(graph_degree = 32L, n_iter = 10L, search_width = 64L))
for (kind in names(kinds)) {
  a <- modifyList(list(nlist = 0L, nprobe = 0L, pq_m = 0L, pq_nbits = 0L, graph_degree = 0L, search_width = 0L,
                       build_type = 0L, n_iter = 0L), kinds[[kind]])
  t_b <- wall(h <- vc("nn_faiss_index_build_float32_cpp", xs, kind, a$nlist, a$nprobe, a$pq_m, a$pq_nbits,
                      a$graph_degree, a$search_width, a$build_type, a$n_iter, "euclidean", "euclidean", threads))
  t_s <- wall(r <- vc("nn_faiss_index_search_float32_cpp", h, qs, k, FALSE, 0L, threads, "double"))
  cat(sprintf("%-15s build %7.2f s  search %6.2f s  recall@10 %.4f\n", kind, t_b, t_s, recall(r$indices, truth_s)))
  rm(h); invisible(gc())
}
