# Validates every built-in calibration table against its stated layout, key
# coverage and order, value bounds, value sets, basis labels, fixed rows and
# the equalities between tables. The tables are read from the compiled arrays.

four <- c("large_high_dim", "large_low_dim", "medium_low_dim", "small_n")
fs_cuda <- c("small_high_dim", "small_low_dim", "medium_low_dim", "large_low_dim", "large_high_dim")
fs_cpu <- c("small_high_dim", "small_low_dim", "large_high_dim", "large_low_dim")
L1 <- "float32_column_major_payload_to_row_major"
L2 <- "float32_payload_direct_row_major"
C1 <- paste0(L1, ";fitted_index_query:", L1)
C2 <- paste0(L2, ";fitted_index_query:", L2)

# number, key blocks ("dev:group,group"; "-" device for tables without one),
# bounds ("field lo hi", "|"-separated; text fields list their values), number
# of distinct labels (NA for the measured tables, whose labels follow their
# measurements).
directory <- list(
  list(1, "-:four", "graph_degree 8 128|intermediate_graph_degree 16 512|ef 24 768", 1),
  list(2, "-:four", "graph_degree 8 96|intermediate_graph_degree 16 320|ef 24 480", 2),
  list(3, "-:four", "graph_degree 8 96|intermediate_graph_degree 16 320|ef 24 480", 2),
  list(4, "-:four", "graph_degree 8 128|intermediate_graph_degree 16 512|ef 24 768", 2),
  list(5, "-:four", "m 32 64|ef_construction 160 480|ef_search 120 720", NA),
  list(6, "-:four", "m 6 48|ef_construction 30 320|ef_search 20 400", NA),
  list(7, "-:four", "m 6 32|ef_construction 30 240|ef_search 15 220", NA),
  list(8, "-:four", "m 6 32|ef_construction 30 240|ef_search 15 220", NA),
  list(9, "-:four", "graph_degree 8 96|intermediate_graph_degree 16 320|search_width 1 12|itopk_size 16 512", 2),
  list(10, "-:four", "graph_degree 8 96|intermediate_graph_degree 16 320|search_width 1 12|itopk_size 16 512", 2),
  list(11, "-:four", "graph_degree 8 96|intermediate_graph_degree 16 320|search_width 1 12|itopk_size 16 512", 2),
  list(12, "cpu:four;cuda:four", "r 4 96|search_l 15 400|alpha 1 1.5", 5),
  list(13, "cpu:four", "r 4 96|search_l 30 400|alpha 1 1.5", 2),
  list(14, "cpu:four;cuda:four", "r 4 64|search_l 15 240|alpha 1 1.35", 2),
  list(15, "cpu:four;cuda:four", "r 4 48|search_l 15 160|alpha 1 1.2", 2),
  list(16, "cpu:four;cuda:four", "r 4 64|graph_k 15 180", 4),
  list(17, "cpu:four", "r 4 64|graph_k 15 180", 2),
  list(18, "cpu:four;cuda:four", "r 4 96|graph_k 15 256", 2),
  list(19, "cpu:four;cuda:four", "r 4 96|graph_k 15 256", 2),
  list(20, "-:nnd", "graph_degree 16 192|intermediate_graph_degree 32 384|max_iterations 4 48", 2),
  list(21, "-:nnd", "graph_degree 16 192|intermediate_graph_degree 32 384|max_iterations 4 48", 2),
  list(22, "-:four", "pool_size 30 220|n_iters 4 32|max_candidates 90 660|n_random_projections 3 40", 2),
  list(23, "-:four", "pool_size 30 160|n_iters 4 24|max_candidates 90 480|n_random_projections 3 32", 2),
  list(24, "-:four", "pool_size 40 160|n_iters 4 24|max_candidates 120 480|n_random_projections 3 32", 2),
  list(25, "-:four", "pool_size 40 160|n_iters 4 24|max_candidates 120 480|n_random_projections 3 32", 2),
  list(26, "cuda:fs5", "cuvs_ivf_batch_size 8192 65536", 0),
  list(27, "cpu:fs4;cuda:fs5", "nlist 19 8192|nprobe 8 8192|pq_m 14 64|pq_nbits 4 4|ivfpq_fastscan_refine_factor 0 48|ivfpq_fastscan_bbs 0 64", 13),
  list(28, "cpu:four;cuda:four", "nlist 132 8192|nprobe 17 8192|pq_m 10 64|pq_nbits 8 8", 10),
  list(29, "cpu:four;cuda:four", "nlist 19 7864|nprobe 4 7864|pq_m 10 75|pq_nbits 8 8", 11),
  list(30, "cpu:four", "nlist 30 7864|nprobe 4 7864|pq_m 16 96|pq_nbits 8 8", 9),
  list(31, "cpu:four;cuda:four", "nlist 132 6144|nprobe 4 2120|pq_m 10 64|pq_nbits 8 8", 3),
  list(32, "cpu:four;cuda:four", "nlist 30 7864|nprobe 6 7864", 13),
  list(33, "cpu:four;cuda:four", "nlist 60 6144|nprobe 4 316", 14),
  list(34, "cpu:four;cuda:four", "nlist 15 5898|nprobe 4 308", 14),
  list(35, "cpu:four;cuda:four", "nlist 30 5898|nprobe 4 2120", 2)
)

