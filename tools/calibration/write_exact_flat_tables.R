# Rewrites the CPU exact-search table sources (cpu bruteforce 36 to 39, cpu
# flat 40 to 42 and 51, cpu exact 52 to 54 and 59) from the measurements in
# tools/calibration/measurements/cpu_flat_batches.tsv, then the generated
# headers (tools/generate_calibration_tables.R). The three tuners recommend
# the same FAISS Flat route, so the same measurements feed all three.
#
# Only the query batch size is chosen here; thread count, reuse flag, layout
# and backends stay as they are. A class (shape group, k bucket) gets the
# fastest batch size of the table's value set whose recall@k meets the
# recall-90 target on every dataset of its group; where no size meets it the
# best worst-dataset recall wins. The fixed sizes below are kept, and every
# size of a table's value set is kept in use (taken by the class that loses
# least time with it).
#
# Exact search reaches recall 1 by construction, so the labels are not read
# off the measurements: each table carries its stated labels in their stated
# numbers. A class's three recall rows share one label, except the stated
# recall-99 rows of ("small_n", 15) below. The stated rows take theirs; the
# labels reporting the target as not met go first to the classes whose own
# batch size was measured below a row's target (or not measured at all), then
# to the remaining classes in storage order, and the met labels fill the rest.
# A class measured below its target never reports it met.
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
# The stated labels of a method: outcome and coverage pairs with their counts.
labels_of <- function(method, ...) {
  n <- c(...)
  names(n) <- vapply(strsplit(names(n), " ", fixed = TRUE), function(o)
    sprintf("%s_%s_recall1_coverage_%s", o[1], method, o[2]), "")
  n
}
fm <- "fastest_meeting_target"; bp <- "best_available_partial_shape_datasets"; br <- "best_recall_below_target"
stated <- list(
  `36` = labels_of("bruteforce", setNames(c(24, 12, 12), c(paste(bp, "2of3"), paste(fm, "1of1"), paste(fm, "3of3")))),
  `37` = labels_of("bruteforce", setNames(c(24, 12, 11, 1), c(paste(bp, "2of3"), paste(fm, "1of1"), paste(fm, "3of3"), paste(br, "2of3")))),
  `38` = labels_of("bruteforce", setNames(c(25, 12, 11), c(paste(bp, "2of3"), paste(fm, "1of1"), paste(fm, "3of3")))),
  `39` = labels_of("bruteforce", setNames(c(21, 12, 12, 3), paste(fm, c("1of2", "1of1", "1of3", "2of2")))),
  `40` = labels_of("flat", setNames(c(24, 12, 12), c(paste(bp, "2of3"), paste(fm, "1of1"), paste(fm, "3of3")))),
  `41` = labels_of("flat", setNames(c(24, 12, 11, 1), c(paste(bp, "2of3"), paste(fm, "1of1"), paste(fm, "3of3"), paste(br, "2of3")))),
  `42` = labels_of("flat", setNames(c(25, 12, 11), c(paste(bp, "2of3"), paste(fm, "1of1"), paste(fm, "3of3")))),
  `51` = labels_of("flat", setNames(c(21, 12, 12, 3), paste(fm, c("1of2", "1of1", "1of3", "2of2")))),
  `52` = labels_of("exact", setNames(c(24, 12, 12), c(paste(bp, "2of3"), paste(fm, "1of1"), paste(fm, "3of3")))),
  `53` = labels_of("exact", setNames(c(24, 12, 11, 1), c(paste(bp, "2of3"), paste(fm, "1of1"), paste(fm, "3of3"), paste(br, "2of3")))),
  `54` = labels_of("exact", setNames(c(18, 12, 9, 6, 3), c(paste(bp, "1of2"), paste(fm, "1of1"), paste(bp, "1of3"), paste(fm, "2of2"), paste(bp, "2of3")))),
  `59` = labels_of("exact", setNames(c(12, 12, 12, 12), paste(fm, c("1of1", "1of2", "1of3", "2of2")))))
