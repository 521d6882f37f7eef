cuvs_nnd <- function(n, p, k, metric = "euclidean", target = 0.9, gd = NAi, igd = NAi, it = NAi,
                     manual = FALSE) {
  vcall("nn_tune_cuvs_nndescent_cpp", n, p, k, metric, target, gd, igd, it, manual)
}
cpu_nnd <- function(n, p, k, metric = "euclidean", target = 0.9)
  vcall("nn_tune_cpu_nndescent_cpp", n, p, k, metric, target)
nsg <- function(n, p, k, metric = "euclidean", device = "cpu", target = 0.9, r = NAi, graph_k = NAi)
  vcall("nn_tune_native_nsg_cpp", n, p, k, metric, device, target, r, graph_k)
vamana <- function(n, p, k, metric = "euclidean", device = "cpu", target = 0.9, r = NAi,
                   search_l = NAi, alpha = NA_real_)
  vcall("nn_tune_vamana_cpp", n, p, k, metric, device, target, r, search_l, alpha)

benchmark_fields <- paste(
  "target_recall:d requested_target_recall:d tuning_policy:c tuning_rule:c tuning_metric:c",
  "tuning_shape_group:c tuning_k_bucket:i tuning_target_recall_code:i tuning_benchmark_basis:c",
  "tuning_benchmark_target_met:l tuning_benchmark_source:c")
cuvs_nnd_layout <- layout(paste(
  "graph_degree:i intermediate_graph_degree:i max_iterations:i requested_graph_degree:i",
  "requested_intermediate_graph_degree:i requested_max_iterations:i target_recall:d",
  "requested_target_recall:d tuning_policy:c tuning_rule:c tuning_metric:c tuning_backend:c",
  "tuning_method:c tuning_shape_group:c tuning_k_bucket:i tuning_target_recall_code:i",
  "tuning_benchmark_basis:c tuning_benchmark_source:c tuning_benchmark_target_met:l",
  "tuning_large_n:l tuning_small_k:l tuning_large_k:l tuning_source:c"))
cpu_nnd_layout <- layout(paste(
  "pool_size:i n_iters:i max_candidates:i n_random_projections:i", benchmark_fields,
  "tuning_large_n:l tuning_small_k:l tuning_source:c"))
nsg_layout <- layout(paste(
  "r:i graph_k:i requested_r:i requested_graph_k:i backend:c graph_k_cap:i seed_backend:c seed_k:i",
  benchmark_fields, "tuning_large_k:l tuning_high_dim:l tuning_source:c"))
vamana_layout <- layout(paste(
  "r:i search_l:i alpha:d requested_r:i requested_search_l:i requested_alpha:d seed_backend:c",
  "seed_k:i backend:c", benchmark_fields, "tuning_large_k:l tuning_high_dim:l tuning_source:c"))
faiss_nsg_layout <- layout(
  "r:i search_l:i build_type:i tuning_policy:c tuning_rule:c tuning_small_k:l tuning_large_k:l tuning_source:c")
faiss_nnd_layout <- layout(
  "graph_k:i n_iter:i search_l:i tuning_policy:c tuning_rule:c tuning_small_k:l tuning_large_k:l tuning_source:c")

test_that("the graph tuner lists have their layouts", {
  for (metric in c("euclidean", "cosine", "correlation", "inner_product", "x")) {
    for (device in c("cpu", "cuda", "gpu")) {
      expect_list_layout(nsg(1000L, 20L, 15L, metric, device), nsg_layout)
      expect_list_layout(nsg(NAi, NAi, NAi, metric, device, NA_real_, 5L, 5L), nsg_layout)
      expect_list_layout(vamana(1000L, 20L, 15L, metric, device), vamana_layout)
      expect_list_layout(vamana(NAi, NAi, NAi, metric, device, NA_real_, alpha = 1.1), vamana_layout)
    }
    for (manual in c(FALSE, TRUE)) {
      expect_list_layout(cuvs_nnd(1000L, 50L, 30L, metric, manual = manual), cuvs_nnd_layout)
      expect_list_layout(cuvs_nnd(NAi, NAi, NAi, metric, NA_real_, manual = manual), cuvs_nnd_layout)
    }
    expect_list_layout(cpu_nnd(1000L, 50L, 15L, metric), cpu_nnd_layout)
    expect_list_layout(cpu_nnd(NAi, NAi, NAi, metric, NA_real_), cpu_nnd_layout)
  }
  for (manual in c(FALSE, TRUE)) {
    expect_list_layout(vcall("nn_tune_faiss_nsg_cpp", 10L, NAi, NAi, NAi, manual), faiss_nsg_layout)
    expect_list_layout(vcall("nn_tune_faiss_nndescent_cpp", NAi, 5L, 5L, 5L, manual), faiss_nnd_layout)
  }
})

