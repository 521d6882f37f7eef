faiss_ivf <- function(n, p, k, metric = "euclidean", target = 0.95, device = "cpu",
                      kind = "ivf", nlist = NAi, nprobe = NAi, manual = FALSE) {
  vcall("nn_tune_faiss_ivf_cpp", n, p, k, metric, target, device, kind, nlist, nprobe, manual)
}
cuda_ivf <- function(n, p, k, metric = "euclidean", target = 0.95, nlist = NAi, nprobe = NAi,
                     manual = FALSE) {
  vcall("nn_tune_cuda_ivf_cpp", n, p, k, metric, target, nlist, nprobe, manual)
}

faiss_ivf_layout <- layout(paste(
  "nlist:i nprobe:i requested_nlist:i requested_nprobe:i pq_m:i pq_nbits:i",
  "ivfpq_fastscan_refine_factor:i ivfpq_fastscan_bbs:i cuvs_ivf_batch_size:i",
  "target_recall:d requested_target_recall:d tuning_policy:c tuning_rule:c tuning_metric:c",
  "tuning_metric_aware:l tuning_backend:c tuning_method:c tuning_shape_group:c",
  "tuning_k_bucket:i tuning_target_recall_code:i tuning_benchmark_basis:c",
  "tuning_benchmark_target_met:l tuning_benchmark_source:c tuning_large_n:l",
  "tuning_small_k:l tuning_large_k:l tuning_source:c"))

cuda_ivf_layout <- layout(paste(
  "nlist:i nprobe:i requested_nlist:i requested_nprobe:i target_recall:d",
  "requested_target_recall:d tuning_policy:c tuning_rule:c tuning_rule_basis:c tuning_metric:c",
  "tuning_metric_aware:l tuning_shape_group:c tuning_cuda_shape_group:c tuning_k_bucket:i",
  "tuning_target_recall_code:i tuning_benchmark_basis:c tuning_benchmark_target_met:l",
  "tuning_benchmark_source:c tuning_source:c"))

test_that("the IVF tuner lists have their layouts", {
  for (kind in c("ivf", "ivfpq", "ivfpq_fastscan", "other"))
    for (device in c("cpu", "cuda"))
      for (metric in c("euclidean", "cosine")) {
        expect_list_layout(faiss_ivf(1000L, 2048L, 10L, metric, 0.9, device, kind), faiss_ivf_layout)
        expect_list_layout(faiss_ivf(1000L, NAi, NAi, metric, NA_real_, device, kind, manual = TRUE),
                           faiss_ivf_layout)
      }
  for (metric in c("euclidean", "cosine", "x"))
    for (manual in c(FALSE, TRUE)) {
      expect_list_layout(cuda_ivf(100000L, 32L, 15L, metric, manual = manual), cuda_ivf_layout)
      expect_list_layout(cuda_ivf(NAi, NAi, NAi, metric, NA_real_, manual = manual), cuda_ivf_layout)
    }
})

test_that("the list-count and probe heuristics give their fixed figures", {
  # In manual mode the heuristics stand (clamped to n).
  cases <- list(list(1000L, 10L, 5L), list(50000L, 30L, 84L), list(200000L, 15L, 448L),
                list(1000000L, 15L, 1000L), list(NAi, NAi, 1L))
  for (cs in cases) {
    x <- faiss_ivf(cs[[1]], 10L, cs[[2]], manual = TRUE)
    expect_identical(x$nlist, cs[[3]], info = paste(cs[[1]], cs[[2]]))
  }
  expect_identical(faiss_ivf(1000000L, 10L, 15L, manual = TRUE)$nprobe, 32L)
  expect_identical(faiss_ivf(1000000L, 10L, 15L, "cosine", manual = TRUE)$nprobe, 48L)
  x <- faiss_ivf(1500L, 10L, 15L, manual = TRUE)
  expect_identical(c(x$nlist, x$nprobe), c(5L, 5L))
})

# The "cpu" IVF rows are measured, so their labels follow the measurements:
# the tuner must pass the row's label on and report the target met exactly
# when that label says so.
measured_basis <- function(number, device, group, k, code)
  calibration_tables()[[number]]$benchmark_basis[find_row(number, device, group, k, code)]
