# Sweep of the FAISS HNSW route over the calibration datasets: one index
# handle per (M, efConstruction), searched at every efSearch of the ladder for
# each k; recall@k against the exact self-KNN in the cache and wall time (build
# plus the search of every row) appended to
# tools/calibration/measurements/faiss_hnsw.tsv. Settings already in that file
# are skipped, so an interrupted run resumes where it stopped.
#
# Usage (package root, after make install):
#   Rscript tools/calibration/measure_faiss_hnsw.R [budget_minutes] [threads] [metrics] [datasets] [ks] [builds]
# metrics, datasets and ks are comma-separated ("all" for every one); builds
# (optional) keeps only the ladder's builds named as "M/efConstruction,...".
source(file.path("tools", "calibration", "sweep_setup.R"))
budget <- as.numeric(arg(1, "60"))
threads <- min(12L, as.integer(arg(2, "8")))
metrics <- split_arg(arg(3, "euclidean,cosine"), c("euclidean", "cosine", "correlation", "inner_product"))
datasets <- split_arg(arg(4, "all"), c("fmnist_test", "fmnist_train_proj32", "mixture_500k_16", "fmnist_train"))
ks <- as.integer(split_arg(arg(5, "15,30,50,100"), c("15", "30", "50", "100")))

# (M, efConstruction) builds, cheap to dear, and the efSearch ladder, inside
# each table's bounds (euclidean and cosine M 6..32, efC 30..240, efS 15..220;
# correlation up to 48 / 320 / 400; inner product M 32..64, efC 160..480,
# efS 120..720). The stated extremes and fixed rows are on the ladders.
builds <- list(
  euclidean = rbind(c(6, 30), c(8, 40), c(12, 80), c(16, 120), c(24, 160), c(32, 240)),
  inner_product = rbind(c(32, 160), c(48, 320), c(64, 480)))
builds$cosine <- builds$euclidean
builds$correlation <- rbind(builds$euclidean, c(48, 320))
if (nzchar(arg(6, ""))) {
  keep <- strsplit(arg(6, ""), ",", fixed = TRUE)[[1]]
  builds <- lapply(builds, function(b) b[paste(b[, 1], b[, 2], sep = "/") %in% keep, , drop = FALSE])
}
efs <- list(euclidean = c(15, 20, 30, 40, 60, 80, 100, 120, 160, 220),
            inner_product = c(120, 160, 240, 320, 400, 560, 720))
efs$cosine <- efs$euclidean
efs$correlation <- c(20, 30, 40, 60, 80, 100, 120, 160, 220, 300, 400)

# Settings measured whatever the pruning below decides: the stated extremes
# and fixed rows of the tables, so their rows are labelled from measurements.
forced <- list(
  euclidean = rbind(c(15, 6, 30, 15), c(15, 12, 80, 60), c(100, 24, 160, 120), c(100, 32, 240, 220)),
  cosine = rbind(c(15, 6, 30, 15), c(100, 32, 240, 220)),
  correlation = rbind(c(15, 6, 30, 20), c(100, 48, 320, 400)),
  inner_product = rbind(c(15, 32, 160, 120), c(100, 48, 320, 400), c(100, 64, 480, 720)))

# Builds swept in full whatever the pruning decides: the euclidean table's
# fixed rows (M 12 on the first rows of two groups, M 24 at the end of one)
# bound whole blocks, which then need settings between those M values; a
# cosine row that needs M 16 at k 15 needs it at the larger k too.
unpruned <- list(euclidean = c(12, 16, 24), cosine = 16)

out_path <- file.path("tools", "calibration", "measurements", "faiss_hnsw.tsv")
fields <- c("route", "dataset", "shape_group", "n", "p", "metric", "k", "m", "ef_construction", "ef_search",
            "threads", "recall", "build_seconds", "search_seconds", "seconds", "evaluated_rows", "measured_utc")
key <- function(d, m, k, M, efc, efs) paste(d, m, k, M, efc, efs)
done <- on_linked_faiss(read_measurements(out_path))
done_keys <- if (nrow(done)) with(done, key(dataset, metric, k, m, ef_construction, ef_search)) else character(0)
met99 <- if (nrow(done)) with(done[done$recall >= 0.995, ], paste(dataset, metric, k, m, ef_construction)) else character(0)

