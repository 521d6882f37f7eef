# GPU routes in a build without GPU toolkits: every entry point answers with
# its fixed message after the checks that come before it; reports are FALSE
# and the information texts fixed.

cuvs_hint <- " Reinstall Vondrel with RAPIDS cuVS visible to configure, for example VONDREL_USE_CUVS=1 and CUVS_HOME=/path/to/cuvs."
faiss_home <- " Install FAISS GPU/cuVS headers and rebuild Vondrel with FAISS_HOME set."
msg <- list(
  cuda = "CUDA GPU backend is available only when the package is built with CUDA support.",
  cuda_gpu = "GPU-resident CUDA KNN output is available only when the package is built with CUDA support.",
  row_candidate = "CUDA row-candidate KNN is available only when the package is built with CUDA support.",
  grid = "CUDA grid KNN is available only when the package is built with CUDA support.",
  grid32 = "CUDA float32 grid KNN is available only when the package is built with CUDA support.",
  sample = "GPU-resident CUDA KNN sampling requires CUDA support.",
  cuvs_bf = paste0("cuVS backend is not available.", cuvs_hint),
  cuvs_bf32 = paste0("cuVS float32 brute-force backend is not available.", cuvs_hint),
  cuvs_cagra = paste0("cuVS CAGRA backend is not available.", cuvs_hint),
  cuvs_cagra32 = paste0("cuVS float32 CAGRA backend is not available.", cuvs_hint),
  cuvs_nnd = paste0("cuVS NN-descent backend is not available.", cuvs_hint),
  cuvs_nnd32 = paste0("cuVS float32 NN-descent backend is not available.", cuvs_hint),
  cuvs_hnsw = paste0("CUDA HNSW requires RAPIDS cuVS HNSW support. Reinstall Vondrel with RAPIDS cuVS ",
                     "visible to configure so backend = \"cuda\", method = \"hnsw\" can build a CAGRA seed ",
                     "graph and convert it with cuvsHnswFromCagraWithDataset."),
  cuvs_ivf = paste0("Direct cuVS IVF-Flat backend is not available.", cuvs_hint),
  cuvs_ivf32 = paste0("Direct cuVS float32 IVF-Flat backend is not available.", cuvs_hint),
  cuvs_pq = paste0("Direct cuVS IVF-PQ backend is not available.", cuvs_hint,
                   " IVF-PQ is explicit-only and intended for GPU memory pressure."),
  cuvs_pq32 = paste0("Direct cuVS float32 IVF-PQ backend is not available.", cuvs_hint,
                     " IVF-PQ is explicit-only and intended for GPU memory pressure."),
  cuvs_pq_build = paste0("Direct cuVS float32 IVF-PQ fitted indexes are not available.", cuvs_hint),
  cuvs_pq_search = paste0("Direct cuVS float32 IVF-PQ fitted-index search is not available.", cuvs_hint),
  cuvs_kmeans = paste0("cuVS k-means backend is not available.", cuvs_hint),
  multi = "FAISS multi-GPU KNN is unavailable in this build.",
  persistent = "Persistent FAISS GPU KNN is unavailable in this build.",
  persistent_ivf = "Persistent FAISS GPU IVF is unavailable in this build.",
  retain = "Retained CUDA KNN data are unavailable in this build.",
  flat_l2 = paste0("FAISS GPU Flat L2 backend is not available in this build.", faiss_home),
  flat = paste0("FAISS GPU Flat backend is not available in this build.", faiss_home),
  flat_ip = paste0("FAISS GPU Flat IP backend is not available in this build.", faiss_home),
  bfknn = paste0("FAISS GPU-resident exact route is not available in this build. Install FAISS GPU ",
                 "and CUDA headers, then rebuild Vondrel with CUDA enabled."),
  ivf_flat = paste0("FAISS GPU IVF Flat backend is not available in this build.", faiss_home),
  ivfpq = paste0("FAISS GPU IVF-PQ backend is not available in this build.", faiss_home),
  cagra = paste0("FAISS GPU CAGRA backend is not available in this build. Install FAISS GPU/cuVS ",
                 "headers with faiss/gpu/GpuIndexCagra and rebuild Vondrel."),
  kmeans = paste0("FAISS GPU k-means is not available in this build.", faiss_home),
  metal = "Metal KNN requires a Metal-enabled macOS Vondrel build.",
  metal_query = "Metal query KNN requires a Metal-enabled macOS Vondrel build.",
  pilot_invalid = "Invalid CUDA IVF query pilot dimensions or controls.",
  tuned_method = paste0("Vondrel_nn_cuda_tuned_gpu_call currently keeps results on GPU only for CUDA ",
                        "exact/flat/bruteforce routes. Use nn() for host output or add a ",
                        "provider-specific GPU-result route for this method."),
  one_gpu = "GPU-resident metric IVF requires one selected GPU.",
  metric_ivf = "GPU-resident metric IVF requires cosine or correlation.")