met_by <- function(basis) grepl("fastest_meeting_target", basis, fixed = TRUE)

# Whether the committed Euclidean measurements of a setting (route, shape
# group, k and the route's parameters) made on the FAISS version linked meet
# the target on every dataset measured for that group: the provenance a
# measured row must report.
measured_met <- function(route, group, k, code, setting) {
  meas <- read_measurement_file("faiss_ivf.tsv")
  meas <- meas[meas$route == route & meas$metric == "euclidean" & meas$shape_group == group, ]
  hit <- meas[meas$k == k & meas$faiss_version == linked_faiss_version() &
              Reduce(`&`, Map(function(f, v) meas[[f]] == v, names(setting), setting)), ]
  nrow(hit) > 0 && setequal(hit$dataset, meas$dataset) && all(hit$recall >= code / 100)
}
# Measured CPU rows name the run family, host and metric; the run itself is
# the table's own.
cpu_source <- function(family) sprintf("^hpc_%s_cpu12_euclidean_[0-9]{8}_[0-9]{6}$", family)

test_that("the worked IVF-Flat examples hold", {
  x <- faiss_ivf(1000L, 10L, 10L)
  expect_match(x$tuning_benchmark_source, cpu_source("ivf"))
  expect_fields(x, list(
    nlist = 240L, nprobe = 240L, requested_nlist = 240L, requested_nprobe = 240L,
    tuning_shape_group = "small_n", tuning_k_bucket = 15L, tuning_target_recall_code = 95L,
    tuning_benchmark_basis = "best_available_partial_shape_datasets",
    tuning_benchmark_target_met = FALSE,
    tuning_rule = "hpc_cpu_ivf_small_n_k15_recall95", tuning_policy = "auto_shape_k_target_recall",
    pq_m = NAi, pq_nbits = NAi, ivfpq_fastscan_refine_factor = NAi, ivfpq_fastscan_bbs = NAi,
    cuvs_ivf_batch_size = NAi, tuning_backend = "cpu", tuning_method = "ivf"))
  x <- faiss_ivf(100L, 10L, 10L)
  expect_identical(unlist(x[1:4], use.names = FALSE), rep(100L, 4))
  expect_identical(x$tuning_rule, "hpc_cpu_ivf_small_n_k15_recall95")

  x <- faiss_ivf(1000L, 10L, 10L, manual = TRUE)
  expect_fields(x, list(nlist = 5L, nprobe = 5L, tuning_rule = "small_k_speed",
                        tuning_policy = "manual_options", tuning_benchmark_basis = "",
                        tuning_benchmark_source = "heuristic_fallback"))
  # Any kind text other than the PQ kinds reads the Euclidean IVF-Flat rows.
  expect_identical(faiss_ivf(1000L, 10L, 10L, kind = "flat")$nlist, 240L)
  x <- faiss_ivf(10000L, 10L, 100L, "euclidean", 0.99, "cuda")
  expect_fields(x, list(nlist = 30L, nprobe = 30L,
                        tuning_benchmark_source = "hpc_ivf_cuda_euclidean_20260702_001853",
                        tuning_rule = "hpc_cuda_ivf_small_n_k100_recall99"))
})