# Exact family: tuner, metric, device, backend, batch sizes, flagged rows,
# layout counts, basis counts (tables 36 to 59).
exact <- list(
  list(36, "cpu bruteforce", "inner_product", "faiss_flat_ip", c(2048, 8192, 32768, 65536, 131072), 6,
       c(L1 = 42, C1 = 6), c(best_available_partial_shape_datasets_bruteforce_recall1_coverage_2of3 = 24, fastest_meeting_target_bruteforce_recall1_coverage_1of1 = 12, fastest_meeting_target_bruteforce_recall1_coverage_3of3 = 12)),
  list(37, "cpu bruteforce", "correlation", "faiss_flat_correlation", c(2048, 8192, 32768, 65536, 131072), 15,
       c(L2 = 48), c(best_available_partial_shape_datasets_bruteforce_recall1_coverage_2of3 = 24, fastest_meeting_target_bruteforce_recall1_coverage_1of1 = 12, fastest_meeting_target_bruteforce_recall1_coverage_3of3 = 11, best_recall_below_target_bruteforce_recall1_coverage_2of3 = 1)),
  list(38, "cpu bruteforce", "cosine", "faiss_flat_cosine", c(2048, 8192, 65536, 131072), 23,
       c(L2 = 25, C2 = 23), c(best_available_partial_shape_datasets_bruteforce_recall1_coverage_2of3 = 25, fastest_meeting_target_bruteforce_recall1_coverage_1of1 = 12, fastest_meeting_target_bruteforce_recall1_coverage_3of3 = 11)),
  list(39, "cpu bruteforce", "euclidean", "faiss_flat_l2", c(2048, 8192, 32768, 65536), 12,
       c(L1 = 36, C1 = 12), c(fastest_meeting_target_bruteforce_recall1_coverage_1of2 = 21, fastest_meeting_target_bruteforce_recall1_coverage_1of1 = 12, fastest_meeting_target_bruteforce_recall1_coverage_1of3 = 12, fastest_meeting_target_bruteforce_recall1_coverage_2of2 = 3)),
  list(40, "cpu flat", "inner_product", "faiss_flat_ip", c(2048, 8192, 32768, 65536, 131072), 9,
       c(L1 = 39, C1 = 9), c(best_available_partial_shape_datasets_flat_recall1_coverage_2of3 = 24, fastest_meeting_target_flat_recall1_coverage_1of1 = 12, fastest_meeting_target_flat_recall1_coverage_3of3 = 12)),
  list(41, "cpu flat", "correlation", "faiss_flat_correlation", c(2048, 8192, 32768, 65536, 131072), 24,
       c(L2 = 48), c(best_available_partial_shape_datasets_flat_recall1_coverage_2of3 = 24, fastest_meeting_target_flat_recall1_coverage_1of1 = 12, fastest_meeting_target_flat_recall1_coverage_3of3 = 11, best_recall_below_target_flat_recall1_coverage_2of3 = 1)),
  list(42, "cpu flat", "cosine", "faiss_flat_cosine", c(2048, 8192, 32768, 65536, 131072), 20,
       c(L2 = 28, C2 = 20), c(best_available_partial_shape_datasets_flat_recall1_coverage_2of3 = 25, fastest_meeting_target_flat_recall1_coverage_1of1 = 12, fastest_meeting_target_flat_recall1_coverage_3of3 = 11)),
  list(43, "cuda bruteforce", "inner_product", "cuda_cuvs_bruteforce", c(1024, 4096, 16384, 32768, 65536), 36,
       c(L1 = 48), c(seeded_from_cuda_bruteforce_euclidean_pending_inner_product_sweep = 48)),
  list(44, "cuda bruteforce", "correlation", "cuda_cuvs_bruteforce", c(1024, 4096, 16384, 32768, 65536), 36,
       c(L2 = 48), c(proxy_from_euclidean_cuvs_bruteforce_shape_k_batch_defaults = 48)),
  list(45, "cuda bruteforce", "cosine", "cuda_cuvs_bruteforce", c(1024, 4096, 16384, 32768, 65536), 36,
       c(L2 = 48), c(proxy_from_euclidean_cuvs_bruteforce_shape_k_batch_defaults = 48)),
  list(46, "cuda bruteforce", "euclidean", "cuda_cuvs_bruteforce", c(1024, 4096, 16384, 32768, 65536), 36,
       c(L1 = 48), c(fastest_meeting_target_all_shape_datasets = 48)),
  list(47, "cuda flat", "inner_product", "faiss_gpu_flat_ip", c(1024, 4096, 16384, 32768), 18,
       c(L1 = 48), c(seeded_from_cuda_flat_euclidean_pending_inner_product_sweep = 48)),
  list(48, "cuda flat", "correlation", "faiss_gpu_flat_correlation", c(1024, 4096, 16384, 32768, 65536), 21,
       c(L2 = 48), c(fastest_meeting_target_flat_recall1 = 47, best_available_all_shape_datasets_flat_recall1 = 1)),
  list(49, "cuda flat", "cosine", "faiss_gpu_flat_cosine", c(1024, 4096, 16384, 32768, 65536), 18,
       c(L2 = 48), c(fastest_meeting_target_all_shape_datasets = 47, best_available_all_shape_datasets = 1)),
  list(50, "cuda flat", "euclidean", "faiss_gpu_flat_l2", c(1024, 4096, 16384, 32768), 18,
       c(L1 = 48), c(fastest_meeting_target_all_shape_datasets = 47, best_available_all_shape_datasets = 1)),
  list(51, "cpu flat", "euclidean", "faiss_flat_l2", c(2048, 8192, 65536, 131072), 9,
       c(L1 = 39, C1 = 9), c(fastest_meeting_target_flat_recall1_coverage_1of2 = 21, fastest_meeting_target_flat_recall1_coverage_1of1 = 12, fastest_meeting_target_flat_recall1_coverage_1of3 = 12, fastest_meeting_target_flat_recall1_coverage_2of2 = 3)),
  list(52, "cpu exact", "inner_product", "faiss_flat_ip", c(2048, 8192, 32768, 65536, 131072), 18,
       c(L1 = 30, C1 = 18), c(best_available_partial_shape_datasets_exact_recall1_coverage_2of3 = 24, fastest_meeting_target_exact_recall1_coverage_1of1 = 12, fastest_meeting_target_exact_recall1_coverage_3of3 = 12)),
  list(53, "cpu exact", "correlation", "faiss_flat_correlation", c(2048, 8192, 32768, 65536), 27,
       c(L2 = 48), c(best_available_partial_shape_datasets_exact_recall1_coverage_2of3 = 24, fastest_meeting_target_exact_recall1_coverage_1of1 = 12, fastest_meeting_target_exact_recall1_coverage_3of3 = 11, best_recall_below_target_exact_recall1_coverage_2of3 = 1)),
  list(54, "cpu exact", "cosine", "faiss_flat_cosine", c(2048, 8192, 32768, 65536, 131072), 27,
       c(C2 = 27, L2 = 21), c(best_available_partial_shape_datasets_exact_recall1_coverage_1of2 = 18, fastest_meeting_target_exact_recall1_coverage_1of1 = 12, best_available_partial_shape_datasets_exact_recall1_coverage_1of3 = 9, fastest_meeting_target_exact_recall1_coverage_2of2 = 6, best_available_partial_shape_datasets_exact_recall1_coverage_2of3 = 3)),
  list(55, "cuda exact", "inner_product", "faiss_gpu_flat_ip", c(1024, 4096, 16384, 32768, 65536), 24,
       c(L1 = 48), c(seeded_from_cuda_exact_euclidean_pending_inner_product_sweep = 48)),
  list(56, "cuda exact", "correlation", "faiss_gpu_flat_correlation", c(1024, 4096, 16384, 32768, 65536), 24,
       c(L2 = 48), c(fastest_meeting_target_exact_recall1 = 47, best_available_all_shape_datasets_exact_recall1 = 1)),
  list(57, "cuda exact", "cosine", "faiss_gpu_flat_cosine", c(1024, 4096, 16384, 32768, 65536), 15,
       c(L2 = 48), c(fastest_meeting_target_exact_recall1 = 47, best_available_all_shape_datasets_exact_recall1 = 1)),
  list(58, "cuda exact", "euclidean", "faiss_gpu_flat_l2", c(1024, 4096, 16384, 32768, 65536), 24,
       c(L1 = 48), c(fastest_meeting_target_exact_recall1 = 47, best_available_partial_shape_datasets_exact_recall1 = 1)),
  list(59, "cpu exact", "euclidean", "faiss_flat_l2", c(2048, 8192, 32768, 65536, 131072), 6,
       c(L1 = 42, C1 = 6), c(fastest_meeting_target_exact_recall1_coverage_1of1 = 12, fastest_meeting_target_exact_recall1_coverage_1of2 = 12, fastest_meeting_target_exact_recall1_coverage_1of3 = 12, fastest_meeting_target_exact_recall1_coverage_2of2 = 12))
)

