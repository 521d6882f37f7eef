hnsw <- function(n, p, k, metric = "euclidean", target = 0.95, m = NAi, efc = NAi, efs = NAi,
                 manual = FALSE) {
  vcall("nn_tune_faiss_hnsw_cpp", n, p, k, metric, target, m, efc, efs, manual)
}
cagra <- function(n, p, k, metric = "euclidean", target = 0.9, gd = NAi, igd = NAi, sw = NAi,
                  itopk = NAi, manual = FALSE) {
  vcall("nn_tune_cuvs_cagra_cpp", n, p, k, metric, target, gd, igd, sw, itopk, manual)
}
cuvs_hnsw <- function(n, p, k, threads = NAi, algo = "auto", target = 0.9, gd = NAi, igd = NAi,
                      sw = NAi, itopk = NAi, ef = NAi, manual = FALSE, metric = "euclidean") {
  vcall("nn_tune_cuvs_hnsw_cpp", n, p, k, threads, algo, target, gd, igd, sw, itopk, ef, manual, metric)
}

hnsw_layout <- layout(paste(
  "m:i ef_construction:i ef_search:i rule:c policy:c high_dim:l low_dim:l large_n:l small_k:l",
  "large_k:l non_euclidean:l shape_group:c k_bucket:i target_recall_code:i benchmark_basis:c",
  "benchmark_source:c tuning_shape_group:c tuning_k_bucket:i tuning_target_recall_code:i",
  "tuning_benchmark_basis:c tuning_benchmark_target_met:l tuning_benchmark_source:c",
  "requested_m:i requested_ef_construction:i requested_ef_search:i target_recall:d tuning_source:c"))
cagra_layout <- layout(paste(
  "graph_degree:i intermediate_graph_degree:i search_width:i itopk_size:i cagra_build_algo:c",
  "requested_graph_degree:i requested_intermediate_graph_degree:i requested_search_width:i",
  "requested_itopk_size:i target_recall:d requested_target_recall:d tuning_policy:c",
  "tuning_rule:c tuning_metric:c tuning_metric_aware:l tuning_shape_group:c tuning_k_bucket:i",
  "tuning_target_recall_code:i tuning_benchmark_basis:c tuning_benchmark_target_met:l",
  "tuning_benchmark_source:c tuning_large_n:l tuning_small_n:l tuning_high_dim:l",
  "tuning_compact_build:l tuning_small_k:l tuning_large_k:l tuning_source:c"))
cuvs_hnsw_layout <- layout(paste(
  "graph_degree:i intermediate_graph_degree:i ef:i n_threads:i cagra_build_algo:c",
  "requested_graph_degree:i requested_intermediate_graph_degree:i requested_ef:i",
  "requested_n_threads:i requested_target_recall:d target_recall:d tuning_policy:c tuning_rule:c",
  "tuning_low_dim:l tuning_high_dim:l tuning_large_n:l tuning_large_k:l shape_group:c",
  "cuda_shape_group:c k_bucket:i target_recall_code:i tuning_metric:c benchmark_basis:c",
  "benchmark_source:c tuning_shape_group:c tuning_cuda_shape_group:c tuning_k_bucket:i",
  "tuning_target_recall_code:i tuning_benchmark_basis:c tuning_benchmark_source:c",
  "tuning_benchmark_target_met:l tuning_source:c cuda_hnsw_design:c cuda_hnsw_pure_gpu:l"))

test_that("the HNSW and CAGRA lists have their layouts", {
  for (metric in c("euclidean", "cosine", "correlation", "inner_product", "l2", "")) {
    for (manual in c(FALSE, TRUE)) {
      expect_list_layout(hnsw(1000000L, 32L, 10L, metric, manual = manual), hnsw_layout)
      expect_list_layout(hnsw(NAi, NAi, NAi, metric, NA_real_, manual = manual), hnsw_layout)
      expect_list_layout(cagra(1000L, 20L, 10L, metric, manual = manual), cagra_layout)
      expect_list_layout(cagra(NAi, NAi, NAi, metric, NA_real_, manual = manual), cagra_layout)
      expect_list_layout(cuvs_hnsw(1000L, 20L, 10L, metric = metric, manual = manual), cuvs_hnsw_layout)
      expect_list_layout(cuvs_hnsw(NAi, NAi, NAi, target = NA_real_, metric = metric, manual = manual),
                         cuvs_hnsw_layout)
    }
  }
})