test_that("IVF-PQ and fast-scan rows pass their code sizes through unchanged", {
  # pq_m 56 does not divide p = 300; the FAISS route adjusts it.
  x <- faiss_ivf(100000L, 300L, 10L, "euclidean", 0.9, "cpu", "ivfpq")
  expect_fields(x, list(nlist = 530L, nprobe = 36L, pq_m = 56L, pq_nbits = 8L,
                        ivfpq_fastscan_bbs = NAi, cuvs_ivf_batch_size = NAi,
                        tuning_benchmark_source = "hpc_ivfpq_cpu12_euclidean_shape_defaults_20260630_161409",
                        tuning_rule = "hpc_cpu_ivfpq_large_high_dim_k15_recall90"))

  x <- faiss_ivf(1000L, 2048L, 10L, "euclidean", 0.9, "cpu", "ivfpq_fastscan")
  basis <- measured_basis(27, "cpu", "small_high_dim", 15, 90)
  met <- measured_met("fastscan", "small_high_dim", 15, 90,
                      list(nlist = 38, nprobe = 16, pq_m = 32, pq_nbits = 4, refine_factor = 4, bbs = 32))
  expect_identical(met_by(basis), met)
  expect_match(x$tuning_benchmark_source, cpu_source("ivfpq_fastscan"))
  expect_fields(x, list(nlist = 38L, nprobe = 16L, pq_m = 32L, pq_nbits = 4L,
                        ivfpq_fastscan_refine_factor = 4L, ivfpq_fastscan_bbs = 32L,
                        cuvs_ivf_batch_size = NAi, tuning_shape_group = "small_high_dim",
                        tuning_benchmark_basis = basis,
                        tuning_benchmark_target_met = met,
                        tuning_rule = "hpc_cpu_ivfpq_fastscan_small_high_dim_k15_recall90"))

  # bbs 0 and refine 0 (library default, no refinement) and pq_m 64 with p 50.
  x <- faiss_ivf(1000L, 50L, 10L, "euclidean", 0.9, "cuda", "ivfpq_fastscan")
  expect_fields(x, list(nlist = 210L, nprobe = 32L, pq_m = 64L, pq_nbits = 4L,
                        ivfpq_fastscan_refine_factor = 0L, ivfpq_fastscan_bbs = 0L,
                        cuvs_ivf_batch_size = 16384L, tuning_shape_group = "small_low_dim",
                        tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_basis = "target_not_reached_best_available_cuda_dataset_USPS",
                        tuning_benchmark_source = "hpc_ivfpq_fastscan_cuda_euclidean_20260701_100837",
                        tuning_rule = "hpc_cuda_ivfpq_fastscan_small_low_dim_k15_recall90"))
  x <- faiss_ivf(1000L, 2048L, 10L, "euclidean", 0.9, "cuda", "ivfpq_fastscan")
  expect_identical(x$cuvs_ivf_batch_size, 8192L)
})

test_that("non-Euclidean fast scan serves the Euclidean rows with a fixed basis", {
  x <- faiss_ivf(1000L, 2048L, 10L, "cosine", 0.9, "cpu", "ivfpq_fastscan")
  expect_fields(x, list(
    nlist = 38L, pq_m = 32L,
    tuning_benchmark_basis = "cosine_validation_pending_seeded_from_euclidean_fastscan",
    tuning_benchmark_target_met = FALSE,
    tuning_benchmark_source = "hpc_ivfpq_fastscan_cpu12_cosine_20260701_090337_failed_before_backend_seeded_from_euclidean_20260630_161409",
    tuning_rule = "hpc_cpu_ivfpq_fastscan_cosine_small_high_dim_k15_recall90"))
  x <- faiss_ivf(1000L, 50L, 10L, "correlation", 0.9, "cuda", "ivfpq_fastscan")
  expect_fields(x, list(
    cuvs_ivf_batch_size = 16384L,
    tuning_benchmark_basis = "correlation_validation_pending_seeded_from_cuda_euclidean_fastscan",
    tuning_benchmark_source = "hpc_ivfpq_fastscan_cuda_correlation_20260703_083505_failed_before_backend_seeded_from_euclidean_20260701_100837"))
  x <- faiss_ivf(1000L, 50L, 10L, "inner_product", 0.9, "cuda", "ivfpq_fastscan")
  expect_identical(x$tuning_benchmark_source, "hpc_ivfpq_fastscan_cuda_inner_product_seeded_from_euclidean_pending")
})

