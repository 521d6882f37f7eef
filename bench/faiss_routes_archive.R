# The Flat, IVF-Flat, IVF-PQ and FastScan routes on Fashion-MNIST (10,000 test
# rows as queries against the 60,000 training rows, k = 10) on the FAISS that
# the installed package links: build and search seconds (the routes' own
# timers), the whole call and recall@10 against the exact Flat route. Run it
# once per library to compare archives, e.g. the default build (FAISS 1.11.0)
# and one installed with FAISS=debian (1.7.3).
#
# Usage (package root, after make install):
#   Rscript bench/faiss_routes_archive.R [threads] [library]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
lib <- if (length(args) >= 2) args[2] else ".lib"
k <- 10L
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "fashion_mnist.R"))
vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
Sys.setenv(OMP_NUM_THREADS = threads, OPENBLAS_NUM_THREADS = threads)

info <- vc("faiss_info_json_cpp")
build <- read.dcf(system.file("faiss_archive", package = "Vondrel"), fields = "Label")[1, "Label"]
faiss <- sprintf("%s %s", sub('.*"version":"([^"]+)".*', "\\1", info), build)
fm <- load_fashion_mnist()
x <- fm$train
q <- fm$test
cat(sprintf("FAISS %s; Fashion-MNIST: data %d x %d, queries %d, k = %d, threads = %d (shared machine)\n",
            faiss, nrow(x), ncol(x), nrow(q), k, threads))
truth <- vc("nn_faiss_flat_cpp", x, q, k, FALSE, threads)$indices
recall <- function(found) mean(vapply(seq_len(nrow(truth)), function(i)
  length(intersect(found[i, ], truth[i, ])), numeric(1))) / k

e <- "euclidean"
settings <- list(
  list(route = "Flat L2", params = "exact",
       call = function() vc("nn_faiss_flat_cpp", x, q, k, FALSE, threads)),
  list(route = "IVF-Flat", params = "nlist 1024, nprobe 32",
       call = function() vc("nn_faiss_ivf_cpp", x, q, k, 1024L, 32L, e, e, FALSE, threads)),
  list(route = "IVF-PQ", params = "nlist 1024, nprobe 32, pq_m 56, 8 bits",
       call = function() vc("nn_faiss_ivfpq_cpp", x, q, k, 1024L, 32L, 56L, 8L, e, e, FALSE, threads)),
  list(route = "FastScan", params = "nlist 1024, nprobe 32, pq_m 56, refine 10",
       call = function() vc("nn_faiss_ivfpq_fastscan_float32_cpp", x, q, k, 1024L, 32L, 56L, e, e, 10L, 32L, FALSE,
                            threads, "double")))
rows <- lapply(settings, function(s) {
  elapsed <- system.time(r <- s$call())[["elapsed"]]
  data.frame(faiss = faiss, route = s$route, params = s$params, build_s = round(r$index_build_seconds, 3),
             search_s = round(r$search_seconds, 3), call_s = round(elapsed, 3), recall = round(recall(r$indices), 4))
})
print(do.call(rbind, rows), row.names = FALSE)