test_that("FAISS HNSW table hits give the rows, source, rule and target flag", {
  # The target flag follows the row's measured basis.
  row_met <- function(table, group, kb, code) {
    t <- calibration_tables()[[table]]
    b <- t$benchmark_basis[find_row(table, "", group, kb, code)]
    grepl("fastest_meeting_target", b, fixed = TRUE) || grepl("hit_all_shape_datasets", b, fixed = TRUE)
  }
  x <- hnsw(1000000L, 32L, 10L)
  expect_fields(x, list(m = 12L, ef_construction = 80L, ef_search = 60L,
                        rule = "hpc_cpu_hnsw_large_low_dim_k15_recall95",
                        policy = "auto_shape_metric_target_recall",
                        tuning_benchmark_target_met = row_met(8, "large_low_dim", 15, 95),
                        benchmark_source = "hpc_hnsw_cpu12_euclidean_20260630_161409",
                        tuning_benchmark_source = "hpc_hnsw_cpu12_euclidean_20260630_161409",
                        shape_group = "large_low_dim", tuning_shape_group = "large_low_dim",
                        k_bucket = 15L, target_recall_code = 95L, target_recall = 0.95,
                        requested_m = 12L, requested_ef_construction = 80L, requested_ef_search = 60L,
                        large_n = TRUE, low_dim = TRUE, high_dim = FALSE, small_k = TRUE))
  expect_identical(x$benchmark_basis, x$tuning_benchmark_basis)
  x <- hnsw(1000000L, 32L, 10L, manual = TRUE)
  expect_fields(x, list(m = 12L, ef_construction = 80L, ef_search = 60L,
                        rule = "hpc_cpu_hnsw_large_low_dim_k15_recall95", policy = "manual_options",
                        tuning_benchmark_target_met = FALSE))
  # n, p, k, metric, target -> table, row key, rule, and the fixed values of
  # the rows whose numbers are fixed (NULL: the measured row's numbers).
  cases <- list(
    list(1000L, 10L, 10L, "euclidean", 0.9, 8, "small_n", 15, 90, "hpc_cpu_hnsw_small_n_k15_recall90", c(6L, 30L, 15L)),
    list(1000000L, 32L, 100L, "euclidean", 0.99, 8, "large_low_dim", 100, 99,
         "hpc_cpu_hnsw_large_low_dim_k100_recall99", c(32L, 240L, 220L)),
    list(100000L, 300L, 100L, "euclidean", 0.99, 8, "large_high_dim", 100, 99,
         "hpc_cpu_hnsw_large_high_dim_k100_recall99", c(24L, 160L, 120L)),
    list(1000000L, 32L, 30L, "inner_product", 0.95, 5, "large_low_dim", 30, 95,
         "hpc_cpu_hnsw_inner_product_large_low_dim_k30_recall95", c(48L, 320L, 400L)),
    list(1000L, 10L, 100L, "inner_product", 0.99, 5, "small_n", 100, 99,
         "hpc_cpu_hnsw_inner_product_small_n_k100_recall99", c(64L, 480L, 720L)),
    list(1000L, 10L, 10L, "cosine", 0.99, 7, "small_n", 15, 99, "hpc_cpu_hnsw_cosine_small_n_k15_recall99", NULL),
    list(1000L, 10L, 10L, "correlation", 0.99, 6, "small_n", 15, 99, "hpc_cpu_hnsw_correlation_small_n_k15_recall99", NULL),
    # The row's ef_search is raised to k.
    list(1000L, 10L, 200L, "euclidean", 0.9, 8, "small_n", 100, 90, "hpc_cpu_hnsw_small_n_k100_recall90", NULL))
  for (cs in cases) {
    info <- paste(cs[1:5], collapse = " ")
    t <- calibration_tables()[[cs[[6]]]]
    row <- t[find_row(cs[[6]], "", cs[[7]], cs[[8]], cs[[9]]), ]
    want <- as.integer(c(row$m, row$ef_construction, max(row$ef_search, cs[[3]])))
    if (!is.null(cs[[11]])) expect_identical(want, cs[[11]], info = info)
    x <- hnsw(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]])
    expect_fields(x, list(m = want[1], ef_construction = want[2], ef_search = want[3], rule = cs[[10]],
                          benchmark_basis = row$benchmark_basis,
                          tuning_benchmark_target_met = row_met(cs[[6]], cs[[7]], cs[[8]], cs[[9]]),
                          requested_ef_search = want[3], non_euclidean = cs[[4]] != "euclidean"),
                  info = info)
  }
  expect_identical(hnsw(1000L, 10L, 10L, "cosine", 0.99)$benchmark_source,
                   "hpc_hnsw_cpu12_cosine_20260701_082849")
  expect_identical(hnsw(1000L, 10L, 10L, "inner_product")$benchmark_source,
                   "hpc_hnsw_cpu12_inner_product_20260701_090337")
})