test_that("cuVS NN-descent: heuristics, table rows and the Euclidean seeding", {
  x <- cuvs_nnd(1000L, 50L, 15L, "inner_product")
  expect_fields(x, list(graph_degree = 15L, intermediate_graph_degree = 23L, max_iterations = 20L,
                        tuning_rule = "balanced_graph_search", tuning_benchmark_basis = "",
                        tuning_benchmark_source = "heuristic_fallback", tuning_benchmark_target_met = FALSE,
                        tuning_shape_group = "small_n", tuning_backend = "cuda", tuning_method = "nndescent",
                        tuning_policy = "auto_shape_k_target_recall"))
  x <- cuvs_nnd(1000L, 50L, 30L, "cosine")
  expect_fields(x, list(graph_degree = 30L, intermediate_graph_degree = 32L, max_iterations = 4L,
                        tuning_benchmark_basis = "fastest_meeting_target_all_shape_datasets_seeded_from_euclidean",
                        tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_nndescent_cuda_cosine_validation_pending_seeded_from_euclidean_20260630_173056",
                        tuning_rule = "hpc_cuda_nndescent_cosine_small_n_k30_recall90"))
  x <- cuvs_nnd(1000L, 50L, 30L, "euclidean")
  expect_fields(x, list(graph_degree = 30L, intermediate_graph_degree = 32L, max_iterations = 4L,
                        tuning_benchmark_basis = "fastest_meeting_target_all_shape_datasets",
                        tuning_benchmark_target_met = TRUE,
                        tuning_benchmark_source = "hpc_nndescent_cuda_euclidean_20260630_173056",
                        tuning_rule = "hpc_cuda_nndescent_small_n_k30_recall90"))
  x <- cuvs_nnd(1000L, 50L, 30L, "correlation")
  expect_fields(x, list(graph_degree = 30L, tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_nndescent_cuda_correlation_validation_pending_seeded_from_euclidean_20260630_173056",
                        tuning_rule = "hpc_cuda_nndescent_correlation_small_n_k30_recall90"))
  x <- cuvs_nnd(1000000L, 300L, 100L, "euclidean", 0.99)
  expect_fields(x, list(graph_degree = 192L, intermediate_graph_degree = 384L, max_iterations = 48L,
                        tuning_benchmark_basis = "best_available_all_shape_datasets",
                        tuning_benchmark_target_met = FALSE))
  # Keys the table lacks: large_low_dim with k bucket 100, medium_low_dim, p NA.
  for (args in list(list(1000000L, 32L, 100L), list(100000L, 32L, 15L), list(1000L, NAi, 15L))) {
    x <- cuvs_nnd(args[[1]], args[[2]], args[[3]])
    expect_identical(x$tuning_benchmark_source, "heuristic_fallback", info = paste(args, collapse = " "))
  }
  x <- cuvs_nnd(1000000L, 32L, 100L)
  expect_fields(x, list(graph_degree = 100L, intermediate_graph_degree = 150L, tuning_rule = "large_graph_search"))
})

