exact_layout <- function(cuda) {
  layout(paste(
    "target_recall:d requested_target_recall:d expected_recall_at_k:d",
    "exact_recall_by_construction:l tuning_policy:c tuning_rule:c tuning_metric:c",
    "tuning_metric_aware:l tuning_backend:c tuning_method:c tuning_shape_group:c",
    "tuning_k_bucket:i tuning_target_recall_code:i tuning_benchmark_basis:c",
    "tuning_benchmark_target_met:l tuning_benchmark_source:c recommended_n_threads:i",
    if (cuda) "faiss_gpu_query_batch_size:i faiss_gpu_reuse_resources:l" else "faiss_query_batch_size:i",
    "cache_fitted_indexes:l recommended_output:c result_backend:c resolved_backend:c",
    "distance_type:c input_type:c input_layout:c tuning_large_n:l tuning_small_k:l",
    "tuning_large_k:l tuning_source:c"))
}

L1 <- "float32_column_major_payload_to_row_major"
L2 <- "float32_payload_direct_row_major"
C1 <- paste0(L1, ";fitted_index_query:", L1)
C2 <- paste0(L2, ";fitted_index_query:", L2)

exact_tuners <- data.frame(
  name = c("nn_tune_cpu_exact_cpp", "nn_tune_cpu_bruteforce_cpp", "nn_tune_cpu_flat_cpp",
           "nn_tune_cuda_exact_cpp", "nn_tune_cuda_flat_cpp", "nn_tune_cuda_bruteforce_cpp"),
  device = c("cpu", "cpu", "cpu", "cuda", "cuda", "cuda"),
  method = c("exact", "bruteforce", "flat", "exact", "flat", "bruteforce"),
  policy = paste0("auto_shape_k_metric_target_recall_",
                  c("exact", "bruteforce", "flat", "cuda_exact", "cuda_flat", "cuda_bruteforce")),
  batch = c(16384L, 16384L, 16384L, 8192L, 8192L, 8192L),
  stringsAsFactors = FALSE)

test_that("every exact tuner returns its list layout, CPU 29 and CUDA 30 elements", {
  for (i in seq_len(nrow(exact_tuners))) {
    tu <- exact_tuners[i, ]
    cuda <- tu$device == "cuda"
    for (metric in c("euclidean", "cosine", "l2")) {
      x <- vcall(tu$name, 1000L, 50L, 10L, metric, 0.95)
      expect_list_layout(x, exact_layout(cuda))
      expect_length(x, if (cuda) 30L else 29L)
      expect_fields(x, list(tuning_backend = tu$device, tuning_method = tu$method,
                            tuning_policy = tu$policy, expected_recall_at_k = 1,
                            exact_recall_by_construction = TRUE, tuning_source = "cpp"),
                    info = paste(tu$name, metric))
    }
  }
})

test_that("the worked examples hold exactly", {
  x <- vcall("nn_tune_cpu_exact_cpp", 1000L, 50L, 10L, "euclidean", 0.95)
  expect_fields(x, list(
    target_recall = 0.95, tuning_shape_group = "small_n", tuning_k_bucket = 15L,
    tuning_target_recall_code = 95L, recommended_n_threads = 12L,
    faiss_query_batch_size = 1000L, cache_fitted_indexes = TRUE, recommended_output = "float",
    result_backend = "faiss_flat_l2", resolved_backend = "faiss_flat_l2", input_layout = C1,
    tuning_benchmark_basis = "fastest_meeting_target_exact_recall1_coverage_1of3",
    tuning_benchmark_target_met = TRUE,
    tuning_benchmark_source = "hpc_exact_cpu12_euclidean_20260630_161409",
    tuning_rule = "hpc_cpu_exact_euclidean_small_n_k15_recall95",
    tuning_small_k = TRUE, tuning_large_n = FALSE, tuning_metric_aware = FALSE))

  x <- vcall("nn_tune_cuda_exact_cpp", 200000L, 32L, 50L, "inner_product", 0.99)
  expect_fields(x, list(
    tuning_shape_group = "medium_low_dim", tuning_k_bucket = 50L, tuning_target_recall_code = 99L,
    faiss_gpu_query_batch_size = 16384L, faiss_gpu_reuse_resources = FALSE,
    cache_fitted_indexes = FALSE, result_backend = "faiss_gpu_flat_ip",
    tuning_benchmark_basis = "seeded_from_cuda_exact_euclidean_pending_inner_product_sweep",
    tuning_benchmark_target_met = FALSE,
    tuning_benchmark_source = "hpc_exact_cuda_inner_product_seeded_from_euclidean_pending",
    tuning_rule = "hpc_cuda_exact_inner_product_medium_low_dim_k50_recall99"))
})

