# Rewrites the CPU exact-search table sources (cpu bruteforce 36 to 39, cpu
# flat 40 to 42 and 51, cpu exact 52 to 54 and 59) from the measurements in
# tools/calibration/measurements/cpu_flat_batches.tsv, then the generated
# headers (tools/generate_calibration_tables.R). The three tuners recommend
# the same FAISS Flat route, so the same measurements feed all three.
#
# Only the query batch size is chosen here; thread count, reuse flag, layout
# and backends stay as they are. A class (shape group, k bucket) gets the
# fastest batch size of the table's value set whose recall@k meets the
# recall-90 target on every dataset of its group; its three recall rows share
# that size, each labelled met ("fastest_meeting_target_<method>_recall1_
# coverage_XofY", X of the group's Y datasets) when the measured recall meets
# its own target, else "best_recall_below_target_<method>_...". Where no size
# meets the target the best worst-dataset recall wins. An unmeasured row keeps
# its size and gets "best_available_partial_shape_datasets_<method>_...". Both
# not-met labels come from the known label set, whose coverage texts do not
# count datasets. The fixed sizes below are kept, labelled by the
# measurement of that size, and every size of a table's value set is kept in
# use (taken by the class that loses least time with it).
#
# A row of batch size b is backed only by a measurement of b itself over the
# whole query set (every row of the dataset): a run of another size, or of a
# query subset smaller than b, may split the queries otherwise. Only
# measurements made on the FAISS version linked now count.
#
# Usage (package root): Rscript tools/calibration/write_exact_flat_tables.R
source(file.path("tools", "calibration", "measurement_file.R"))
source(file.path("tools", "calibration", "datasets.R"))
source(file.path("tools", "calibration", "table_rows.R"))
meas <- on_linked_faiss(read_measurements(file.path("tools", "calibration", "measurements", "cpu_flat_batches.tsv")))
all5 <- c(2048, 8192, 32768, 65536, 131072)
tables <- list(
  list(file = "36_cpu_bruteforce_inner_product.tsv", method = "bruteforce", metric = "inner_product", sizes = all5),
  list(file = "37_cpu_bruteforce_correlation.tsv", method = "bruteforce", metric = "correlation", sizes = all5),
  list(file = "38_cpu_bruteforce_cosine.tsv", method = "bruteforce", metric = "cosine", sizes = c(2048, 8192, 65536, 131072)),
  list(file = "39_cpu_bruteforce_euclidean.tsv", method = "bruteforce", metric = "euclidean", sizes = c(2048, 8192, 32768, 65536)),
  list(file = "40_cpu_flat_inner_product.tsv", method = "flat", metric = "inner_product", sizes = all5),
  list(file = "41_cpu_flat_correlation.tsv", method = "flat", metric = "correlation", sizes = all5),
  list(file = "42_cpu_flat_cosine.tsv", method = "flat", metric = "cosine", sizes = all5),
  list(file = "51_cpu_flat_euclidean.tsv", method = "flat", metric = "euclidean", sizes = c(2048, 8192, 65536, 131072)),
  list(file = "52_cpu_exact_inner_product.tsv", method = "exact", metric = "inner_product", sizes = all5),
  list(file = "53_cpu_exact_correlation.tsv", method = "exact", metric = "correlation", sizes = c(2048, 8192, 32768, 65536)),
  list(file = "54_cpu_exact_cosine.tsv", method = "exact", metric = "cosine", sizes = all5),
  list(file = "59_cpu_exact_euclidean.tsv", method = "exact", metric = "euclidean", sizes = all5))
# Fixed sizes: table file prefix, group, k buckets, codes (NULL for all).
fixed <- list(
  list(table = "59", group = "small_n", k = c(15, 30), size = 131072),
  list(table = "59", group = "medium_low_dim", k = c(15, 30, 50, 100), size = 2048),
  list(table = "59", group = "large_high_dim", k = 15, size = 32768),
  list(table = "59", group = "large_high_dim", k = c(50, 100), size = 131072),
  list(table = "38", group = "small_n", k = 15, codes = c(90, 95), size = 65536),
  list(table = "38", group = "small_n", k = 15, codes = 99, size = 8192),
  list(table = "42", group = "small_n", k = 15, codes = c(90, 95), size = 65536),
  list(table = "42", group = "small_n", k = 15, codes = 99, size = 32768))

