# Exact KNN graph of a row file built by shards as independent jobs on R's
# `future` framework, folded with the shard merge, and checked against one
# exact search in one process. Usage (from the package root, after `make install`):
#   Rscript bench/sharded_knn_future.R [workers] [rows] [cols] [shards] [batch_rows]
# Defaults: 4 local worker processes (plan(multisession)), 100,000 x 32 rows,
# k = 10, 4 reference shards of consecutive rows, query batches of 10,000.
# Each job searches one query batch against one reference shard with the batch
# callable on one thread; the calling process merges the results as they
# arrive (the first shard's batches in order, every later result in the order
# it finishes). The one-process search uses `workers` threads, so both sides
# use the same number of cores. On a cluster the same script runs with
# plan(future.batchtools::batchtools_slurm) in place of plan(multisession) and
# the file on a shared file system.
.libPaths(c(normalizePath(".lib", mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages({
  library(future)
  library(Vondrel)
})
args <- commandArgs(TRUE)
arg <- function(i, default) if (length(args) >= i) as.numeric(args[i]) else default
workers <- as.integer(arg(1, 4))
n <- as.integer(arg(2, 1e5))
d <- as.integer(arg(3, 32))
n_shards <- as.integer(arg(4, 4))
batch_rows <- as.integer(arg(5, 1e4))
k <- 10L
line <- function(...) cat(sprintf(...), "\n", sep = "")

dir <- tempfile("vondrel-shards-", tmpdir = if (nzchar(Sys.getenv("KEEP"))) Sys.getenv("KEEP") else tempdir())
dir.create(dir)
path <- file.path(dir, "rows.f32")
set.seed(7)
con <- file(path, "wb")
for (s in seq(1L, n, by = 50000L)) writeBin(rnorm(min(50000L, n - s + 1L) * d), con, size = 4)
close(con)
src <- list(format = "f32", path = path, nrow = n, ncol = d)

# The native callables are reached through a small bridge (R_GetCCallable).
writeLines(c('#include <R.h>', '#include <Rinternals.h>', '#include <R_ext/Rdynload.h>',
  'typedef SEXP S;',
  'extern "C" SEXP call1(SEXP name, SEXP a) {',
  '  DL_FUNC f = R_GetCCallable("Vondrel", CHAR(STRING_ELT(name, 0))); return ((S(*)(S))f)(a); }',
  'extern "C" SEXP call10(SEXP name, SEXP a) {',
  '  DL_FUNC f = R_GetCCallable("Vondrel", CHAR(STRING_ELT(name, 0)));',
  '  return ((S(*)(S,S,S,S,S,S,S,S,S,S))f)(VECTOR_ELT(a,0),VECTOR_ELT(a,1),VECTOR_ELT(a,2),VECTOR_ELT(a,3),',
  '    VECTOR_ELT(a,4),VECTOR_ELT(a,5),VECTOR_ELT(a,6),VECTOR_ELT(a,7),VECTOR_ELT(a,8),VECTOR_ELT(a,9)); }'),
  file.path(dir, "bridge.cpp"))
old <- setwd(dir)
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "bridge.cpp"), stdout = FALSE, stderr = FALSE)
setwd(old)
bridge <- file.path(dir, "bridge.so")
dll <- dyn.load(bridge)
lib <- normalizePath(".lib", mustWork = FALSE)

batch_search <- function(bridge, query, reference, row_ids, kk, threads, exclude_self) {
  if (!is.loaded("call10")) dyn.load(bridge)
  .Call("call10", "Vondrel_matrix_knn_batch_v1",
        list(query, reference, row_ids, as.integer(kk), "cpu", "stream_exact", 65536L, 2^40,
             as.integer(threads), exclude_self))[c("indices", "distances")]
}
merge_shard <- function(spec) .Call("call1", "Vondrel_merge_knn_shard_v1", spec)

batch_first <- seq(1L, n, by = batch_rows)
batch_n <- pmin(batch_rows, n - batch_first + 1L)
shard_first <- as.integer(round(seq(0, n, length.out = n_shards + 1)))[-(n_shards + 1)] + 1L
shard_n <- c(shard_first[-1], n + 1L) - shard_first

# One process: every batch against the whole file.
write_graph <- function(res, ipath, dpath, append) {
  ic <- file(ipath, if (append) "ab" else "wb"); dc <- file(dpath, if (append) "ab" else "wb")
  writeBin(as.integer(t(res$indices)), ic, size = 4, endian = "little")
  writeBin(as.vector(t(res$distances)), dc, size = 4, endian = "little")
  close(ic); close(dc)
}
one_i <- file.path(dir, "one.idx"); one_d <- file.path(dir, "one.dist")
t_one <- system.time(for (b in seq_along(batch_first)) {
  res <- batch_search(bridge, src, src, batch_first[b] - 1L + seq_len(batch_n[b]), k, workers, TRUE)
  write_graph(res, one_i, one_d, append = b > 1)
})[["elapsed"]]

# Sharded: one future per (shard, batch).
plan(multisession, workers = workers)
sh_i <- file.path(dir, "sharded.idx"); sh_d <- file.path(dir, "sharded.dist")
t_sharded <- system.time({
  jobs <- list()
  for (s in seq_len(n_shards)) for (b in seq_along(batch_first)) {
    local({
      qf <- batch_first[b]; qn <- batch_n[b]; sf <- shard_first[s]; sn <- shard_n[s]
      job <- future({
        .libPaths(c(lib, .libPaths()))
        loadNamespace("Vondrel")  # registers the callables in this worker
        batch_search(bridge, list(format = "view", source = src, first = qf, nrow = qn),
                     list(format = "view", source = src, first = sf, nrow = sn), seq_len(qn),
                     min(k + 1L, sn), 1L, FALSE)
      }, seed = NULL, globals = list(lib = lib, bridge = bridge, src = src, qf = qf, qn = qn, sf = sf, sn = sn, k = k,
                                     batch_search = batch_search))
      jobs[[length(jobs) + 1L]] <<- list(job = job, s = s, qf = qf, sf = sf, sn = sn)
    })
  }
  fold <- function(j) {
    res <- value(j$job)
    merge_shard(list(indices_path = sh_i, distances_path = sh_d, indices = res$indices,
                     distances = res$distances, query_first = j$qf, shard_first = j$sf, shard_rows = j$sn,
                     n_vertices = n, k = k, first_shard = j$s == 1L, n_queries = -1, exclude_self = TRUE))
  }
  first <- vapply(jobs, function(j) j$s == 1L, TRUE)
  for (j in jobs[first]) fold(j)
  pending <- jobs[!first]
  while (length(pending)) {
    done <- which(vapply(pending, function(j) resolved(j$job), TRUE))
    if (!length(done)) { Sys.sleep(0.01); next }
    for (i in done) fold(pending[[i]])
    pending <- pending[-done]
  }
})[["elapsed"]]
plan(sequential)

# The merge stores float distances and orders equal floats by id; the
# one-process search ranks by the double distance. Rows may therefore differ
# only inside a run of equal float distances (the last run can be cut at k).
read_graph <- function(ip, dp) list(
  ids = matrix(readBin(ip, "integer", file.size(ip) / 4, size = 4), ncol = k, byrow = TRUE),
  dist = matrix(readBin(dp, "numeric", file.size(dp) / 4, size = 4), ncol = k, byrow = TRUE))
a <- read_graph(one_i, one_d)
b <- read_graph(sh_i, sh_d)
bytes_equal <- identical(readBin(sh_i, "raw", file.size(sh_i)), readBin(one_i, "raw", file.size(one_i))) &&
  identical(readBin(sh_d, "raw", file.size(sh_d)), readBin(one_d, "raw", file.size(one_d)))
tie_rows <- which(rowSums(a$ids != b$ids) > 0)
tie_only <- identical(a$dist, b$dist) && all(vapply(tie_rows, function(r) {
  runs <- split(seq_len(k), a$dist[r, ])
  last <- as.character(a$dist[r, k])
  all(vapply(names(runs), function(v) {
    i <- runs[[v]]
    v == last || setequal(a$ids[r, i], b$ids[r, i])
  }, TRUE))
}, TRUE))
line("rows %d x %d, k = %d, %d shards x %d batches = %d jobs on %d worker processes", n, d, k, n_shards,
     length(batch_first), n_shards * length(batch_first), workers)
line("one process, %d threads:             %.2f s", workers, t_one)
line("sharded (%d processes x 1 thread):   %.2f s (jobs, transfers and merges)", workers, t_sharded)
line("sharded graph equals the one-process exact graph byte for byte: %s", bytes_equal)
if (!bytes_equal)
  line("  %d rows differ, all only in the ids of equal float32 distances: %s", length(tie_rows), tie_only)