test_that("table hits of the other exact tuners carry their rows, sources and rule ids", {
  cases <- list(
    list("nn_tune_cpu_bruteforce_cpp", "cosine", 0.90, list(
      faiss_query_batch_size = 10000L, cache_fitted_indexes = TRUE, input_layout = C2,
      result_backend = "faiss_flat_cosine", tuning_benchmark_target_met = TRUE,
      tuning_benchmark_source = "hpc_bruteforce_cpu12_cosine_20260630_161535",
      tuning_rule = "hpc_cpu_bruteforce_cosine_small_n_k15_recall90")),
    # Recall 99 in this class has its own row: smaller batch, no reuse, and
    # a basis that does not report the target met.
    list("nn_tune_cpu_bruteforce_cpp", "cosine", 0.99, list(
      faiss_query_batch_size = 8192L, cache_fitted_indexes = FALSE, input_layout = L2,
      tuning_benchmark_target_met = FALSE,
      tuning_benchmark_basis = "best_available_partial_shape_datasets_bruteforce_recall1_coverage_2of3")),
    list("nn_tune_cpu_flat_cpp", "cosine", 0.99, list(
      faiss_query_batch_size = 10000L, cache_fitted_indexes = FALSE, input_layout = L2,
      tuning_benchmark_source = "hpc_flat_cpu12_cosine_20260701_015607",
      tuning_rule = "hpc_cpu_flat_cosine_small_n_k15_recall99")),
    list("nn_tune_cpu_flat_cpp", "euclidean", 0.90, list(
      faiss_query_batch_size = 10000L, cache_fitted_indexes = TRUE, input_layout = C1,
      tuning_benchmark_source = "hpc_flat_cpu12_euclidean_20260630_161409")),
    list("nn_tune_cuda_flat_cpp", "cosine", 0.95, list(
      faiss_gpu_query_batch_size = 10000L, faiss_gpu_reuse_resources = FALSE,
      cache_fitted_indexes = FALSE, result_backend = "faiss_gpu_flat_cosine", input_layout = L2,
      tuning_benchmark_target_met = TRUE,
      tuning_benchmark_source = "hpc_flat_cuda_cosine_20260702_120850",
      tuning_rule = "hpc_cuda_flat_cosine_small_n_k15_recall95")),
    list("nn_tune_cuda_flat_cpp", "cosine", 0.99, list(
      tuning_benchmark_basis = "best_available_all_shape_datasets",
      tuning_benchmark_target_met = FALSE)),
    list("nn_tune_cuda_bruteforce_cpp", "euclidean", 0.90, list(
      faiss_gpu_query_batch_size = 10000L, result_backend = "cuda_cuvs_bruteforce",
      resolved_backend = "cuda_cuvs_bruteforce", input_layout = L1,
      tuning_benchmark_target_met = TRUE,
      tuning_benchmark_source = "hpc_bruteforce_cuda_euclidean_20260630_181030",
      tuning_rule = "hpc_cuda_bruteforce_euclidean_small_n_k15_recall90")),
    list("nn_tune_cuda_bruteforce_cpp", "correlation", 0.90, list(
      input_layout = L2, tuning_benchmark_target_met = FALSE,
      tuning_benchmark_basis = "proxy_from_euclidean_cuvs_bruteforce_shape_k_batch_defaults",
      tuning_benchmark_source = "hpc_bruteforce_cuda_correlation_proxy_from_euclidean_20260630_181030")))
  for (cs in cases) {
    x <- vcall(cs[[1]], 10000L, 20L, 10L, cs[[2]], cs[[3]])
    expect_fields(x, cs[[4]], info = paste(cs[[1]], cs[[2]], cs[[3]]))
  }
})

test_that("a miss keeps the heuristic values and names the heuristic rule", {
  for (i in seq_len(nrow(exact_tuners))) {
    tu <- exact_tuners[i, ]
    cuda <- tu$device == "cuda"
    x <- vcall(tu$name, 100000L, NAi, 10L, "cosine", 0.99)
    prefix <- paste0(tu$device, "_", tu$method, "_")
    route <- if (tu$method == "bruteforce" && cuda) "cuda_cuvs_bruteforce"
             else if (cuda) "faiss_gpu_flat_cosine" else "faiss_flat_cosine"
    layout_expected <- if (cuda && tu$method != "exact") L2 else L1
    expect_fields(x, list(
      tuning_shape_group = "other", tuning_benchmark_basis = "",
      tuning_benchmark_target_met = FALSE, tuning_benchmark_source = "heuristic_fallback",
      tuning_rule = paste0(prefix, "other_k15_recall99"), recommended_n_threads = 12L,
      result_backend = route, resolved_backend = route, input_layout = layout_expected,
      recommended_output = "float", distance_type = "float32", input_type = "float32",
      cache_fitted_indexes = FALSE, tuning_large_n = TRUE), info = tu$name)
    if (cuda) {
      expect_identical(x$faiss_gpu_query_batch_size, tu$batch)
      expect_true(x$faiss_gpu_reuse_resources)
    } else {
      expect_identical(x$faiss_query_batch_size, tu$batch)
    }
  }
})