# Neighbours of the evaluation rows, own row left out: all rows through the
# handle's self-exclusion, a sample with one neighbour more and its own index
# dropped (the handle excludes itself only when every row is searched).
search_rows <- function(h, x, rows, k, ef) {
  if (length(rows) == nrow(x)) {
    return(vc("nn_faiss_hnsw_index_search_float32_cpp", h, x, k, TRUE, ef, threads, "float")$indices)
  }
  got <- vc("nn_faiss_hnsw_index_search_float32_cpp", h, x[rows, , drop = FALSE], k + 1L, FALSE, ef, threads, "float")$indices
  drop_own_rows(got, rows, k)
}
recall_of_rows <- function(found, truth, k) {
  e <- truth$indices[, seq_len(k), drop = FALSE]
  key <- function(m) as.numeric(row(m)) * 1e7 + as.numeric(m)
  sum(key(found[, seq_len(k), drop = FALSE]) %in% key(e)) / length(e)
}

cat(sprintf("FAISS HNSW calibration: %d measurements already in the file, budget %.0f minutes, %d threads\n",
            length(done_keys), budget, threads))
start <- Sys.time()
minutes <- function() as.numeric(difftime(Sys.time(), start, units = "mins"))
for (d in datasets) for (metric in metrics) {
  if (minutes() > budget) break
  view <- metric_view(load_calibration_dataset(d), metric)
  x <- view$x
  truth <- exact_neighbours(d, x, metric, view$route_metric, 100L, threads)
  b <- builds[[metric]]
  for (bi in seq_len(nrow(b))) {
    M <- b[bi, 1]; efc <- b[bi, 2]
    # Past a build that reached 0.995 at every k (0.99 with room for the next
    # build's variation), dearer builds are needed only for the forced settings.
    cheaper <- b[seq_len(bi - 1), , drop = FALSE]
    pruned <- bi > 1 && all(vapply(ks, function(k) any(paste(d, metric, k, cheaper[, 1], cheaper[, 2]) %in% met99), TRUE))
    pruned <- pruned && !M %in% unpruned[[metric]]
    f <- forced[[metric]]
    f <- f[f[, 2] == M & f[, 3] == efc & f[, 1] %in% ks, , drop = FALSE]
    plan <- if (pruned) data.frame(k = f[, 1], ef = f[, 4]) else
      do.call(rbind, lapply(ks, function(k) data.frame(k = k, ef = efs[[metric]][efs[[metric]] >= k])))
    if (nrow(plan)) plan <- plan[!key(d, metric, plan$k, M, efc, plan$ef) %in% done_keys, , drop = FALSE]
    is_forced <- function(k, ef) any(f[, 1] == k & f[, 4] == ef)
    # Nothing to build for when every open setting is past 0.995 already.
    if (nrow(plan)) plan <- plan[!paste(d, metric, plan$k, M, efc) %in% met99 | mapply(is_forced, plan$k, plan$ef), , drop = FALSE]
    todo <- nrow(plan)
    if (!todo) next
    if (minutes() > budget) break
    build_s <- system.time(h <- vc("nn_faiss_hnsw_index_build_float32_cpp", x, as.integer(M), as.integer(efc),
                                   as.integer(max(efs[[metric]][1], 16)), view$route_metric, view$route_metric,
                                   threads))[["elapsed"]]
    for (k in unique(plan$k)) {
      for (ef in plan$ef[plan$k == k]) {
        if (paste(d, metric, k, M, efc) %in% met99 && !is_forced(k, ef)) next
        search_s <- system.time(found <- search_rows(h, x, truth$rows, k, as.integer(ef)))[["elapsed"]]
        search_all <- search_s * nrow(x) / length(truth$rows)
        rec <- recall_of_rows(found, truth, k)
        row <- data.frame(route = "faiss_hnsw", dataset = d, shape_group = calibration_datasets[[d]]$group,
                          n = nrow(x), p = ncol(x), metric = metric, k = k, m = M, ef_construction = efc,
                          ef_search = ef, threads = threads, recall = round(rec, 5),
                          build_seconds = round(build_s, 3), search_seconds = round(search_all, 3),
                          seconds = round(build_s + search_all, 3), evaluated_rows = length(truth$rows),
                          measured_utc = format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"))
        record(out_path, row[, fields])
        cat(sprintf("[%.1f min] %s %s k=%d M %d efC %d efS %d: recall %.4f, build %.2f s + search %.2f s\n",
                    minutes(), d, metric, k, M, efc, ef, rec, build_s, search_all))
        flush.console()
        # Wider searches of the same index only cost more once 0.995 is reached.
        if (rec >= 0.995) met99 <- c(met99, paste(d, metric, k, M, efc))
      }
    }
    rm(h); invisible(gc())
  }
}
