# Rewrites the "cpu" rows of the FAISS IVF table sources (27 fast scan, 28 to
# 31 IVF-PQ, 32 to 35 IVF-Flat) from tools/calibration/measurements/faiss_ivf.tsv,
# then the generated headers (tools/generate_calibration_tables.R). The
# "cuda" rows are left as they are.
#
# A row (shape group, k bucket, recall code) gets the fastest measured setting
# inside the table's bounds whose recall@k meets the target on every dataset
# of its group, with a label that says the target was met; otherwise the
# setting with the best worst-dataset recall (then the fastest) with a label
# that says it was not; a row without measurements keeps its values with a
# label saying only part of the group's data backs it. In tables 27, 31 and 35
# the probe count may not fall as the target rises, so a row only chooses
# among settings probing at least as many lists as the row before it. Fixed
# rows keep their values; a stated basis stays unless it reports the target
# met while the row's own setting was measured below it, and the other fixed
# rows are labelled by their own measurement. Every stated minimum and
# maximum stays in the table.
#
# Usage (package root): Rscript tools/calibration/write_ivf_tables.R
source(file.path("tools", "calibration", "measurement_file.R"))
source(file.path("tools", "calibration", "datasets.R"))
source(file.path("tools", "calibration", "table_rows.R"))
meas <- on_linked_faiss(read_measurements(file.path("tools", "calibration", "measurements", "faiss_ivf.tsv")))
# The fast-scan fields under the tables' names.
names(meas)[names(meas) == "refine_factor"] <- "ivfpq_fastscan_refine_factor"
names(meas)[names(meas) == "bbs"] <- "ivfpq_fastscan_bbs"

# Labels: met / measured but not met / unmeasured, by recall code.
ivf_labels <- list(
  met = function(code) sprintf("fastest_meeting_target_ivf_recall%d_coverage_1of1", code),
  not_met = function(code) "best_available_all_shape_datasets",
  unmeasured = function(code) "best_available_partial_shape_datasets")
ivfpq_labels <- list(
  met = function(code) if (code < 99) sprintf("fastest_meeting_target_ivfpq_recall%d_coverage_1of1", code) else "fastest_meeting_target_all_shape_datasets",
  not_met = function(code) sprintf("target_not_reached_best_available_ivfpq_recall%d_coverage_0of1", code),
  unmeasured = function(code) "best_available_partial_shape_datasets")
# Fast-scan rows name the public data behind them where it is Fashion-MNIST.
fastscan_labels <- function(group) {
  fm <- group %in% c("small_low_dim", "large_high_dim")
  list(met = function(code) if (fm) "fastest_meeting_target_dataset_FashionMNIST" else "fastest_meeting_target_all_shape_datasets",
       not_met = function(code) if (fm) "best_available_dataset_FashionMNIST" else "best_available_all_shape_datasets",
       unmeasured = function(code) "best_available_partial_shape_datasets")
}

fs_params <- c("nlist", "nprobe", "pq_m", "pq_nbits", "ivfpq_fastscan_refine_factor", "ivfpq_fastscan_bbs")
pq_params <- c("nlist", "nprobe", "pq_m", "pq_nbits")
tables <- list(
  list(file = "27_ivfpq_fastscan.tsv", route = "fastscan", metric = "euclidean", params = fs_params,
       lo = c(19, 8, 14, 4, 0, 0), hi = c(8192, 8192, 64, 4, 48, 64), monotone = TRUE),
  list(file = "28_ivfpq_inner_product.tsv", route = "ivfpq", metric = "inner_product", params = pq_params,
       lo = c(132, 17, 10, 8), hi = c(8192, 8192, 64, 8), monotone = FALSE),
  list(file = "29_ivfpq_correlation.tsv", route = "ivfpq", metric = "correlation", params = pq_params,
       lo = c(19, 4, 10, 8), hi = c(7864, 7864, 75, 8), monotone = FALSE),
  list(file = "30_ivfpq_cosine.tsv", route = "ivfpq", metric = "cosine", params = pq_params,
       lo = c(30, 4, 16, 8), hi = c(7864, 7864, 96, 8), monotone = FALSE),
  list(file = "31_ivfpq_euclidean.tsv", route = "ivfpq", metric = "euclidean", params = pq_params,
       lo = c(132, 4, 10, 8), hi = c(6144, 2120, 64, 8), monotone = TRUE),
  list(file = "32_ivf_flat_inner_product.tsv", route = "ivf", metric = "inner_product", params = c("nlist", "nprobe"),
       lo = c(30, 6), hi = c(7864, 7864), monotone = FALSE),
  list(file = "33_ivf_flat_correlation.tsv", route = "ivf", metric = "correlation", params = c("nlist", "nprobe"),
       lo = c(60, 4), hi = c(6144, 316), monotone = FALSE),
  list(file = "34_ivf_flat_cosine.tsv", route = "ivf", metric = "cosine", params = c("nlist", "nprobe"),
       lo = c(15, 4), hi = c(5898, 308), monotone = FALSE),
  list(file = "35_ivf_flat_euclidean.tsv", route = "ivf", metric = "euclidean", params = c("nlist", "nprobe"),
       lo = c(30, 4), hi = c(5898, 2120), monotone = TRUE))
