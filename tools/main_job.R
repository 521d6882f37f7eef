# The main job: exact k-nearest neighbours of the 10,000 Fashion-MNIST test
# images among the 60,000 training images (784 pixels each, k = 10), with a
# spot check of the answers against brute force in R on a sample of queries.
.libPaths(c(normalizePath(".lib", mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "fashion_mnist.R"))

k <- 10L
threads <- as.integer(Sys.getenv("VONDREL_DEMO_THREADS", "0"))  # 0: every core
fm <- load_fashion_mnist()
cat(sprintf("Fashion-MNIST: %d reference rows, %d queries, %d columns, k = %d\n",
            nrow(fm$train), nrow(fm$test), ncol(fm$train), k))

elapsed <- system.time(
  res <- .Call("_Vondrel_nn_cpp", fm$train, fm$test, k, "euclidean", FALSE, FALSE, 0,
               TRUE, threads, FALSE, PACKAGE = "Vondrel"))[["elapsed"]]
cat(sprintf("nn_cpp: %.3f s, %.0f query rows per second (%s, copy %.1f MiB)\n",
            elapsed, nrow(fm$test) / elapsed, attr(res, "memory_layout"), attr(res, "row_major_copy_mb")))

# Spot check: the full neighbour lists of sampled queries, by brute force.
set.seed(42)
sample_rows <- sort(sample(nrow(fm$test), 25))
mismatches <- 0L
max_rel <- 0
for (i in sample_rows) {
  d2 <- colSums((t(fm$train) - fm$test[i, ])^2)
  o <- order(d2, seq_along(d2))[seq_len(k)]
  if (!identical(res$indices[i, ], o)) mismatches <- mismatches + 1L
  max_rel <- max(max_rel, abs(res$distances[i, ] - sqrt(d2[o])) / pmax(sqrt(d2[o]), 1))
}
cat(sprintf("spot check: %d of %d sampled queries differ from brute force; max relative distance error %.2g\n",
            mismatches, length(sample_rows), max_rel))
agree <- mean(fm$train_labels[res$indices[, 1]] == fm$test_labels)
cat(sprintf("1-NN label agreement on the test set: %.4f\n", agree))
if (mismatches > 0L) quit(status = 1)
