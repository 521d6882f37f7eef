# Rewrites the FAISS HNSW table sources (tables 5 to 8) from the measurements
# in tools/calibration/measurements/faiss_hnsw.tsv, then the generated headers.
#
# A row (shape group, k bucket, recall code) gets the fastest measured
# (M, efConstruction, efSearch) whose recall@k meets the target on every
# dataset of its group, with a basis the tuner reads as met; otherwise the
# measured setting with the best worst-dataset recall, or for an unmeasured
# row its previous values, with a basis reporting the target as not met;
# "meets" leaves a small margin for the next build's variation.
# Bases of tables 5 to 7 name the outcome, the row's recall code and the
# coverage ("1of1" on the medium_low_dim rows, "3of3" elsewhere).
# M and efSearch never shrink along k or target: a row's choice is
# bounded below by the rows before it and above by the fixed rows after it.
# Fixed rows keep their values; stated bases (every euclidean row, the
# inner-product large_low_dim rows, the cosine small_n k15 recall-99 row) are
# kept unless the row's own setting was measured below its target. A table's
# stated extremes go to the first or last row of a block, labelled from the
# measurement of that setting.
#
# Usage (package root): Rscript tools/calibration/write_faiss_hnsw_tables.R
source(file.path("tools", "calibration", "measurement_file.R"))
source(file.path("tools", "calibration", "datasets.R"))
source(file.path("tools", "calibration", "table_rows.R"))
meas <- on_linked_faiss(read_measurements(file.path("tools", "calibration", "measurements", "faiss_hnsw.tsv")))
params <- c("m", "ef_construction", "ef_search")
coverage <- function(group) if (group == "medium_low_dim") "1of1" else "3of3"
family_met <- function(code, group) sprintf("fastest_meeting_target_hnsw_recall%d_coverage_%s", code, coverage(group))
# The known labels hold no "1of1" below-target label at recall 90 or 95: such
# medium_low_dim rows take the "3of3" one.
family_not_met <- function(code, group) {
  cov <- if (code < 99) "3of3" else coverage(group)
  sprintf("best_recall_below_target_hnsw_recall%d_coverage_%s", code, cov)
}
tables <- list(
  list(file = "05_faiss_hnsw_inner_product.tsv", metric = "inner_product", lo = c(32, 160, 120), hi = c(64, 480, 720),
       met = family_met, not_met = family_not_met),
  list(file = "06_faiss_hnsw_correlation.tsv", metric = "correlation", lo = c(6, 30, 20), hi = c(48, 320, 400),
       met = family_met, not_met = family_not_met),
  list(file = "07_faiss_hnsw_cosine.tsv", metric = "cosine", lo = c(6, 30, 15), hi = c(32, 240, 220),
       met = family_met, not_met = family_not_met),
  list(file = "08_faiss_hnsw_euclidean.tsv", metric = "euclidean", lo = c(6, 30, 15), hi = c(32, 240, 220),
       met = function(code, group) "hit_all_shape_datasets",
       not_met = function(code, group) "best_available_all_shape_datasets"))
# Stated bases, whatever the row's values: NA where the measurement decides.
stated_for <- function(metric, group, k, code) {
  if (metric == "euclidean") return("hit_all_shape_datasets")
  if (metric == "inner_product" && group == "large_low_dim") return(family_not_met(code, group))
  if (metric == "cosine" && group == "small_n" && k == 15 && code == 99)
    return("best_available_partial_shape_datasets_hnsw_recall99_coverage_2of3")
  NA_character_
}
fixed <- rbind(
  data.frame(metric = "euclidean", group = "small_n", k = 15, code = 90, m = 6, ef_construction = 30, ef_search = 15),
  data.frame(metric = "euclidean", group = "large_high_dim", k = 15, code = 90, m = 12, ef_construction = 80, ef_search = 60),
  data.frame(metric = "euclidean", group = "large_low_dim", k = 15, code = 95, m = 12, ef_construction = 80, ef_search = 60),
  data.frame(metric = "euclidean", group = "large_low_dim", k = 100, code = 99, m = 32, ef_construction = 240, ef_search = 220),
  data.frame(metric = "euclidean", group = "large_high_dim", k = 100, code = 99, m = 24, ef_construction = 160, ef_search = 120),
  data.frame(metric = "inner_product", group = "large_low_dim", k = rep(c(15, 30, 50, 100), each = 3),
             code = c(90, 95, 99), m = 48, ef_construction = 320, ef_search = 400),
  data.frame(metric = "inner_product", group = "small_n", k = 100, code = 99, m = 64, ef_construction = 480, ef_search = 720))

# Recall of a rebuilt graph differs by a few thousandths (threads insert in
# another order): a row is met only with this much to spare.
margin <- 0.003
label_for <- function(tb, cand, values, group, k, code) {
  hit <- candidate_with(cand, params, values)
  stated <- stated_for(tb$metric, group, k, code)
  if (!is.na(stated)) return(stated_basis(stated, hit$worst, code / 100, tb$not_met(code, group)))
  if (!is.null(hit) && hit$worst >= code / 100 + margin) tb$met(code, group) else tb$not_met(code, group)
}

