# The one-shot HNSW route on Fashion-MNIST (60,000 training rows as data,
# the 10,000 test rows as queries), M = 16, ef_construction = 200, ef_search
# 10 to 160, against hnswlib (python3-hnswlib) and FAISS HNSW through
# Debian's python3-faiss (its generic SSE build) with the same threads, in
# one run: build seconds, queries per second and recall@10 per ef.
# The route is one-shot, so it builds once per ef; its build time is the
# median over those builds.
#
# Then the route's overhead over raw FAISS at equal parameters (ef 64):
# bench/faiss_hnsw_raw.cpp compiled against the archive that configure
# reports (the one the package links), three alternating runs, medians of
# the whole call (route) against add + search (raw). Target: at most 5%.
#
# Usage (package root, after make install):
#   Rscript bench/faiss_hnsw_fashion_mnist.R [threads]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
k <- 10L
m <- 16L
efc <- 200L
efs <- c(10L, 20L, 40L, 80L, 160L)
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "fashion_mnist.R"))
vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
Sys.setenv(OMP_NUM_THREADS = threads, OPENBLAS_NUM_THREADS = threads)

fm <- load_fashion_mnist()
x <- fm$train
q <- fm$test
cat(sprintf("Fashion-MNIST: data %d x %d, queries %d, k = %d, threads = %d (shared machine)\n",
            nrow(x), ncol(x), nrow(q), k, threads))

dir <- tempfile("vondrel-hnsw-bench-")
dir.create(dir)
write_rows <- function(m, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.integer(dim(m)), con, size = 4)
  writeBin(as.numeric(t(m)), con, size = 4)
}
write_rows(x, file.path(dir, "train.bin"))
write_rows(q, file.path(dir, "test.bin"))
truth <- vc("nn_faiss_flat_cpp", x, q, k, FALSE, threads)$indices
writeBin(as.integer(t(truth)), file.path(dir, "truth.bin"), size = 4)
recall <- function(found) mean(vapply(seq_len(nrow(truth)), function(i)
  length(intersect(found[i, ], truth[i, ])), numeric(1))) / k

rows <- list()
for (ef in efs) {
  elapsed <- system.time(r <- vc("nn_faiss_hnsw_cpp", x, q, k, m, efc, ef, "euclidean", "euclidean",
                                 FALSE, threads))[["elapsed"]]
  rows[[length(rows) + 1L]] <- data.frame(peer = "Vondrel route", ef = ef, build_seconds = r$index_build_seconds,
                                          search_seconds = r$search_seconds,
                                          qps = nrow(q) / r$search_seconds, recall = recall(r$indices))
}
route <- do.call(rbind, rows)
route$build_seconds <- median(route$build_seconds)

peer_out <- system2("python3", c(file.path("bench", "faiss_hnsw_peers.py"), file.path(dir, "train.bin"),
                                 file.path(dir, "test.bin"), file.path(dir, "truth.bin"), k, threads, m, efc,
                                 paste(efs, collapse = ",")), stdout = TRUE)
peers <- utils::read.table(text = peer_out, col.names = c("peer", "ef", "build_seconds", "search_seconds",
                                                          "qps", "recall"))
table <- rbind(route, peers)
table <- table[order(table$ef, table$peer), ]
cat("\nHNSW, M = 16, ef_construction = 200\n")
print(format(table, digits = 4), row.names = FALSE)

# Overhead over raw FAISS on the linked archive.
conf <- system2("sh", "configure", stdout = TRUE, stderr = TRUE)
archive <- sub("^configure: using FAISS archive ", "", grep("using FAISS archive", conf, value = TRUE))
cat("\nlinked FAISS archive:", archive, "\n")
raw_bin <- file.path(dir, "faiss_hnsw_raw")
status <- system2("g++", c("-O2", "-fopenmp", "-o", raw_bin, file.path("bench", "faiss_hnsw_raw.cpp"), archive,
                           "-lopenblas", "-llapack"))
if (status != 0) stop("could not compile bench/faiss_hnsw_raw.cpp")
ef <- 64L
fx <- float::fl(t(x))
payload <- fx@Data
dim(payload) <- dim(x)
fx@Data <- payload
attr(fx, "Vondrel_row_major_float32") <- TRUE
fq <- float::fl(t(q))
payload <- fq@Data
dim(payload) <- dim(q)
fq@Data <- payload
attr(fq, "Vondrel_row_major_float32") <- TRUE
runs <- list()
for (rep in 1:3) {
  raw <- system2(raw_bin, c(file.path(dir, "train.bin"), file.path(dir, "test.bin"), k, threads, m, efc, ef),
                 stdout = TRUE)
  raw <- setNames(as.numeric(sub(".* ", "", raw)), sub(" .*", "", raw))
  t_double <- system.time(rd <- vc("nn_faiss_hnsw_cpp", x, q, k, m, efc, ef, "euclidean", "euclidean", FALSE,
                                   threads))[["elapsed"]]
  t_float <- system.time(rf <- vc("nn_faiss_hnsw_float32_cpp", fx, fq, k, m, efc, ef, "euclidean", "euclidean",
                                  FALSE, threads, "double"))[["elapsed"]]
  runs[[rep]] <- data.frame(raw_add = raw[["raw_add_seconds"]], raw_search = raw[["raw_search_seconds"]],
                            raw_total = raw[["raw_add_seconds"]] + raw[["raw_search_seconds"]],
                            route_double_call = t_double,
                            route_double_build = rd$index_build_seconds, route_double_search = rd$search_seconds,
                            route_float32_call = t_float,
                            route_float32_build = rf$index_build_seconds, route_float32_search = rf$search_seconds,
                            float32_layout = rf$input_layout)
}
runs <- do.call(rbind, runs)
cat("\nraw FAISS vs the route, ef_search 64 (three runs)\n")
print(format(runs, digits = 4), row.names = FALSE)
med <- function(v) stats::median(v)
cat(sprintf("\noverhead of the whole route call over raw add + search (medians): double input %+.1f%%, float32 row-major input %+.1f%%\n",
            100 * (med(runs$route_double_call) / med(runs$raw_total) - 1),
            100 * (med(runs$route_float32_call) / med(runs$raw_total) - 1)))
cat(sprintf("route add + search alone (its own timers) over raw: double %+.1f%%, float32 %+.1f%%\n",
            100 * (med(runs$route_double_build + runs$route_double_search) / med(runs$raw_total) - 1),
            100 * (med(runs$route_float32_build + runs$route_float32_search) / med(runs$raw_total) - 1)))