test_that("FAISS HNSW misses fall back to the heuristics", {
  # n, p, k, metric -> m, efc, efs, rule
  cases <- list(
    list(1000L, NAi, 10L, "euclidean", 24L, 120L, 80L, "small_k_speed"),
    list(1000L, NAi, NAi, "euclidean", 24L, 120L, 80L, "small_k_speed"),
    list(1000L, NAi, 30L, "euclidean", 32L, 200L, 150L, "balanced_shape_metric"),
    list(100000L, 100L, 100L, "euclidean", 32L, 200L, 300L, "balanced_shape_metric"),
    list(100000L, 100L, 10L, "euclidean", 24L, 120L, 80L, "small_k_speed"),
    list(1000L, 10L, 10L, "l2", 32L, 160L, 120L, "balanced_small_k_metric"),
    list(1000L, 10L, 40L, "l2", 32L, 160L, 160L, "balanced_small_k_metric"),
    list(1000L, 300L, 20L, "l2", 48L, 240L, 220L, "high_recall_shape_metric"),
    list(1000L, 10L, 100L, "Cosine", 48L, 240L, 300L, "high_recall_shape_metric"),
    list(1000L, 100L, 20L, "l2", 32L, 200L, 150L, "balanced_shape_metric"),
    list(100000L, NAi, 20L, "cosine", 32L, 200L, 150L, "balanced_shape_metric"))
  cases[[7]] <- list(1000L, 10L, 16L, "l2", 32L, 200L, 150L, "balanced_shape_metric")
  for (cs in cases) {
    x <- hnsw(cs[[1]], cs[[2]], cs[[3]], cs[[4]], 0.99)
    expect_fields(x, list(m = cs[[5]], ef_construction = cs[[6]], ef_search = cs[[7]], rule = cs[[8]],
                          policy = "auto_shape_metric", benchmark_basis = "",
                          benchmark_source = "heuristic_fallback", tuning_benchmark_target_met = FALSE,
                          requested_m = cs[[5]], target_recall = 0.99),
                  info = paste(cs[1:4], collapse = " "))
  }
  expect_identical(hnsw(1000L, NAi, 10L)$shape_group, "other")
  expect_true(hnsw(1000L, 10L, 10L, "l2")$non_euclidean)
})