all_labels <- c(
  "best_available_all_shape_datasets", "best_available_all_shape_datasets_exact_recall1", "best_available_all_shape_datasets_flat_recall1",
  "best_available_dataset_FashionMNIST", "best_available_dataset_FlowRepository", "best_available_large_low_dim_no_k100_run",
  "best_available_partial_shape_datasets", "best_available_partial_shape_datasets_bruteforce_recall1_coverage_2of3",
  "best_available_partial_shape_datasets_exact_recall1", "best_available_partial_shape_datasets_exact_recall1_coverage_1of2",
  "best_available_partial_shape_datasets_exact_recall1_coverage_1of3", "best_available_partial_shape_datasets_exact_recall1_coverage_2of3",
  "best_available_partial_shape_datasets_flat_recall1_coverage_2of3", "best_available_partial_shape_datasets_hnsw_recall99_coverage_2of3",
  sprintf("best_available_partial_shape_datasets_ivf_recall%s_coverage_%s", rep(c(90, 95, 99), each = 2), c("1of3", "2of3")),
  "best_available_partial_shape_datasets_ivfpq_recall90_coverage_1of3", "best_available_partial_shape_datasets_ivfpq_recall90_coverage_2of3",
  "best_available_partial_shape_datasets_ivfpq_recall95_coverage_1of3", "best_available_partial_shape_datasets_seeded_from_cosine",
  "best_recall_below_target_bruteforce_recall1_coverage_2of3", "best_recall_below_target_exact_recall1_coverage_2of3",
  "best_recall_below_target_flat_recall1_coverage_2of3", "best_recall_below_target_hnsw_recall90_coverage_3of3",
  "best_recall_below_target_hnsw_recall95_coverage_3of3", "best_recall_below_target_hnsw_recall99_coverage_1of1",
  "best_recall_below_target_hnsw_recall99_coverage_3of3", sprintf("best_recall_below_target_ivf_recall%d_coverage_3of3", c(90, 95, 99)),
  "cosine_validation_pending_seeded_from_euclidean_best_available_shape_policy", "cosine_validation_pending_seeded_from_euclidean_shape_policy",
  "fastest_meeting_target_all_shape_datasets", "fastest_meeting_target_all_shape_datasets_seeded_from_cosine",
  sprintf("fastest_meeting_target_bruteforce_recall1_coverage_%s", c("1of1", "1of2", "1of3", "2of2", "3of3")),
  "fastest_meeting_target_cuda_dataset_TabulaMuris", sprintf("fastest_meeting_target_dataset_%s", c("COIL20", "FashionMNIST", "FlowRepository", "USPS")),
  "fastest_meeting_target_exact_recall1", sprintf("fastest_meeting_target_exact_recall1_coverage_%s", c("1of1", "1of2", "1of3", "2of2", "3of3")),
  "fastest_meeting_target_flat_recall1", sprintf("fastest_meeting_target_flat_recall1_coverage_%s", c("1of1", "1of2", "1of3", "2of2", "3of3")),
  sprintf("fastest_meeting_target_hnsw_recall%s_coverage_%s", rep(c(90, 95, 99), each = 2), c("1of1", "3of3")),
  sprintf("fastest_meeting_target_ivf_recall%s_coverage_%s", rep(c(90, 95, 99), each = 2), c("1of1", "3of3")),
  "fastest_meeting_target_ivfpq_recall90_coverage_1of1", "fastest_meeting_target_ivfpq_recall95_coverage_1of1",
  "hit_all_shape_datasets", "inner_product_validation_pending_seeded_from_euclidean_best_available_shape_policy",
  "inner_product_validation_pending_seeded_from_euclidean_shape_policy", "proxy_from_euclidean_cuvs_bruteforce_shape_k_batch_defaults",
  sprintf("seeded_from_cuda_%s_euclidean_pending_inner_product_sweep", c("bruteforce", "exact", "flat", "hnsw", "ivf", "ivfpq")),
  sprintf("target_not_reached_best_available_cuda_dataset_%s", c("COIL20", "MNIST", "TabulaMuris", "USPS", "mass41")),
  sprintf("target_not_reached_best_available_ivfpq_recall%s_coverage_%s", rep(c(90, 95, 99), each = 2), c("0of1", "0of3")))