test_that("routes without a table keep the heuristics with a metric_ rule", {
  cases <- list(list("cosine", "ivfpq", "cuda"), list("cosine", "ivf", "cuda"),
                list("correlation", "flat", "cpu"), list("manhattan", "ivf", "cpu"),
                list("cosine", "ivfpq_fastscan", "gpu"))
  for (cs in cases) {
    x <- faiss_ivf(1000L, 10L, 10L, cs[[1]], 0.95, cs[[3]], cs[[2]])
    expect_fields(x, list(nlist = 5L, tuning_rule = "metric_small_k_speed",
                          tuning_benchmark_source = "heuristic_fallback",
                          tuning_benchmark_basis = "", tuning_benchmark_target_met = FALSE,
                          tuning_metric_aware = TRUE, pq_m = NAi), info = paste(cs, collapse = " "))
  }
  # The same non-Euclidean kinds that do have tables.
  x <- faiss_ivf(1000L, 10L, 10L, "cosine", 0.95, "cpu", "ivfpq")
  expect_identical(x$tuning_benchmark_source, "hpc_ivfpq_cpu12_cosine_20260701_090337")
  expect_identical(x$tuning_rule, "hpc_cpu_ivfpq_cosine_small_n_k15_recall95")
  x <- faiss_ivf(1000L, 10L, 10L, "inner_product", 0.95, "cpu", "ivf")
  expect_identical(x$tuning_benchmark_source, "hpc_ivf_cpu12_inner_product_20260701_090337")
  x <- faiss_ivf(1000L, 10L, 10L, "correlation", 0.95, "cuda", "ivfpq")
  expect_identical(x$tuning_benchmark_source, "hpc_ivfpq_cuda_correlation_20260703_095008")
})

test_that("fast-scan shape groups and their misses", {
  cases <- list(list(4999L, 1024L, "small_high_dim", TRUE), list(5000L, 1024L, "small_n", FALSE),
                list(49999L, 1023L, "small_low_dim", TRUE), list(50000L, 64L, "medium_low_dim", FALSE),
                list(500000L, 64L, "large_low_dim", TRUE), list(50000L, 256L, "large_high_dim", TRUE),
                list(50000L, 100L, "other", FALSE), list(1000L, NAi, "other", FALSE))
  for (cs in cases) {
    x <- faiss_ivf(cs[[1]], cs[[2]], 10L, "euclidean", 0.9, "cpu", "ivfpq_fastscan")
    expect_identical(x$tuning_shape_group, cs[[3]], info = paste(cs[[1]], cs[[2]]))
    expect_identical(x$tuning_benchmark_source != "heuristic_fallback", cs[[4]])
    if (!cs[[4]]) expect_identical(unlist(x[5:9], use.names = FALSE), rep(NAi, 5))
  }
  # The cuda rows do cover medium_low_dim.
  x <- faiss_ivf(50000L, 64L, 10L, "euclidean", 0.9, "cuda", "ivfpq_fastscan")
  expect_false(is.na(x$pq_m))
})

test_that("explicit counts are clamped, never refused, and reported as requested", {
  x <- faiss_ivf(1000L, 10L, 10L, nlist = 0L)
  expect_fields(x, list(requested_nlist = 0L, nlist = 1L, nprobe = 1L))
  x <- faiss_ivf(1000L, 10L, 10L, nlist = 50L, nprobe = 10000L)
  expect_fields(x, list(requested_nlist = 50L, nlist = 50L, requested_nprobe = 10000L, nprobe = 50L))
  x <- faiss_ivf(1000L, 10L, 10L, nlist = 5000L, nprobe = -2L, manual = TRUE)
  expect_fields(x, list(requested_nlist = 5000L, nlist = 1000L, requested_nprobe = -2L, nprobe = 1L))
  # An explicit value replaces a table value also in automatic mode.
  x <- faiss_ivf(1000L, 10L, 10L, nprobe = 7L)
  expect_fields(x, list(nlist = 240L, nprobe = 7L, requested_nprobe = 7L))
  # Huge k: products stay in range.
  x <- faiss_ivf(.Machine$integer.max, 10L, .Machine$integer.max, manual = TRUE)
  expect_true(x$nlist >= 1L && x$nprobe >= 1L && x$nprobe <= x$nlist)
})

