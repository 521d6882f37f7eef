# Embedding scores on Fashion-MNIST against independent implementations:
#  - silhouette of a 2-D layout of the 10,000 test images (10 classes) against
#    cluster::silhouette (which needs the dist() object: timed with and
#    without building it);
#  - local trustworthiness and continuity of that layout (first `n_tc` images,
#    full high-dimensional ranking) against scikit-learn's trustworthiness,
#    after converting its normaliser.
# The layout comes from uwot (8 threads). Usage:
#   Rscript bench/embedding_scores_fashion_mnist.R [n_tc] [reps]
args <- commandArgs(TRUE)
n_tc <- if (length(args) >= 1) as.integer(args[1]) else 3000L
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
suppressPackageStartupMessages({
  library(Vondrel)
  library(cluster)
})
source(file.path("tools", "fashion_mnist.R"))
vcall <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
timed <- function(f) {
  t <- numeric(reps)
  for (r in seq_len(reps)) t[r] <- system.time(value <- f())[["elapsed"]]
  list(value = value, median = median(t))
}

dir <- fashion_mnist_dir()
x <- read_idx(file.path(dir, "t10k-images-idx3-ubyte.gz")) / 255
labels <- read_idx(file.path(dir, "t10k-labels-idx1-ubyte.gz")) + 1L
set.seed(7)
cat("uwot layout of", nrow(x), "images ... ")
t_layout <- system.time(layout <- uwot::umap(x, n_neighbors = 15, n_threads = 8, verbose = FALSE))[["elapsed"]]
cat(sprintf("%.1f s\n", t_layout))
cat("(machine shared with other jobs; medians of", reps, "runs)\n\n")

ours <- timed(function() vcall("silhouette_score_cpp", layout, labels))
d <- dist(layout)
theirs <- timed(function() mean(silhouette(labels, d)[, "sil_width"]))
with_dist <- timed(function() mean(silhouette(labels, dist(layout))[, "sil_width"]))
cat(sprintf("silhouette, %d points, 2-D: Vondrel %.6f in %.3f s; cluster::silhouette %.6f in %.3f s (%.3f s with dist())\n",
            nrow(layout), ours$value, ours$median, theirs$value, theirs$median, with_dist$median))
cat(sprintf("  |difference| %.3g; ratio cluster/Vondrel %.2f (%.2f with dist())\n\n",
            abs(ours$value - theirs$value), theirs$median / ours$median, with_dist$median / ours$median))

py <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else Sys.which("python3")
sub <- seq_len(n_tc)
hd <- as.matrix(dist(x[sub, ]))
full <- t(apply(hd, 1, function(r) order(r, seq_along(r))))[, -1]
storage.mode(full) <- "integer"
work <- tempfile("tc-")
dir.create(work)
writeBin(as.vector(t(hd)), file.path(work, "hd.bin"))
writeBin(as.vector(t(x[sub, ])), file.path(work, "x.bin"))
writeBin(as.vector(t(layout[sub, ])), file.path(work, "y.bin"))
writeLines(c(
  "import sys, time, numpy as np",
  "from sklearn.manifold import trustworthiness",
  "d, n, p, ks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), [int(v) for v in sys.argv[4:]]",
  "hd = np.fromfile(d + '/hd.bin').reshape(n, n)",
  "x = np.fromfile(d + '/x.bin').reshape(n, p)",
  "y = np.fromfile(d + '/y.bin').reshape(n, 2)",
  "yd = np.sqrt(((y[:, None, :] - y[None, :, :]) ** 2).sum(-1))",
  "for k in ks:",
  "    print(k, repr(trustworthiness(hd, y, n_neighbors=k, metric='precomputed')),",
  "          repr(trustworthiness(yd, x, n_neighbors=k, metric='precomputed')))"),
  file.path(work, "tc.py"))
ks <- c(5L, 15L, 30L)
out <- system2(py, c(file.path(work, "tc.py"), work, n_tc, ncol(x), ks), stdout = TRUE)
ref <- do.call(rbind, lapply(strsplit(out, " "), as.numeric))
cat(sprintf("trustworthiness / continuity, first %d images, full high-dimensional ranking:\n", n_tc))
for (j in seq_along(ks)) {
  k <- ks[j]
  s <- vcall("knn_structure_score_cpp", layout[sub, ], full, sub, k, integer(), 0L)
  scale <- (2 * n_tc - 3 * k - 1) / (2 * (n_tc - k))
  sk_t <- 1 - (1 - ref[j, 2]) * scale
  sk_c <- 1 - (1 - ref[j, 3]) * scale
  cat(sprintf("  k = %2d: trust Vondrel %.8f  sklearn (rescaled) %.8f  [raw %.8f]  |diff| %.2g\n",
              k, s[["local_trustworthiness"]], sk_t, ref[j, 2], abs(s[["local_trustworthiness"]] - sk_t)))
  cat(sprintf("          cont  Vondrel %.8f  sklearn (rescaled) %.8f  [raw %.8f]  |diff| %.2g\n",
              s[["local_continuity"]], sk_c, ref[j, 3], abs(s[["local_continuity"]] - sk_c)))
}
unlink(work, recursive = TRUE)
