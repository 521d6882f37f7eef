# Rows whose parameters and basis are stated reach the caller through the
# tuners unchanged: the values, the basis and the target-met flag. Two stated
# met bases were measured below their targets here and report not met.

# Shapes of each tuning group: n, p.
shape <- list(large_high_dim = c(100000L, 300L), large_low_dim = c(1000000L, 32L),
              medium_low_dim = c(100000L, 32L), small_n = c(1000L, 10L))
k_of <- c(`15` = 10L, `30` = 20L, `50` = 40L, `100` = 100L)
target_of <- c(`90` = 0.9, `95` = 0.95, `99` = 0.99)

# One case: routine, group, k bucket, recall code, metric, extra arguments
# after the target (by routine), expected values.
stated_case <- function(routine, group, kb, code, metric, values, basis, met) {
  list(routine = routine, group = group, kb = kb, code = code, metric = metric,
       values = values, basis = basis, met = met)
}
run_stated <- function(cs) {
  n <- shape[[cs$group]][1]; p <- shape[[cs$group]][2]
  k <- k_of[[as.character(cs$kb)]]; target <- target_of[[as.character(cs$code)]]
  switch(cs$routine,
         hnsw = vcall("nn_tune_faiss_hnsw_cpp", n, p, k, cs$metric, target, NAi, NAi, NAi, FALSE),
         ivf = vcall("nn_tune_faiss_ivf_cpp", n, p, k, cs$metric, target, "cpu", "ivf", NAi, NAi, FALSE),
         ivfpq = vcall("nn_tune_faiss_ivf_cpp", n, p, k, cs$metric, target, "cpu", "ivfpq", NAi, NAi, FALSE),
         nndescent = vcall("nn_tune_cpu_nndescent_cpp", n, p, k, cs$metric, target),
         nsg = vcall("nn_tune_native_nsg_cpp", n, p, k, cs$metric, "cpu", target, NAi, NAi),
         vamana = vcall("nn_tune_vamana_cpp", n, p, k, cs$metric, "cpu", target, NAi, NAi, NA_real_),
         vcall(paste0("nn_tune_", cs$routine, "_cpp"), n, p, k, cs$metric, target))
}
expect_stated <- function(cases) {
  for (cs in cases) {
    info <- paste(cs$routine, cs$metric, cs$group, cs$kb, cs$code)
    x <- run_stated(cs)
    expect_identical(x$tuning_shape_group, cs$group, info = info)
    expect_fields(x, cs$values, info = info)
    if (is.na(cs$basis)) {
      expect_true(nzchar(x$tuning_benchmark_basis), info = info)
    } else if (endsWith(cs$basis, "*")) {
      expect_true(startsWith(x$tuning_benchmark_basis, sub("*", "", cs$basis, fixed = TRUE)), info = info)
    } else {
      expect_identical(x$tuning_benchmark_basis, cs$basis, info = info)
    }
    expect_identical(x$tuning_benchmark_target_met, cs$met, info = info)
  }
}

test_that("stated graph rows give their values, basis and target-met flag", {
  hit <- "hit_all_shape_datasets"
  fm <- "fastest_meeting_target_all_shape_datasets"
  cases <- list(
    stated_case("hnsw", "large_high_dim", 15, 90, "euclidean", list(m = 12L, ef_construction = 80L, ef_search = 60L), hit, TRUE),
    stated_case("hnsw", "large_low_dim", 15, 95, "euclidean", list(m = 12L, ef_construction = 80L, ef_search = 60L,
                                                                  rule = "hpc_cpu_hnsw_large_low_dim_k15_recall95"), hit, TRUE),
    stated_case("hnsw", "small_n", 15, 90, "euclidean", list(m = 6L, ef_construction = 30L, ef_search = 15L), hit, TRUE),
    stated_case("hnsw", "large_low_dim", 100, 99, "euclidean", list(m = 32L, ef_construction = 240L, ef_search = 220L), hit, TRUE),
    stated_case("hnsw", "large_high_dim", 100, 99, "euclidean", list(m = 24L, ef_construction = 160L, ef_search = 120L), hit, TRUE),
    stated_case("hnsw", "small_n", 100, 99, "inner_product", list(m = 64L, ef_construction = 480L, ef_search = 720L), NA, FALSE),
    stated_case("hnsw", "small_n", 15, 99, "cosine", list(),
                "best_available_partial_shape_datasets_hnsw_recall99_coverage_2of3", FALSE),
    stated_case("nndescent", "small_n", 15, 90, "euclidean",
                list(pool_size = 40L, n_iters = 10L, max_candidates = 120L, n_random_projections = 8L), fm, TRUE),
    # Stated as met, measured here at recall 0.973.
    stated_case("nndescent", "medium_low_dim", 50, 99, "inner_product",
                list(pool_size = 220L, n_iters = 32L, max_candidates = 660L, n_random_projections = 40L),
                "best_available_all_shape_datasets", FALSE),
    stated_case("nsg", "large_high_dim", 15, 90, "euclidean", list(r = 4L, graph_k = 15L), fm, TRUE),
    stated_case("vamana", "small_n", 15, 90, "euclidean", list(r = 12L, search_l = 30L, alpha = 1), fm, TRUE),
    stated_case("vamana", "large_high_dim", 100, 99, "euclidean", list(r = 48L, search_l = 160L, alpha = 1.2), fm, TRUE),
    stated_case("vamana", "large_high_dim", 15, 90, "inner_product", list(r = 32L, search_l = 100L, alpha = 1.1),
                "best_available_all_shape_datasets", FALSE))
  # Inner product on large low-dimensional data: one setting, never met.
  for (kb in c(15, 30, 50, 100)) for (code in c(90, 95, 99)) {
    cases[[length(cases) + 1]] <- stated_case("hnsw", "large_low_dim", kb, code, "inner_product",
                                              list(m = 48L, ef_construction = 320L, ef_search = 400L),
                                              "best_recall_below_target*", FALSE)
  }
  expect_stated(cases)
})

