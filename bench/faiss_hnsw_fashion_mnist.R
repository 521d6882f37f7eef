# The HNSW handle route on Fashion-MNIST (60,000 training rows as data, the
# 10,000 test rows as queries), M = 16, ef_construction = 200, ef_search 10
# to 160, in one run, against:
#   - hnswlib (python3-hnswlib) and FAISS HNSW through Debian's python3-faiss
#     (1.7.3, its generic build), same threads (bench/faiss_hnsw_peers.py);
#   - raw FAISS on the archive the package links, with the headers of its own
#     tree (bench/faiss_hnsw_raw.cpp, read from the installed faiss_archive).
# The handle is built once and searched at each width with row-major float32
# queries; build and search are whole calls timed by R. Every search time is
# the median of `reps` searches. Prints build seconds, queries per second and
# recall@10 per peer and width, then the goals: the route's queries per
# second over hnswlib's at equal recall (hnswlib's curve interpolated at the
# route's recall), its build over hnswlib's, and its overhead over raw FAISS.
#
# Usage (package root, after make install):
#   Rscript bench/faiss_hnsw_fashion_mnist.R [threads] [reps]
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 8L
reps <- if (length(args) >= 2) as.integer(args[2]) else 3L
k <- 10L
m <- 16L
efc <- 200L
efs <- c(10L, 20L, 40L, 80L, 160L)
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "fashion_mnist.R"))
vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
Sys.setenv(OMP_NUM_THREADS = threads, OPENBLAS_NUM_THREADS = threads)
med <- stats::median

fm <- load_fashion_mnist()
x <- fm$train
q <- fm$test
cat(sprintf("Fashion-MNIST: data %d x %d, queries %d, k = %d, threads = %d, %d searches per width (shared machine)\n",
            nrow(x), ncol(x), nrow(q), k, threads, reps))
cat("FAISS linked:", vc("faiss_info_json_cpp"),
    read.dcf(system.file("faiss_archive", package = "Vondrel"), fields = "Label")[1, "Label"], "\n")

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

# Row-major float32 objects: the route reads their payload in place.
row_major <- function(m) {
  f <- float::fl(t(m))
  payload <- f@Data
  dim(payload) <- dim(m)
  attr(f, "Data") <- payload
  attr(f, "Vondrel_row_major_float32") <- TRUE
  f
}
fx <- row_major(x)
fq <- row_major(q)

rows <- list()
build <- system.time(h <- vc("nn_faiss_hnsw_index_build_float32_cpp", fx, m, efc, 16L, "euclidean", "euclidean",
                             threads))[["elapsed"]]
for (ef in efs) {
  times <- numeric(reps)
  for (r in seq_len(reps))
    times[r] <- system.time(res <- vc("nn_faiss_hnsw_index_search_float32_cpp", h, fq, k, FALSE, ef, threads,
                                      "double"))[["elapsed"]]
  rows[[length(rows) + 1L]] <- data.frame(peer = "Vondrel handle", ef = ef, build_seconds = build,
                                          search_seconds = med(times), qps = nrow(q) / med(times),
                                          recall = recall(res$indices))
}
stopifnot(identical(res$input_layout, "float32_payload_direct_row_major;fitted_index_query:float32_payload_direct_row_major"))

# Raw FAISS on the linked archive, with the headers of the same tree.
linked <- as.list(read.dcf(system.file("faiss_archive", package = "Vondrel"))[1, ])
include <- if (is.null(linked$Include) || is.na(linked$Include) || !nzchar(linked$Include)) character() else
  paste0("-I", linked$Include)
cat("raw FAISS archive:", linked$Archive, "(", linked$Label, ")\n")
raw_bin <- file.path(dir, "faiss_hnsw_raw")
status <- system2("g++", c("-std=c++17", "-O2", "-fopenmp", include, "-o", raw_bin,
                           file.path("bench", "faiss_hnsw_raw.cpp"), linked$Archive, "-lopenblas", "-llapack"))
if (status != 0) stop("could not compile bench/faiss_hnsw_raw.cpp")
raw <- system2(raw_bin, c(file.path(dir, "train.bin"), file.path(dir, "test.bin"), k, threads, m, efc,
                          paste(efs, collapse = ","), reps, dir), stdout = TRUE)
raw_build <- as.numeric(sub("^build ", "", grep("^build ", raw, value = TRUE)))
for (line in grep("^ef ", raw, value = TRUE)) {
  f <- strsplit(line, " ")[[1]]
  ef <- as.integer(f[2])
  s <- as.numeric(f[3])
  con <- file(file.path(dir, sprintf("raw_%d.bin", ef)), "rb")
  labels <- matrix(readBin(con, "integer", nrow(q) * k, size = 8), ncol = k, byrow = TRUE) + 1L
  close(con)
  rows[[length(rows) + 1L]] <- data.frame(peer = paste("raw FAISS", linked$Label), ef = ef,
                                          build_seconds = raw_build, search_seconds = s, qps = nrow(q) / s,
                                          recall = recall(labels))
}

python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else "python3"
peer_out <- system2(python, c(file.path("bench", "faiss_hnsw_peers.py"), file.path(dir, "train.bin"),
                              file.path(dir, "test.bin"), file.path(dir, "truth.bin"), k, threads, m, efc,
                              paste(efs, collapse = ","), reps), stdout = TRUE)
peers <- utils::read.table(text = peer_out, col.names = c("peer", "ef", "build_seconds", "search_seconds",
                                                          "qps", "recall"))
peers$peer[peers$peer == "python3-faiss"] <- "python3-faiss 1.7.3 generic"
table <- rbind(do.call(rbind, rows), peers)
table <- table[order(table$ef, table$peer), ]
cat("\nHNSW, M = 16, ef_construction = 200\n")
print(format(table, digits = 4), row.names = FALSE)

route <- table[table$peer == "Vondrel handle", ]
hnswlib <- table[table$peer == "hnswlib", ]
rawf <- table[startsWith(table$peer, "raw FAISS"), ]
hnswlib <- hnswlib[order(hnswlib$recall), ]
at_recall <- function(r) if (r < min(hnswlib$recall) || r > max(hnswlib$recall)) NA_real_ else
  stats::approx(hnswlib$recall, hnswlib$qps, xout = r, ties = mean)$y
goals <- data.frame(ef = route$ef, recall = route$recall, qps = route$qps,
                    qps_over_hnswlib_same_ef = route$qps / table$qps[table$peer == "hnswlib"][match(route$ef, table$ef[table$peer == "hnswlib"])],
                    qps_over_hnswlib_equal_recall = route$qps / vapply(route$recall, at_recall, numeric(1)),
                    search_over_raw = route$search_seconds / rawf$search_seconds[match(route$ef, rawf$ef)])
cat("\nGoals: queries per second at least 1.3x hnswlib's at equal recall; build at most 0.9x hnswlib's;",
    "overhead over raw FAISS at most 5%\n")
print(format(goals, digits = 4), row.names = FALSE)
cat(sprintf("build: route %.2f s, hnswlib %.2f s (ratio %.2f), raw FAISS %.2f s (route overhead %+.1f%%)\n",
            build, hnswlib$build_seconds[1], build / hnswlib$build_seconds[1], raw_build,
            100 * (build / raw_build - 1)))
cat(sprintf("search, all widths: route over raw FAISS %+.1f%% (sum of medians)\n",
            100 * (sum(route$search_seconds) / sum(rawf$search_seconds[match(route$ef, rawf$ef)]) - 1)))