test_that("FAISS HNSW overrides are clamped, never refused; requested_ keeps the tuned values", {
  x <- hnsw(1000000L, 32L, 10L, m = 1000L)
  expect_fields(x, list(m = 256L, requested_m = 12L, ef_construction = 256L))
  x <- hnsw(1000000L, 32L, 10L, m = 0L)
  expect_fields(x, list(m = 2L, requested_m = 12L))
  x <- hnsw(1000000L, 32L, 10L, m = 40L, efc = 10L)
  expect_fields(x, list(m = 40L, ef_construction = 40L, requested_ef_construction = 80L))
  x <- hnsw(1000000L, 32L, 20L, efs = 5L)
  expect_fields(x, list(ef_search = 20L))
  x <- hnsw(1000L, 10L, 5000L, efs = 10000L)
  expect_identical(x$ef_search, 5000L)
  x <- hnsw(1000L, 10L, 10L, efs = 10000L, efc = 10000L)
  expect_fields(x, list(ef_search = 4096L, ef_construction = 4096L))
  # k near the int range: 3k and 4k are formed in 64 bits and capped.
  x <- hnsw(1000L, NAi, .Machine$integer.max, "l2")
  expect_identical(x$ef_search, .Machine$integer.max)
  expect_identical(x$requested_ef_search, .Machine$integer.max)
  x <- hnsw(1000L, NAi, 1000000000L, "l2")
  expect_identical(x$requested_ef_search, .Machine$integer.max)
  expect_identical(x$ef_search, 1000000000L)
})

test_that("CAGRA table hits, the correlation rewrite and the clamps", {
  x <- cagra(1000L, 20L, 30L, "correlation")
  expect_fields(x, list(
    cagra_build_algo = "auto", graph_degree = 31L, requested_graph_degree = 31L,
    intermediate_graph_degree = 32L, requested_intermediate_graph_degree = 32L,
    search_width = 1L, itopk_size = 32L, requested_itopk_size = 32L,
    tuning_benchmark_basis = "correlation_validation_pending_seeded_from_euclidean_shape_policy",
    tuning_benchmark_target_met = FALSE,
    tuning_benchmark_source = "hpc_cagra_cuda_correlation_validation_pending_seeded_from_euclidean_20260628_054710",
    tuning_rule = "hpc_cuda_cagra_correlation_small_n_k30_recall90", tuning_metric_aware = TRUE,
    tuning_policy = "auto_shape_k_target_recall"))
  x <- cagra(100000L, 32L, 10L, "euclidean")
  expect_fields(x, list(
    cagra_build_algo = "nn_descent", graph_degree = 11L, intermediate_graph_degree = 16L,
    search_width = 1L, itopk_size = 16L, tuning_benchmark_target_met = TRUE,
    tuning_benchmark_basis = "fastest_meeting_target_all_shape_datasets",
    tuning_benchmark_source = "hpc_cagra_cuda_euclidean_20260628_054710",
    tuning_rule = "hpc_cuda_cagra_euclidean_medium_low_dim_k15_recall90"))
  x <- cagra(1000000L, 300L, 10L, "euclidean", 0.99)
  expect_fields(x, list(cagra_build_algo = "nn_descent", graph_degree = 96L,
                        intermediate_graph_degree = 320L, search_width = 12L, itopk_size = 512L))
  x <- cagra(1000L, 20L, 30L, "cosine")
  expect_identical(x$tuning_benchmark_source, "hpc_cagra_cuda_cosine_seeded_from_euclidean_20260628_054710")
  x <- cagra(1000L, 20L, 30L, "inner_product")
  expect_identical(x$tuning_benchmark_basis, "inner_product_validation_pending_seeded_from_euclidean_shape_policy")
  # Other metric names read the Euclidean rows; "" counts as "euclidean".
  x <- cagra(1000L, 20L, 30L, "l2")
  expect_fields(x, list(tuning_benchmark_basis = "fastest_meeting_target_all_shape_datasets",
                        tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_cagra_cuda_l2_validation_pending_seeded_from_euclidean_20260628_054710",
                        tuning_rule = "hpc_cuda_cagra_l2_small_n_k30_recall90"))
  x <- cagra(1000L, 20L, 30L, "")
  expect_fields(x, list(tuning_metric = "euclidean", tuning_metric_aware = FALSE,
                        tuning_benchmark_target_met = TRUE))

  # n = 1: cap = k + 1 whatever is asked.
  for (gd in list(NAi, 1L, 100L)) {
    x <- cagra(1L, 20L, 10L, gd = gd)
    expect_fields(x, list(graph_degree = 11L, intermediate_graph_degree = 11L))
  }
  x <- cagra(1000L, 20L, 10L, gd = 5000L, igd = 3L, sw = 5000L, itopk = 1L)
  expect_fields(x, list(requested_graph_degree = 5000L, graph_degree = 999L,
                        requested_intermediate_graph_degree = 3L, intermediate_graph_degree = 999L,
                        requested_search_width = 5000L, search_width = 1024L,
                        requested_itopk_size = 1L, itopk_size = 10L))
  x <- cagra(1000L, 20L, 10L, sw = -4L, itopk = 9000L)
  expect_fields(x, list(search_width = 0L, itopk_size = 4096L, requested_itopk_size = 9000L))
})