test_that("IVF request flags", {
  expect_true(faiss_ivf(1000000L, 10L, 10L)$tuning_large_n)
  expect_false(faiss_ivf(999999L, 10L, 10L)$tuning_large_n)
  expect_false(faiss_ivf(NAi, 10L, 10L)$tuning_large_n)
  expect_true(faiss_ivf(1000L, 10L, NAi)$tuning_small_k)
  expect_false(faiss_ivf(1000L, 10L, 11L)$tuning_small_k)
  expect_true(faiss_ivf(1000L, 10L, 100L)$tuning_large_k)
  expect_false(faiss_ivf(1000L, 10L, NAi)$tuning_large_k)
  rules <- c(faiss_ivf(2000000L, 10L, 200L, manual = TRUE)$tuning_rule,
             faiss_ivf(1000L, 10L, 100L, manual = TRUE)$tuning_rule,
             faiss_ivf(1000L, 10L, 20L, manual = TRUE)$tuning_rule)
  expect_identical(rules, c("large_n_coarse_quantizer", "large_k_more_probe", "balanced_shape_k"))
})

test_that("the CUDA IVF worked examples hold", {
  x <- cuda_ivf(100000L, 32L, 15L)
  expect_fields(x, list(
    nlist = 265L, nprobe = 9L, tuning_shape_group = "medium_low_dim",
    tuning_cuda_shape_group = "medium_low_dim",
    tuning_benchmark_basis = "fastest_meeting_target_all_shape_datasets",
    tuning_benchmark_target_met = TRUE,
    tuning_benchmark_source = "hpc_ivf_cuda_euclidean_20260702_001853",
    tuning_rule_basis = "hpc_shape_k_target_recall", tuning_rule = "cuda_ivf_medium_low_dim_k15_recall95",
    tuning_policy = "cuda_ivf_shape_k_target_recall", tuning_metric_aware = FALSE))
  x <- cuda_ivf(100000L, 32L, 15L, manual = TRUE)
  expect_fields(x, list(
    nlist = 317L, nprobe = 9L, tuning_benchmark_basis = "hpc_cuda_ivf_float32_euclidean_20260628",
    tuning_rule_basis = "shape_k_target_recall", tuning_benchmark_target_met = FALSE,
    tuning_benchmark_source = "heuristic_fallback", tuning_policy = "manual_options"))
  x <- cuda_ivf(300000L, 100L, 15L, "cosine")
  expect_fields(x, list(
    nlist = 548L, nprobe = 45L, tuning_shape_group = "general", tuning_cuda_shape_group = "general",
    tuning_rule_basis = "shape_k_target_recall_metric_probe_increase",
    tuning_rule = "cuda_ivf_cosine_general_k15_recall95", tuning_benchmark_target_met = FALSE))
  # A metric without a table also gets the probe increase.
  x <- cuda_ivf(300000L, 100L, 15L, "l2")
  expect_fields(x, list(nprobe = 45L, tuning_rule = "cuda_ivf_l2_general_k15_recall95"))
})

