# Sweep of the FAISS IVF routes (IVF-Flat, IVF-PQ with 8-bit codes, IVF-PQ
# fast scan) over the calibration datasets. Each index is trained and filled
# once per build setting (nn_faiss_index_build_float32_cpp) and then searched
# with a ladder of probe counts (nn_faiss_index_search_float32_cpp); recall@k
# is taken against the exact self-KNN of the cache and the time of a setting
# is its build plus its self-search. One line per (route, dataset, metric, k,
# setting) goes to tools/calibration/measurements/faiss_ivf.tsv; settings
# already there are skipped, so an interrupted run resumes where it stopped.
#
# Datasets above `max_queries` evaluation rows search a fixed sample of them
# and scale the search time to all n rows (search_rows tells how many were
# searched). For mixture_500k_16 the exact neighbours already cover a sample
# of 5,000 rows only, so that sample is what is searched.
#
# Cosine and correlation reach the IVF routes as euclidean neighbours of the
# unit-length (centred) rows, as in metric_view().
#
# Usage (package root, after make install):
#   Rscript tools/calibration/measure_ivf.R [budget_minutes] [threads] [routes] [metrics] [datasets] [ks] [max_queries]
# routes: comma-separated from ivf, ivfpq, fastscan; metrics, datasets and ks
# comma-separated ("all" for every one). The fast-scan route runs on the
# datasets of fastscan_groups (datasets.R), the others on calibration_datasets.
source(file.path("tools", "calibration", "sweep_setup.R"))
budget <- as.numeric(arg(1, "60"))
threads <- min(12L, as.integer(arg(2, "8")))
routes <- split_arg(arg(3, "ivf,ivfpq"), c("ivf", "ivfpq", "fastscan"))
metrics <- split_arg(arg(4, "euclidean"), c("euclidean", "cosine", "correlation", "inner_product"))
dataset_arg <- arg(5, "all")
ks <- as.integer(split_arg(arg(6, "15,30"), c("15", "30", "50", "100")))
max_queries <- as.integer(arg(7, "6000"))

out_path <- file.path("tools", "calibration", "measurements", "faiss_ivf.tsv")
fields <- c("route", "dataset", "shape_group", "n", "p", "metric", "k", "nlist", "nprobe", "pq_m", "pq_nbits",
            "refine_factor", "bbs", "threads", "recall", "seconds", "build_seconds", "search_seconds",
            "search_rows", "evaluated_rows", "measured_utc")
setting_key <- function(route, d, m, k, nlist, nprobe, pq_m, refine, bbs)
  paste(route, d, m, k, nlist, nprobe, pq_m, refine, bbs, sep = "/")
done <- on_linked_faiss(read_measurements(out_path))
done_keys <- if (nrow(done)) with(done, setting_key(route, dataset, metric, k, nlist, nprobe, pq_m, refine_factor, bbs)) else character(0)
# A probe ladder that was begun is not taken up again: it stopped at its
# recall rule or at a budget, and rebuilding the index for its rest costs more
# than the dearer probe counts are worth.
ladder_keys <- if (nrow(done)) with(done, setting_key(route, dataset, metric, k, nlist, "", pq_m, refine_factor, bbs)) else character(0)

# List counts: a ladder cut to about a quarter to four times sqrt(n) and to
# 39 training rows per list, nearest sqrt(n) first; fixed extra counts per
# dataset are the tables' exhaustive rows (nprobe = nlist).
nlist_ladder <- c(30, 64, 128, 256, 512, 1024, 2048, 4096)
nlists_for <- function(n, route) {
  v <- nlist_ladder[nlist_ladder >= sqrt(n) / 4 & nlist_ladder <= 4 * sqrt(n) & nlist_ladder <= n / 39]
  if (route == "ivfpq") v <- v[v >= 132 | n < 132 * 39]  # the IVF-PQ tables start at 132 lists
  v[order(abs(log(v / sqrt(n))))]
}
nprobe_ladder <- c(4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096)
# Sub-quantizer counts: the largest divisor of p up to 64 and one near half of it.
divisors <- function(p, lo, hi) { d <- seq_len(p); d[p %% d == 0 & d >= lo & d <= hi] }
pq_ms_for <- function(p, route) {
  d <- divisors(p, if (route == "fastscan") 14 else 10, 64)
  if (route == "fastscan") d <- d[d %% 2 == 0]
  if (!length(d)) return(integer(0))
  top <- max(d)
  unique(c(top, d[which.min(abs(d - top / 2))]))
}
# Fast-scan refinement (0: none) and block size.
fastscan_refines <- c(0, 4, 16)