test_that("an unrecognised metric takes the metric fallback without a lookup", {
  routes <- c("faiss_flat_l2", "faiss_flat_l2", "faiss_flat_l2", "faiss_gpu_flat_l2",
              "faiss_gpu_flat_l2", "cuda_cuvs_bruteforce")
  for (i in seq_len(nrow(exact_tuners))) {
    tu <- exact_tuners[i, ]
    for (metric in c("Euclidean", "l2")) {
      x <- vcall(tu$name, 1000L, 50L, 10L, metric, 0.95)
      expect_fields(x, list(
        tuning_rule = paste0(tu$device, "_", tu$method, "_metric_fallback"),
        result_backend = routes[i], input_layout = L1, tuning_metric = metric,
        tuning_metric_aware = TRUE, tuning_benchmark_source = "heuristic_fallback",
        tuning_shape_group = "small_n"), info = paste(tu$name, metric))
    }
  }
})

test_that("counts are clamped and the batch never exceeds the rows", {
  for (n in list(0L, -3L, NAi)) {
    x <- vcall("nn_tune_cpu_exact_cpp", n, 10L, 10L, "euclidean", 0.95)
    expect_fields(x, list(tuning_shape_group = "small_n", faiss_query_batch_size = 1L,
                          tuning_large_n = FALSE))
  }
  for (k in list(NAi, 0L)) {
    x <- vcall("nn_tune_cpu_exact_cpp", 1000L, 10L, k, "euclidean", 0.95)
    expect_fields(x, list(tuning_k_bucket = 15L, tuning_small_k = TRUE))
  }
  # 131072 from the small_n row is reported as n.
  x <- vcall("nn_tune_cpu_exact_cpp", 100L, 10L, 10L, "euclidean", 0.95)
  expect_identical(x$faiss_query_batch_size, 100L)
  x <- vcall("nn_tune_cuda_exact_cpp", 100L, NAi, 10L, "euclidean", 0.95)
  expect_identical(x$faiss_gpu_query_batch_size, 100L)
  # Flag edges.
  f <- function(n, k) vcall("nn_tune_cpu_flat_cpp", n, 10L, k, "euclidean", 0.9)
  expect_false(f(49999L, 10L)$tuning_large_n)
  expect_true(f(50000L, 10L)$tuning_large_n)
  expect_false(f(1000L, 99L)$tuning_large_k)
  expect_true(f(1000L, 100L)$tuning_large_k)
  expect_true(f(1000L, 15L)$tuning_small_k)
  expect_false(f(1000L, 16L)$tuning_small_k)
})

test_that("the target recall is bucketed and echoed", {
  cases <- list(list(NA_real_, 0.99, 99L), list(0.5, 0.90, 90L), list(0.97, 0.95, 95L),
                list(Inf, 0.99, 99L))
  for (cs in cases) {
    x <- vcall("nn_tune_cuda_bruteforce_cpp", 1000L, 10L, 10L, "euclidean", cs[[1]])
    expect_identical(x$requested_target_recall, cs[[1]])
    expect_identical(x$target_recall, cs[[2]])
    expect_identical(x$tuning_target_recall_code, cs[[3]])
  }
})

test_that("CUDA tuners report reuse as faiss_gpu_reuse_resources, never cache_fitted_indexes", {
  for (name in exact_tuners$name[exact_tuners$device == "cuda"]) {
    for (n in c(1000L, 100000L, 2000000L)) for (p in c(10L, 500L)) {
      x <- vcall(name, n, p, 20L, "euclidean", 0.95)
      expect_false(x$cache_fitted_indexes)
    }
  }
  # Cosine on cuda exact keeps the converting layout; the other two go direct.
  expect_identical(vcall("nn_tune_cuda_exact_cpp", 10L, NAi, 5L, "cosine", 0.9)$input_layout, L1)
  expect_identical(vcall("nn_tune_cuda_flat_cpp", 10L, NAi, 5L, "correlation", 0.9)$input_layout, L2)
})