test_that("CAGRA heuristics in manual mode", {
  # n, p, k -> gd, igd, itopk, rule, compact
  cases <- list(
    list(1000L, 20L, 5L, 32L, 64L, 32L, "small_k_compact_cagra_build", TRUE),
    list(100000L, 2000L, 10L, 32L, 64L, 32L, "small_k_compact_cagra_build", TRUE),
    list(100000L, 20L, 10L, 64L, 128L, 64L, "small_k_graph_speed", FALSE),
    list(2000000L, 20L, 10L, 64L, 128L, 64L, "large_n_graph_recall", FALSE),
    list(2000000L, 20L, 200L, 201L, 402L, 201L, "large_n_large_k_graph_recall", FALSE),
    list(2000000L, 20L, 50L, 64L, 128L, 64L, "large_n_graph_recall", FALSE),
    list(1000L, 20L, 20L, 64L, 128L, 64L, "balanced_graph_search", FALSE),
    list(NAi, NAi, NAi, 2L, 2L, 32L, "small_k_compact_cagra_build", TRUE))
  for (cs in cases) {
    x <- cagra(cs[[1]], cs[[2]], cs[[3]], manual = TRUE)
    expect_fields(x, list(graph_degree = cs[[4]], intermediate_graph_degree = cs[[5]],
                          itopk_size = cs[[6]], tuning_rule = cs[[7]], tuning_compact_build = cs[[8]],
                          cagra_build_algo = "auto", search_width = 0L, tuning_benchmark_basis = "",
                          tuning_benchmark_source = "heuristic_fallback",
                          tuning_policy = "manual_options"),
                  info = paste(cs[1:3], collapse = " "))
  }
  x <- cagra(NAi, NAi, NAi, manual = TRUE)
  expect_fields(x, list(tuning_small_n = TRUE, tuning_small_k = TRUE, tuning_high_dim = FALSE,
                        tuning_large_n = FALSE, tuning_shape_group = "small_n"))
  expect_identical(cagra(1000L, 20L, 10L, sw = 3L, manual = TRUE)$search_width, 3L)
})

test_that("the CAGRA build-algorithm rule", {
  ba <- function(n, p, k, iter, compact, algo)
    vcall("nn_tune_cuvs_cagra_build_algo_cpp", n, p, k, iter, compact, algo)
  cases <- list(
    list(1000L, 20L, 10L, TRUE, FALSE, "nn_descent", "nn_descent"),
    list(4000L, 2048L, 50L, TRUE, FALSE, "auto", "iterative_cagra_search"),
    list(4000L, 2048L, 200L, TRUE, FALSE, "auto", "ivf_pq"),
    list(4000L, 2048L, 50L, FALSE, FALSE, "auto", "ivf_pq"),
    list(100000L, 20L, 100L, TRUE, TRUE, "auto", "iterative_cagra_search"),
    list(NAi, 1024L, NAi, TRUE, FALSE, "auto", "iterative_cagra_search"),
    list(4000L, NAi, 10L, TRUE, FALSE, "auto", "ivf_pq"),
    list(6000L, 2048L, 10L, TRUE, FALSE, "auto", "ivf_pq"),
    list(1000L, 20L, 10L, TRUE, TRUE, "Auto", "Auto"))
  for (cs in cases) {
    expect_identical(ba(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]], cs[[6]]), cs[[7]],
                     info = paste(cs[1:6], collapse = " "))
  }
})

