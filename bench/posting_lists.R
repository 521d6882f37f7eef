# Posting-list build and search on a generated 1,000,000 x 128 float32 file
# with 1,024 centres, against FAISS IndexIVFFlat in memory with the same
# centres and nprobe (bench/faiss_ivf_flat.py; Debian's python3-faiss is the
# generic SSE build).
#
# Usage: Rscript bench/posting_lists.R [rows] [threads] [workdir] [search]
# The data (about 0.5 GB, plus the same again for the posting files) go to
# workdir, /tmp by default, never into the repository. With "search" as the
# fourth argument a workdir of an earlier run is searched again without new
# builds (and without recomputing the exact neighbours).
args <- commandArgs(TRUE)
rows <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
threads <- if (length(args) >= 2) as.integer(args[2]) else 8L
work <- if (length(args) >= 3) args[3] else tempfile("posting-bench-", tmpdir = "/tmp")
search_only <- length(args) >= 4 && args[4] == "search"
dir.create(work, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(Vondrel))

dim <- 128L
lists <- 1024L
queries <- 10000L
k <- 10L
nprobes <- c(8L, 32L, 128L)
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))

# Ccallable bridge: the test suite's, compiled against the installed package.
bridge_src <- file.path(script_dir, "..", "tests", "testthat", "bridge", "ccallable_bridge.cpp")
bridge_dir <- file.path(work, "bridge")
dir.create(bridge_dir, showWarnings = FALSE)
invisible(file.copy(bridge_src, bridge_dir, overwrite = TRUE))
src_dir <- normalizePath(file.path(script_dir, "..", "src"))
writeLines(c("CXX_STD = CXX17",
             sprintf("PKG_CPPFLAGS = -I'%s' -I'%s'", src_dir, system.file("include", package = "Rcpp")),
             "PKG_CXXFLAGS = $(SHLIB_OPENMP_CXXFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CXXFLAGS)"),
           file.path(bridge_dir, "Makevars"))
old <- setwd(bridge_dir)
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "bridge.so", "ccallable_bridge.cpp",
                                         shQuote(getLoadedDLLs()[["Vondrel"]][["path"]])),
        stdout = FALSE, stderr = FALSE)
setwd(old)
dll <- dyn.load(file.path(bridge_dir, "bridge.so"))
ccall <- function(name, ...) .Call(getNativeSymbolInfo("bridge_call", dll), name, list(...))

# A Gaussian mixture: 4,096 means, rows around them.
set.seed(2024)
means <- matrix(rnorm(4096 * dim), 4096, dim)
draw <- function(n) means[sample.int(4096, n, replace = TRUE), , drop = FALSE] + matrix(rnorm(n * dim, sd = 0.35), n, dim)
data_path <- file.path(work, "data.f32")
query_path <- file.path(work, "queries.f32")
centers_path <- file.path(work, "centers.f32")
pick <- sort(sample.int(rows, lists))
centers <- matrix(0, lists, dim)
if (!file.exists(data_path)) {
  con <- file(data_path, "wb")
  for (start in seq(1L, rows, by = 100000L)) {
    n <- min(100000L, rows - start + 1L)
    block <- draw(n)
    sel <- pick[pick >= start & pick < start + n]
    centers[match(sel, pick), ] <- block[sel - start + 1L, ]
    writeBin(as.vector(t(block)), con, size = 4)
  }
  close(con)
  writeBin(as.vector(t(draw(queries))), query_path, size = 4)
  writeBin(as.vector(t(centers)), centers_path, size = 4)
}
centers <- matrix(readBin(centers_path, "double", n = lists * dim, size = 4), lists, dim, byrow = TRUE)