X <- matrix(c(1, 4, 9, 16, 25, 36, 49, 64, 81, 100, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29,
              0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5), 10, 3)
IDX <- matrix(rep(1:3, each = 10), 10, 3)

# Minimal well-typed arguments by parameter kind; rows below override them
# where the default would stop at an earlier check.
default_arg <- list(num_matrix = X, sexp = X, int = 3L, bool = FALSE, string = "euclidean",
                    double = 0.9, int_matrix = IDX, int_vector = 0L)
stub_cases <- list(
  # .Call routines: name, expected message, overriding arguments.
  list("nn_cuda_cpp", msg$cuda), list("nn_cuda_float32_cpp", msg$cuda),
  list("nn_cuda_float32_gpu_cpp", msg$cuda_gpu), list("gpu_knn_to_host_cpp", msg$cuda_gpu),
  list("row_candidate_knn_cuda_cpp", msg$row_candidate),
  list("row_candidate_knn_cuda_float32_cpp", msg$row_candidate),
  list("cuda_grid_self_knn_cpp", msg$grid), list("cuda_grid_self_knn_float32_cpp", msg$grid32),
  list("nn_cuvs_bruteforce_cpp", msg$cuvs_bf), list("nn_cuvs_bruteforce_float32_cpp", msg$cuvs_bf32),
  list("nn_cuvs_cagra_cpp", msg$cuvs_cagra), list("nn_cuvs_cagra_float32_cpp", msg$cuvs_cagra32),
  list("nn_cuvs_nndescent_self_cpp", msg$cuvs_nnd),
  list("nn_cuvs_nndescent_self_float32_cpp", msg$cuvs_nnd32),
  list("nn_cuvs_hnsw_cpp", msg$cuvs_hnsw), list("nn_cuvs_hnsw_float32_cpp", msg$cuvs_hnsw),
  list("nn_cuvs_ivf_flat_cpp", msg$cuvs_ivf), list("nn_cuvs_ivf_flat_float32_cpp", msg$cuvs_ivf32),
  list("nn_cuvs_ivf_pq_cpp", msg$cuvs_pq), list("nn_cuvs_ivf_pq_float32_cpp", msg$cuvs_pq32),
  list("nn_cuvs_ivf_pq_index_build_float32_cpp", msg$cuvs_pq_build),
  list("nn_cuvs_ivf_pq_index_search_float32_cpp", msg$cuvs_pq_search),
  list("kmeans_cuvs_cpp", msg$cuvs_kmeans),
  list("nn_faiss_gpu_multi_cpp", msg$multi, list(`8` = "multi")),
  list("nn_faiss_gpu_multi_query_cpp", msg$multi, list(`9` = "gpu")),
  list("nn_faiss_gpu_flat_cpp", msg$flat_l2), list("nn_faiss_gpu_flat_float32_cpp", msg$flat),
  list("nn_faiss_gpu_bfknn_float32_gpu_cpp", msg$bfknn), list("nn_faiss_gpu_flat_ip_cpp", msg$flat_ip),
  list("nn_faiss_gpu_flat_normalized_ip_distance_cpp", msg$flat_ip),
  list("nn_faiss_gpu_ivf_flat_cpp", msg$ivf_flat), list("nn_faiss_gpu_ivf_flat_float32_cpp", msg$ivf_flat),
  list("nn_faiss_gpu_ivf_query_pilot_cpp", msg$flat_l2, list(`4` = 4L, `5` = 2L, `7` = "double")),
  list("nn_faiss_gpu_ivfpq_cpp", msg$ivfpq), list("nn_faiss_gpu_ivfpq_float32_cpp", msg$ivfpq),
  list("nn_faiss_gpu_cagra_cpp", msg$cagra), list("nn_faiss_gpu_cagra_float32_cpp", msg$cagra),
  list("kmeans_faiss_gpu_cpp", msg$kmeans),
  list("nn_metal_cpp", msg$metal), list("nn_metal_query_cpp", msg$metal_query),
  # Native callables.
  list("Vondrel_nn_cuda_tuned_gpu_call", msg$cuda_gpu, list(`3` = "auto")),
  list("Vondrel_gpu_multi_knn_v1", msg$multi, list(`8` = "multi")),
  list("Vondrel_gpu_metric_ivf_knn_v1", msg$persistent, list(`3` = "cosine")),
  list("Vondrel_gpu_knn_retain_data_v1", msg$retain),
  list("Vondrel_gpu_multi_query_knn_v1", msg$multi),
  list("Vondrel_gpu_index_build_v1", msg$persistent),
  list("Vondrel_gpu_index_search_v1", msg$persistent),
  list("Vondrel_gpu_index_set_nprobe_v1", msg$persistent_ivf),
  list("Vondrel_gpu_knn_sample_v1", msg$sample),
  list("Vondrel_metal_knn_v1", msg$metal), list("Vondrel_metal_query_knn_v1", msg$metal_query))

