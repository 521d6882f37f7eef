# Exact streaming batch KNN over a row file against the in-memory exact
# search on the same rows. Usage (from the package root, after `make install`):
#   Rscript bench/filebacked_batch_knn.R [threads] [rows] [queries] [block_rows] [repeats]
# Defaults: 8 threads, 1,000,000 x 128 reference rows, 10,000 queries, k = 10,
# blocks of 65,536 rows, 3 timed runs per side (medians quoted). The f32 file
# is generated under tempdir(); each run is its own R process under
# /usr/bin/time -v, so peak RSS is that run's alone. The file is read once
# before timing, so it is in the page cache.
.libPaths(c(normalizePath(".lib", mustWork = FALSE), .libPaths()))
args <- commandArgs(TRUE)
arg <- function(i, default) if (length(args) >= i) as.numeric(args[i]) else default
threads <- as.integer(arg(1, 8))
rows <- as.integer(arg(2, 1e6))
queries <- as.integer(arg(3, 1e4))
block_rows <- as.integer(arg(4, 65536))
repeats <- as.integer(arg(5, 3))
d <- 128L
k <- 10L
line <- function(...) cat(sprintf(...), "\n", sep = "")

dir <- tempfile("vondrel-bench-")
dir.create(dir)
invisible(reg.finalizer(environment(), function(e) unlink(dir, recursive = TRUE), onexit = TRUE))
path <- file.path(dir, "reference.f32")
# Written in chunks of 50,000 rows: normal values, not integers.
set.seed(42)
con <- file(path, "wb")
for (s in seq(1L, rows, by = 50000L)) {
  n <- min(50000L, rows - s + 1L)
  writeBin(rnorm(n * d), con, size = 4)
}
close(con)
invisible(readBin(path, "raw", file.size(path)))  # into the page cache

lib <- normalizePath(".lib", mustWork = FALSE)
child <- function(code) {
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(c('%s', .libPaths()))", lib), "suppressPackageStartupMessages(library(Vondrel))",
               code), script)
  out <- system2("/usr/bin/time", c("-v", "Rscript", script), stdout = TRUE, stderr = TRUE)
  rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", out, value = TRUE)))
  vals <- grep("^RESULT ", out, value = TRUE)
  c(as.list(setNames(as.numeric(sub("^RESULT [a-z_]+ ", "", vals)), sub("^RESULT ([a-z_]+) .*", "\\1", vals))),
    list(rss_mib = rss / 1024))
}

batch_code <- sprintf('
p <- "%s"; threads <- %d; rows <- %d; q <- %d; B <- %d; k <- %d; d <- %d
fn <- getNativeSymbolInfo("bridge_call", dyn.load("%s"))
src <- list(format = "f32", path = p, nrow = rows, ncol = d)
limit <- 4 * q * d + 4 * B * d + 32 * q * k + 2^26
t <- system.time(r <- .Call(fn, "Vondrel_matrix_knn_batch_v1", list(src, src, seq_len(q), k, "cpu", "stream_exact",
                 B, limit, threads, FALSE)))[["elapsed"]]
saveRDS(r$indices, "%s")
cat("RESULT wall", t, "\\n")
cat("RESULT query_read", r$query_read_seconds, "\\n")
cat("RESULT reference_read", r$reference_read_seconds, "\\n")
cat("RESULT processing", r$candidate_processing_seconds, "\\n")
cat("RESULT format", r$result_format_seconds, "\\n")
cat("RESULT estimate", r$peak_ram_bytes_estimate, "\\n")
', path, threads, rows, queries, block_rows, k, d, "BRIDGE", file.path(dir, "batch_idx.rds"))

memory_code <- sprintf('
p <- "%s"; threads <- %d; rows <- %d; q <- %d; k <- %d; d <- %d
x <- matrix(readBin(p, "double", rows * d, size = 4), rows, d, byrow = TRUE)
points <- x[seq_len(q), , drop = FALSE]
t <- system.time(r <- .Call("_Vondrel_nn_cpp", x, points, k, "euclidean", FALSE, FALSE, 0, TRUE, threads, FALSE,
                            PACKAGE = "Vondrel"))[["elapsed"]]
saveRDS(r$indices, "%s")
cat("RESULT wall", t, "\\n")
', path, threads, rows, queries, k, d, file.path(dir, "memory_idx.rds"))

# The native callables are reached through a small bridge (R_GetCCallable).
bridge_src <- file.path(dir, "bridge.cpp")
writeLines(c('#include <R.h>', '#include <Rinternals.h>', '#include <R_ext/Rdynload.h>',
  'extern "C" SEXP bridge_call(SEXP name, SEXP a) {',
  '  typedef SEXP S; DL_FUNC f = R_GetCCallable("Vondrel", CHAR(STRING_ELT(name, 0)));',
  '  return ((S(*)(S,S,S,S,S,S,S,S,S,S))f)(VECTOR_ELT(a,0),VECTOR_ELT(a,1),VECTOR_ELT(a,2),VECTOR_ELT(a,3),',
  '    VECTOR_ELT(a,4),VECTOR_ELT(a,5),VECTOR_ELT(a,6),VECTOR_ELT(a,7),VECTOR_ELT(a,8),VECTOR_ELT(a,9)); }'),
  bridge_src)
old <- setwd(dir)
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "bridge.cpp"), stdout = FALSE, stderr = FALSE)
setwd(old)
batch_code <- sub("BRIDGE", file.path(dir, "bridge.so"), batch_code, fixed = TRUE)

line("== Exact batch KNN: %d x %d f32 reference file, %d query rows, k = %d, %d threads, blocks of %d rows",
     rows, d, queries, k, threads, block_rows)
line("   (shared machine; medians of %d runs; file in the page cache)", repeats)
# Interleaved, so that both sides see the same machine load.
batch <- list()
memory <- list()
for (i in seq_len(repeats)) {
  batch[[i]] <- child(batch_code)
  memory[[i]] <- child(memory_code)
}
# An R process that loads the package and the bridge and does nothing else.
idle <- child(sprintf('invisible(dyn.load("%s"))', file.path(dir, "bridge.so")))
med <- function(runs, field) stats::median(vapply(runs, function(r) r[[field]], numeric(1)))
bw <- med(batch, "wall")
mw <- med(memory, "wall")
line("file-backed batch   %8.2f s  %8.0f query rows/s  (query read %.3f s, reference read %.2f s, scan %.2f s, format %.3f s)",
     bw, queries / bw, med(batch, "query_read"), med(batch, "reference_read"), med(batch, "processing"),
     med(batch, "format"))
line("in-memory nn_cpp    %8.2f s  %8.0f query rows/s  (search call only; matrix already in R)", mw, queries / mw)
line("throughput ratio    %8.1f %%  (goal: at least 80 %%)", 100 * mw / bw)
line("peak RSS, batch run %8.1f MiB; memory_limit (= estimate) %.1f MiB; idle R with the package %.1f MiB; in-memory run %.1f MiB",
     med(batch, "rss_mib"), med(batch, "estimate") / 2^20, idle$rss_mib, med(memory, "rss_mib"))
same <- identical(readRDS(file.path(dir, "batch_idx.rds")), readRDS(file.path(dir, "memory_idx.rds")))
line("indices identical to nn_cpp: %s", same)
unlink(dir, recursive = TRUE)