test_that("cuVS NN-descent overrides and clamps", {
  x <- cuvs_nnd(10L, 50L, 20L)
  expect_fields(x, list(graph_degree = 20L, intermediate_graph_degree = 20L,
                        requested_graph_degree = 30L, requested_intermediate_graph_degree = 32L))
  expect_fields(cuvs_nnd(1000L, 50L, 30L, it = 0L), list(max_iterations = 1L, requested_max_iterations = 0L))
  expect_fields(cuvs_nnd(1000L, 50L, 30L, it = 500L), list(max_iterations = 200L, requested_max_iterations = 500L))
  x <- cuvs_nnd(1000L, 50L, 30L, gd = 5000L, igd = 2L)
  expect_fields(x, list(requested_graph_degree = 5000L, graph_degree = 999L,
                        requested_intermediate_graph_degree = 2L, intermediate_graph_degree = 999L))
  x <- cuvs_nnd(2000000L, 50L, 10L, manual = TRUE)
  expect_fields(x, list(tuning_policy = "manual_options", tuning_rule = "large_graph_search",
                        tuning_benchmark_source = "heuristic_fallback"))
  expect_true(cuvs_nnd(1000L, 50L, 10L)$tuning_small_k)
  expect_false(cuvs_nnd(1000L, 50L, 11L)$tuning_small_k)
  expect_true(cuvs_nnd(1000L, 50L, 100L)$tuning_large_k)
  expect_true(cuvs_nnd(1000000L, 50L, 20L)$tuning_large_n)
  expect_identical(cuvs_nnd(1000L, 50L, 20L, manual = TRUE)$tuning_rule, "balanced_graph_search")
  expect_identical(cuvs_nnd(1000L, 50L, 5L, manual = TRUE)$tuning_rule, "small_k_speed")
})