test_that("stated IVF rows give their values, basis and target-met flag", {
  bp <- "best_available_partial_shape_datasets"
  expect_stated(list(
    stated_case("ivfpq", "large_high_dim", 15, 90, "euclidean", list(nlist = 530L, nprobe = 36L, pq_m = 56L, pq_nbits = 8L), bp, FALSE),
    stated_case("ivf", "large_high_dim", 15, 90, "euclidean", list(nlist = 1590L, nprobe = 160L), bp, FALSE),
    stated_case("ivf", "small_n", 15, 95, "euclidean", list(nlist = 240L, nprobe = 240L), bp, FALSE)))
  # Stated as met, measured here at recall 0.527.
  x <- vcall("nn_tune_faiss_ivf_cpp", 1000L, 2048L, 10L, "euclidean", 0.9, "cpu", "ivfpq_fastscan", NAi, NAi, FALSE)
  expect_fields(x, list(nlist = 38L, nprobe = 16L, pq_m = 32L, pq_nbits = 4L, ivfpq_fastscan_refine_factor = 4L,
                        ivfpq_fastscan_bbs = 32L, tuning_benchmark_basis = "best_available_all_shape_datasets",
                        tuning_benchmark_target_met = FALSE))
})

test_that("stated exact-search rows give their values, basis and target-met flag", {
  cases <- list(
    stated_case("cpu_exact", "large_high_dim", 15, 90, "euclidean", list(faiss_query_batch_size = 32768L, cache_fitted_indexes = FALSE),
                "fastest_meeting_target_exact_recall1_coverage_1of2", TRUE),
    stated_case("cpu_exact", "small_n", 15, 95, "euclidean", list(faiss_query_batch_size = 1000L, cache_fitted_indexes = TRUE),
                "fastest_meeting_target_exact_recall1_coverage_1of3", TRUE))
  # The recall-99 row of ("small_n", 15) differs from its neighbours.
  for (method in c("exact", "bruteforce", "flat")) {
    for (code in c(90, 95)) cases[[length(cases) + 1]] <- stated_case(paste0("cpu_", method), "small_n", 15, code, "correlation", list(),
                                                                      "fastest_meeting_target*", TRUE)
    cases[[length(cases) + 1]] <- stated_case(paste0("cpu_", method), "small_n", 15, 99, "correlation", list(),
                                              "best_recall_below_target*", FALSE)
  }
  for (method in c("bruteforce", "flat")) {
    for (code in c(90, 95)) cases[[length(cases) + 1]] <- stated_case(paste0("cpu_", method), "small_n", 15, code, "cosine",
                                                                      list(cache_fitted_indexes = TRUE), "fastest_meeting_target*", TRUE)
    cases[[length(cases) + 1]] <- stated_case(paste0("cpu_", method), "small_n", 15, 99, "cosine",
                                              list(cache_fitted_indexes = FALSE), "best_available*", FALSE)
  }
  # Inner product on the large groups: never met.
  for (g in c("large_high_dim", "large_low_dim")) for (kb in c(15, 30, 50, 100)) for (code in c(90, 95, 99)) {
    cases[[length(cases) + 1]] <- stated_case("cpu_exact", g, kb, code, "inner_product", list(),
                                              "best_available_partial_shape_datasets_exact_recall1_coverage_2of3", FALSE)
  }
  expect_stated(cases)
  # Batch sizes of the recall-99 exception (n below every size but the smallest).
  sizes <- function(routine) vapply(c(0.9, 0.95, 0.99), function(tg)
    vcall(routine, 49999L, 10L, 10L, "cosine", tg)$faiss_query_batch_size, 0L)
  expect_identical(sizes("nn_tune_cpu_bruteforce_cpp"), c(49999L, 49999L, 8192L))
  expect_identical(sizes("nn_tune_cpu_flat_cpp"), c(49999L, 49999L, 32768L))
})
