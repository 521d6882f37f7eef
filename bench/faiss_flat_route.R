# The Flat L2 route (nn_faiss_flat_cpp) against raw FAISS IndexFlatL2
# (python3-faiss, Debian's generic SSE build) on Fashion-MNIST: 10,000 queries
# against 60,000 rows, k = 10, at 1 thread and at all threads. The route is
# timed with its BLAS thread governance and without it (a preloaded stub
# hides OpenBLAS's thread setter); raw FAISS with OPENBLAS_NUM_THREADS unset
# and set to the thread count. Medians of `reps` rounds, wall-clock seconds
# (the route's time includes reading the double matrices into floats; raw
# FAISS gets float32 rows).
# Usage (from the package root, after `make install`):
#   Rscript bench/faiss_flat_route.R [reps] [threads ...]
.libPaths(c(normalizePath(".lib", mustWork = FALSE), .libPaths()))
args <- commandArgs(TRUE)
child <- length(args) >= 1 && args[1] == "--child"
k <- 10L
source(file.path("tools", "fashion_mnist.R"))
fm <- load_fashion_mnist()
suppressPackageStartupMessages(library(Vondrel))
route <- function(threads) {
  t0 <- Sys.time()
  r <- .Call("_Vondrel_nn_faiss_flat_cpp", fm$train, fm$test, k, FALSE, as.integer(threads),
             PACKAGE = "Vondrel")
  list(seconds = as.numeric(Sys.time() - t0, units = "secs"), indices = r$indices)
}

if (child) {
  # --child reps threads out: route timings only, written to `out`.
  reps <- as.integer(args[2]); threads <- as.integer(args[3])
  times <- vapply(seq_len(reps), function(i) route(threads)$seconds, numeric(1))
  writeLines(format(times, digits = 6), args[4])
  quit(save = "no")
}

reps <- if (length(args) >= 1) as.integer(args[1]) else 3L
all_threads <- parallel::detectCores()
thread_counts <- if (length(args) >= 2) as.integer(args[-1]) else c(1L, all_threads)
line <- function(...) cat(sprintf(...), "\n", sep = "")

dir <- tempfile("vondrel-faiss-bench-")
dir.create(dir)
write_f32 <- function(m, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.integer(dim(m)), con, size = 4, endian = "little")
  writeBin(as.vector(t(m)), con, size = 4, endian = "little")
}
write_f32(fm$train, file.path(dir, "train.f32"))
write_f32(fm$test, file.path(dir, "test.f32"))
stub <- file.path(dir, "no_blas_thread_control.so")
if (system2("cc", c("-shared", "-fPIC", "-O2", "-o", stub, file.path("bench", "no_blas_thread_control.c"))) != 0)
  stop("could not build the BLAS stub")

raw_faiss <- function(threads, openblas) {
  env <- if (openblas) sprintf("OPENBLAS_NUM_THREADS=%d", threads) else character()
  out <- system2("env", c("-u", "OPENBLAS_NUM_THREADS", env, "/usr/bin/python3",
                          file.path("bench", "faiss_flat_l2.py"), file.path(dir, "train.f32"),
                          file.path(dir, "test.f32"), k, threads, file.path(dir, "idx.bin")),
                 stdout = TRUE)
  vals <- setNames(as.numeric(sub(".* ", "", out)), sub(" .*", "", out))
  vals[["faiss_add_seconds"]] + vals[["faiss_search_seconds"]]
}
ungoverned_route <- function(threads) {
  out <- file.path(dir, "child.txt")
  status <- system2("env", c("-u", "OPENBLAS_NUM_THREADS", paste0("LD_PRELOAD=", stub),
                             file.path(R.home("bin"), "Rscript"), "bench/faiss_flat_route.R",
                             "--child", 1L, threads, out))
  if (status != 0) stop("the ungoverned route run failed")
  as.numeric(readLines(out))
}

line("== Flat L2 on Fashion-MNIST: %d x %d reference, %d queries, k = %d; medians of %d runs",
     nrow(fm$train), ncol(fm$train), nrow(fm$test), k, reps)
line("   raw FAISS is python3-faiss (Debian's generic SSE build); the machine is shared,")
line("   so the four variants run interleaved, one of each per round")
first <- route(1L)
for (threads in thread_counts) {
  # One round = one run of each variant, so load changes hit all of them alike.
  times <- t(vapply(seq_len(reps), function(i) c(
    governed = route(threads)$seconds, ungoverned = ungoverned_route(threads),
    raw_default = raw_faiss(threads, FALSE), raw_limited = raw_faiss(threads, TRUE)), numeric(4)))
  m <- apply(times, 2, median)
  line("-- %d thread(s)", threads)
  line("route, BLAS governed (n_threads = %2d)        %8.3f s", threads, m[["governed"]])
  line("route, BLAS not governed                     %8.3f s", m[["ungoverned"]])
  line("raw FAISS, OPENBLAS_NUM_THREADS unset         %8.3f s", m[["raw_default"]])
  line("raw FAISS, OPENBLAS_NUM_THREADS = %2d         %8.3f s", threads, m[["raw_limited"]])
  line("route governed / raw FAISS at equal threads  %8.3f   (per round: %s)", m[["governed"]] / m[["raw_limited"]],
       paste(sprintf("%.3f", times[, "governed"] / times[, "raw_limited"]), collapse = " "))
  line("route not governed / raw FAISS unset          %8.3f", m[["ungoverned"]] / m[["raw_default"]])
}
faiss_idx <- matrix(readBin(file.path(dir, "idx.bin"), "integer", nrow(fm$test) * k, size = 4),
                    ncol = k, byrow = TRUE)
line("identical neighbour rows, route vs raw FAISS: %.4f", mean(rowSums(faiss_idx == first$indices) == k))
unlink(dir, recursive = TRUE)