spec <- list(format = "f32", path = data_path, nrow = rows, ncol = dim, access = "stream")
build <- function(prefix, every) {
  state <- NULL
  cb <- if (every > 0) function(completed_rows, counts, positions) state <<- completed_rows
  t <- system.time(capture.output(r <- ccall("Vondrel_posting_build_v1", list(
    spec = spec, centers = centers, prefix = prefix, chunk_rows = 65536L, workers = threads,
    checkpoint_every = every, checkpoint_callback = cb, resume_state = NULL))))[["elapsed"]]
  t
}
written <- rows * dim * 4 + rows * 4 + (lists + 1) * 8
cat(sprintf("rows %d, dim %d, lists %d, threads %d (shared machine), kernel path %s\n", rows, dim, lists, threads,
            "best available (runtime dispatch)"))
timings <- c()
if (!search_only) for (run in 1:3) {
  prefix <- file.path(work, sprintf("post%d", run))
  unlink(paste0(prefix, c(".features.f32", ".ids.u32", ".offsets.u64")))
  timings <- c(timings, build(prefix, 0L))
  if (run < 3) unlink(paste0(prefix, c(".features.f32", ".ids.u32", ".offsets.u64")))
}
if (!search_only) {
  cat(sprintf("build (no checkpoints): median %.2f s (runs %s), %.1f MB/s written\n", median(timings),
              paste(sprintf("%.2f", timings), collapse = ", "), written / 1e6 / median(timings)))
  cp_prefix <- file.path(work, "postcp")
  unlink(paste0(cp_prefix, c(".features.f32", ".ids.u32", ".offsets.u64")))
  t_cp <- build(cp_prefix, 2L)
  cat(sprintf("build (checkpoint every 2 chunks of 65,536 rows, synced): %.2f s, %.1f MB/s written\n", t_cp,
              written / 1e6 / t_cp))
  unlink(paste0(cp_prefix, c(".features.f32", ".ids.u32", ".offsets.u64")))
}

prefix <- file.path(work, "post3")
paths <- paste0(prefix, c(".features.f32", ".ids.u32", ".offsets.u64"))
qspec <- list(format = "f32", path = query_path, nrow = queries, ncol = dim)
ours <- list()
for (nprobe in nprobes) {
  ts <- c()
  for (run in 1:3) {
    r <- ccall("Vondrel_posting_search_v1", qspec, paths[1], paths[2], paths[3], centers, 1, queries, k,
               nprobe, 4096L, threads, FALSE, rows, FALSE)
    ts <- c(ts, r$search_seconds)
  }
  ours[[as.character(nprobe)]] <- list(indices = r$indices, seconds = median(ts),
                                       read_mb = r$posting_read_bytes / 1e6)
}

peer <- system2("/usr/bin/python3", env = sprintf("OPENBLAS_NUM_THREADS=%d", threads), args = c(file.path(script_dir, "faiss_ivf_flat.py"), data_path, rows, query_path, queries,
                             centers_path, lists, dim, k, paste(nprobes, collapse = ","), threads, work),
                stdout = TRUE)
cat(paste0("  ", peer, "\n"), sep = "")
exact <- matrix(readBin(file.path(work, "exact.i32"), "integer", n = queries * k), queries, k, byrow = TRUE)
recall <- function(ids) mean(vapply(seq_len(queries), function(i) length(intersect(ids[i, ], exact[i, ])), 0)) / k
for (nprobe in nprobes) {
  faiss_ids <- matrix(readBin(file.path(work, sprintf("ivf_%d.i32", nprobe)), "integer", n = queries * k),
                      queries, k, byrow = TRUE)
  fs <- sub(".* ", "", grep(sprintf("nprobe=%d ", nprobe), peer, value = TRUE))
  o <- ours[[as.character(nprobe)]]
  cat(sprintf("nprobe %3d: posting search recall@10 %.4f, %.2f s (median of 3), %.0f MB read | FAISS IndexIVFFlat recall@10 %.4f, %s s\n",
              nprobe, recall(o$indices), o$seconds, o$read_mb, recall(faiss_ids), fs))
}
cat("work directory:", work, "(remove it when done)\n")
