# Benchmark of the exact engines against peers, all on the same data in one
# run. Usage (from the package root, after `make install`):
#   Rscript bench/exact_knn.R [threads] [peer_queries]
# threads: worker count for every multi-threaded tool (default: all cores);
# peer_queries: queries given to RANN and BiocNeighbors on Fashion-MNIST
# (default 200; their rate is scaled to the full 10,000 queries).
# Needs the Debian packages python3-faiss, r-cran-rann, r-bioc-biocneighbors
# and dataset-fashion-mnist; installs the missing ones when run as root.
.libPaths(c(normalizePath(".lib", mustWork = FALSE), .libPaths()))
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else parallel::detectCores()
peer_queries <- if (length(args) >= 2) as.integer(args[2]) else 200L

needed <- c(python3_faiss = "python3-faiss", RANN = "r-cran-rann", BiocNeighbors = "r-bioc-biocneighbors",
            fashion = "dataset-fashion-mnist")
missing <- needed[vapply(needed, function(p) system2("dpkg-query", c("-W", "-f='${Status}'", p),
                                                   stdout = TRUE, stderr = FALSE)[1] != "install ok installed" ||
                                        FALSE, logical(1))]
if (length(missing) && Sys.info()[["user"]] == "root") {
  system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", missing))
}
suppressPackageStartupMessages({
  library(Vondrel)
  library(RANN)
  library(BiocNeighbors)
  library(BiocParallel)
})
source(file.path("tools", "fashion_mnist.R"))
python <- "/usr/bin/python3"
timed <- function(expr) { t <- system.time(value <- force(expr))[["elapsed"]]; list(seconds = t, value = value) }
line <- function(...) cat(sprintf(...), "\n", sep = "")

nn <- function(data, points, k, n_threads)
  .Call("_Vondrel_nn_cpp", data, points, k, "euclidean", FALSE, FALSE, 0, TRUE, n_threads, FALSE,
        PACKAGE = "Vondrel")

# ---- Exact KNN on Fashion-MNIST ------------------------------------------
k <- 10L
fm <- load_fashion_mnist()
line("== Fashion-MNIST exact KNN: %d x %d reference, %d queries, k = %d, %d threads",
     nrow(fm$train), ncol(fm$train), nrow(fm$test), k, threads)
ours <- timed(nn(fm$train, fm$test, k, threads))
line("Vondrel nn_cpp (double, exact)         %8.3f s   %.0f query rows/s", ours$seconds, nrow(fm$test) / ours$seconds)
# The same search on pixels scaled to [0, 1]: no longer integers, so the
# double-precision kernel does all the work (same neighbours).
scaled <- timed(nn(fm$train / 255, fm$test / 255, k, threads))
line("Vondrel nn_cpp, pixels / 255           %8.3f s   identical neighbour rows %.4f", scaled$seconds,
     mean(rowSums(scaled$value$indices == ours$value$indices) == k))

