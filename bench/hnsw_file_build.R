# File-backed HNSW build against the in-memory build on a generated
# 1,000,000 x 128 "f32" file: peak RSS (from /usr/bin/time -v of a child R per
# run), build time, and read throughput (file bytes / reference_read_seconds,
# which includes the finite check; the file is in the page cache after it was
# written, so this is the read-and-check rate, not the disk's).
# Usage: Rscript bench/hnsw_file_build.R [nrow] [threads]
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
threads <- if (length(args) >= 2) as.integer(args[2]) else 8L
p <- 128L
m <- 16L
efc <- 40L
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
path <- file.path(tempdir(), sprintf("rows_%d_x_%d.f32", n, p))

set.seed(42)
con <- file(path, "wb")
block <- 100000L
for (start in seq(1L, n, by = block)) {
  rows <- min(block, n - start + 1L)
  centres <- matrix(rnorm(32 * p, sd = 4), 32, p)
  x <- centres[sample(32, rows, TRUE), ] + matrix(rnorm(rows * p), rows, p)
  writeBin(as.vector(t(x)), con, size = 4)
}
close(con)
bytes <- file.size(path)

child <- function(mode, chunk_rows) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages({library(Vondrel); library(float)})",
    sprintf("source(%s)", deparse(file.path(here, "ccallable_bridge.R"))),
    "ccall <- ccallable_bridge()",
    sprintf("n <- %dL; p <- %dL; path <- %s", n, p, deparse(path)),
    "t0 <- proc.time()[['elapsed']]",
    if (mode == "file") {
      sprintf("h <- ccall('Vondrel_hnsw_file_index_build_v1', list(format = 'f32', path = path, nrow = n, ncol = p), %dL, %dL, %dL, %dL)",
              m, efc, threads, chunk_rows)
    } else {
      c("x <- row_major_float32(readBin(path, 'integer', n * p, size = 4L), n, p)",
        sprintf("h <- ccall('Vondrel_hnsw_index_build_v1', x, %dL, %dL, %dL)", m, efc, threads))
    },
    "el <- proc.time()[['elapsed']] - t0",
    "saveRDS(list(seconds = el, read = attr(h, 'reference_read_seconds'), add = attr(h, 'index_build_seconds'), batches = attr(h, 'reference_add_batches')), ",
    sprintf("  %s)", deparse(out))), script)
  log <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), "--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop(paste(log, collapse = "\n"))
  rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", log, value = TRUE)))
  res <- readRDS(out)
  data.frame(build = mode, chunk_rows = if (mode == "file") chunk_rows else NA, seconds = res$seconds,
             read_seconds = if (is.null(res$read)) NA else res$read,
             add_seconds = if (is.null(res$add)) NA else res$add,
             add_batches = if (is.null(res$batches)) NA else res$batches,
             peak_rss_mib = rss / 1024)
}

runs <- rbind(child("memory", NA), child("file", 100000L), child("file", 500000L))
runs$read_mib_per_s <- ifelse(is.na(runs$read_seconds), NA, bytes / 2^20 / runs$read_seconds)
cat(sprintf("%d x %d f32 file (%.0f MiB), M = %d, efConstruction = %d, %d threads (machine shared)\n",
            n, p, bytes / 2^20, m, efc, threads))
print(format(runs, digits = 4), row.names = FALSE)
unlink(path)
