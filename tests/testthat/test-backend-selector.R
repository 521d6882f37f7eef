# The static backend selector: every decision rule of the CPU and CUDA trees,
# the explicit routes, the two refusals and the BackendSelection list.

select_backend <- function(...) {
  a <- list(resolved_public_backend = "cpu_auto", requested_backend = "cpu", requested_method = "auto",
            metric = "euclidean", n = 20000L, p = 3L, n_points = NULL, k = 10L, self_query = TRUE,
            exclude_self = TRUE, cuda_available = FALSE, cuvs_available = FALSE, faiss_available = FALSE,
            faiss_gpu_available = FALSE, unused = "", ivf_min_n = 50000L, ivf_min_work = 1e9,
            i18 = 0L, i19 = 0L, d20 = 0, i21 = 0L, i22 = 0L, i23 = 0L, d24 = 0,
            exact_work_threshold = 1e9, faiss_flat_work_threshold = 1e8, target_recall = 0.95,
            tuning = "auto")
  over <- list(...)
  a[names(over)] <- over
  if (is.null(a$n_points)) a$n_points <- a$n
  a$n <- as.integer(a$n); a$p <- as.integer(a$p); a$n_points <- as.integer(a$n_points); a$k <- as.integer(a$k)
  do.call(vcall, c(list("nn_auto_select_backend_cpp"), unname(a)))
}

selection_types <- c(
  policy = "character", slow_tuning = "logical", requested_backend = "character",
  requested_method = "character", resolved_public_backend = "character", explicit_backend = "logical",
  explicit_method = "logical", backend_decision = "character", method_decision = "character",
  selected_backend = "character", predicted_backend = "character", predicted_method = "character",
  predicted_device = "character", reason = "character", error = "character", n = "integer", p = "integer",
  n_points = "integer", k = "integer", metric = "character", self_query = "logical",
  exclude_self = "logical", work_size = "double", target_recall = "double",
  requested_target_recall = "double", target_recall_code = "integer",
  calibration_hardware_profile_id = "character", calibration_cpu_model = "character",
  calibration_cpu_threads = "integer", calibration_gpu_model = "character",
  calibration_gpu_host_threads = "integer", calibration_gpu_memory_gib = "double",
  calibration_gpu_driver = "character", hardware_policy_portability = "character",
  cuda_auto_rule = "character", cuda_auto_shape_group = "character",
  auto_method_policy = "character", tuning = "character")

test_that("BackendSelection has its 38 elements, types and fixed values in order", {
  r <- select_backend(tuning = "fast")
  expect_identical(names(r), names(selection_types))
  expect_identical(vapply(r, typeof, ""), selection_types)
  expect_true(all(lengths(r) == 1))
  expect_null(attr(r, "class"))
  expect_identical(r[c("policy", "slow_tuning", "explicit_backend", "backend_decision",
                       "calibration_hardware_profile_id", "calibration_cpu_model", "calibration_cpu_threads",
                       "calibration_gpu_model", "calibration_gpu_host_threads", "calibration_gpu_memory_gib",
                       "calibration_gpu_driver", "hardware_policy_portability", "tuning")],
                   list(policy = "cpp_static_shape_k_metric_selector", slow_tuning = FALSE, explicit_backend = TRUE,
                        backend_decision = "explicit_cpu", calibration_hardware_profile_id = "qvx_hpc_cpu12_nvidia_l40s_2026",
                        calibration_cpu_model = NA_character_, calibration_cpu_threads = 12L,
                        calibration_gpu_model = "NVIDIA L40S", calibration_gpu_host_threads = 2L,
                        calibration_gpu_memory_gib = 44.39, calibration_gpu_driver = "595.58.03",
                        hardware_policy_portability = "static_policy_applied_on_capability_compatible_runtime",
                        tuning = "fast"))
  expect_identical(r$work_size, 20000 * 20000 * 3)
  expect_identical(r[c("n", "p", "n_points", "k", "metric", "self_query", "exclude_self")],
                   list(n = 20000L, p = 3L, n_points = 20000L, k = 10L, metric = "euclidean",
                        self_query = TRUE, exclude_self = TRUE))
})