builds_for <- function(route, n, p) {
  nl <- nlists_for(n, route)
  if (route == "ivf") return(data.frame(nlist = nl, pq_m = 0, refine = 0, bbs = 0))
  ms <- pq_ms_for(p, route)
  # 8-bit codes on wide rows: recall is bound by the quantiser, so the rows
  # take the most sub-quantizers; fewer are only tried on narrow rows.
  if (route == "ivfpq" && p > 64) ms <- ms[1]
  if (route == "ivfpq") return(expand.grid(nlist = nl, pq_m = ms, refine = 0, bbs = 0)[, c("nlist", "pq_m", "refine", "bbs")])
  g <- expand.grid(refine = fastscan_refines, pq_m = ms, nlist = nl, bbs = 32)
  g[, c("nlist", "pq_m", "refine", "bbs")]
}
# Settings the tables fix (exhaustive probes, telling rows): measured too, so
# their labels can follow the measurement.
fixed_settings <- list(
  list(route = "ivf", dataset = "mixture_500k_16", nlist = 2120, nprobes = 2120, pq_m = 0),
  list(route = "ivf", dataset = "mixture_500k_16", nlist = 7864, nprobes = 7864, pq_m = 0),
  list(route = "ivf", dataset = "fmnist_train", nlist = 1590, nprobes = 160, pq_m = 0),
  list(route = "ivf", dataset = "fmnist_test", nlist = 240, nprobes = 240, pq_m = 0),
  list(route = "ivfpq", dataset = "mixture_500k_16", nlist = 2120, nprobes = 2120, pq_m = 16),
  list(route = "ivfpq", dataset = "mixture_500k_16", nlist = 7864, nprobes = 7864, pq_m = 16),
  list(route = "ivfpq", dataset = "fmnist_train", nlist = 530, nprobes = 36, pq_m = 56),
  list(route = "fastscan", dataset = "mixture_4k_1024", nlist = 38, nprobes = 16, pq_m = 32, refine = 4, bbs = 32))

route_kind <- c(ivf = "ivf", ivfpq = "ivfpq", fastscan = "ivfpq_fastscan")
start <- Sys.time()
minutes <- function() as.numeric(difftime(Sys.time(), start, units = "mins"))
cat(sprintf("IVF calibration: routes %s, metrics %s, k %s, budget %.0f minutes, %d threads (%d settings already measured)\n",
            paste(routes, collapse = ","), paste(metrics, collapse = ","), paste(ks, collapse = ","), budget, threads,
            length(done_keys)))
# Everything one (dataset, metric) needs: the metric's view, its exact
# neighbours and the query sample.
prepare <- function(route, d, m) {
  view <- metric_view(load_calibration_dataset(d), m)
  x <- view$x
  truth <- exact_neighbours(d, x, m, view$route_metric, 100L, threads)
  sel <- seq_along(truth$rows)
  if (length(sel) > max_queries) { set.seed(11L); sel <- sort(sample(sel, max_queries)) }
  qrows <- truth$rows[sel]
  list(x = x, n = nrow(x), p = ncol(x), route_metric = view$route_metric, qrows = qrows,
       truth = list(rows = seq_along(qrows), indices = truth$indices[sel, , drop = FALSE]),
       queries = x[qrows, , drop = FALSE],
       group = if (route == "fastscan") fastscan_groups[[d]] else calibration_datasets[[d]]$group)
}
# Build settings of one dataset in the order they are tried: the fixed ones,
# then the ladder.
builds_of <- function(route, d, n, p) {
  b <- builds_for(route, n, p)
  b$nprobes <- I(lapply(b$nlist, function(l) c(nprobe_ladder[nprobe_ladder < l], l)))
  for (f in rev(Filter(function(f) f$route == route && f$dataset == d, fixed_settings))) {
    # The fixed probe count, then the ladder above it (the rows after a
    # fixed one may not probe fewer lists).
    np <- unique(c(f$nprobes, nprobe_ladder[nprobe_ladder > f$nprobes & nprobe_ladder < f$nlist], f$nlist))
    b <- rbind(data.frame(nlist = f$nlist, pq_m = f$pq_m, refine = if (is.null(f$refine)) 0 else f$refine,
                          bbs = if (is.null(f$bbs)) 0 else f$bbs, nprobes = I(list(np))), b)
  }
  # Fixed settings above 4,096 lists are the dearest builds: last.
  b[order(b$nlist > 4096), ]
}

