# Rewrites the CPU NN-descent table sources (tables 22 to 25) from the
# measurements in tools/calibration/measurements/cpu_nndescent.tsv, then the
# generated headers (tools/generate_calibration_tables.R).
#
# A row (shape group, k bucket, recall code) gets the fastest measured setting
# whose recall@k meets the target on every dataset of its group, with basis
# "fastest_meeting_target_all_shape_datasets". Otherwise it gets the setting
# with the best worst-dataset recall (or, unmeasured, keeps its values) with
# "best_available_all_shape_datasets", which reports the target as not met.
# Then pool_size and n_iters are made non-decreasing along k and target, the
# fixed rows are put back with their stated bases (not met when their own
# setting was measured below the target) and the stated extremes of each
# table kept (a measured row lowered to an extreme reports its target as not
# met).
#
# Usage (package root): Rscript tools/calibration/write_nndescent_tables.R
source(file.path("tools", "calibration", "measurement_file.R"))
source(file.path("tools", "calibration", "datasets.R"))
source(file.path("tools", "calibration", "table_rows.R"))
meas <- read_measurements(file.path("tools", "calibration", "measurements", "cpu_nndescent.tsv"))
met_label <- "fastest_meeting_target_all_shape_datasets"
not_met_label <- "best_available_all_shape_datasets"
params <- c("pool_size", "n_iters", "max_candidates", "n_random_projections")
tables <- list(
  list(file = "22_cpu_nndescent_inner_product.tsv", metric = "inner_product",
       lo = c(30, 4, 90, 3), hi = c(220, 32, 660, 40)),
  list(file = "23_cpu_nndescent_correlation.tsv", metric = "correlation",
       lo = c(30, 4, 90, 3), hi = c(160, 24, 480, 32)),
  list(file = "24_cpu_nndescent_cosine.tsv", metric = "cosine",
       lo = c(40, 4, 120, 3), hi = c(160, 24, 480, 32)),
  list(file = "25_cpu_nndescent_euclidean.tsv", metric = "euclidean",
       lo = c(40, 4, 120, 3), hi = c(160, 24, 480, 32)))
# Rows whose values and bases are stated.
fixed <- list(
  list(metric = "euclidean", group = "small_n", k = 15, code = 90, values = c(40, 10, 120, 8), basis = met_label),
  list(metric = "inner_product", group = "medium_low_dim", k = 50, code = 99, values = c(220, 32, 660, 40), basis = met_label))

# Recall moves by a few thousandths with the thread count and seed: a row is
# met only with this much to spare.
margin <- 0.002

# Candidates for one row of a table, no cheaper than the row's floors.
choose_row <- function(cand, target, floor_vals) {
  if (!is.null(cand)) cand <- cand[cand$pool_size >= floor_vals[1] & cand$n_iters >= floor_vals[2], , drop = FALSE]
  pick <- choose_candidate(cand, target, margin)
  if (is.null(pick)) return(NULL)
  list(values = unlist(pick$row[params]), basis = if (pick$met) met_label else not_met_label)
}

for (tb in tables) {
  path <- file.path("tools", "calibration", "tables", tb$file)
  t <- utils::read.delim(path, stringsAsFactors = FALSE)
  measured <- fixed_row <- rep(FALSE, nrow(t))
  for (i in seq_len(nrow(t))) {
    g <- t$shape_group[i]; k <- t$k_bucket[i]; code <- t$target_recall_code[i]
    # Floors from the row before in target order and in k order (same group).
    prev <- which(t$shape_group == g & ((t$k_bucket == k & t$target_recall_code < code) |
                                        (t$k_bucket < k & t$target_recall_code == code)))
    prev <- prev[prev < i]
    floor_vals <- c(max(c(k, t$pool_size[prev])), max(c(0, t$n_iters[prev])))
    f <- Filter(function(f) f$metric == tb$metric && f$group == g && f$k == k && f$code == code, fixed)
    if (length(f)) {
      cand <- candidates_for(meas, params, tb$metric, g, k)
      hit <- candidate_with(cand, params, f[[1]]$values)
      t[i, params] <- f[[1]]$values
      t$benchmark_basis[i] <- stated_basis(f[[1]]$basis, hit$worst, code / 100, not_met_label)
      measured[i] <- fixed_row[i] <- TRUE
      next
    }
    pick <- choose_row(candidates_for(meas, params, tb$metric, g, k), code / 100, floor_vals)
    if (!is.null(pick)) {
      t[i, params] <- pick$values; t$benchmark_basis[i] <- pick$basis; measured[i] <- TRUE
    } else {
      # Unmeasured: values raised to the floors, never a met label.
      t$pool_size[i] <- max(t$pool_size[i], floor_vals[1])
      t$n_iters[i] <- max(t$n_iters[i], floor_vals[2])
      t$max_candidates[i] <- max(t$max_candidates[i], t$pool_size[i])
      t$benchmark_basis[i] <- not_met_label
    }
  }
  # The stated extremes: a missing minimum goes to a first row of a block, a
  # missing maximum to a last row (neither breaks the order along k and
  # target), an unmeasured row first, then one not meeting its target; a
  # maximum prefers the large low-dimensional block, where the dearest
  # settings are measured anyway.
  first <- !duplicated(t$shape_group); last <- !duplicated(t$shape_group, fromLast = TRUE)
  for (j in seq_along(params)) {
    f <- params[j]
    if (min(t[[f]]) != tb$lo[j]) {
      # An unmeasured row first, then one not meeting its target, else the
      # last measured one (which then reports its target as not met).
      free <- first & !fixed_row & t$k_bucket <= tb$lo[1]
      at <- c(which(free & !measured), which(free & t$benchmark_basis == not_met_label), rev(which(free)))
      if (!length(at)) stop(sprintf("%s: no free row for the %s minimum", tb$file, f))
      t[[f]][at[1]] <- tb$lo[j]
      if (measured[at[1]]) t$benchmark_basis[at[1]] <- not_met_label
    }
    if (max(t[[f]]) != tb$hi[j]) {
      free <- which(last & !fixed_row)
      free <- free[order(t$shape_group[free] != "large_low_dim")]
      at <- c(free[!measured[free]], free[t$benchmark_basis[free] == not_met_label], free)
      if (!length(at)) stop(sprintf("%s: no free row for the %s maximum", tb$file, f))
      t[[f]][at[1]] <- tb$hi[j]
      if (measured[at[1]]) t$benchmark_basis[at[1]] <- not_met_label
    }
  }
  t$max_candidates <- pmax(t$max_candidates, t$pool_size)
  if (length(unique(t$benchmark_basis)) != 2) warning(sprintf("%s: no measured row meets its target yet, so only one basis label occurs", tb$file))
  for (j in seq_along(params)) {
    if (any(t[[params[j]]] < tb$lo[j] | t[[params[j]]] > tb$hi[j])) stop(sprintf("%s: %s out of bounds", tb$file, params[j]))
  }
  utils::write.table(t, path, sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("%s: %d rows from measurements (%d meeting the target), %d unmeasured\n", tb$file,
              sum(measured), sum(t$benchmark_basis == met_label), sum(!measured)))
}
status <- system2(file.path(R.home("bin"), "Rscript"), file.path("tools", "generate_calibration_tables.R"))
if (status != 0) stop("generating the headers failed")