# Worst recall and summed seconds of batch size b over the group's datasets,
# or NULL when a dataset lacks a measurement of it.
measured_at <- function(metric, group, k, b) {
  ds <- group_datasets(group)
  got <- lapply(ds, function(d) {
    m <- meas[meas$dataset == d & meas$metric == metric & meas$k == k, , drop = FALSE]
    m <- m[m$query_batch_size == b & m$query_n == m$n, , drop = FALSE]
    if (nrow(m)) m[nrow(m), ] else NULL
  })
  if (any(vapply(got, is.null, TRUE))) return(NULL)
  got <- do.call(rbind, got)
  list(worst = min(got$recall), seconds = sum(got$seconds), recalls = got$recall)
}

# The chosen size of a class: fastest meeting `target`, else best recall;
# ties go to the current size, then the smaller one.
choose_size <- function(metric, group, k, sizes, current, target) {
  cand <- Filter(Negate(is.null), lapply(sizes, function(b) {
    r <- measured_at(metric, group, k, b)
    if (is.null(r)) NULL else data.frame(size = b, worst = r$worst, seconds = r$seconds)
  }))
  if (!length(cand)) return(NA)
  cand <- do.call(rbind, cand)
  meet <- cand[cand$worst >= target, , drop = FALSE]
  pool <- if (nrow(meet)) meet else cand[cand$worst == max(cand$worst), , drop = FALSE]
  pool[order(pool$seconds, pool$size != current, pool$size)[1], "size"]
}

label_for <- function(method, metric, group, k, code, size) {
  r <- measured_at(metric, group, k, size)
  ds <- length(group_datasets(group))
  if (is.null(r)) return(sprintf("best_available_partial_shape_datasets_%s_recall1_coverage_2of3", method))
  hit <- sum(r$recalls >= code / 100)
  if (hit == ds) return(sprintf("fastest_meeting_target_%s_recall1_coverage_%dof%d", method, hit, ds))
  sprintf("best_recall_below_target_%s_recall1_coverage_2of3", method)
}

for (tb in tables) {
  path <- file.path("tools", "calibration", "tables", tb$file)
  t <- utils::read.delim(path, stringsAsFactors = FALSE)
  num <- substr(tb$file, 1, 2)
  class <- paste(t$shape_group, t$k_bucket)
  is_fixed <- rep(FALSE, nrow(t))
  for (f in Filter(function(f) f$table == num, fixed)) {
    at <- t$shape_group == f$group & t$k_bucket %in% f$k & (is.null(f$codes) | t$target_recall_code %in% f$codes)
    t$query_batch_size[at] <- f$size
    is_fixed[at] <- TRUE
  }
  for (cl in unique(class[!is_fixed])) {
    at <- which(class == cl)
    pick <- choose_size(tb$metric, t$shape_group[at[1]], t$k_bucket[at[1]], tb$sizes, t$query_batch_size[at[1]], 0.90)
    if (!is.na(pick)) t$query_batch_size[at] <- pick
  }
  # Every size of the value set stays in use: a missing one goes to the free
  # class whose measured time grows least with it, never leaving another size
  # unused.
  for (b in setdiff(tb$sizes, t$query_batch_size)) {
    free <- unique(class[!is_fixed])
    cost <- vapply(free, function(cl) {
      at <- which(class == cl)
      others <- t$query_batch_size[-at]
      if (!(t$query_batch_size[at[1]] %in% others)) return(Inf)
      now <- measured_at(tb$metric, t$shape_group[at[1]], t$k_bucket[at[1]], t$query_batch_size[at[1]])
      then <- measured_at(tb$metric, t$shape_group[at[1]], t$k_bucket[at[1]], b)
      if (is.null(now) || is.null(then)) return(1e6)
      if (then$worst < now$worst) return(1e3)
      then$seconds / now$seconds - 1
    }, 0)
    if (!length(cost) || !is.finite(min(cost))) stop(sprintf("%s: no class can take batch size %d", tb$file, b))
    t$query_batch_size[class == free[which.min(cost)]] <- b
  }
  for (i in seq_len(nrow(t))) {
    t$benchmark_basis[i] <- label_for(tb$method, tb$metric, t$shape_group[i], t$k_bucket[i],
                                      t$target_recall_code[i], t$query_batch_size[i])
  }
  if (!setequal(unique(t$query_batch_size), tb$sizes)) stop(sprintf("%s: batch sizes off the value set", tb$file))
  utils::write.table(t, path, sep = "\t", quote = FALSE, row.names = FALSE)
  met <- grepl("fastest_meeting_target", t$benchmark_basis, fixed = TRUE)
  unmeasured <- startsWith(t$benchmark_basis, "best_available")
  cat(sprintf("%s: %d rows meeting the target, %d measured below it, %d unmeasured\n", tb$file,
              sum(met), sum(!met & !unmeasured), sum(unmeasured)))
}
status <- system2(file.path(R.home("bin"), "Rscript"), file.path("tools", "generate_calibration_tables.R"))
if (status != 0) stop("generating the headers failed")
