# HNSW width calibration and the adaptive search on Fashion-MNIST (10,000
# test images against the 60,000 training images, k = 10): for each target
# recall, the width the calibration picks, the recall@10 of a search of all
# test images at that width against exact FAISS Flat search, and the times;
# then the adaptive one-shot search (tuned parameters, exact pilot) with its
# pilot time as a share of its total.
# Usage: Rscript bench/hnsw_calibration_fashion_mnist.R [threads] [pilot_rows]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
pilot_n <- if (length(args) >= 2) as.integer(args[2]) else 500L
suppressPackageStartupMessages({ library(Vondrel); library(float) })
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(here, "ccallable_bridge.R"))
source(file.path(here, "..", "tools", "fashion_mnist.R"))
ccall <- ccallable_bridge()
k <- 10L

fm <- load_fashion_mnist()
as_f32 <- function(x) {
  bits <- readBin(writeBin(as.vector(t(x)), raw(), size = 4), "integer", length(x))
  row_major_float32(bits, nrow(x), ncol(x))
}
train <- as_f32(fm$train)
test <- as_f32(fm$test)
n <- nrow(fm$train)

t0 <- proc.time()[["elapsed"]]
flat <- ccall("Vondrel_flat_index_build_v1", train, threads)
exact <- ccall("Vondrel_flat_index_search_v1", flat, test, k, threads)$indices
exact_seconds <- proc.time()[["elapsed"]] - t0
recall_at_k <- function(found) mean(vapply(seq_len(nrow(found)), function(i) length(intersect(found[i, ], exact[i, ])), 0)) / k

m <- 16L
efc <- 100L
t0 <- proc.time()[["elapsed"]]
h <- ccall("Vondrel_hnsw_index_build_v1", train, m, efc, threads)
build_seconds <- proc.time()[["elapsed"]] - t0
pilot <- as_f32(fm$test[seq_len(pilot_n), , drop = FALSE])

rows <- list()
for (target in c(0.90, 0.95, 0.99)) {
  t0 <- proc.time()[["elapsed"]]
  cal <- ccall("Vondrel_hnsw_index_calibrate_v2", h, pilot, integer(pilot_n), k, target, k, 1024L, threads)
  cal_seconds <- proc.time()[["elapsed"]] - t0
  t0 <- proc.time()[["elapsed"]]
  res <- ccall("Vondrel_hnsw_index_search_v1", h, test, k, cal$ef_search, threads)
  search_seconds <- proc.time()[["elapsed"]] - t0
  rows[[length(rows) + 1L]] <- data.frame(
    target = target, chosen_ef = cal$ef_search, attempts = cal$pilot_attempts,
    pilot_recall = round(cal$pilot_recall, 4), guard = round(cal$pilot_guard_recall, 4),
    recall_at_10 = round(recall_at_k(res$indices), 4), calibrate_s = round(cal_seconds, 3),
    search_10000_s = round(search_seconds, 3))
}
cat(sprintf("Fashion-MNIST: %d x %d reference, %d queries, k = %d, %d threads (machine shared)\n",
            n, ncol(fm$train), nrow(fm$test), k, threads))
cat(sprintf("exact Flat reference: %.2f s; HNSW handle M = %d, efConstruction = %d built in %.2f s; pilot = first %d test rows\n",
            exact_seconds, m, efc, build_seconds, pilot_n))
cat("\nCalibrated handle (Vondrel_hnsw_index_calibrate_v2, max_ef 1024):\n")
print(do.call(rbind, rows), row.names = FALSE)

rows <- list()
for (target in c(0.90, 0.95, 0.99)) {
  t0 <- proc.time()[["elapsed"]]
  a <- ccall("Vondrel_hnsw_search_v2", fm$train, fm$test, n, ncol(fm$train), k, target, threads, "double")
  total <- proc.time()[["elapsed"]] - t0
  rows[[length(rows) + 1L]] <- data.frame(
    target = target, m = a$m, ef_construction = a$ef_construction, chosen_ef = a$ef_search,
    attempts = a$pilot_attempts, pilot_recall = round(a$pilot_recall, 4),
    recall_at_10 = round(recall_at_k(a$indices), 4), build_s = round(a$build_seconds, 2),
    pilot_s = round(a$pilot_seconds, 3), search_s = round(a$search_seconds, 3), total_s = round(total, 2),
    pilot_share = sprintf("%.1f%%", 100 * a$pilot_seconds / (a$build_seconds + a$pilot_seconds + a$search_seconds)),
    pilot_share_of_search = sprintf("%.1f%%", 100 * a$pilot_seconds / (a$pilot_seconds + a$search_seconds)))
}
cat("\nAdaptive one-shot search (Vondrel_hnsw_search_v2: tuner parameters, 256-row exact pilot):\n")
print(do.call(rbind, rows), row.names = FALSE)