# The keys a table must hold, in storage order.
expected_keys <- function(spec) {
  groups_of <- list(four = four, fs5 = fs_cuda, fs4 = fs_cpu, nnd = c("large_high_dim", "large_low_dim", "small_n"))
  out <- list()
  for (block in strsplit(spec, ";", fixed = TRUE)[[1]]) {
    parts <- strsplit(block, ":", fixed = TRUE)[[1]]
    dev <- if (parts[1] == "-") "" else parts[1]
    for (g in groups_of[[parts[2]]]) {
      kbs <- if (parts[2] == "nnd" && g == "large_low_dim") c(15, 30, 50) else c(15, 30, 50, 100)
      out[[length(out) + 1]] <- data.frame(device = dev, shape_group = g,
                                           k_bucket = rep(kbs, each = 3), target_recall_code = rep(c(90, 95, 99), length(kbs)),
                                           stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, out)
}
# The CPU exact-family tables, whose batch sizes come from measurements.
cpu_exact_tables <- c(36:42, 51:54, 59)

key_of <- function(t) t[, c("device", "shape_group", "k_bucket", "target_recall_code")]
numbers_of <- function(t) t[, setdiff(names(t), c("device", "shape_group", "k_bucket", "target_recall_code", "benchmark_basis")), drop = FALSE]
strip <- function(x) { rownames(x) <- NULL; x }

test_that("there are 59 tables with 3,498 rows, each key once in the stored order", {
  tabs <- calibration_tables()
  expect_length(tabs, 59)
  expect_identical(sum(vapply(tabs, nrow, integer(1))), 3498L)
  specs <- c(vapply(directory, function(d) d[[2]], ""), rep("", 24))
  for (d in exact) specs[d[[1]]] <- paste0(if (startsWith(d[[2]], "cpu")) "cpu" else "cuda", ":four")
  for (i in seq_along(tabs)) {
    t <- tabs[[i]]
    expect_identical(strip(key_of(t)), strip(expected_keys(specs[i])), info = attr(t, "table_name"))
    expect_identical(attr(t, "device_keyed"), !startsWith(specs[i], "-"), info = attr(t, "table_name"))
  }
})

test_that("parameter values span exactly the stated bounds and value sets", {
  tabs <- calibration_tables()
  for (d in directory) {
    t <- tabs[[d[[1]]]]
    for (b in strsplit(d[[3]], "|", fixed = TRUE)[[1]]) {
      f <- strsplit(b, " ", fixed = TRUE)[[1]]
      expect_equal(range(t[[f[1]]]), as.numeric(f[2:3]), info = sprintf("table %d %s", d[[1]], f[1]))
    }
  }
  expect_true(all(tabs[[26]]$cuvs_ivf_batch_size %in% c(8192, 16384, 32768, 65536)))
  expect_true(all(tabs[[27]]$ivfpq_fastscan_bbs %in% c(0, 32, 64)))
  for (i in 12:15) expect_true(all(tabs[[i]]$alpha %in% c(1.0, 1.05, 1.1, 1.2, 1.35, 1.5)))
  for (i in 9:11) {
    expect_identical(c(table(tabs[[i]]$cagra_build_algo)),
                     c(auto = 16L, iterative_cagra_search = 12L, ivf_pq = 10L, nn_descent = 10L))
  }
})

# The IVF tables, whose "cpu" rows are rewritten from measurements: their
# label counts follow the measurements.
measured_ivf <- 27:35

test_that("basis labels come from the known set, in the stated numbers per table", {
  tabs <- calibration_tables()
  for (d in Filter(function(d) !is.na(d[[4]]) && !d[[1]] %in% measured_ivf, directory)) {
    basis <- tabs[[d[[1]]]]$benchmark_basis
    expect_identical(length(unique(basis[nzchar(basis)])), as.integer(d[[4]]), info = sprintf("table %d", d[[1]]))
  }
  expect_true(all(tabs[[26]]$benchmark_basis == ""))
  used <- unique(unlist(lapply(tabs, `[[`, "benchmark_basis")))
  used <- used[nzchar(used)]
  expect_length(all_labels, 95)
  expect_true(all(used %in% all_labels), info = paste(setdiff(used, all_labels), collapse = ", "))
})

test_that("exact-family tables hold their constants, batch sizes, flags, layouts and bases", {
  tabs <- calibration_tables()
  lay <- c(L1 = L1, L2 = L2, C1 = C1, C2 = C2)
  for (d in exact) {
    t <- tabs[[d[[1]]]]
    info <- sprintf("table %d (%s %s)", d[[1]], d[[2]], d[[3]])
    expect_true(all(t$recommended_n_threads == 12), info = info)
    expect_true(all(t$recommended_output == "float" & t$distance_type == "float32" & t$input_type == "float32"), info = info)
    expect_true(all(t$result_backend == d[[4]] & t$resolved_backend == d[[4]]), info = info)
    expect_setequal(unique(t$query_batch_size), d[[5]])
    expect_identical(sum(t$reuse), d[[6]], info = info)
    expect_true(all(t$reuse %in% c(0, 1)), info = info)
    got_layouts <- table(t$input_layout)
    want <- d[[7]]
    expect_identical(sort(c(got_layouts)), sort(setNames(as.integer(want), lay[names(want)])), info = info)
    cpu <- startsWith(d[[2]], "cpu")
    expect_identical(c(table(t$benchmark_basis))[sort(names(d[[8]]))], setNames(as.integer(d[[8]]), names(d[[8]]))[sort(names(d[[8]]))],
                     info = info)
    expect_setequal(unique(t$benchmark_basis), names(d[[8]]))
    if (cpu && d[[3]] != "correlation") {
      expect_identical(t$reuse == 1, grepl(";fitted_index_query:", t$input_layout, fixed = TRUE), info = info)
    }
    # The three recall codes of a class carry the same numbers, except the
    # recall-99 row of ("small_n", 15) in the cosine tables of cpu bruteforce and flat.
    block <- paste(t$shape_group, t$k_bucket)
    vals <- paste(t$query_batch_size, t$reuse, t$input_layout)
    for (b in unique(block)) {
      v <- vals[block == b]
      if (b == "small_n 15" && d[[1]] %in% c(38, 42)) {
        expect_identical(v[1], v[2], info = info)
        expect_false(v[3] == v[1], info = info)
      } else {
        expect_length(unique(v), 1)
      }
    }
    bases <- t$benchmark_basis
    special <- bases[block == "small_n 15"]
    # The recall-99 exception of ("small_n", 15): not met there, met at 90
    # and 95; every other class carries one basis.
    differs <- d[[1]] %in% c(37, 41, 53, 38, 42, 48, 49, 50, 56, 57, 58)
    if (differs) {
      expect_identical(special[1], special[2], info = info)
      expect_true(startsWith(special[1], "fastest_meeting_target"), info = info)
      expect_true(startsWith(special[3], if (d[[1]] %in% c(37, 41, 53)) "best_recall_below_target" else "best_available"), info = info)
    }
    for (b in setdiff(unique(block), if (differs) "small_n 15")) expect_length(unique(bases[block == b]), 1)
  }
  # Seeded and shared tables hold the euclidean numbers row for row.
  same <- function(a, b) expect_identical(strip(tabs[[a]][, c("recommended_n_threads", "query_batch_size", "reuse")]),
                                          strip(tabs[[b]][, c("recommended_n_threads", "query_batch_size", "reuse")]))
  same(55, 58); same(47, 50); same(43, 46); same(44, 46); same(45, 46)
})

test_that("exact-family telling rows hold", {
  tabs <- calibration_tables()
  t59 <- tabs[[59]]
  flagged <- unique(paste(t59$shape_group, t59$k_bucket)[t59$reuse == 1])
  expect_setequal(flagged, c("small_n 15", "small_n 30"))
  expect_true(all(t59$query_batch_size[t59$reuse == 1] == 131072))
  expect_true(all(t59$query_batch_size[t59$shape_group == "medium_low_dim"] == 2048))
  lhd <- t59[t59$shape_group == "large_high_dim", ]
  expect_equal(lhd$query_batch_size[lhd$k_bucket == 15], rep(32768, 3))
  expect_true(all(lhd$query_batch_size[lhd$k_bucket >= 50] == 131072))
  t52 <- tabs[[52]]
  large <- t52$shape_group %in% c("large_high_dim", "large_low_dim")
  expect_true(all(t52$benchmark_basis[large] == "best_available_partial_shape_datasets_exact_recall1_coverage_2of3"))
  sn <- function(i) tabs[[i]][tabs[[i]]$shape_group == "small_n" & tabs[[i]]$k_bucket == 15, ]
  expect_identical(sn(38)$query_batch_size, c(65536, 65536, 8192))
  expect_identical(sn(38)$input_layout, c(C2, C2, L2))
  expect_identical(sn(42)$query_batch_size, c(65536, 65536, 32768))
  expect_identical(sn(42)$reuse, c(1, 1, 0))
})

test_that("graph and IVF tables keep their stated properties", {
  tabs <- calibration_tables()
  for (i in 5:8) {
    t <- tabs[[i]]
    expect_true(all(t$ef_construction >= t$m), info = i)
    expect_true(all(t$ef_search >= t$k_bucket), info = i)
  }
  # Every euclidean HNSW row is stated met; the writer would mark one its
  # measurement misses, and none does.
  expect_true(all(tabs[[8]]$benchmark_basis == "hit_all_shape_datasets"))
  # The other HNSW tables: outcome, the row's recall code and the coverage
  # ("1of1" on medium_low_dim; the below-target labels known at recall 90 and
  # 95 are "3of3" only).
  for (i in 5:7) {
    t <- tabs[[i]]
    cov <- ifelse(t$shape_group == "medium_low_dim", "1of1", "3of3")
    met <- sprintf("fastest_meeting_target_hnsw_recall%d_coverage_%s", t$target_recall_code, cov)
    below <- sprintf("best_recall_below_target_hnsw_recall%d_coverage_%s", t$target_recall_code,
                     ifelse(t$target_recall_code < 99, "3of3", cov))
    odd <- i == 7 & t$shape_group == "small_n" & t$k_bucket == 15 & t$target_recall_code == 99
    expect_true(all((t$benchmark_basis == met | t$benchmark_basis == below)[!odd]), info = i)
    expect_identical(t$benchmark_basis[odd], rep("best_available_partial_shape_datasets_hnsw_recall99_coverage_2of3", sum(odd)))
  }
  lld5 <- tabs[[5]][tabs[[5]]$shape_group == "large_low_dim", ]
  expect_true(all(lld5$m == 48 & lld5$ef_construction == 320 & lld5$ef_search == 400))
  expect_true(all(startsWith(lld5$benchmark_basis, "best_recall_below_target")))

  # CAGRA: one set of keys, algorithms and numbers; bases by metric.
  expect_identical(strip(tabs[[9]][, -ncol(tabs[[9]])]), strip(tabs[[11]][, -ncol(tabs[[11]])]))
  expect_identical(strip(tabs[[10]][, -ncol(tabs[[10]])]), strip(tabs[[11]][, -ncol(tabs[[11]])]))
  odd <- with(tabs[[11]], shape_group == "small_n" & k_bucket == 15 & target_recall_code == 99)
  for (m in list(list(11, "fastest_meeting_target_all_shape_datasets", "best_available_all_shape_datasets"),
                 list(10, "cosine_validation_pending_seeded_from_euclidean_shape_policy", "cosine_validation_pending_seeded_from_euclidean_best_available_shape_policy"),
                 list(9, "inner_product_validation_pending_seeded_from_euclidean_shape_policy", "inner_product_validation_pending_seeded_from_euclidean_best_available_shape_policy"))) {
    expect_true(all(tabs[[m[[1]]]]$benchmark_basis[!odd] == m[[2]]))
    expect_identical(tabs[[m[[1]]]]$benchmark_basis[odd], m[[3]])
  }
  for (i in c(1:4, 9:11, 20, 21)) expect_true(all(tabs[[i]]$intermediate_graph_degree >= tabs[[i]]$graph_degree), info = i)

  # cuVS HNSW: inner product holds the euclidean numbers; euclidean shape rules.
  expect_identical(strip(numbers_of(tabs[[1]])), strip(numbers_of(tabs[[4]])))
  expect_true(all(tabs[[1]]$benchmark_basis == "seeded_from_cuda_hnsw_euclidean_pending_inner_product_sweep"))
  t4 <- tabs[[4]]
  h <- t4$shape_group == "large_high_dim"; s <- t4$shape_group == "small_n"; low <- !(h | s)
  expect_true(all(t4$graph_degree[h] == 96 & t4$intermediate_graph_degree[h] == 320 & t4$ef[h] == 480))
  expect_true(all(t4$graph_degree[s] == 128 & t4$intermediate_graph_degree[s] == 512 & t4$ef[s] == 768))
  expect_true(all(t4$benchmark_basis[h | s] == "best_available_all_shape_datasets"))
  expect_true(all(t4$benchmark_basis[low] == "fastest_meeting_target_all_shape_datasets"))
  expect_equal(range(t4$graph_degree[low]), c(8, 32))
  expect_equal(range(t4$intermediate_graph_degree[low]), c(16, 64))
  expect_equal(range(t4$ef[low]), c(24, 100))
  differ <- rowSums(numbers_of(tabs[[2]]) != numbers_of(tabs[[3]])) > 0
  expect_identical(sum(differ), 24L)

  # Seeded copies and device coverage.
  expect_identical(lapply(tabs[[20]], identity), lapply(tabs[[21]], identity))
  for (i in c(12, 16)) {
    cuda <- tabs[[i]]$device == "cuda"
    expect_true(all(endsWith(tabs[[i]]$benchmark_basis[cuda], "_seeded_from_cosine")), info = i)
    expect_false(any(endsWith(tabs[[i]]$benchmark_basis[!cuda], "_seeded_from_cosine")), info = i)
  }
  for (i in c(13, 17, 30)) expect_true(all(tabs[[i]]$device == "cpu"), info = i)
  for (i in 16:19) {
    expect_true(all(tabs[[i]]$r <= tabs[[i]]$graph_k & tabs[[i]]$graph_k >= tabs[[i]]$k_bucket), info = i)
    expect_true(all(tabs[[i]]$graph_k[tabs[[i]]$device == "cuda"] <= 255), info = i)
  }
  for (i in 12:15) expect_true(all(tabs[[i]]$r <= tabs[[i]]$search_l & tabs[[i]]$search_l >= tabs[[i]]$k_bucket), info = i)
  for (i in 27:35) expect_true(all(tabs[[i]]$nprobe <= tabs[[i]]$nlist), info = i)
  expect_true(any(tabs[[31]]$nlist == 2120 & tabs[[31]]$nprobe == 2120))
  expect_true(any(tabs[[35]]$nlist == 2120 & tabs[[35]]$nprobe == 2120))
  expect_true(any(tabs[[29]]$nlist == 7864 & tabs[[29]]$nprobe == 7864))
})

test_that("search widths and degrees do not shrink as the recall target or k rises", {
  tabs <- calibration_tables()
  grow <- list(`1` = c("graph_degree", "ef"), `2` = c("graph_degree", "ef"), `3` = c("graph_degree", "ef"),
               `4` = c("graph_degree", "ef"), `5` = c("m", "ef_search"), `6` = c("m", "ef_search"),
               `7` = c("m", "ef_search"), `8` = c("m", "ef_search"), `11` = c("graph_degree", "itopk_size"),
               `12` = c("r", "search_l"), `13` = c("r", "search_l"), `14` = c("r", "search_l"), `15` = c("r", "search_l"),
               `16` = c("r", "graph_k"), `17` = c("r", "graph_k"), `18` = c("r", "graph_k"), `19` = c("r", "graph_k"),
               `21` = c("graph_degree", "max_iterations"), `25` = c("pool_size", "n_iters"),
               `27` = "nprobe", `31` = "nprobe", `35` = "nprobe")
  for (i in names(grow)) {
    t <- tabs[[as.integer(i)]]
    by_code <- paste(t$device, t$shape_group, t$k_bucket)
    by_k <- paste(t$device, t$shape_group, t$target_recall_code)
    for (f in grow[[i]]) {
      expect_true(all(tapply(t[[f]], by_code, function(v) !is.unsorted(v))), info = sprintf("table %s %s by recall", i, f))
      if (i %in% c("27", "31", "35")) next  # probe counts follow the list count, not k
      expect_true(all(tapply(t[[f]], by_k, function(v) !is.unsorted(v))), info = sprintf("table %s %s by k", i, f))
    }
  }
  for (i in 22:25) expect_true(all(tabs[[i]]$pool_size >= tabs[[i]]$k_bucket & tabs[[i]]$max_candidates >= tabs[[i]]$pool_size), info = i)
  for (i in c(1:4, 20, 21)) expect_true(all(tabs[[i]][[if (i <= 4) "ef" else "graph_degree"]] >= tabs[[i]]$k_bucket), info = i)
  for (i in 9:11) expect_true(all(tabs[[i]]$itopk_size >= tabs[[i]]$k_bucket), info = i)
})

test_that("every fixed row is found by the first-match lookup", {
  tabs <- calibration_tables()
  fixed <- list(
    list(8, "", "large_high_dim", 15, 90, list(m = 12, ef_construction = 80, ef_search = 60, benchmark_basis = "hit_all_shape_datasets")),
    list(8, "", "small_n", 15, 90, list(m = 6, ef_construction = 30, ef_search = 15)),
    list(8, "", "large_low_dim", 100, 99, list(m = 32, ef_construction = 240, ef_search = 220)),
    list(8, "", "large_high_dim", 100, 99, list(m = 24, ef_construction = 160, ef_search = 120)),
    list(8, "", "large_low_dim", 15, 95, list(m = 12, ef_construction = 80, ef_search = 60, benchmark_basis = "hit_all_shape_datasets")),
    list(7, "", "small_n", 15, 99, list(benchmark_basis = "best_available_partial_shape_datasets_hnsw_recall99_coverage_2of3")),
    list(5, "", "small_n", 100, 99, list(m = 64, ef_construction = 480, ef_search = 720)),
    list(9, "", "large_high_dim", 15, 90, list(cagra_build_algo = "iterative_cagra_search", graph_degree = 48, intermediate_graph_degree = 128, search_width = 4, itopk_size = 128, benchmark_basis = "inner_product_validation_pending_seeded_from_euclidean_shape_policy")),
    list(11, "", "large_high_dim", 15, 99, list(cagra_build_algo = "nn_descent", graph_degree = 96, intermediate_graph_degree = 320, search_width = 12, itopk_size = 512)),
    list(11, "", "medium_low_dim", 15, 90, list(cagra_build_algo = "nn_descent", graph_degree = 8, intermediate_graph_degree = 16, search_width = 1, itopk_size = 16)),
    list(11, "", "large_low_dim", 100, 90, list(cagra_build_algo = "ivf_pq", graph_degree = 8, intermediate_graph_degree = 16, search_width = 1, itopk_size = 100)),
    list(11, "", "large_low_dim", 100, 95, list(cagra_build_algo = "ivf_pq", graph_degree = 8, intermediate_graph_degree = 16, search_width = 1, itopk_size = 100)),
    list(11, "", "large_low_dim", 100, 99, list(cagra_build_algo = "ivf_pq", graph_degree = 8, intermediate_graph_degree = 16, search_width = 1, itopk_size = 100)),
    list(11, "", "small_n", 30, 90, list(cagra_build_algo = "auto", graph_degree = 16, intermediate_graph_degree = 32, search_width = 1, itopk_size = 32)),
    list(11, "", "small_n", 30, 99, list(cagra_build_algo = "auto", graph_degree = 16, intermediate_graph_degree = 32, search_width = 1, itopk_size = 32)),
    list(3, "", "large_high_dim", 15, 99, list(graph_degree = 12, intermediate_graph_degree = 24, ef = 32, benchmark_basis = "best_available_all_shape_datasets")),
    list(2, "", "large_high_dim", 15, 99, list(graph_degree = 96, intermediate_graph_degree = 320, ef = 480)),
    list(12, "cpu", "large_high_dim", 15, 90, list(r = 32, search_l = 100, alpha = 1.1, benchmark_basis = "best_available_all_shape_datasets")),
    list(12, "cuda", "large_high_dim", 100, 99, list(r = 48, search_l = 160, alpha = 1.2, benchmark_basis = "best_available_partial_shape_datasets_seeded_from_cosine")),
    list(15, "cpu", "small_n", 15, 90, list(r = 12, search_l = 30, alpha = 1.0, benchmark_basis = "fastest_meeting_target_all_shape_datasets")),
    list(15, "cpu", "large_high_dim", 100, 99, list(r = 48, search_l = 160, alpha = 1.2, benchmark_basis = "fastest_meeting_target_all_shape_datasets")),
    list(16, "cuda", "small_n", 15, 90, list(r = 16, graph_k = 40, benchmark_basis = "fastest_meeting_target_all_shape_datasets_seeded_from_cosine")),
    list(18, "cuda", "small_n", 15, 90, list(r = 16, graph_k = 40, benchmark_basis = "fastest_meeting_target_all_shape_datasets")),
    list(19, "cpu", "large_high_dim", 15, 90, list(r = 4, graph_k = 15, benchmark_basis = "fastest_meeting_target_all_shape_datasets")),
    list(19, "cuda", "large_low_dim", 15, 90, list(r = 6, graph_k = 16, benchmark_basis = "fastest_meeting_target_all_shape_datasets")),
    list(20, "", "large_low_dim", 50, 99, list(graph_degree = 96, intermediate_graph_degree = 192, max_iterations = 24, benchmark_basis = "best_available_all_shape_datasets")),
    list(21, "", "small_n", 30, 90, list(graph_degree = 30, intermediate_graph_degree = 32, max_iterations = 4, benchmark_basis = "fastest_meeting_target_all_shape_datasets")),
    list(21, "", "large_high_dim", 100, 99, list(graph_degree = 192, intermediate_graph_degree = 384, max_iterations = 48, benchmark_basis = "best_available_all_shape_datasets")),
    # Measured at recall 0.973 on its group's data: reported as not met.
    list(22, "", "medium_low_dim", 50, 99, list(pool_size = 220, n_iters = 32, max_candidates = 660, n_random_projections = 40, benchmark_basis = "best_available_all_shape_datasets")),
    list(25, "", "small_n", 15, 90, list(pool_size = 40, n_iters = 10, max_candidates = 120, n_random_projections = 8, benchmark_basis = "fastest_meeting_target_all_shape_datasets")),
    list(26, "cuda", "small_high_dim", 15, 90, list(cuvs_ivf_batch_size = 8192, benchmark_basis = "")),
    # Measured at recall 0.527 on its group's data: reported as not met.
    list(27, "cpu", "small_high_dim", 15, 90, list(nlist = 38, nprobe = 16, pq_m = 32, pq_nbits = 4, ivfpq_fastscan_refine_factor = 4, ivfpq_fastscan_bbs = 32, benchmark_basis = "best_available_all_shape_datasets")),
    list(27, "cuda", "small_low_dim", 15, 90, list(nlist = 210, nprobe = 32, pq_m = 64, pq_nbits = 4, ivfpq_fastscan_refine_factor = 0, ivfpq_fastscan_bbs = 0, benchmark_basis = "target_not_reached_best_available_cuda_dataset_USPS")),
    list(31, "cpu", "large_high_dim", 15, 90, list(nlist = 530, nprobe = 36, pq_m = 56, pq_nbits = 8, benchmark_basis = "best_available_partial_shape_datasets")),
    list(35, "cpu", "large_high_dim", 15, 90, list(nlist = 1590, nprobe = 160, benchmark_basis = "best_available_partial_shape_datasets")),
    list(35, "cuda", "small_n", 100, 99, list(nlist = 30, nprobe = 30, benchmark_basis = "best_available_partial_shape_datasets")),
    list(35, "cpu", "small_n", 15, 95, list(nlist = 240, nprobe = 240, benchmark_basis = "best_available_partial_shape_datasets")),
    list(35, "cuda", "medium_low_dim", 15, 95, list(nlist = 265, nprobe = 9, benchmark_basis = "fastest_meeting_target_all_shape_datasets")),
    list(59, "cpu", "large_high_dim", 15, 90, list(recommended_n_threads = 12, query_batch_size = 32768, reuse = 0, recommended_output = "float", result_backend = "faiss_flat_l2", resolved_backend = "faiss_flat_l2", distance_type = "float32", input_type = "float32", input_layout = L1, benchmark_basis = "fastest_meeting_target_exact_recall1_coverage_1of2")),
    list(59, "cpu", "small_n", 15, 95, list(query_batch_size = 131072, reuse = 1, input_layout = C1, benchmark_basis = "fastest_meeting_target_exact_recall1_coverage_1of3")),
    list(55, "cuda", "medium_low_dim", 50, 99, list(query_batch_size = 16384, reuse = 0, result_backend = "faiss_gpu_flat_ip", benchmark_basis = "seeded_from_cuda_exact_euclidean_pending_inner_product_sweep"))
  )
  for (f in fixed) {
    info <- sprintf("table %d %s %s %d %d", f[[1]], f[[2]], f[[3]], f[[4]], f[[5]])
    at <- find_row(f[[1]], f[[2]], f[[3]], f[[4]], f[[5]])
    expect_false(is.na(at), info = info)
    row <- tabs[[f[[1]]]][at, ]
    for (field in names(f[[6]])) expect_equal(row[[field]], f[[6]][[field]], info = paste(info, field))
  }
})

test_that("the lookup misses keys a table lacks and matches texts exactly", {
  expect_true(is.na(find_row(8, "", "other", 15, 90)))
  expect_true(is.na(find_row(21, "", "medium_low_dim", 15, 90)))
  expect_true(is.na(find_row(21, "", "large_low_dim", 100, 90)))
  for (i in c(13, 17, 30)) expect_true(is.na(find_row(i, "cuda", "small_n", 15, 90)))
  expect_true(is.na(find_row(26, "cpu", "small_high_dim", 15, 90)))
  expect_true(is.na(find_row(27, "cpu", "medium_low_dim", 15, 90)))
  expect_false(is.na(find_row(27, "cuda", "medium_low_dim", 15, 90)))
  expect_true(is.na(find_row(35, "CPU", "small_n", 15, 90)))
  expect_true(is.na(find_row(35, "cpu", "small_n ", 15, 90)))
  expect_true(is.na(find_row(35, "cpu", "small_n", 16, 90)))
  # Tables without a device column ignore the device argument.
  expect_identical(find_row(8, "cuda", "small_n", 15, 90), find_row(8, "", "small_n", 15, 90))
})

test_that("the generated headers are up to date with the table sources", {
  root <- package_root()
  gen <- file.path(root, "tools", "generate_calibration_tables.R")
  skip_if_not(file.exists(gen), "table sources not available")
  old <- setwd(root)
  on.exit(setwd(old), add = TRUE)
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(gen), "--check"), stdout = TRUE, stderr = TRUE)
  expect_null(attr(out, "status"), info = paste(out, collapse = "\n"))
})