for (tb in tables) {
  path <- file.path("tools", "calibration", "tables", tb$file)
  t <- utils::read.delim(path, stringsAsFactors = FALSE)
  fx <- fixed[fixed$metric == tb$metric, ]
  measured <- is_fixed <- rep(FALSE, nrow(t))
  for (i in seq_len(nrow(t))) {
    g <- t$shape_group[i]; k <- t$k_bucket[i]; code <- t$target_recall_code[i]
    cand <- candidates_for(meas, params, tb$metric, g, k)
    f <- fx[fx$group == g & fx$k == k & fx$code == code, ]
    if (nrow(f)) {
      t[i, params] <- f[1, params]
      t$benchmark_basis[i] <- label_for(tb, cand, unlist(f[1, params]), g, k, code)
      is_fixed[i] <- measured[i] <- TRUE
      next
    }
    prev <- which(t$shape_group == g & ((t$k_bucket == k & t$target_recall_code < code) |
                                        (t$k_bucket < k & t$target_recall_code == code)))
    prev <- prev[prev < i]
    lo <- c(max(c(tb$lo[1], t$m[prev])), max(c(tb$lo[3], k, t$ef_search[prev])))
    above <- fx[fx$group == g & fx$k >= k & fx$code >= code, ]
    hi <- c(min(c(tb$hi[1], above$m)), min(c(tb$hi[3], above$ef_search)))
    if (!is.null(cand)) {
      cand <- cand[cand$m >= lo[1] & cand$ef_search >= lo[2] & cand$m <= hi[1] & cand$ef_search <= hi[2], , drop = FALSE]
    }
    if (!is.null(cand) && nrow(cand)) {
      # A wider search of the same index always costs more: of each build only
      # its narrowest search meeting the target competes (the measured times
      # of the sampled mixture rows are scaled up, and so is their noise).
      ok <- cand$worst >= code / 100 + margin
      narrowest <- ave(ifelse(ok, cand$ef_search, Inf), paste(cand$m, cand$ef_construction), FUN = min)
      cand <- cand[!ok | cand$ef_search == narrowest, , drop = FALSE]
    }
    pick <- choose_candidate(cand, code / 100, margin, cheap = c("m", "ef_search", "ef_construction"), tie = 0.25)
    if (!is.null(pick)) {
      t[i, params] <- pick$row[params]
      t$benchmark_basis[i] <- label_for(tb, cand, unlist(pick$row[params]), g, k, code)
      measured[i] <- TRUE
    } else {
      t$m[i] <- min(max(t$m[i], lo[1]), hi[1])
      t$ef_search[i] <- min(max(t$ef_search[i], lo[2]), hi[2])
      t$ef_construction[i] <- max(t$ef_construction[i], t$m[i])
      t$benchmark_basis[i] <- label_for(tb, NULL, unlist(t[i, params]), g, k, code)
    }
  }
  # The stated extremes: the least setting on the first row of a block, the
  # greatest on the last row of one (neither breaks the order along k and
  # target); rows not meeting their target are taken first.
  first <- !duplicated(t$shape_group) & !is_fixed
  last <- !duplicated(t$shape_group, fromLast = TRUE) & !is_fixed
  missing_lo <- any(vapply(seq_along(params), function(j) min(t[[params[j]]]) != tb$lo[j], TRUE))
  missing_hi <- any(vapply(seq_along(params), function(j) max(t[[params[j]]]) != tb$hi[j], TRUE))
  place <- function(rows, values) {
    rows <- which(rows)
    if (!length(rows)) stop(sprintf("%s: no free row for a stated extreme", tb$file))
    at <- c(rows[!reports_met(t$benchmark_basis[rows])], rows)[1]
    t[at, params] <<- values
    cand <- candidates_for(meas, params, tb$metric, t$shape_group[at], t$k_bucket[at])
    t$benchmark_basis[at] <<- label_for(tb, cand, values, t$shape_group[at], t$k_bucket[at], t$target_recall_code[at])
  }
  if (missing_lo) place(first, tb$lo)
  if (missing_hi) place(last, tb$hi)
  for (j in seq_along(params)) {
    if (any(t[[params[j]]] < tb$lo[j] | t[[params[j]]] > tb$hi[j])) stop(sprintf("%s: %s out of bounds", tb$file, params[j]))
  }
  utils::write.table(t, path, sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("%s: %d rows from measurements, %d meeting the target, %d unmeasured\n", tb$file,
              sum(measured), sum(reports_met(t$benchmark_basis)), sum(!measured)))
}
status <- system2(file.path(R.home("bin"), "Rscript"), file.path("tools", "generate_calibration_tables.R"))
if (status != 0) stop("generating the headers failed")