gpu_rows <- function() {
  path <- system.file("routines.tsv", package = "Vondrel")
  rows <- utils::read.delim(path, comment.char = "#", stringsAsFactors = FALSE, colClasses = "character")
  rows$kinds <- lapply(rows$params, function(p) if (p == "-") character() else strsplit(p, ",")[[1]])
  rows
}

call_entry <- function(row, args) {
  if (row$kind == "call") do.call(vcall, c(list(row$name), args)) else do.call(ccall, c(list(row$name), args))
}

test_that("every GPU routine and callable stops with its own message on well-typed arguments", {
  rows <- gpu_rows()
  seen <- character()
  for (case in stub_cases) {
    row <- rows[rows$name == case[[1]], ]
    expect_equal(nrow(row), 1, info = case[[1]])
    args <- lapply(row$kinds[[1]], function(k) default_arg[[k]])
    over <- if (length(case) > 2) case[[3]] else list()
    for (i in names(over)) args[[as.integer(i)]] <- over[[i]]
    expect_identical(error_text(call_entry(row, args)), case[[2]], info = case[[1]])
    seen <- c(seen, case[[1]])
  }
  # The table above covers every GPU entry point but the five reports.
  reports <- c("cuda_available_cpp", "cuda_device_info_json_cpp", "cuvs_available_cpp",
               "cuvs_info_json_cpp", "nn_metal_available_cpp")
  gpu_numbers <- c(67:93, 99, 100, 105:109, 123:129, 131:134)
  expected <- c(rows$name[rows$kind == "call" & as.integer(rows$number) %in% gpu_numbers],
                rows$name[rows$kind == "callable" & as.integer(rows$number) %in% 5:15])
  expect_length(expected, 56)
  expect_setequal(c(seen, reports), expected)
})

test_that("reports answer FALSE and the fixed JSON texts, and the FAISS GPU probe answers FALSE", {
  for (r in c("cuda_available_cpp", "cuvs_available_cpp", "nn_metal_available_cpp"))
    expect_identical(vcall(r), FALSE, info = r)
  cuda <- "{\"available\":false,\"device_count\":0,\"reason\":\"package_not_built_with_cuda\"}"
  cuvs <- "{\"available\":false,\"reason\":\"package_not_built_with_cuvs\"}"
  expect_identical(vcall("cuda_device_info_json_cpp"), cuda)
  expect_identical(vcall("cuvs_info_json_cpp"), cuvs)
  expect_identical(nchar(c(cuda, cuvs)), c(75L, 58L))
  expect_identical(gcall("bridge_gpu_bruteforce_probe"), FALSE)
})

test_that("the stub table holds every body once with its text, the uncalled one included", {
  names <- gcall("bridge_gpu_stub_names")
  expect_length(names, 44)
  expect_false(anyDuplicated(names) > 0)
  texts <- c(faiss_gpu_flat_knn_impl = msg$flat_l2, faiss_gpu_flat_normalized_ip_distance_knn_impl = msg$flat_ip,
             faiss_gpu_index_search_gpu_impl = "GPU-resident persistent search is unavailable in this build.",
             faiss_gpu_index_build_impl = msg$persistent, faiss_gpu_index_search_impl = msg$persistent,
             faiss_gpu_index_set_nprobe_impl = msg$persistent_ivf,
             cuda_gpu_knn_sample_to_host_impl = msg$sample, cuvs_hnsw_float32_knn_impl = msg$cuvs_hnsw)
  for (n in names(texts)) expect_identical(gcall("bridge_gpu_stub_text", n), texts[[n]], info = n)
  expect_null(gcall("bridge_gpu_stub_text", "no_such_impl"))
})

