# NN-descent and IVF self-KNN on Fashion-MNIST (60,000 x 784), k = 15.
#  - NN-descent: recall@15 against the exact result and wall time against
#    pynndescent (Debian's python3-pynndescent) with the same threads, side
#    by side in this one run, printed as a ratio. For each recall target
#    (0.90, 0.95, 0.99) a few settings run and the fastest one that reaches
#    the target is reported with its time over pynndescent's warm time.
#  - IVF self-search: recall and time against exact nn_cpp.
# Recall is measured on every row against the exact self-KNN of nn_cpp.
# Times are medians of `runs` repetitions (pynndescent: one cold build, which
# includes numba compilation, and one warm build in the same process).
#
# Usage (package root, after make install):
#   Rscript bench/nndescent_ivf_fashion_mnist.R [threads] [runs]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 15L
runs <- if (length(args) >= 2) as.integer(args[2]) else 1L
k <- 15L
bench_dir <- "bench"
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "fashion_mnist.R"))
vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
wall <- function(expr) system.time(expr)[["elapsed"]]

images_path <- file.path(fashion_mnist_dir(), "train-images-idx3-ubyte.gz")
x <- read_idx(images_path)
storage.mode(x) <- "double"
n <- nrow(x)
load_now <- function() if (file.exists("/proc/loadavg")) readLines("/proc/loadavg") else "unknown"
cat(sprintf("data %d x %d, k = %d, threads = %d, runs = %d\n", n, ncol(x), k, threads, runs))
cat(sprintf("load average at start: %s\n", load_now()))

# The exact self-KNN (nn_cpp, self excluded): the reference of every recall
# and the time the IVF search is measured against.
times_exact <- numeric(runs)
for (r in seq_len(runs)) {
  times_exact[r] <- wall(ex <- vc("nn_cpp", x, x, k, "euclidean", FALSE, FALSE, 0, TRUE, threads, TRUE))
}
t_exact <- stats::median(times_exact)
truth <- ex$indices
recall <- function(found) {
  hits <- vapply(seq_len(n), function(i) sum(found[i, seq_len(k)] %in% truth[i, ]), numeric(1))
  mean(hits) / k
}

# pynndescent: two builds in one process (the first compiles with numba).
peer_out <- tempfile(fileext = ".bin")
peer <- system2("/usr/bin/python3", c(file.path(bench_dir, "pynndescent_fashion_mnist.py"),
                                      shQuote(images_path), threads, k, shQuote(peer_out)),
                stdout = TRUE, stderr = FALSE, env = c(sprintf("NUMBA_NUM_THREADS=%d", threads)))
peer_time <- function(label) as.numeric(sub(".* ", "", grep(label, peer, value = TRUE)))
peer_cold <- peer_time("pynndescent_cold_seconds")
peer_warm <- peer_time("pynndescent_warm_seconds")
peer_idx <- matrix(readBin(peer_out, "integer", n = n * k), n, k, byrow = TRUE)

# NN-descent settings (pool_size, n_iters, max_candidates,
# n_random_projections) tried for each recall target.
nnd_targets <- list(
  "0.90" = list(c(16L, 5L, 240L, 4L), c(18L, 5L, 200L, 4L), c(20L, 4L, 300L, 8L)),
  "0.95" = list(c(24L, 4L, 400L, 8L), c(24L, 5L, 300L, 8L)),
  "0.99" = list(c(36L, 8L, 600L, 8L), c(40L, 8L, 600L, 8L), c(160L, 20L, 480L, 32L)))
cat("\nNN-descent vs pynndescent\n")
cat(sprintf("  pynndescent  cold %.2f s  warm %.2f s  recall@15 %.4f\n", peer_cold, peer_warm, recall(peer_idx)))
for (target in names(nnd_targets)) {
  best <- NULL
  for (p in nnd_targets[[target]]) {
    times <- numeric(runs)
    for (r in seq_len(runs)) {
      times[r] <- wall(res <- vc("nndescent_self_knn_cpp", x, k, p[1], p[2], p[3], p[4], 42L, TRUE, threads, "euclidean"))
    }
    med <- stats::median(times)
    rec <- recall(res$indices)
    cat(sprintf("  pool %d iters %d candidates %d projections %d: median %.2f s (runs %s)  recall@15 %.4f  ratio to pynndescent warm %.2f\n",
                p[1], p[2], p[3], p[4], med, paste(sprintf("%.2f", times), collapse = " "), rec, med / peer_warm))
    if (rec >= as.numeric(target) && (is.null(best) || med < best$time)) best <- list(p = p, time = med, recall = rec)
  }
  if (is.null(best)) {
    cat(sprintf("  target %s: not reached by these settings\n", target))
  } else {
    cat(sprintf("  target %s: pool %d iters %d candidates %d projections %d, %.2f s, recall@15 %.4f, %.2fx pynndescent warm (%.2fx cold)\n",
                target, best$p[1], best$p[2], best$p[3], best$p[4], best$time, best$recall, best$time / peer_warm,
                best$time / peer_cold))
  }
}

cat("\nIVF self-search vs exact nn_cpp\n")
cat(sprintf("  exact nn_cpp self-KNN: median %.2f s (runs %s)\n", t_exact,
            paste(sprintf("%.2f", times_exact), collapse = " ")))
for (p in list(c(256L, 4L), c(256L, 8L), c(512L, 12L))) {
  times <- numeric(runs)
  for (r in seq_len(runs)) times[r] <- wall(res <- vc("ivf_self_knn_cpp", x, k, p[1], p[2], 7L, TRUE, threads))
  med <- stats::median(times)
  cat(sprintf("  IVF nlist %d nprobe %d: median %.2f s (runs %s)  recall@15 %.4f  speed-up vs exact %.1fx\n",
              p[1], p[2], med, paste(sprintf("%.2f", times), collapse = " "), recall(res$indices), t_exact / med))
}
cat(sprintf("\nload average at end: %s\n", load_now()))