test_that("the CUDA IVF rule table gives its entries", {
  # n, p, k, target, nlist, nprobe (manual mode: no calibration rows).
  cases <- list(
    list(1000L, 2000L, 10L, 0.9, 16L, 8L), list(1000L, 2000L, 100L, 0.99, 16L, 10L),
    list(1000L, 2000L, 100L, 0.95, 16L, 5L), list(1000L, 500L, 10L, 0.9, 192L, 64L),
    list(1000L, 500L, 100L, 0.9, 32L, 32L), list(10000L, 200L, 10L, 0.99, 100L, 16L),
    list(10000L, 200L, 10L, 0.9, 200L, 24L), list(10000L, 200L, 100L, 0.9, 600L, 136L),
    list(100000L, 300L, 30L, 0.99, 316L, 17L), list(100000L, 300L, 50L, 0.99, 632L, 36L),
    list(100000L, 300L, 30L, 0.95, 158L, 8L), list(100000L, 300L, 30L, 0.9, 158L, 4L),
    list(100000L, 100L, 30L, 0.99, 1268L, 192L), list(1000000L, 300L, 10L, 0.9, 1024L, 16L),
    list(1000000L, 300L, 100L, 0.99, 4096L, 192L), list(600000L, 10L, 100L, 0.9, 775L, 17L),
    list(1500000L, 10L, 50L, 0.9, 612L, 6L), list(1500000L, 20L, 100L, 0.9, 512L, 9L),
    list(1500000L, 10L, 100L, 0.95, 612L, 9L), list(600000L, 20L, 100L, 0.95, 775L, 17L),
    list(3000000L, 10L, 100L, 0.95, 512L, 9L), list(1500000L, 10L, 50L, 0.99, 1225L, 16L),
    list(600000L, 10L, 100L, 0.99, 512L, 17L), list(3000000L, 10L, 50L, 0.99, 512L, 12L),
    list(600000L, 10L, 30L, 0.99, 1024L, 32L))
  for (cs in cases) {
    x <- cuda_ivf(cs[[1]], cs[[2]], cs[[3]], "euclidean", cs[[4]], manual = TRUE)
    expect_identical(c(x$nlist, x$nprobe), c(cs[[5]], cs[[6]]),
                     info = paste(cs[1:4], collapse = " "))
  }
  x <- cuda_ivf(10000L, 200L, 10L, "euclidean", 0.99, manual = TRUE)
  expect_identical(x$tuning_benchmark_basis,
                   "hpc_cuda_ivf_float32_euclidean_20260628_best_available_below_target_for_small_high_dim_k15")
  expect_identical(x$tuning_shape_group, "small_high_dim")
  # Explicit counts: clamped, reported as passed.
  x <- cuda_ivf(1000L, 500L, 10L, "euclidean", 0.9, nlist = 5000L, nprobe = 0L)
  expect_fields(x, list(requested_nlist = 5000L, nlist = 1000L, requested_nprobe = 0L, nprobe = 1L))
})

test_that("the FAISS PQ tuner gives its fixed figures", {
  pq <- function(p, rows, m = NAi, nbits = NAi, manual = FALSE, force8 = FALSE)
    vcall("nn_tune_faiss_pq_cpp", p, rows, m, nbits, manual, force8)
  pq_layout <- layout(paste(
    "m:i nbits:i tuning_policy:c tuning_rule:c tuning_high_dim:l tuning_small_training:l",
    "tuning_reduced_codebook_training:l min_training_rows:i min_training_rows_8bit:i tuning_source:c"))
  expect_list_layout(pq(100L, 5000L), pq_layout)
  expect_list_layout(pq(NAi, NAi, manual = TRUE), pq_layout)
  cases <- list(
    list(100L, 5000L, NAi, NAi, FALSE, 50L, 4L, "training_rows_4bit_pq"),
    list(128L, 100000L, NAi, NAi, FALSE, 64L, 8L, "dimension_largest_divisor_pq"),
    list(97L, 100000L, NAi, NAi, FALSE, 1L, 8L, "dimension_largest_divisor_pq"),
    list(300L, 20000L, NAi, NAi, FALSE, 75L, 8L, "high_dim_largest_divisor_pq"),
    list(100L, 20000L, 7L, NAi, FALSE, 5L, 8L, "dimension_largest_divisor_pq"),
    list(100L, 20000L, NAi, 16L, FALSE, 50L, 12L, "dimension_largest_divisor_pq"),
    list(100L, 20000L, NAi, 2L, FALSE, 50L, 4L, "dimension_largest_divisor_pq"),
    list(100L, 500L, NAi, NAi, FALSE, 50L, 8L, "small_training_rows_minimum_pq"),
    list(100L, 5000L, NAi, NAi, TRUE, 50L, 8L, "dimension_largest_divisor_pq"),
    list(100L, 20000L, 1000L, NAi, FALSE, 100L, 8L, "dimension_largest_divisor_pq"),
    list(100L, 20000L, 0L, NAi, FALSE, 1L, 8L, "dimension_largest_divisor_pq"),
    list(NAi, NAi, NAi, NAi, FALSE, 1L, 8L, "dimension_largest_divisor_pq"),
    list(.Machine$integer.max, 20000L, .Machine$integer.max - 1L, NAi, FALSE, 1L, 8L,
         "high_dim_largest_divisor_pq"))
  for (cs in cases) {
    x <- pq(cs[[1]], cs[[2]], cs[[3]], cs[[4]], force8 = cs[[5]])
    expect_fields(x, list(m = cs[[6]], nbits = cs[[7]], tuning_rule = cs[[8]],
                          min_training_rows = 624L, min_training_rows_8bit = 9984L),
                  info = paste(cs[1:5], collapse = " "))
  }
  expect_fields(pq(100L, 623L), list(tuning_small_training = TRUE, tuning_reduced_codebook_training = FALSE))
  expect_fields(pq(100L, 624L), list(tuning_small_training = FALSE, tuning_reduced_codebook_training = TRUE))
  expect_fields(pq(100L, 9983L), list(tuning_reduced_codebook_training = TRUE))
  expect_fields(pq(100L, 9984L), list(tuning_reduced_codebook_training = FALSE, nbits = 8L))
  expect_fields(pq(256L, 20000L), list(tuning_high_dim = TRUE))
  expect_identical(pq(100L, 20000L, manual = TRUE)$tuning_policy, "manual_options")
  expect_identical(pq(100L, 20000L)$tuning_policy, "auto_dimension")
})