test_that("fronts check nothing: invalid controls and empty matrices still reach the body", {
  empty <- matrix(0, 0, 3)
  expect_identical(error_text(vcall("nn_cuda_cpp", empty, empty, 0L, TRUE)), msg$cuda)
  expect_identical(error_text(vcall("nn_faiss_gpu_ivf_flat_cpp", X, X, 0L, 2L, 5L, "nope", "nope", TRUE)),
                   msg$ivf_flat)
  expect_identical(error_text(vcall("cuda_grid_self_knn_float32_cpp", "not a matrix", NA, NA, NA)), msg$grid32)
})

test_that("conversion errors of the routine come before the body", {
  expect_identical(error_text(vcall("nn_cuda_cpp", 1:3, X, 3L, TRUE)), "Not a matrix.")
  expect_identical(error_text(vcall("nn_cuda_cpp", X, X, 1:2, TRUE)), "Expecting a single value: [extent=2].")
  expect_identical(error_text(vcall("nn_faiss_gpu_flat_float32_cpp", X, X, 3L, TRUE, c("a", "b"), "a", "a")),
                   "Expecting a single string value: [type=character; extent=2].")
  for (ids in list(NULL, "0"))
    expect_identical(error_text(vcall("nn_faiss_gpu_multi_cpp", X, 3L, "ivf", ids, 4L, 2L, FALSE, "gpu")),
                     sprintf("Not compatible with requested type: [type=%s; target=integer].", typeof(ids)))
})

test_that("multi-GPU KNN follows the route-mode rule; the query form ignores it", {
  for (mode in c("gpu", "GPU", "multi", "")) {
    want <- if (mode == "gpu") msg$persistent else msg$multi
    expect_identical(error_text(vcall("nn_faiss_gpu_multi_cpp", X, 3L, "ivf", 0:1, 4L, 2L, FALSE, mode)), want)
    expect_identical(error_text(ccall("Vondrel_gpu_multi_knn_v1", X, 3L, "ivf", 0:1, 4L, 2L, FALSE, mode)), want)
    expect_identical(error_text(vcall("nn_faiss_gpu_multi_query_cpp", X, X, 3L, "ivf", 0L, 4L, 2L, TRUE, mode)),
                     msg$multi)
    expect_identical(error_text(ccall("Vondrel_gpu_multi_query_knn_v1", X, X, 3L, "ivf", 0L, 4L, 2L, TRUE, mode)),
                     msg$multi)
  }
})

test_that("metric IVF checks the device count, then the metric", {
  cases <- list(list(integer(0), "euclidean", msg$one_gpu), list(c(0L, 1L), "cosine", msg$one_gpu),
                list(0L, "euclidean", msg$metric_ivf), list(0L, "inner_product", msg$metric_ivf),
                list(1.9, "cosine", msg$persistent), list(0L, "correlation", msg$persistent),
                list(TRUE, "Cosine", msg$metric_ivf))
  for (c in cases)
    expect_identical(error_text(ccall("Vondrel_gpu_metric_ivf_knn_v1", "x is not read", NA, c[[2]], c[[1]], NA, NA)),
                     c[[3]], info = paste(c[[2]], length(c[[1]])))
  expect_identical(error_text(ccall("Vondrel_gpu_metric_ivf_knn_v1", X, 3L, "cosine", NULL, 4L, 2L)),
                   "Not compatible with requested type: [type=NULL; target=integer].")
})

test_that("the callables convert their scalars and device lists first", {
  expect_identical(error_text(ccall("Vondrel_gpu_index_build_v1", X, 1:2, "ivf", 0L, 4L, 2L, FALSE)),
                   "Expecting a single value: [extent=2].")
  expect_identical(error_text(ccall("Vondrel_gpu_index_search_v1", list(pointer = 1), X, 3L, c("a", "b"))),
                   "Expecting a single string value: [type=character; extent=2].")
  expect_identical(error_text(ccall("Vondrel_gpu_index_set_nprobe_v1", NULL, "four")),
                   "Not compatible with requested type: [type=character; target=integer].")
  expect_identical(error_text(ccall("Vondrel_gpu_index_build_v1", X, 3L, "ivf", list(0L), 4L, 2L, FALSE)),
                   "Not compatible with requested type: [type=list; target=integer].")
  for (rows in list(NULL, "1"))
    expect_identical(error_text(ccall("Vondrel_gpu_knn_sample_v1", list(), rows)),
                     sprintf("Not compatible with requested type: [type=%s; target=integer].", typeof(rows)))
  for (rows in list(1:3, c(1.5, 2), TRUE, as.raw(1), complex(real = 2), integer(0)))
    expect_identical(error_text(ccall("Vondrel_gpu_knn_sample_v1", NULL, rows)), msg$sample)
  expect_identical(error_text(ccall("Vondrel_gpu_knn_retain_data_v1", NULL, environment())), msg$retain)
  expect_identical(error_text(ccall("Vondrel_metal_knn_v1", X, 3L, "a", "b", 1:2)),
                   "Expecting a single value: [extent=2].")
  expect_identical(error_text(ccall("Vondrel_metal_query_knn_v1", X, X, 3L, "a", 2, 0.5)),
                   "Expecting a single string value: [type=double; extent=1].")
})