test_that("cuVS HNSW table hits and fallbacks", {
  x <- cuvs_hnsw(1000L, 20L, 10L)
  expect_fields(x, list(
    graph_degree = 128L, intermediate_graph_degree = 512L, ef = 768L,
    requested_graph_degree = 128L, requested_intermediate_graph_degree = 512L, requested_ef = 768L,
    benchmark_basis = "best_available_all_shape_datasets", tuning_benchmark_target_met = FALSE,
    benchmark_source = "hpc_hnsw_cuda_euclidean_20260701_083355",
    tuning_rule = "hpc_cuda_hnsw_small_n_k15_recall90", tuning_policy = "auto_shape_k_recall",
    shape_group = "small_n", cuda_shape_group = "small_n", tuning_cuda_shape_group = "small_n",
    cuda_hnsw_design = "cuvs_hnsw_from_cagra_cpu_hierarchy", cuda_hnsw_pure_gpu = FALSE,
    cagra_build_algo = "iterative_cagra_search"))
  x <- cuvs_hnsw(1000L, 20L, 10L, metric = "cosine")
  expect_fields(x, list(graph_degree = 16L, intermediate_graph_degree = 32L, ef = 48L,
                        tuning_benchmark_target_met = TRUE,
                        benchmark_source = "hpc_hnsw_cuda_cosine_20260702_123021",
                        tuning_rule = "hpc_cuda_hnsw_cosine_small_n_k15_recall90"))
  x <- cuvs_hnsw(1000000L, 300L, 10L, target = 0.99, metric = "correlation")
  expect_fields(x, list(graph_degree = 96L, intermediate_graph_degree = 320L, ef = 480L,
                        benchmark_source = "hpc_hnsw_cuda_correlation_20260703_070901"))
  x <- cuvs_hnsw(1000L, 20L, 10L, metric = "inner_product")
  expect_fields(x, list(graph_degree = 128L,
                        benchmark_basis = "seeded_from_cuda_hnsw_euclidean_pending_inner_product_sweep",
                        benchmark_source = "hpc_hnsw_cuda_inner_product_seeded_from_euclidean_pending",
                        tuning_rule = "hpc_cuda_hnsw_inner_product_small_n_k15_recall90"))
  x <- cuvs_hnsw(1000L, 20L, 10L, metric = "l2")
  expect_fields(x, list(benchmark_source = "hpc_hnsw_cuda_euclidean_20260701_083355",
                        tuning_rule = "hpc_cuda_hnsw_small_n_k15_recall90", tuning_metric = "l2"))

  # Group "other": the recall table of the fallback.
  cases <- list(list(0.9, 10L, 32L, 64L, "recall90_cuvs_hnsw_from_cagra"),
                list(0.95, 10L, 48L, 96L, "recall95_cuvs_hnsw_from_cagra"),
                list(0.99, 10L, 64L, 150L, "recall99_cuvs_hnsw_from_cagra"),
                list(0.95, 200L, 48L, 200L, "recall95_cuvs_hnsw_from_cagra"),
                list(0.99, 120L, 64L, 250L, "recall99_cuvs_hnsw_from_cagra"))
  for (cs in cases) {
    x <- cuvs_hnsw(100000L, 100L, cs[[2]], target = cs[[1]])
    expect_fields(x, list(graph_degree = cs[[3]], ef = cs[[4]], tuning_rule = cs[[5]],
                          benchmark_basis = "", benchmark_source = "heuristic_fallback",
                          tuning_benchmark_target_met = FALSE, shape_group = "other"),
                  info = paste(cs[1:2], collapse = " "))
  }
  # The intermediate degree takes the CAGRA list's when that is larger.
  x <- cuvs_hnsw(100000L, 100L, 10L, target = 0.95)
  expect_identical(x$requested_intermediate_graph_degree, 128L)
  x <- cuvs_hnsw(100000L, 100L, 200L, target = 0.95)
  expect_identical(x$requested_intermediate_graph_degree, 402L)
})