test_that("CPU NN-descent: rows, heuristics and the N = n - 1 clamp", {
  x <- cpu_nnd(5L, 3L, 10L)
  expect_fields(x, list(pool_size = 4L, n_iters = 10L, max_candidates = 4L, n_random_projections = 8L,
                        tuning_rule = "hpc_cpu_nndescent_small_n_k15_recall90",
                        tuning_benchmark_source = "hpc_nndescent_cpu12_euclidean_20260630_161409",
                        tuning_benchmark_target_met = TRUE, tuning_policy = "auto_shape_k_target_recall"))
  x <- cpu_nnd(1000L, 3L, 10L)
  expect_fields(x, list(pool_size = 40L, n_iters = 10L, max_candidates = 120L, n_random_projections = 8L))
  x <- cpu_nnd(100000L, 32L, 50L, "inner_product", 0.99)
  expect_fields(x, list(pool_size = 220L, n_iters = 32L, max_candidates = 660L, n_random_projections = 40L,
                        tuning_rule = "hpc_cpu_nndescent_inner_product_medium_low_dim_k50_recall99",
                        tuning_benchmark_source = "hpc_nndescent_cpu12_inner_product_20260701_090337"))
  expect_identical(cpu_nnd(1000L, 3L, 10L, "cosine")$tuning_benchmark_source,
                   "hpc_nndescent_cpu12_cosine_20260701_090337")
  expect_identical(cpu_nnd(1000L, 3L, 10L, "correlation")$tuning_benchmark_source,
                   "hpc_nndescent_cpu12_correlation_20260701_090337")
  # Heuristics: n, p, k, metric -> pool, iters, candidates, projections, rule
  cases <- list(
    list(100000L, 300L, 10L, "x", 25L, 4L, 120L, 8L, "large_n_random_projection_seed", "large_high_dim"),
    list(1000L, NAi, 10L, "euclidean", 25L, 5L, 120L, 6L, "balanced_random_projection_seed", "other"),
    list(1000L, NAi, 100L, "euclidean", 160L, 4L, 999L, 6L, "balanced_random_projection_seed", "other"),
    list(100000L, 100L, 40L, "cosine", 100L, 3L, 480L, 8L, "large_n_random_projection_seed", "other"),
    list(3L, NAi, 10L, "euclidean", 2L, 5L, 2L, 6L, "balanced_random_projection_seed", "other"))
  for (cs in cases) {
    x <- cpu_nnd(cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    expect_fields(x, list(pool_size = cs[[5]], n_iters = cs[[6]], max_candidates = cs[[7]],
                          n_random_projections = cs[[8]], tuning_rule = cs[[9]],
                          tuning_shape_group = cs[[10]], tuning_benchmark_basis = "",
                          tuning_benchmark_source = "heuristic_fallback"),
                  info = paste(cs[1:4], collapse = " "))
  }
  expect_true(cpu_nnd(1000L, 3L, 29L)$tuning_small_k)
  expect_false(cpu_nnd(1000L, 3L, 30L)$tuning_small_k)
  expect_false(cpu_nnd(49999L, 3L, 30L)$tuning_large_n)
  expect_true(cpu_nnd(50000L, 3L, 30L)$tuning_large_n)
  x <- cpu_nnd(NAi, NAi, NAi, "euclidean", NA_real_)
  expect_fields(x, list(pool_size = 1L, max_candidates = 1L, requested_target_recall = NA_real_,
                        target_recall = 0.99))
})

test_that("native NSG: HNSW seeding, rows, fallbacks and the correlation seeding on cuda", {
  x <- nsg(100000L, 200L, 10L)
  expect_fields(x, list(r = 32L, graph_k = 64L, seed_k = 64L, seed_backend = "faiss_hnsw",
                        tuning_rule = "high_recall_cpu_nsg", tuning_shape_group = "other",
                        graph_k_cap = 512L, tuning_high_dim = TRUE))
  x <- nsg(100000L, 300L, 10L)
  expect_fields(x, list(r = 4L, graph_k = 15L, seed_k = 15L, seed_backend = "faiss_hnsw",
                        tuning_rule = "hpc_cpu_nsg_large_high_dim_k15_recall90",
                        tuning_benchmark_target_met = TRUE,
                        tuning_benchmark_source = "hpc_nsg_cpu12_euclidean_20260630_161409",
                        tuning_policy = "auto_shape_k_metric_target_recall"))
  x <- nsg(100000L, 100L, 10L, "inner_product")
  expect_fields(x, list(r = 64L, graph_k = 192L, tuning_rule = "inner_product_cpu_nsg_candidate_refine",
                        seed_backend = "exact"))
  x <- nsg(1000L, 20L, 15L, "correlation", "cuda")
  expect_fields(x, list(r = 16L, graph_k = 40L, graph_k_cap = 255L, seed_backend = "exact",
                        tuning_benchmark_basis = "fastest_meeting_target_all_shape_datasets_seeded_from_cosine",
                        tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_nsg_cuda_correlation_validation_pending_seeded_from_cosine_20260702_211910",
                        tuning_rule = "hpc_cuda_nsg_correlation_small_n_k15_recall90", backend = "cuda"))
  x <- nsg(1000L, 20L, 15L, "inner_product", "cuda")
  expect_fields(x, list(r = 16L, graph_k = 40L,
                        tuning_benchmark_basis = "fastest_meeting_target_all_shape_datasets_seeded_from_cosine",
                        tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_nsg_cuda_inner_product_validation_pending_seeded_from_cosine_20260702_211910",
                        tuning_rule = "hpc_cuda_nsg_inner_product_small_n_k15_recall90"))
  x <- nsg(1000L, 20L, 15L, "cosine", "cuda")
  expect_fields(x, list(r = 16L, graph_k = 40L, tuning_benchmark_target_met = TRUE,
                        tuning_benchmark_source = "hpc_nsg_cuda_cosine_20260702_211910"))
  expect_identical(nsg(1000L, 20L, 15L, "correlation", "cpu")$tuning_benchmark_source,
                   "hpc_nsg_cpu12_correlation_20260701_090337")
  expect_identical(nsg(1000L, 20L, 15L, "inner_product", "cpu")$tuning_benchmark_source,
                   "hpc_nsg_cpu12_inner_product_20260701_090337")
  expect_identical(nsg(1000000L, 50L, 15L, "euclidean", "cuda")$tuning_benchmark_source,
                   "hpc_nsg_cuda_euclidean_20260702_013830")
  x <- nsg(1000L, 5L, 15L, "euclidean", "gpu")
  expect_fields(x, list(r = 48L, graph_k = 96L, graph_k_cap = 512L, seed_backend = "exact",
                        tuning_rule = "balanced_gpu_nsg", backend = "gpu",
                        tuning_benchmark_source = "heuristic_fallback"))
  x <- nsg(1000L, 5L, 60L, "x", "cpu")
  expect_fields(x, list(r = 64L, graph_k = 128L, tuning_rule = "high_recall_cpu_nsg", tuning_large_k = TRUE))
  for (metric in c("euclidean", "x")) for (device in c("cpu", "cuda")) {
    x <- nsg(2L, 5L, 1L, metric, device)
    expect_identical(c(x$r, x$graph_k, x$seed_k), c(1L, 1L, 1L))
  }
})

test_that("native NSG overrides put the tuner under manual options", {
  x <- nsg(1000000L, 50L, 15L, "euclidean", "cuda", graph_k = 9999L)
  expect_fields(x, list(requested_graph_k = 255L, graph_k = 255L, seed_k = 255L, r = 6L,
                        tuning_policy = "manual_options", tuning_rule = "manual_cuda_nsg",
                        tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_nsg_cuda_euclidean_20260702_013830"))
  expect_fields(nsg(1000L, 5L, 15L, r = 1L), list(requested_r = 2L, r = 2L, tuning_rule = "manual_cpu_nsg"))
  x <- nsg(1000L, 5L, 15L, r = 1000L)
  expect_fields(x, list(requested_r = 256L))
  expect_identical(x$r, min(256L, x$seed_k))
  x <- nsg(1000L, 5L, 15L, graph_k = 1L)
  expect_fields(x, list(requested_graph_k = 15L, graph_k = 15L))
  expect_false(nsg(1000L, 5L, 49L)$tuning_large_k)
  expect_true(nsg(1000L, 5L, 50L)$tuning_large_k)
  expect_false(nsg(1000L, 127L, 10L)$tuning_high_dim)
  expect_true(nsg(1000L, 128L, 10L)$tuning_high_dim)
})

test_that("Vamana: rows, fallbacks and alpha", {
  x <- vamana(100000L, 100L, 10L, "inner_product")
  expect_fields(x, list(r = 48L, search_l = 96L, seed_k = 96L, alpha = 1.2,
                        tuning_rule = "inner_product_vamana_candidate_refine"))
  x <- vamana(1000L, 5L, 15L)
  expect_fields(x, list(r = 12L, search_l = 30L, alpha = 1, requested_alpha = 1,
                        tuning_rule = "hpc_cpu_vamana_small_n_k15_recall90",
                        tuning_benchmark_target_met = TRUE,
                        tuning_benchmark_source = "hpc_vamana_cpu12_euclidean_20260630_161409",
                        tuning_policy = "auto_shape_k_metric_target_recall", backend = "cpu"))
  x <- vamana(100000L, 300L, 100L, target = 0.99)
  expect_fields(x, list(r = 48L, search_l = 160L, alpha = 1.2, seed_backend = "faiss_hnsw"))
  x <- vamana(100000L, 300L, 100L, "inner_product", "cuda", 0.99)
  expect_fields(x, list(r = 48L, search_l = 160L, alpha = 1.2, seed_backend = "exact",
                        tuning_benchmark_basis = "best_available_partial_shape_datasets_seeded_from_cosine",
                        tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_vamana_cuda_inner_product_validation_pending_seeded_from_cosine_20260702_232209"))
  x <- vamana(1000L, 20L, 15L, "correlation", "cuda")
  expect_fields(x, list(tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_vamana_cuda_correlation_validation_pending_seeded_from_cosine_20260702_232209",
                        tuning_rule = "hpc_cuda_vamana_correlation_small_n_k15_recall90"))
  expect_identical(vamana(1000L, 20L, 15L, "cosine", "cpu")$tuning_benchmark_source,
                   "hpc_vamana_cpu12_cosine_20260701_090337")
  x <- vamana(100000L, 200L, 10L)
  expect_fields(x, list(r = 32L, search_l = 64L, seed_backend = "faiss_hnsw", tuning_rule = "high_recall_vamana"))
  x <- vamana(1000L, 5L, 15L, "euclidean", "gpu")
  expect_fields(x, list(r = 48L, search_l = 96L, alpha = 1.2, tuning_rule = "balanced_vamana"))

  x <- vamana(1000L, 5L, 15L, alpha = 0.5)
  expect_fields(x, list(requested_alpha = 1, alpha = 1, tuning_policy = "manual_options",
                        tuning_rule = "manual_cpu_vamana", tuning_benchmark_target_met = FALSE))
  x <- vamana(1000L, 5L, 15L, alpha = 3)
  expect_fields(x, list(requested_alpha = 3, alpha = 2))
  for (a in c(Inf, -Inf, NaN, NA_real_)) {
    x <- vamana(1000L, 5L, 15L, alpha = a)
    expect_fields(x, list(alpha = 1, tuning_policy = "auto_shape_k_metric_target_recall",
                          tuning_rule = "hpc_cpu_vamana_small_n_k15_recall90"), info = a)
  }
  x <- vamana(1000L, 5L, 15L, search_l = 5000L)
  expect_fields(x, list(requested_search_l = 512L, search_l = 512L, seed_k = 512L,
                        tuning_rule = "manual_cpu_vamana"))
  x <- vamana(100L, 5L, 15L, search_l = 5000L)
  expect_fields(x, list(requested_search_l = 512L, search_l = 99L))
  x <- vamana(2L, 5L, 1L, r = 100L)
  expect_identical(c(x$r, x$search_l, x$seed_k, x$requested_r), c(1L, 1L, 1L, 100L))
})

test_that("the FAISS NSG and NN-descent tuners read k alone", {
  fn <- function(k, r = NAi, sl = NAi, bt = NAi, manual = FALSE)
    vcall("nn_tune_faiss_nsg_cpp", k, r, sl, bt, manual)
  expect_fields(fn(NAi), list(r = 48L, search_l = 200L, build_type = 1L, tuning_rule = "small_k_speed",
                              tuning_policy = "auto_k", tuning_small_k = TRUE, tuning_large_k = FALSE))
  expect_identical(fn(10L, bt = -3L)$build_type, 0L)
  expect_identical(fn(10L, bt = 0L)$build_type, 0L)
  expect_identical(fn(10L, bt = 7L)$build_type, 1L)
  expect_identical(fn(10L, r = 1L)$r, 2L)
  expect_identical(fn(10L, r = 1000L)$r, 512L)
  expect_fields(fn(2000L), list(search_l = 4096L, tuning_rule = "large_k_search_l"))
  expect_fields(fn(20L), list(search_l = 200L, tuning_rule = "balanced_k"))
  expect_fields(fn(100L), list(search_l = 400L))
  expect_fields(fn(5000L), list(search_l = 5000L))
  expect_identical(fn(20L, sl = 1L)$search_l, 20L)
  expect_identical(fn(20L, manual = TRUE)$tuning_policy, "manual_options")

  fd <- function(k, gk = NAi, it = NAi, sl = NAi, manual = FALSE)
    vcall("nn_tune_faiss_nndescent_cpp", k, gk, it, sl, manual)
  expect_fields(fd(NAi), list(graph_k = 100L, n_iter = 20L, search_l = 100L, tuning_rule = "small_k_speed",
                              tuning_policy = "auto_k"))
  expect_fields(fd(2000L), list(graph_k = 2000L, search_l = 4000L, tuning_rule = "large_k_graph_search"))
  expect_fields(fd(20L), list(graph_k = 100L, search_l = 100L, tuning_rule = "balanced_k"))
  expect_identical(fd(10L, it = 0L)$n_iter, 1L)
  expect_identical(fd(10L, it = 1000L)$n_iter, 100L)
  expect_identical(fd(10L, gk = 5000L)$graph_k, 1024L)
  expect_identical(fd(10L, gk = 5000L)$search_l, 1024L)
  expect_identical(fd(10L, sl = 9000L)$search_l, 4096L)
  expect_identical(fd(10L, manual = TRUE)$tuning_policy, "manual_options")
  # k near the int range: 2k and 4k stay in 64 bits.
  big <- .Machine$integer.max
  expect_identical(fd(big)$search_l, big)
  expect_identical(fn(big)$search_l, big)
})

test_that("more calibration rows reach the graph tuners unchanged", {
  x <- vamana(100000L, 300L, 10L, "inner_product", "cpu")
  expect_fields(x, list(r = 32L, search_l = 100L, alpha = 1.1,
                        tuning_benchmark_basis = "best_available_all_shape_datasets",
                        tuning_benchmark_target_met = FALSE,
                        tuning_benchmark_source = "hpc_vamana_cpu12_inner_product_20260701_090337"))
  x <- cuvs_nnd(1000000L, 32L, 50L, "cosine", 0.99)
  expect_fields(x, list(graph_degree = 96L, intermediate_graph_degree = 192L, max_iterations = 24L,
                        tuning_benchmark_basis = "best_available_all_shape_datasets_seeded_from_euclidean"))
  x <- nsg(1000000L, 32L, 10L, "euclidean", "cuda")
  expect_fields(x, list(r = 6L, graph_k = 16L, tuning_rule = "hpc_cuda_nsg_large_low_dim_k15_recall90"))
})