write_f32 <- function(m, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.integer(dim(m)), con, size = 4, endian = "little")
  writeBin(as.vector(t(m)), con, size = 4, endian = "little")
}
dir <- tempfile("vondrel-bench-")
dir.create(dir)
write_f32(fm$train, file.path(dir, "train.f32"))
write_f32(fm$test, file.path(dir, "test.f32"))
faiss_run <- function(openblas_one) {
  env <- if (openblas_one) "OPENBLAS_NUM_THREADS=1" else character()
  out <- system2("env", c(env, python, file.path("bench", "faiss_flat_l2.py"), file.path(dir, "train.f32"),
                         file.path(dir, "test.f32"), k, threads, file.path(dir, "faiss_idx.bin")),
                 stdout = TRUE)
  vals <- setNames(as.numeric(sub(".* ", "", out)), sub(" .*", "", out))
  idx <- matrix(readBin(file.path(dir, "faiss_idx.bin"), "integer", nrow(fm$test) * k, size = 4),
                ncol = k, byrow = TRUE)
  list(seconds = vals[["faiss_add_seconds"]] + vals[["faiss_search_seconds"]],
       same_rows = mean(rowSums(idx == ours$value$indices) == k))
}
for (openblas_one in c(FALSE, TRUE)) {
  f <- faiss_run(openblas_one)
  line("FAISS IndexFlatL2 (float32)%s %8.3f s   ratio FAISS / Vondrel %6.2f   identical neighbour rows %.4f",
       if (openblas_one) ", OPENBLAS=1 " else "             ", f$seconds, f$seconds / ours$seconds, f$same_rows)
}
# The tree peers are far slower in 784 dimensions: they get peer_queries
# queries, and their full-run time is estimated as build + per-query cost.
sub_q <- fm$test[seq_len(peer_queries), , drop = FALSE]
agree <- function(idx) mean(rowSums(idx == ours$value$indices[seq_len(nrow(idx)), , drop = FALSE]) == k)
# RANN builds its tree inside every call: two query counts separate the costs.
few <- max(1L, peer_queries %/% 10L)
rann_few <- timed(nn2(fm$train, fm$test[seq_len(few), , drop = FALSE], k = k))
rann <- timed(nn2(fm$train, sub_q, k = k))
per_query <- max(rann$seconds - rann_few$seconds, 0) / (peer_queries - few)
rann_full <- max(rann_few$seconds - few * per_query, 0) + nrow(fm$test) * per_query
line("RANN nn2 kd-tree (1 thread): %d queries %.3f s, %d queries %.3f s; full run estimated %8.1f s   ratio %6.1f",
     few, rann_few$seconds, peer_queries, rann$seconds, rann_full, rann_full / ours$seconds)
line("  RANN agrees with Vondrel on %.4f of rows", agree(rann$value$nn.idx))
bioc_build <- timed(buildIndex(fm$train, BNPARAM = KmknnParam()))
bioc <- timed(queryKNN(BNINDEX = bioc_build$value, query = sub_q, k = k, BPPARAM = MulticoreParam(threads)))
bioc_full <- bioc_build$seconds + bioc$seconds * nrow(fm$test) / peer_queries
line("BiocNeighbors KMKNN (%d workers): build %.3f s, %d queries %.3f s; full run estimated %8.1f s   ratio %6.1f",
     threads, bioc_build$seconds, peer_queries, bioc$seconds, bioc_full, bioc_full / ours$seconds)
line("  BiocNeighbors agrees with Vondrel on %.4f of rows", agree(bioc$value$index))
unlink(dir, recursive = TRUE)

# ---- Grid self-KNN of 1,000,000 uniform points ---------------------------
n <- 1e6
kg <- 15L
set.seed(7)
for (dims in 2:3) {
  x <- matrix(runif(n * dims), n, dims)
  bins <- if (dims == 2) 400L else 45L  # a few points per cell
  routine <- sprintf("_Vondrel_grid%dd_self_knn_cpp", dims)
  g <- timed(.Call(routine, x, kg, TRUE, threads, bins, FALSE, PACKAGE = "Vondrel"))
  r <- timed(nn2(x, x, k = kg + 1L))
  # RANN returns each point itself first (no duplicate points here).
  same_idx <- mean(r$value$nn.idx[, -1] == g$value$indices)
  max_err <- max(abs(r$value$nn.dists[, -1] - g$value$distances))
  line("== Grid %d-D self-KNN, n = %d, k = %d, bins_per_dim = %d, %d threads", dims, n, kg, bins, threads)
  line("Vondrel grid%dd_self_knn_cpp          %8.3f s", dims, g$seconds)
  line("RANN nn2 kd-tree (1 thread)           %8.3f s   ratio RANN / Vondrel %6.1f", r$seconds, r$seconds / g$seconds)
  line("  identical neighbour entries %.6f, max distance difference %.3g", same_idx, max_err)
}