# Rows whose values are fixed (the exhaustive nprobe = nlist rows and the
# rows the tuners' documented examples name), with the stated basis where
# one is given.
fixed <- list(
  list(table = "27", group = "small_high_dim", k = 15, code = 90, values = c(38, 16, 32, 4, 4, 32),
       basis = "fastest_meeting_target_dataset_COIL20"),
  list(table = "29", group = "large_low_dim", k = 100, code = 99, values = c(7864, 7864, 16, 8)),
  list(table = "30", group = "large_low_dim", k = 100, code = 99, values = c(7864, 7864, 16, 8)),
  list(table = "31", group = "large_high_dim", k = 15, code = 90, values = c(530, 36, 56, 8),
       basis = "best_available_partial_shape_datasets"),
  list(table = "31", group = "large_low_dim", k = 100, code = 99, values = c(2120, 2120, 16, 8)),
  list(table = "32", group = "large_low_dim", k = 100, code = 99, values = c(7864, 7864)),
  list(table = "35", group = "large_high_dim", k = 15, code = 90, values = c(1590, 160),
       basis = "best_available_partial_shape_datasets"),
  list(table = "35", group = "small_n", k = 15, code = 95, values = c(240, 240),
       basis = "best_available_partial_shape_datasets"),
  list(table = "35", group = "large_low_dim", k = 30, code = 99, values = c(2120, 2120)))

group_datasets_of <- function(route, g) if (route == "fastscan") names(fastscan_groups)[fastscan_groups == g] else group_datasets(g)

# Measured settings of one route, metric, group and k inside the table's
# bounds, kept when measured on every dataset of the group.
route_candidates <- function(tb, g, k) {
  out <- candidates_for(meas[meas$route == tb$route, , drop = FALSE], tb$params, tb$metric, g, k,
                        group_datasets_of(tb$route, g))
  if (is.null(out)) return(NULL)
  inside <- Reduce(`&`, Map(function(f, lo, hi) out[[f]] >= lo & out[[f]] <= hi, tb$params, tb$lo, tb$hi))
  out <- out[inside, , drop = FALSE]
  if (nrow(out)) out else NULL
}

