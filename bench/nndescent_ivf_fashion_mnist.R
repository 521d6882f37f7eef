# NN-descent and IVF self-KNN on Fashion-MNIST (60,000 x 784), k = 15.
#  - NN-descent: recall@15 against the exact result and wall time against
#    pynndescent (Debian's python3-pynndescent) with the same threads, side
#    by side in this one run, printed as a ratio.
#  - IVF self-search: recall and time against exact nn_cpp.
# Recall is measured on a fixed sample of rows whose exact neighbours come
# from nn_cpp; nn_cpp's time for the sample is scaled to all rows unless
# VONDREL_BENCH_FULL_EXACT=1 asks for the full exact self-KNN.
#
# Usage (package root, after make install):
#   Rscript bench/nndescent_ivf_fashion_mnist.R [threads] [runs]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 15L
runs <- if (length(args) >= 2) as.integer(args[2]) else 3L
k <- 15L
bench_dir <- "bench"
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path(bench_dir, "read_idx.R"))
vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
wall <- function(expr) system.time(expr)[["elapsed"]]

x <- read_idx_images(fashion_mnist_path())
n <- nrow(x)
cat(sprintf("data %d x %d, k = %d, threads = %d, runs = %d\n", n, ncol(x), k, threads, runs))

# Exact neighbours of the sample rows: k + 1 from nn_cpp, the row itself dropped.
set.seed(2024)
rows <- sort(sample(n, 3000))
t_exact_sample <- wall(ex <- vc("nn_cpp", x, x[rows, ], k + 1L, "euclidean", FALSE, FALSE, 0, TRUE, threads, FALSE))
truth <- t(vapply(seq_along(rows), function(t) setdiff(ex$indices[t, ], rows[t])[seq_len(k)], integer(k)))
t_exact_full <- if (identical(Sys.getenv("VONDREL_BENCH_FULL_EXACT"), "1")) {
  wall(vc("nn_cpp", x, x, k, "euclidean", FALSE, FALSE, 0, TRUE, threads, TRUE))
} else NA_real_
t_exact <- if (is.na(t_exact_full)) t_exact_sample * n / length(rows) else t_exact_full
recall <- function(found) {
  mean(vapply(seq_along(rows), function(t) length(intersect(found[rows[t], seq_len(k)], truth[t, ])), numeric(1))) / k
}

# pynndescent: two builds in one process (the first compiles with numba).
peer_out <- tempfile(fileext = ".bin")
peer <- system2("/usr/bin/python3", c(file.path(bench_dir, "pynndescent_fashion_mnist.py"),
                                      shQuote(fashion_mnist_path()), threads, k, shQuote(peer_out)),
                stdout = TRUE, stderr = FALSE, env = c(sprintf("NUMBA_NUM_THREADS=%d", threads)))
peer_time <- function(label) as.numeric(sub(".* ", "", grep(label, peer, value = TRUE)))
peer_cold <- peer_time("pynndescent_cold_seconds")
peer_warm <- peer_time("pynndescent_warm_seconds")
peer_idx <- matrix(readBin(peer_out, "integer", n = n * k), n, k, byrow = TRUE)

# NN-descent: pool_size, n_iters, max_candidates, n_random_projections.
nnd_params <- list(c(24L, 6L, 400L, 8L), c(30L, 4L, 600L, 8L))
cat("\nNN-descent vs pynndescent\n")
cat(sprintf("  pynndescent  cold %.2f s  warm %.2f s  recall@15 %.4f\n", peer_cold, peer_warm, recall(peer_idx)))
for (p in nnd_params) {
  times <- numeric(runs)
  for (r in seq_len(runs)) {
    times[r] <- wall(res <- vc("nndescent_self_knn_cpp", x, k, p[1], p[2], p[3], p[4], 42L, TRUE, threads, "euclidean"))
  }
  med <- stats::median(times)
  cat(sprintf("  Vondrel NN-descent pool %d iters %d candidates %d projections %d: median %.2f s (runs %s)  recall@15 %.4f\n",
              p[1], p[2], p[3], p[4], med, paste(sprintf("%.2f", times), collapse = " "), recall(res$indices)))
  cat(sprintf("    time ratio Vondrel / pynndescent: %.2f (warm)  %.2f (cold)\n", med / peer_warm, med / peer_cold))
}

cat("\nIVF self-search vs exact nn_cpp\n")
cat(sprintf("  exact nn_cpp self-KNN: %.2f s (%s)\n", t_exact,
            if (is.na(t_exact_full)) sprintf("%d-row sample scaled to %d rows", length(rows), n) else "full run"))
for (p in list(c(256L, 4L), c(256L, 8L), c(512L, 12L))) {
  times <- numeric(runs)
  for (r in seq_len(runs)) times[r] <- wall(res <- vc("ivf_self_knn_cpp", x, k, p[1], p[2], 7L, TRUE, threads))
  med <- stats::median(times)
  cat(sprintf("  IVF nlist %d nprobe %d: median %.2f s (runs %s)  recall@15 %.4f  speed-up vs exact %.1fx\n",
              p[1], p[2], med, paste(sprintf("%.2f", times), collapse = " "), recall(res$indices), t_exact / med))
}