# One case per rule: arguments, then the expected route, reason, CUDA rule
# and CUDA shape group ("" where none).
big <- list(n = 1e6, p = 32, faiss_available = TRUE)
rule_cases <- list(
  # CPU tree, euclidean
  list("grid self search", list(), "cpu_grid", "cpu_auto_shape_selector", "", ""),
  list("grid needs k >= 2", list(k = 1L), "cpu", "cpu_auto_shape_selector", "", ""),
  list("grid needs p of 2 or 3", list(p = 4L), "cpu_nndescent", "cpu_auto_shape_selector", "", ""),
  list("work within the exact threshold", list(p = 50, exact_work_threshold = 1e12, faiss_available = TRUE), "cpu", "cpu_auto_shape_selector", "", ""),
  list("few rows stay exact", list(n = 4999, p = 500, faiss_available = TRUE, exact_work_threshold = 1), "cpu", "cpu_auto_shape_selector", "", ""),
  list("one column stays exact", list(n = 1e6, p = 1, faiss_available = TRUE), "cpu", "cpu_auto_shape_selector", "", ""),
  list("large low-dim self query takes IVF", c(big, target_recall = 0.99), "faiss_ivf", "cpu_auto_shape_selector", "", ""),
  list("very large low-dim self query at 0.90 takes IVF", modifyList(big, list(n = 2e6, target_recall = 0.9)), "faiss_ivf", "cpu_auto_shape_selector", "", ""),
  list("very large low-dim self query at 0.95 takes HNSW", modifyList(big, list(n = 2e6, target_recall = 0.95)), "faiss_hnsw", "cpu_auto_shape_selector", "", ""),
  list("very large low-dim self query at 0.99 takes HNSW", modifyList(big, list(n = 2e6, target_recall = 0.99)), "faiss_hnsw", "cpu_auto_shape_selector", "", ""),
  list("large query set takes HNSW", c(big, self_query = FALSE), "faiss_hnsw", "cpu_auto_shape_selector", "", ""),
  list("high-dim self query takes HNSW", list(n = 1e6, p = 100, faiss_available = TRUE), "faiss_hnsw", "cpu_auto_shape_selector", "", ""),
  list("no FAISS: NN-descent for large self work", list(n = 1e5, p = 200, k = 60), "cpu_nndescent", "cpu_auto_shape_selector", "", ""),
  list("no FAISS, small k: exact", list(n = 1e5, p = 200, k = 9), "cpu", "cpu_auto_shape_selector", "", ""),
  list("no FAISS, query set: exact", list(n = 1e5, p = 200, k = 60, self_query = FALSE), "cpu", "cpu_auto_shape_selector", "", ""),
  # CPU tree, other metrics
  list("cosine grid self search", list(metric = "cosine", p = 2), "cpu_grid", "cpu_auto_shape_selector", "", ""),
  list("cosine query set never takes the grid", list(metric = "cosine", p = 2, self_query = FALSE), "cpu", "cpu_auto_shape_selector", "", ""),
  list("inner product never takes the grid", list(metric = "inner_product", p = 2), "cpu", "cpu_auto_shape_selector", "", ""),
  list("cosine query set takes FAISS Flat", list(metric = "cosine", n = 1e5, p = 50, faiss_available = TRUE, self_query = FALSE), "faiss_flat_cosine", "cpu_auto_shape_selector", "", ""),
  list("correlation small k takes FAISS Flat", list(metric = "correlation", n = 1e5, p = 50, faiss_available = TRUE, k = 9), "faiss_flat_correlation", "cpu_auto_shape_selector", "", ""),
  list("inner product few rows take FAISS Flat", list(metric = "inner_product", n = 4999, p = 5000, faiss_available = TRUE), "faiss_flat_ip", "cpu_auto_shape_selector", "", ""),
  list("flat candidate within exact work: exact", list(metric = "cosine", n = 1e5, p = 50, faiss_available = TRUE, exact_work_threshold = 1e12), "cpu", "cpu_auto_shape_selector", "", ""),
  list("flat candidate, large self work: HNSW", list(metric = "cosine", n = 1e5, p = 50, faiss_available = TRUE), "faiss_hnsw", "cpu_auto_shape_selector", "", ""),
  list("unknown metric with FAISS: HNSW", list(metric = "manhattan", n = 1e5, p = 50, faiss_available = TRUE), "faiss_hnsw", "cpu_auto_shape_selector", "", ""),
  list("cosine without FAISS, large k: NSG", list(metric = "cosine", n = 1e5, p = 200, k = 60), "cpu_nsg", "cpu_auto_shape_selector", "", ""),
  list("cosine without FAISS, moderate shape: NN-descent", list(metric = "cosine", n = 1e5, p = 50, k = 10), "cpu_nndescent", "cpu_auto_shape_selector", "", ""),
  list("cosine without FAISS, work below 5e8: exact", list(metric = "cosine", n = 1e4, p = 4, k = 10, exact_work_threshold = 1e8), "cpu", "cpu_auto_shape_selector", "", ""),
  list("cosine query set without FAISS: exact", list(metric = "cosine", n = 1e5, p = 200, k = 60, self_query = FALSE), "cpu", "cpu_auto_shape_selector", "", ""),
  # CUDA tree
  list("CUDA grid", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", cuda_available = TRUE), "cuda_grid", "cuda_auto_grid", "cuda_auto_grid", "grid_2d3d"),
  list("CUDA cosine on FAISS GPU", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", metric = "cosine", p = 50, faiss_gpu_available = TRUE, cuvs_available = TRUE), "faiss_gpu_flat_cosine", "cuda_auto_non_euclidean_metric_route", "cuda_auto_non_euclidean_metric_route", "medium_low_dim"),
  list("CUDA correlation on FAISS GPU", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", metric = "correlation", p = 50, faiss_gpu_available = TRUE, cuda_available = TRUE), "faiss_gpu_flat_correlation", "cuda_auto_non_euclidean_metric_route", "cuda_auto_non_euclidean_metric_route", "medium_low_dim"),
  list("CUDA other metric on FAISS GPU", list(resolved_public_backend = "gpu_auto", requested_backend = "cuda", metric = "manhattan", n = 3000, p = 2000, faiss_gpu_available = TRUE, cuda_available = TRUE), "faiss_gpu_flat_ip", "cuda_auto_non_euclidean_metric_route", "cuda_auto_non_euclidean_metric_route", "small_n_very_high_dim"),
  list("CUDA inner product on cuVS", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", metric = "inner_product", p = 50, cuvs_available = TRUE), "cuda_cuvs_bruteforce", "cuda_auto_non_euclidean_metric_route", "cuda_auto_non_euclidean_metric_route", "medium_low_dim"),
  list("CUDA query set on FAISS GPU", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", p = 50, self_query = FALSE, faiss_gpu_available = TRUE, cuda_available = TRUE), "faiss_gpu_flat_l2", "cuda_auto_query_flat", "cuda_auto_query_flat", "medium_low_dim"),
  list("CUDA query set on cuVS", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", p = 50, self_query = FALSE, cuvs_available = TRUE), "cuda_cuvs_bruteforce", "cuda_auto_query_flat", "cuda_auto_query_flat", "medium_low_dim"),
  list("CUDA query set on own kernels", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", p = 50, self_query = FALSE, cuda_available = TRUE), "cuda", "cuda_auto_query_flat", "cuda_auto_query_flat", "medium_low_dim"),
  list("CUDA large low-dim IVF", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", cuda_available = TRUE, n = 6e5, p = 32, faiss_gpu_available = TRUE), "faiss_gpu_ivf_flat", "cuda_auto_ivf_large_low_dim_measured_fastest", "cuda_auto_ivf_large_low_dim_measured_fastest", "large_low_dim"),
  list("CUDA large low-dim, other point set: flat", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", cuda_available = TRUE, n = 6e5, p = 32, n_points = 5e5, faiss_gpu_available = TRUE), "faiss_gpu_flat_l2", "cuda_auto_flat_vs_ivf_select_flat_no_ivf_route", "cuda_auto_flat_vs_ivf_select_flat_no_ivf_route", "large_low_dim"),
  list("CUDA large high-dim, lower recall tier", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", cuda_available = TRUE, n = 6e5, p = 300, faiss_gpu_available = TRUE), "faiss_gpu_ivf_flat", "cuda_auto_ivf_large_high_dim_lower_recall_tier", "cuda_auto_ivf_large_high_dim_lower_recall_tier", "large_high_dim"),
  list("CUDA large high-dim, accuracy tier", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", cuda_available = TRUE, n = 6e5, p = 300, faiss_gpu_available = TRUE, target_recall = 0.99), "faiss_gpu_flat_l2", "cuda_auto_exact_large_high_dim_accuracy_tier", "cuda_auto_exact_large_high_dim_accuracy_tier", "large_high_dim"),
  list("CUDA general shape, large work: cuVS IVF", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", n = 3e5, p = 100, cuvs_available = TRUE, target_recall = 0.99), "cuda_cuvs_ivf_flat", "cuda_auto_ivf_large_high_dim_lower_recall_tier", "cuda_auto_ivf_large_high_dim_lower_recall_tier", "general"),
  list("CUDA measured shape: flat", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", cuda_available = TRUE, n = 1e5, p = 32, faiss_gpu_available = TRUE), "faiss_gpu_flat_l2", "cuda_auto_exact_measured_shape_fastest", "cuda_auto_exact_measured_shape_fastest", "medium_low_dim"),
  list("CUDA small general shape: flat", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", cuda_available = TRUE, n = 3000, p = 10, k = 5, faiss_gpu_available = TRUE), "faiss_gpu_flat_l2", "cuda_auto_flat_vs_ivf_select_flat_small_or_exact", "cuda_auto_flat_vs_ivf_select_flat_small_or_exact", "general"),
  list("CUDA own kernels only: no IVF candidate", list(resolved_public_backend = "cuda_auto", requested_backend = "cuda", n = 6e5, p = 32, cuda_available = TRUE), "cuda", "cuda_auto_flat_vs_ivf_select_flat_no_ivf_route", "cuda_auto_flat_vs_ivf_select_flat_no_ivf_route", "large_low_dim"),
  # Explicit routes
  list("explicit fast-scan route", list(resolved_public_backend = "faiss_ivfpq_fastscan"), "faiss_ivfpq_fastscan", "explicit_route", "", ""),
  list("explicit cuVS route", list(resolved_public_backend = "cuvs_hnsw", requested_backend = "cuda"), "cuvs_hnsw", "explicit_route", "", ""),
  list("explicit unknown route", list(resolved_public_backend = "my_route"), "my_route", "explicit_route", "", "")
)

test_that("every decision rule of both trees and the explicit routes", {
  for (cs in rule_cases) {
    r <- do.call(select_backend, cs[[2]])
    got <- unlist(r[c("selected_backend", "predicted_backend", "reason", "cuda_auto_rule", "cuda_auto_shape_group", "error")])
    want <- c(selected_backend = cs[[3]], predicted_backend = cs[[3]], reason = cs[[4]],
              cuda_auto_rule = cs[[5]], cuda_auto_shape_group = cs[[6]], error = "")
    expect_identical(got, want, info = cs[[1]])
    expect_identical(r$method_decision, cs[[4]], info = cs[[1]])
    expect_identical(r$auto_method_policy, if (nzchar(cs[[5]])) "cuda_flat_ivf_shape_k_target_recall" else "", info = cs[[1]])
  }
})

test_that("CUDA error outcomes are reported inside the result", {
  k_msg <- "CUDA `method = \"auto\"` currently supports `k <= 256`."
  none_msg <- "No CUDA GPU backend is available on this machine."
  metric_msg <- paste0("CUDA auto for non-Euclidean metrics requires FAISS GPU Flat support for exact routes ",
                       "or CAGRA/cuVS support for large self-KNN graph routes. Use `backend = \"cpu\"`, ",
                       "or rebuild Vondrel with FAISS GPU/cuVS support.")
  cases <- list(
    list(list(resolved_public_backend = "cuda_auto", k = 257L), "cuda_auto", "cuda_auto_k_limit", "", k_msg),
    list(list(resolved_public_backend = "cuda_auto", k = 257L, faiss_gpu_available = TRUE, cuda_available = TRUE), "cuda_auto", "cuda_auto_k_limit", "", k_msg),
    list(list(resolved_public_backend = "cuda_auto", k = 256L), "cuda_auto", "cuda_auto_unavailable", "", none_msg),
    list(list(resolved_public_backend = "gpu_auto"), "gpu_auto", "cuda_auto_unavailable", "", none_msg),
    list(list(resolved_public_backend = "cuda_auto", metric = "cosine", p = 50, cuda_available = TRUE), "cuda_auto", "cuda_auto_non_euclidean_unavailable", "medium_low_dim", metric_msg))
  for (cs in cases) {
    r <- do.call(select_backend, c(list(requested_backend = "cuda"), cs[[1]]))
    expect_identical(r$selected_backend, cs[[2]])
    expect_identical(r$predicted_device, "cuda")
    expect_identical(r$predicted_method, "auto")
    expect_identical(r$reason, "cuda_auto_unavailable")
    expect_identical(r$method_decision, "cuda_auto_unavailable")
    expect_identical(r$cuda_auto_rule, cs[[3]])
    expect_identical(r$cuda_auto_shape_group, cs[[4]])
    expect_identical(r$error, cs[[5]])
    expect_identical(r$auto_method_policy, "cuda_flat_ivf_shape_k_target_recall")
  }
})

test_that("the two refusals", {
  expect_error(select_backend(requested_backend = "gpu", resolved_public_backend = "auto"),
               "`requested_backend` must be one of \"cpu\" or \"cuda\".", fixed = TRUE)
  expect_error(select_backend(requested_backend = "CPU"), "`requested_backend` must be one of", fixed = TRUE)
  expect_error(select_backend(requested_backend = "cuda", resolved_public_backend = "auto"),
               "Automatic device selection is not supported; choose CPU or CUDA.", fixed = TRUE)
})

test_that("predicted method and device follow the route name", {
  cases <- list(c("faiss_ivfpq_fastscan", "ivfpq_fastscan", "cpu"), c("my_route", "", "cpu"),
                c("cuvs_hnsw", "hnsw", "cuda"), c("faiss_gpu_cagra", "cagra", "cuda"),
                c("cpu_vamana", "vamana", "cpu"), c("gpu", "", "cuda"), c("faiss_flat_l2", "flat", "cpu"),
                c("cuda_grid3d", "grid", "cuda"), c("faiss_nndescent", "nndescent", "cpu"),
                c("Faiss_hnsw", "", "cpu"))
  for (cs in cases) {
    r <- select_backend(resolved_public_backend = cs[1])
    expect_identical(c(r$predicted_method, r$predicted_device), cs[2:3], info = cs[1])
  }
})

test_that("method decision, recall bucket and echoes", {
  r <- select_backend(requested_method = "faiss_hnsw", target_recall = NA_real_)
  expect_true(r$explicit_method)
  expect_identical(r$method_decision, "explicit_faiss_hnsw")
  expect_identical(r[c("target_recall", "target_recall_code", "requested_target_recall")],
                   list(target_recall = 0.99, target_recall_code = 99L, requested_target_recall = NA_real_))
  r <- select_backend(target_recall = 0.5, requested_backend = "cuda", resolved_public_backend = "cuda_auto",
                      cuda_available = TRUE)
  expect_false(r$explicit_method)
  expect_identical(r$backend_decision, "explicit_cuda")
  expect_identical(c(r$target_recall, r$requested_target_recall), c(0.9, 0.5))
  expect_identical(r$target_recall_code, 90L)
})

test_that("the resolved backend picks the tree, whatever the requested device", {
  # Arguments, then route, reason, CUDA rule, CUDA shape group, predicted device.
  accel <- list(faiss_available = TRUE, faiss_gpu_available = TRUE, cuda_available = TRUE)
  cases <- list(
    list("cpu_auto on cuda: CPU grid", list(requested_backend = "cuda"),
         "cpu_grid", "cpu_auto_shape_selector", "", "", "cpu"),
    list("cpu_auto on cuda with every accelerator: CPU tree", c(list(requested_backend = "cuda", p = 50), accel),
         "faiss_hnsw", "cpu_auto_shape_selector", "", "", "cpu"),
    list("cuda_auto on cpu: CUDA grid", c(list(requested_backend = "cpu", resolved_public_backend = "cuda_auto"), accel),
         "cuda_grid", "cuda_auto_grid", "cuda_auto_grid", "grid_2d3d", "cuda"),
    list("gpu_auto on cpu without accelerators: CUDA error outcome",
         list(requested_backend = "cpu", resolved_public_backend = "gpu_auto"),
         "gpu_auto", "cuda_auto_unavailable", "cuda_auto_unavailable", "", "cuda"))
  for (cs in cases) {
    r <- do.call(select_backend, cs[[2]])
    got <- unlist(r[c("selected_backend", "reason", "cuda_auto_rule", "cuda_auto_shape_group", "predicted_device")])
    want <- c(selected_backend = cs[[3]], reason = cs[[4]], cuda_auto_rule = cs[[5]],
              cuda_auto_shape_group = cs[[6]], predicted_device = cs[[7]])
    expect_identical(got, want, info = cs[[1]])
    expect_identical(r$backend_decision, paste0("explicit_", cs[[2]]$requested_backend), info = cs[[1]])
  }
})

test_that("NA counts compare as the most negative integer", {
  # The CUDA shape group, and the route it leads to, of an NA row or column
  # count: NA is below every bound.
  cuda <- list(requested_backend = "cuda", resolved_public_backend = "cuda_auto",
               faiss_gpu_available = TRUE, cuda_available = TRUE)
  cases <- list(
    list(list(n = 6e5, p = NA_integer_), "large_low_dim", "faiss_gpu_ivf_flat",
         "cuda_auto_ivf_large_low_dim_measured_fastest"),
    list(list(n = 3e4, p = NA_integer_), "medium_low_dim", "faiss_gpu_flat_l2",
         "cuda_auto_exact_measured_shape_fastest"),
    list(list(n = 1e4, p = NA_integer_), "general", "faiss_gpu_flat_l2",
         "cuda_auto_flat_vs_ivf_select_flat_small_or_exact"),
    list(list(n = NA_integer_, p = 2000), "small_n_very_high_dim", "faiss_gpu_flat_l2",
         "cuda_auto_exact_measured_shape_fastest"),
    list(list(n = NA_integer_, p = 200), "small_n_high_dim", "faiss_gpu_flat_l2",
         "cuda_auto_exact_measured_shape_fastest"),
    list(list(n = NA_integer_, p = 10), "general", "faiss_gpu_flat_l2",
         "cuda_auto_flat_vs_ivf_select_flat_small_or_exact"),
    list(list(n = NA_integer_, p = NA_integer_), "general", "faiss_gpu_flat_l2",
         "cuda_auto_flat_vs_ivf_select_flat_small_or_exact"))
  for (cs in cases) {
    r <- do.call(select_backend, c(cuda, cs[[1]]))
    info <- paste(names(cs[[1]]), cs[[1]], collapse = " ")
    expect_identical(unlist(r[c("cuda_auto_shape_group", "selected_backend", "cuda_auto_rule")]),
                     c(cuda_auto_shape_group = cs[[2]], selected_backend = cs[[3]], cuda_auto_rule = cs[[4]]),
                     info = info)
    expect_identical(r[c("n", "p")], list(n = as.integer(cs[[1]]$n), p = as.integer(cs[[1]]$p)), info = info)
  }
  # On the CPU tree an NA count fails the size tests that lead away from exact search.
  for (over in list(list(n = NA_integer_), list(p = NA_integer_), list(n_points = NA_integer_), list(k = NA_integer_))) {
    r <- do.call(select_backend, c(list(p = 50, n = 1e6, faiss_available = FALSE), over))
    expect_identical(r$selected_backend, "cpu", info = names(over))
  }
})