# The rows of `tables` reporting their target met (`met`) that the
# measurements do not back, each named ("table 59 cpu small_n k15 code 90")
# with the reason. A row is backed when its setting (`matches`: which
# measurements are of row r of table t) was measured for the table's metric
# (`metric_of`) and the row's k on every dataset of its shape group, each at or
# above the target; with `version`, only measurements made on that FAISS
# version count. The count of rows checked is attribute "checked".
unbacked_rows <- function(meas, tabs, tables, metric_of, matches, met, version = NULL) {
  problems <- character(0)
  checked <- 0L
  for (i in tables) {
    t <- tabs[[i]]
    for (r in which(met(t))) {
      checked <- checked + 1L
      dev <- if (is.null(t$device) || !nzchar(t$device[r])) "" else paste0(t$device[r], " ")
      row <- sprintf("table %d %s%s k%d code %d", i, dev, t$shape_group[r], t$k_bucket[r], t$target_recall_code[r])
      ds <- unique(meas$dataset[meas$shape_group == t$shape_group[r]])
      hit <- meas[meas$metric == metric_of(i, t) & meas$k == t$k_bucket[r] & meas$shape_group == t$shape_group[r] &
                  matches(meas, t, r), , drop = FALSE]
      if (!is.null(version)) hit <- hit[hit$faiss_version == version, , drop = FALSE]
      missing <- setdiff(ds, hit$dataset)
      low <- unique(hit$dataset[hit$recall < t$target_recall_code[r] / 100])
      why <- c(if (!length(ds)) "no dataset of its group measured",
               if (length(missing)) sprintf("no measurement of its setting%s on %s",
                                            if (is.null(version)) "" else paste0(" made on FAISS ", version),
                                            paste(missing, collapse = ", ")),
               if (length(low)) sprintf("recall below the target on %s", paste(low, collapse = ", ")))
      if (length(why)) problems[[row]] <- paste(why, collapse = "; ")
    }
  }
  structure(problems, checked = checked)
}
reports_met <- function(t) grepl("fastest_meeting_target", t$benchmark_basis, fixed = TRUE)
same_values <- function(params) function(meas, t, r) Reduce(`&`, lapply(params, function(f) meas[[f]] == t[[f]][r]))
# A batch-size row stands only on runs of its own batch size over every row
# of the dataset: the route clamps the batch to the query count, so a run of
# another size, or of fewer queries, may have split the queries otherwise.
same_batch <- function(meas, t, r) meas$query_batch_size == t$query_batch_size[r] & meas$query_n == meas$n
metric_by_table <- function(first) {
  m <- c("inner_product", "correlation", "cosine", "euclidean")
  function(i, t) m[[i - first + 1]]
}
flat_metric <- function(i, t) c(faiss_flat_l2 = "euclidean", faiss_flat_cosine = "cosine",
                                faiss_flat_correlation = "correlation", faiss_flat_ip = "inner_product")[[t$result_backend[1]]]