test_that("cuVS HNSW overrides, threads, build algorithm and recall fields", {
  expect_identical(cuvs_hnsw(1000L, 20L, 10L, threads = 0L)$n_threads, 1L)
  x <- cuvs_hnsw(1000L, 20L, 10L, threads = 500L)
  expect_fields(x, list(n_threads = 64L, requested_n_threads = 64L))
  expect_identical(cuvs_hnsw(1000L, 20L, 10L)$n_threads, 1L)
  expect_identical(cuvs_hnsw(1000L, 20L, 10L, threads = 8L)$requested_n_threads, 8L)
  x <- cuvs_hnsw(1000L, 20L, 10L, algo = "ivf_pq")
  expect_fields(x, list(cagra_build_algo = "ivf_pq",
                        tuning_rule = "hpc_cuda_hnsw_small_n_k15_recall90_manual_build_algo"))
  expect_identical(cuvs_hnsw(100000L, 20L, 10L)$cagra_build_algo, "ivf_pq")
  x <- cuvs_hnsw(1000L, 20L, 10L, gd = 5000L, igd = 1L, ef = 1L)
  expect_fields(x, list(requested_graph_degree = 5000L, graph_degree = 999L,
                        requested_intermediate_graph_degree = 1L, intermediate_graph_degree = 999L,
                        requested_ef = 1L, ef = 10L))
  x <- cuvs_hnsw(2L, 20L, 10L)
  expect_fields(x, list(graph_degree = 1L, intermediate_graph_degree = 1L))
  x <- cuvs_hnsw(1000L, 20L, 10L, target = 0.93)
  expect_fields(x, list(target_recall = 0.95, requested_target_recall = 0.95, target_recall_code = 95L))
  x <- cuvs_hnsw(NAi, NAi, NAi, target = NA_real_)
  expect_fields(x, list(target_recall = 0.99, tuning_low_dim = TRUE, tuning_large_n = FALSE,
                        shape_group = "small_n"))
  expect_identical(cuvs_hnsw(1000L, 20L, 10L, manual = TRUE)$tuning_policy, "manual_options")
  expect_identical(cuvs_hnsw(1000L, 20L, 10L, manual = TRUE)$graph_degree, 128L)
})

test_that("more calibration rows reach the HNSW and CAGRA tuners unchanged", {
  x <- cagra(1000000L, 300L, 10L, "inner_product", 0.9)
  expect_fields(x, list(cagra_build_algo = "iterative_cagra_search", graph_degree = 48L,
                        intermediate_graph_degree = 128L, search_width = 4L, itopk_size = 128L,
                        tuning_benchmark_basis = "inner_product_validation_pending_seeded_from_euclidean_shape_policy",
                        tuning_benchmark_source = "hpc_cagra_cuda_inner_product_validation_pending_seeded_from_euclidean_20260628_054710"))
  # Row (large_low_dim, 100): degree 8 is raised to k + 1.
  x <- cagra(1000000L, 32L, 100L, "euclidean", 0.95)
  expect_fields(x, list(cagra_build_algo = "ivf_pq", graph_degree = 101L, requested_graph_degree = 101L,
                        intermediate_graph_degree = 101L, search_width = 1L, itopk_size = 100L))
  x <- hnsw(1000000L, 300L, 10L, "euclidean", 0.9)
  expect_fields(x, list(m = 12L, ef_construction = 80L, ef_search = 60L,
                        rule = "hpc_cpu_hnsw_large_high_dim_k15_recall90", high_dim = TRUE))
})

test_that("C++ callers reach the FAISS HNSW tuner through its header", {
  for (args in list(list(1000000L, 32L, 10L, 0.95), list(1000L, NA_integer_, 30L, 0.9),
                    list(NA_integer_, NA_integer_, NA_integer_, NA_real_))) {
    direct <- do.call(hcall, c("probe_hnsw_tune_direct", args))
    via_r <- do.call(hnsw, c(args[1:3], "euclidean", args[4]))
    expect_identical(direct, via_r)
    plain <- do.call(hcall, c("probe_hnsw_tune_plain", args))
    expect_identical(plain, direct[c("m", "ef_construction", "ef_search", "rule")])
    expect_identical(direct$policy %in% c("auto_shape_metric_target_recall", "auto_shape_metric"), TRUE)
  }
})
