# Sweep of the native NN-descent route (nndescent_self_knn_cpp) over the
# calibration datasets: recall@k against the exact self-KNN of nn_cpp and wall
# time, one line per (dataset, metric, k, setting) appended to
# tools/calibration/measurements/cpu_nndescent.tsv. Settings already in that
# file are skipped, so an interrupted run resumes where it stopped.
#
# Usage (package root, after make install):
#   Rscript tools/calibration/measure_nndescent.R [budget_minutes] [threads] [metrics] [datasets] [ks] [settings]
# metrics, datasets and ks are comma-separated ("all" for every one); settings
# (optional) replaces the ladder below, as "pool/iters/candidates/projections,...".
source(file.path("tools", "calibration", "sweep_setup.R"))
budget <- as.numeric(arg(1, "60"))
threads <- min(12L, as.integer(arg(2, "8")))
metrics <- split_arg(arg(3, "euclidean,cosine"), c("euclidean", "cosine", "correlation", "inner_product"))
datasets <- split_arg(arg(4, "all"), names(calibration_datasets))
ks <- as.integer(split_arg(arg(5, "15,30,50,100"), c("15", "30", "50", "100")))

# Settings (pool_size, n_iters, max_candidates, n_random_projections), cheap
# to dear, inside the bounds every NN-descent table shares (pool 40..160,
# iterations 4..24, candidates 120..480, projections 3..32).
ladder <- rbind(
  c(40, 4, 120, 3), c(40, 6, 120, 8), c(40, 10, 120, 8), c(48, 8, 144, 8), c(60, 8, 180, 8), c(60, 10, 180, 16),
  c(80, 10, 240, 16), c(100, 12, 300, 16), c(120, 14, 360, 24), c(140, 16, 420, 24),
  c(160, 20, 480, 32), c(160, 24, 480, 32))
if (nzchar(arg(6, ""))) ladder <- do.call(rbind, lapply(strsplit(strsplit(arg(6, ""), ",")[[1]], "/"), as.numeric))
colnames(ladder) <- c("pool_size", "n_iters", "max_candidates", "n_random_projections")
seed <- 42L

out_path <- file.path("tools", "calibration", "measurements", "cpu_nndescent.tsv")
fields <- c("route", "dataset", "shape_group", "n", "p", "metric", "k", colnames(ladder), "seed", "threads",
            "recall", "seconds", "evaluated_rows", "measured_utc")
done <- read_measurements(out_path)
key_of <- function(d, m, k, s) paste(d, m, k, paste(s, collapse = "/"))
done_keys <- if (nrow(done)) with(done, paste(dataset, metric, k, paste(pool_size, n_iters, max_candidates, n_random_projections, sep = "/"))) else character(0)

plan <- expand.grid(s = seq_len(nrow(ladder)), k = ks, metric = metrics, dataset = datasets, stringsAsFactors = FALSE)
plan <- plan[!paste(plan$dataset, plan$metric, plan$k, apply(ladder[plan$s, , drop = FALSE], 1, paste, collapse = "/")) %in% done_keys, ]
cat(sprintf("NN-descent calibration: %d settings to measure (%d already measured), budget %.0f minutes, %d threads\n",
            nrow(plan), length(done_keys), budget, threads))
start <- Sys.time()
x <- NULL; current <- ""
# Past the largest setting that already met 0.99 on a (dataset, metric, k)
# nothing cheaper is needed: the dearer settings are skipped.
for (i in seq_len(nrow(plan))) {
  elapsed <- as.numeric(difftime(Sys.time(), start, units = "mins"))
  if (elapsed > budget) { cat(sprintf("budget of %.0f minutes used: stopping, rerun to resume\n", budget)); break }
  d <- plan$dataset[i]; m <- plan$metric[i]; k <- plan$k[i]; s <- ladder[plan$s[i], ]
  if (paste(d, m) != current) {
    view <- metric_view(load_calibration_dataset(d), m); x <- view$x; current <- paste(d, m)
    truth <- exact_neighbours(d, x, m, view$route_metric, 100L, threads)
  }
  if (k >= nrow(x) || s[["pool_size"]] < k) next
  prior <- read_measurements(out_path)
  met <- prior[prior$dataset == d & prior$metric == m & prior$k == k & prior$recall >= 0.99, , drop = FALSE]
  if (nrow(met) && any(met$pool_size <= s[["pool_size"]] & met$n_iters <= s[["n_iters"]])) next
  secs <- system.time(res <- vc("nndescent_self_knn_cpp", x, k, as.integer(s[1]), as.integer(s[2]), as.integer(s[3]),
                                as.integer(s[4]), seed, TRUE, threads, view$route_metric))[["elapsed"]]
  rec <- recall_at_k(res$indices, truth, k)
  row <- data.frame(route = "cpu_nndescent", dataset = d, shape_group = calibration_datasets[[d]]$group,
                    n = nrow(x), p = ncol(x), metric = m, k = k, t(s), seed = seed, threads = threads,
                    recall = round(rec, 5), seconds = round(secs, 3), evaluated_rows = length(truth$rows),
                    measured_utc = format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"))
  record(out_path, row[, fields])
  cat(sprintf("[%d/%d %.1f min] %s %s k=%d pool %d iters %d cand %d proj %d: recall %.4f in %.2f s\n",
              i, nrow(plan), elapsed, d, m, k, s[1], s[2], s[3], s[4], rec, secs))
  flush.console()
}