test_that("the cuVS IVF-PQ tuner aligns codes to whole bytes", {
  cq <- function(p, rows, dim = NAi, bits = NAi, manual = FALSE)
    vcall("nn_tune_cuvs_ivfpq_cpp", p, rows, dim, bits, manual)
  cq_layout <- layout(paste(
    "pq_dim:i pq_bits:i requested_pq_dim:i requested_pq_bits:i pq_alignment_adjusted:l",
    "pq_alignment_rule:c tuning_policy:c tuning_rule:c tuning_high_dim:l",
    "tuning_reduced_codebook_training:l min_training_rows_8bit:i tuning_source:c"))
  expect_list_layout(cq(100L, 5000L), cq_layout)
  expect_list_layout(cq(NAi, NAi, manual = TRUE), cq_layout)
  # p, rows, pq_dim, pq_bits -> pq_dim, pq_bits, requested dim, requested bits, adjusted, rule
  cases <- list(
    list(100L, 5000L, NAi, NAi, 0L, 4L, 0L, 4L, FALSE, "byte_aligned", "training_rows_4bit_pq"),
    list(99L, 5000L, NAi, NAi, 98L, 4L, 0L, 4L, TRUE, "pq_dim_reduced_for_byte_alignment",
         "training_rows_4bit_pq_pq_dim_reduced_for_byte_alignment"),
    list(1L, 5000L, NAi, NAi, 1L, 8L, 0L, 4L, TRUE, "pq_bits_promoted_for_byte_alignment",
         "training_rows_4bit_pq_pq_bits_promoted_for_byte_alignment"),
    list(100L, 20000L, 10L, 5L, 8L, 5L, 10L, 5L, TRUE, "pq_dim_reduced_for_byte_alignment",
         "dimension_default_pq_pq_dim_reduced_for_byte_alignment"),
    list(100L, 20000L, 200L, NAi, 100L, 8L, 200L, 8L, TRUE, "byte_aligned",
         "dimension_default_pq_byte_aligned"),
    list(300L, 20000L, NAi, NAi, 0L, 8L, 0L, 8L, FALSE, "byte_aligned", "high_dim_default_pq"),
    list(100L, 20000L, -3L, 2L, 0L, 4L, -3L, 2L, FALSE, "byte_aligned", "dimension_default_pq"),
    list(100L, 5000L, NAi, 12L, 0L, 8L, 0L, 12L, FALSE, "byte_aligned", "dimension_default_pq"))
  for (cs in cases) {
    x <- cq(cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    expect_fields(x, list(pq_dim = cs[[5]], pq_bits = cs[[6]], requested_pq_dim = cs[[7]],
                          requested_pq_bits = cs[[8]], pq_alignment_adjusted = cs[[9]],
                          pq_alignment_rule = cs[[10]], tuning_rule = cs[[11]],
                          min_training_rows_8bit = 9984L),
                  info = paste(cs[1:4], collapse = " "))
  }
  expect_identical(cq(100L, 20000L, manual = TRUE)$tuning_policy, "manual_options")
  expect_identical(cq(100L, 20000L)$tuning_policy, "auto_shape")
})