test_that("the tuned GPU call checks method, then shape, then columns", {
  tuned <- function(x, method = "auto", metric = "euclidean", k = 3L, include_self = TRUE, target = 0.95)
    error_text(ccall("Vondrel_nn_cuda_tuned_gpu_call", x, k, method, metric, include_self, target))
  float_data_only <- structure(list(), Data = matrix(1L, 10, 4))
  float_data_only <- asS4(float_data_only)
  s4_without_data <- asS4(structure(list(), other = 1))
  expect_identical(tuned(X, method = "AUTO"), msg$tuned_method)
  expect_identical(tuned(1:5, method = "ivf"), msg$tuned_method)
  expect_identical(tuned(matrix(0, 3, 0), method = ""), msg$tuned_method)
  expect_identical(tuned(1:5), "x must be a two-dimensional numeric or float32 matrix")
  expect_identical(tuned(array(1, c(2, 2, 2))), "x must be a two-dimensional numeric or float32 matrix")
  expect_identical(tuned(s4_without_data), "x must be a two-dimensional numeric or float32 matrix")
  expect_identical(tuned(matrix(0, 3, 0)), "x must have at least one column")
  expect_identical(tuned(matrix(0, 0, 0)), "x must have at least one column")
  # The row count is not examined, nor k, the metric or the target recall.
  for (m in c("auto", "exact", "flat", "bruteforce"))
    expect_identical(tuned(matrix(0, 0, 3), method = m, metric = "no_such_metric", k = -1L, target = NA), msg$cuda_gpu)
  expect_identical(tuned(float_data_only, target = 2), msg$cuda_gpu)
  expect_identical(tuned(float::fl(X)), msg$cuda_gpu)
  expect_identical(tuned(float::fl(matrix(0, 4, 0))), "x must have at least one column")
  expect_identical(tuned(X, metric = "inner_product"), msg$cuda_gpu)
  # Scalars are converted before any check.
  expect_identical(tuned(1:5, method = "ivf", k = "three"),
                   "Not compatible with requested type: [type=character; target=integer].")
  expect_identical(tuned(X, target = c(0.9, 0.95)), "Expecting a single value: [extent=2].")
})

test_that("the IVF query pilot validates its controls before its exact reference", {
  P <- X[1:4, ]
  pilot <- function(data = X, points = P, k = 3L, nlist = 4L, nprobe = 2L, target = 0.9, storage = "double")
    error_text(vcall("nn_faiss_gpu_ivf_query_pilot_cpp", data, points, k, nlist, nprobe, target, storage))
  passes <- list(list(), list(k = 9L), list(nprobe = 4L), list(nlist = 10L, nprobe = 1L), list(target = 0.95),
                 list(target = 0.99), list(storage = "float"), list(points = X[1, , drop = FALSE]),
                 list(data = matrix(0, 10, 0), points = matrix(0, 3, 0)))
  fails <- list(list(k = 10L), list(k = 0L), list(k = NA_integer_), list(nprobe = 0L), list(nprobe = 5L),
                list(nlist = 11L), list(nlist = 0L), list(target = 0.8), list(target = 0.9000001),
                list(target = NA_real_), list(storage = "float32"), list(storage = "Double"),
                list(points = X[0, , drop = FALSE]), list(points = X[, 1:2]),
                list(data = X[1, , drop = FALSE], k = 1L, nlist = 1L, nprobe = 1L))
  for (a in passes) expect_identical(do.call(pilot, a), msg$flat_l2, info = deparse(a))
  for (a in fails) expect_identical(do.call(pilot, a), msg$pilot_invalid, info = deparse(a))
})