# Stated rows' labels: table, group, k buckets, codes (NULL for all), label.
stated_rows <- c(
  list(list(table = "59", group = "small_n", k = 15, label = "fastest_meeting_target_exact_recall1_coverage_1of3"),
       list(table = "59", group = "large_high_dim", k = 15, label = "fastest_meeting_target_exact_recall1_coverage_1of2"),
       list(table = "52", group = c("large_high_dim", "large_low_dim"), k = c(15, 30, 50, 100),
            label = "best_available_partial_shape_datasets_exact_recall1_coverage_2of3")),
  # The recall-99 row of ("small_n", 15) is the one not met in the correlation
  # tables and in the cosine tables of bruteforce and flat.
  unlist(lapply(list(c("37", "bruteforce", br), c("41", "flat", br), c("53", "exact", br),
                     c("38", "bruteforce", bp), c("42", "flat", bp)), function(x) list(
    list(table = x[1], group = "small_n", k = 15, codes = 99, label = sprintf("%s_%s_recall1_coverage_2of3", x[3], x[2])),
    list(table = x[1], group = "small_n", k = 15, codes = c(90, 95), label = sprintf("fastest_meeting_target_%s_recall1_coverage_3of3", x[2])))),
    recursive = FALSE))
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

# Whether every row of a class (`at`: its rows) was measured at its batch size
# on all of its group's datasets at or above its own target.
class_meets <- function(t, at, metric) {
  r <- measured_at(metric, t$shape_group[at[1]], t$k_bucket[at[1]], t$query_batch_size[at[1]])
  !is.null(r) && all(r$worst >= t$target_recall_code[at] / 100)
}

# The stated labels placed on a table's rows, as described at the top.
place_labels <- function(t, num, metric) {
  want <- stated[[num]]
  basis <- rep(NA_character_, nrow(t))
  for (s in Filter(function(s) s$table == num, stated_rows)) {
    at <- t$shape_group %in% s$group & t$k_bucket %in% s$k & (is.null(s$codes) | t$target_recall_code %in% s$codes)
    basis[at] <- s$label
  }
  left <- want - vapply(names(want), function(l) sum(basis == l, na.rm = TRUE), 0)
  if (any(left < 0 | left %% 3 != 0)) stop(sprintf("table %s: stated rows leave no whole classes for the labels", num))
  class <- paste(t$shape_group, t$k_bucket)
  free <- unique(class[is.na(basis)])
  if (any(!is.na(basis[class %in% free]))) stop(sprintf("table %s: a class is split outside the stated rows", num))
  weak <- !vapply(free, function(cl) class_meets(t, which(class == cl), metric), TRUE)
  free <- c(free[weak], free[!weak])
  not_met <- left[!reports_met(names(left))]
  queue <- c(rep(names(not_met), not_met / 3), rep(names(left[reports_met(names(left))]), left[reports_met(names(left))] / 3))
  for (j in seq_along(free)) basis[class == free[j]] <- queue[j]
  # Stated met rows and the placed ones alike never report a target their
  # own measurement misses.
  for (cl in unique(class)) {
    at <- which(class == cl)
    if (any(reports_met(basis[at])) && !class_meets(t, at, metric))
      stop(sprintf("table %s: class %s reports a target met that its measurement misses", num, cl))
  }
  basis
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
  t$benchmark_basis <- place_labels(t, num, tb$metric)
  if (!setequal(unique(t$query_batch_size), tb$sizes)) stop(sprintf("%s: batch sizes off the value set", tb$file))
  utils::write.table(t, path, sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("%s: %d rows reporting the target met, %d not\n", tb$file,
              sum(reports_met(t$benchmark_basis)), sum(!reports_met(t$benchmark_basis))))
}
status <- system2(file.path(R.home("bin"), "Rscript"), file.path("tools", "generate_calibration_tables.R"))
if (status != 0) stop("generating the headers failed")