test_that("the backing check names every met row without measurements of its own batch size and FAISS", {
  rows <- function(group, code, batch) data.frame(device = "cpu", shape_group = group, k_bucket = 15, target_recall_code = code,
                                                  query_batch_size = batch, result_backend = "faiss_flat_l2",
                                                  benchmark_basis = "fastest_meeting_target_exact_recall1_coverage_1of1")
  tabs <- list(rbind(rows("small_n", c(90, 95, 99), c(131072, 2048, 8192)), rows("large_high_dim", c(90, 95), c(65536, 2048))))
  runs <- function(dataset, group, n, query_n, batch, recall, version)
    data.frame(dataset = dataset, shape_group = group, n = n, query_n = query_n, metric = "euclidean", k = 15,
               query_batch_size = batch, search_batch_size = pmin(batch, query_n), recall = recall, faiss_version = version)
  meas <- rbind(runs("fmnist_test", "small_n", 10000, 10000, c(32768, 2048, 8192), c(1, 1, 0.985), c("9.9.9", "1.7.3", "9.9.9")),
                runs("fmnist_train", "large_high_dim", 60000, c(16384, 60000), c(65536, 2048), 1, "9.9.9"))
  got <- unbacked_rows(meas, tabs, 1, flat_metric, same_batch, reports_met, version = "9.9.9")
  missing <- function(d) paste("no measurement of its setting made on FAISS 9.9.9 on", d)
  expect_identical(got, structure(c(
    # 32768 clamped to the 10,000 queries made one call, as 131072 would
    "table 1 cpu small_n k15 code 90" = missing("fmnist_test"),
    # measured on another FAISS only
    "table 1 cpu small_n k15 code 95" = missing("fmnist_test"),
    "table 1 cpu small_n k15 code 99" = "recall below the target on fmnist_test",
    # 16,384 queries in one call are no whole self-search
    "table 1 cpu large_high_dim k15 code 90" = missing("fmnist_train")), checked = 5L))
  expect_length(unbacked_rows(meas, tabs, 1, flat_metric, same_batch, function(t) t$query_batch_size == 2048 & t$shape_group != "small_n",
                              version = "9.9.9"), 0)
})