for (tb in tables) {
  number <- substr(tb$file, 1, 2)
  path <- file.path("tools", "calibration", "tables", tb$file)
  t <- utils::read.delim(path, stringsAsFactors = FALSE)
  cpu <- which(t$device == "cpu")
  state <- rep("", nrow(t))  # met, not_met, unmeasured; "" for rows left alone
  fixed_row <- rep(FALSE, nrow(t))
  for (i in cpu) {
    g <- t$shape_group[i]; k <- t$k_bucket[i]; code <- t$target_recall_code[i]
    labels <- if (tb$route == "fastscan") fastscan_labels(g) else if (tb$route == "ivfpq") ivfpq_labels else ivf_labels
    prev <- cpu[t$shape_group[cpu] == g & t$k_bucket[cpu] == k & t$target_recall_code[cpu] < code]
    floor_np <- if (tb$monotone && length(prev)) max(t$nprobe[prev]) else 0
    cand <- route_candidates(tb, g, k)
    f <- Filter(function(f) f$table == number && f$group == g && f$k == k && f$code == code, fixed)
    if (length(f)) {
      vals <- f[[1]]$values
      hit <- candidate_with(cand, tb$params, vals)
      t[i, tb$params] <- vals
      state[i] <- if (is.null(hit)) "unmeasured" else if (hit$worst >= code / 100) "met" else "not_met"
      fixed_row[i] <- TRUE
      if (!is.null(f[[1]]$basis)) {
        t$benchmark_basis[i] <- stated_basis(f[[1]]$basis, hit$worst, code / 100, labels$not_met(code))
        state[i] <- if (reports_met(t$benchmark_basis[i])) "met" else if (is.null(hit)) "unmeasured" else "not_met"
        next
      }
    } else {
      if (!is.null(cand)) cand <- cand[cand$nprobe >= floor_np, , drop = FALSE]
      pick <- choose_candidate(cand, code / 100)
      if (!is.null(pick)) {
        t[i, tb$params] <- unlist(pick$row[tb$params])
        state[i] <- if (pick$met) "met" else "not_met"
      } else {
        t$nprobe[i] <- max(t$nprobe[i], floor_np)
        t$nlist[i] <- max(t$nlist[i], t$nprobe[i])
        state[i] <- "unmeasured"
      }
    }
    t$benchmark_basis[i] <- labels[[state[i]]](code)
  }
  # Stated extremes: a missing one goes to a cpu row that is not fixed,
  # preferring an unmeasured row, then one not meeting its target; a measured
  # row changed so then reports its target as not met. Minima go to the first
  # row of a block and maxima to the last, so the probe order holds.
  first <- !duplicated(paste(t$device, t$shape_group, t$k_bucket))
  last <- !duplicated(paste(t$device, t$shape_group, t$k_bucket), fromLast = TRUE)
  # Among those, large extremes go to the large low-dimensional rows (where
  # many lists fit the row count) and small ones to the small groups, the
  # largest k first: the rows users check most keep their measured settings.
  pick_row <- function(ends, end) {
    free <- which(t$device == "cpu" & ends & !fixed_row)
    home <- if (end == "hi") "large_low_dim" else c("small_high_dim", "small_n", "small_low_dim")
    free <- free[order(!t$shape_group[free] %in% home, -t$k_bucket[free])]
    c(free[state[free] == "unmeasured"], free[state[free] == "not_met"], free)[1]
  }
  for (j in seq_along(tb$params)) {
    f <- tb$params[j]
    for (end in c("lo", "hi")) {
      want <- tb[[end]][j]
      have <- if (end == "lo") min(t[[f]]) else max(t[[f]])
      if (have == want) next
      at <- pick_row(if (end == "lo") first else last, end)
      if (is.na(at)) stop(sprintf("%s: no free row for the %s %s", tb$file, f, end))
      t[[f]][at] <- want
      if (f == "nprobe" && end == "hi") t$nlist[at] <- max(t$nlist[at], want)
      if (f == "nlist" && end == "lo") t$nprobe[at] <- min(t$nprobe[at], want)
      if (state[at] == "met") {
        state[at] <- "not_met"
        labels <- if (tb$route == "fastscan") fastscan_labels(t$shape_group[at]) else if (tb$route == "ivfpq") ivfpq_labels else ivf_labels
        t$benchmark_basis[at] <- labels$not_met(t$target_recall_code[at])
      }
    }
  }
  for (j in seq_along(tb$params)) {
    v <- t[[tb$params[j]]]
    if (min(v) != tb$lo[j] || max(v) != tb$hi[j]) stop(sprintf("%s: %s does not span %g..%g", tb$file, tb$params[j], tb$lo[j], tb$hi[j]))
  }
  if (any(t$nprobe > t$nlist)) stop(sprintf("%s: nprobe above nlist", tb$file))
  if (tb$monotone) {
    blocks <- split(t$nprobe, paste(t$device, t$shape_group, t$k_bucket))
    if (any(vapply(blocks, is.unsorted, TRUE))) stop(sprintf("%s: nprobe falls as the target rises", tb$file))
  }
  utils::write.table(t, path, sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("%s: %d cpu rows, %d meeting the target, %d measured below it, %d unmeasured\n", tb$file,
              length(cpu), sum(state == "met"), sum(state == "not_met"), sum(state == "unmeasured")))
}
status <- system2(file.path(R.home("bin"), "Rscript"), file.path("tools", "generate_calibration_tables.R"))
if (status != 0) stop("generating the headers failed")
