# Sweep of the CPU FAISS Flat route (nn_faiss_flat_float32_cpp) over query
# batch sizes on the calibration datasets: recall@k against the cached exact
# double-precision neighbours and wall time, one line per (dataset, metric, k,
# batch size) appended to tools/calibration/measurements/cpu_flat_batches.tsv.
# The cpu exact, cpu bruteforce and cpu flat tuners all recommend this route
# and differ only in their tables, so one measurement serves all three.
# The batch size reaches the route through VONDREL_FAISS_QUERY_BATCH_SIZE,
# which it reads on every call. Settings already in the file are skipped, so
# an interrupted run resumes where it stopped.
#
# Inputs have the layouts the tables report: a column-major float32 object for
# euclidean and inner product, a row-major float32 object for cosine and
# correlation (the route normalises, and centres for correlation, itself).
# Every run is a whole self-search (every row a query), so the route splits
# the queries as a table row of that batch size would, and every batch size is
# measured as itself even where the route clamps it to the row count. Recall
# is taken over the evaluation rows of datasets.R.
#
# Usage (package root, after make install):
#   Rscript tools/calibration/measure_exact_flat.R [budget_minutes] [threads] [metrics] [datasets] [ks] [batches]
# metrics, datasets, ks and batches are comma-separated ("all" for every one);
# batches "reported" measures, per (dataset, metric, k), only the sizes the
# tables' rows of that shape group, metric and k report now.
source(file.path("tools", "calibration", "sweep_setup.R"))
budget <- as.numeric(arg(1, "60"))
threads <- min(12L, as.integer(arg(2, "8")))
if (!requireNamespace("float", quietly = TRUE)) stop("the float package (deps/float) is needed for float32 inputs")
metrics <- split_arg(arg(3, "all"), c("euclidean", "cosine", "correlation", "inner_product"))
datasets <- split_arg(arg(4, "all"), names(calibration_datasets))
ks <- as.integer(split_arg(arg(5, "all"), c("15", "30", "50", "100")))
# Every batch size some CPU exact-family table uses.
all_batches <- c(2048L, 8192L, 32768L, 65536L, 131072L)
batch_arg <- arg(6, "all")
batches <- if (batch_arg == "reported") all_batches else as.integer(split_arg(batch_arg, as.character(all_batches)))
# A run shorter than this is repeated twice and the fastest of the three kept.
repeat_below_seconds <- 5

out_path <- file.path("tools", "calibration", "measurements", "cpu_flat_batches.tsv")
fields <- c("route", "dataset", "shape_group", "n", "p", "metric", "k", "query_batch_size", "input_layout",
            "threads", "query_n", "search_batch_size", "search_batches", "recall", "seconds", "repeats", "index_build_seconds",
            "search_seconds", "evaluated_rows", "measured_utc")
done <- on_linked_faiss(read_measurements(out_path))
done_keys <- if (nrow(done)) with(done, paste(dataset, metric, k, query_batch_size)) else character(0)

plan <- expand.grid(batch = batches, k = ks, metric = metrics, dataset = datasets, stringsAsFactors = FALSE)
if (batch_arg == "reported") {
  # The sizes the exact-family tables of each metric report per (group, k).
  directory <- utils::read.delim(file.path("tools", "calibration", "tables.tsv"), stringsAsFactors = FALSE)
  files <- directory$file[directory$family %in% c("cpu_exact", "cpu_bruteforce", "cpu_flat")]
  reported <- do.call(rbind, lapply(files, function(f) {
    t <- utils::read.delim(file.path("tools", "calibration", "tables", f), stringsAsFactors = FALSE)
    data.frame(metric = directory$metric[directory$file == f], shape_group = t$shape_group, k = t$k_bucket,
               batch = t$query_batch_size)
  }))
  group_of <- vapply(plan$dataset, function(d) calibration_datasets[[d]]$group, "")
  plan <- plan[paste(plan$metric, group_of, plan$k, plan$batch) %in%
               with(reported, paste(metric, shape_group, k, batch)), ]
}
plan <- plan[!paste(plan$dataset, plan$metric, plan$k, plan$batch) %in% done_keys, ]
cat(sprintf("Flat batch calibration: %d settings to measure (%d already measured), budget %.0f minutes, %d threads\n",
            nrow(plan), length(done_keys), budget, threads))

# float32 object of m (bit patterns in an integer payload), row by row with
# the row-major marker when asked.
as_float32 <- function(m, row_major) {
  vals <- if (row_major) as.vector(t(m)) else as.vector(m)
  bits <- readBin(writeBin(vals, raw(), size = 4), "integer", n = length(vals), size = 4)
  dim(bits) <- dim(m)
  obj <- methods::new("float32")
  methods::slot(obj, "Data", check = FALSE) <- bits
  if (row_major) attr(obj, "Vondrel_row_major_float32") <- TRUE
  obj
}

# Data and truth for one (dataset, metric): the truth is the exact
# neighbours of metric_view, which for cosine and correlation are the
# neighbours the route computes.
prepare <- function(d, m) {
  x <- load_calibration_dataset(d)
  view <- metric_view(x, m)
  truth <- exact_neighbours(d, view$x, m, view$route_metric, 100L, threads)
  list(x = x, data = as_float32(x, row_major = m %in% c("cosine", "correlation")), truth = truth)
}

search <- function(s, k, batch) {
  Sys.setenv(VONDREL_FAISS_QUERY_BATCH_SIZE = batch)
  on.exit(Sys.unsetenv("VONDREL_FAISS_QUERY_BATCH_SIZE"))
  secs <- system.time(res <- vc("nn_faiss_flat_float32_cpp", s$data, s$data, k, TRUE, threads,
                                s$metric, "float"))[["elapsed"]]
  list(res = res, secs = secs)
}

start <- Sys.time()
s <- NULL; current <- ""
for (i in seq_len(nrow(plan))) {
  elapsed <- as.numeric(difftime(Sys.time(), start, units = "mins"))
  if (elapsed > budget) { cat(sprintf("budget of %.0f minutes used: stopping, rerun to resume\n", budget)); break }
  d <- plan$dataset[i]; m <- plan$metric[i]; k <- plan$k[i]; b <- plan$batch[i]
  if (paste(d, m) != current) {
    s <- NULL; gc()
    s <- prepare(d, m); s$metric <- m; current <- paste(d, m)
  }
  run <- search(s, k, b)
  best <- run; repeats <- 1L
  if (run$secs < repeat_below_seconds) {
    for (r in 1:2) { again <- search(s, k, b); if (again$secs < best$secs) best <- again }
    repeats <- 3L
  }
  res <- best$res
  rec <- recall_at_k(res$indices, s$truth, k)
  row <- data.frame(route = "faiss_flat_float32", dataset = d, shape_group = calibration_datasets[[d]]$group,
                    n = nrow(s$x), p = ncol(s$x), metric = m, k = k, query_batch_size = b,
                    input_layout = res$input_layout, threads = threads, query_n = res$query_n,
                    search_batch_size = res$search_batch_size, search_batches = res$search_batches, recall = round(rec, 6), seconds = round(best$secs, 3),
                    repeats = repeats, index_build_seconds = round(res$index_build_seconds, 3),
                    search_seconds = round(res$search_seconds, 3),
                    evaluated_rows = length(s$truth$rows),
                    measured_utc = format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"))
  record(out_path, row[, fields])
  cat(sprintf("[%d/%d %.1f min] %s %s k=%d batch %d (%d calls): recall %.5f in %.2f s\n",
              i, nrow(plan), elapsed, d, m, k, b, res$search_batches, rec, best$secs))
  flush.console()
}