test_that("every measured row reporting its target met is backed by committed measurements", {
  tabs <- calibration_tables()
  faiss <- linked_faiss_version()
  # Every row not backed fails on its own, named; a floor on the rows checked
  # keeps a renamed label or a lost table from passing unchecked.
  expect_backed <- function(file, tables, metric_of, matches, met, version, at_least) {
    got <- unbacked_rows(read_measurement_file(file), tabs, tables, metric_of, matches, met, version)
    for (row in names(got)) expect(FALSE, sprintf("%s: %s", row, got[[row]]))
    expect_gte(attr(got, "checked"), at_least, label = paste("rows checked against", file))
  }
  expect_backed("cpu_nndescent.tsv", 22:25, metric_by_table(22),
                same_values(c("pool_size", "n_iters", "max_candidates", "n_random_projections")), reports_met, NULL, 80)
  expect_backed("faiss_hnsw.tsv", 5:8, metric_by_table(5), same_values(c("m", "ef_construction", "ef_search")),
                function(t) reports_met(t) | t$benchmark_basis == "hit_all_shape_datasets", faiss, 150)
  expect_backed("cpu_flat_batches.tsv", cpu_exact_tables, flat_metric, same_batch, reports_met, faiss, 250)
  # IVF kinds share one file; the fast-scan table was measured for euclidean.
  ivf_route <- c(`27` = "fastscan", `28` = "ivfpq", `29` = "ivfpq", `30` = "ivfpq", `31` = "ivfpq",
                 `32` = "ivf", `33` = "ivf", `34` = "ivf", `35` = "ivf")
  columns <- c(nlist = "nlist", nprobe = "nprobe", pq_m = "pq_m", pq_nbits = "pq_nbits",
               ivfpq_fastscan_refine_factor = "refine_factor", ivfpq_fastscan_bbs = "bbs")
  ivf_metric <- function(i, t) if (i == 27) "euclidean" else metric_by_table(if (i <= 31) 28 else 32)(i, t)
  same_ivf <- function(meas, t, r) {
    i <- attr(t, "table_number")
    Reduce(`&`, lapply(intersect(names(columns), names(t)), function(f) meas[[columns[[f]]]] == t[[f]][r]),
           meas$route == ivf_route[[as.character(i)]])
  }
  expect_backed("faiss_ivf.tsv", 27:35, ivf_metric, same_ivf, function(t) t$device == "cpu" & reports_met(t), faiss, 120)
})