measure_build <- function(route, d, m, e, s) {
  want <- expand.grid(nprobe = s$nprobes[[1]], k = ks[ks < e$n])
  kp <- if (route == "ivf") NA else s$pq_m  # IVF-Flat rows record no pq_m
  want <- want[!setting_key(route, d, m, want$k, s$nlist, want$nprobe, kp, s$refine, s$bbs) %in% done_keys &
               !setting_key(route, d, m, want$k, s$nlist, "", kp, s$refine, s$bbs) %in% ladder_keys, , drop = FALSE]
  if (!nrow(want)) return(invisible())
  # graph_degree carries the fast-scan refine factor, search_width its block size.
  build_secs <- system.time(h <- vc("nn_faiss_index_build_float32_cpp", e$x, route_kind[[route]], as.integer(s$nlist), 1L,
                                    as.integer(s$pq_m), if (route == "ivfpq") 8L else 0L, as.integer(s$refine),
                                    as.integer(s$bbs), 0L, 0L, e$route_metric, e$route_metric, threads))[["elapsed"]]
  pq_m <- if (route == "ivf") NA else attr(h, "pq_m")
  nbits <- if (route == "ivf") NA else attr(h, "pq_nbits")
  for (k in unique(want$k)) {
    prev <- -1
    for (np in want$nprobe[want$k == k]) {
      if (minutes() > budget) break
      # Too few probed lists may hold fewer than k + 1 rows for some query,
      # which the route refuses: such a probe count is skipped.
      secs <- tryCatch(system.time(res <- vc("nn_faiss_index_search_float32_cpp", h, e$queries, as.integer(k + 1L), FALSE,
                                             as.integer(np), threads, "float"))[["elapsed"]],
                       error = function(err) if (grepl("fewer neighbors", conditionMessage(err), fixed = TRUE)) NA else stop(err))
      if (is.na(secs)) {
        cat(sprintf("%s %s %s k=%d nlist %d nprobe %d: fewer than k + 1 rows found for some query, skipped\n",
                    route, d, m, k, s$nlist, np))
        next
      }
      # Drop each row's own index (k + 1 were asked for), as the exact neighbours do.
      found <- drop_own_rows(res$indices, e$qrows, k)
      rec <- recall_at_k(found, e$truth, k)
      search_secs <- secs * e$n / length(e$qrows)
      row <- data.frame(route = route, dataset = d, shape_group = e$group, n = e$n, p = e$p, metric = m, k = k,
                        nlist = attr(h, "nlist"), nprobe = res$nprobe, pq_m = pq_m, pq_nbits = nbits,
                        refine_factor = s$refine, bbs = s$bbs, threads = threads, recall = round(rec, 5),
                        seconds = round(build_secs + search_secs, 3), build_seconds = round(build_secs, 3),
                        search_seconds = round(search_secs, 3), search_rows = length(e$qrows),
                        evaluated_rows = length(e$qrows), measured_utc = format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"))
      record(out_path, row[, fields])
      cat(sprintf("[%.1f min] %s %s %s k=%d nlist %d nprobe %d pq_m %s refine %d: recall %.4f, build %.2f s + search %.2f s\n",
                  minutes(), route, d, m, k, s$nlist, np, format(pq_m), s$refine, rec, build_secs, search_secs))
      flush.console()
      # Past 0.995 no dearer probe count can be chosen; a flat recall
      # (quantisation limit) will not rise much further either.
      if (rec >= 0.995 || (route != "ivf" && np >= 32 && rec - prev < 0.001)) break
      prev <- rec
    }
  }
  rm(h); invisible(gc())
}

# The datasets take turns, one build each, so that a run stopped by its
# budget has covered every shape group with its first settings.
stop_run <- FALSE
for (route in routes) {
  all_ds <- if (route == "fastscan") names(fastscan_groups) else names(calibration_datasets)
  datasets <- if (dataset_arg == "all") all_ds else intersect(strsplit(dataset_arg, ",", fixed = TRUE)[[1]], all_ds)
  # Fast scan is measured with euclidean distance only: its table serves every metric from those rows.
  for (m in if (route == "fastscan") intersect(metrics, "euclidean") else metrics) {
    if (stop_run) break
    envs <- lapply(setNames(datasets, datasets), function(d) prepare(route, d, m))
    jobs <- do.call(rbind, lapply(datasets, function(d) {
      b <- builds_of(route, d, envs[[d]]$n, envs[[d]]$p)
      b$dataset <- d; b$turn <- seq_len(nrow(b)); b
    }))
    jobs <- jobs[order(jobs$turn, match(jobs$dataset, datasets)), ]
    for (j in seq_len(nrow(jobs))) {
      if (minutes() > budget) { cat(sprintf("budget of %.0f minutes used: stopping, rerun to resume\n", budget)); stop_run <- TRUE; break }
      measure_build(route, jobs$dataset[j], m, envs[[jobs$dataset[j]]], jobs[j, ])
    }
    rm(envs); invisible(gc())
  }
}
