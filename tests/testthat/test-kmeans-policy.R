# k-means settings, backend policy and backend selection.

params_types <- c(policy = "character", max_iter = "integer", n_init = "integer", tol = "double",
                  work = "double", n_per_center = "double", high_dim = "logical", large_n = "logical",
                  many_centers = "logical", small_many_centers = "logical",
                  few_points_many_centers = "logical", rule = "character", rule_detail = "character",
                  tuning_source = "character")
policy_types <- c(prefer_cuda = "logical", reason = "character", work = "double", nbytes = "double",
                  input_nbytes = "double", gpu_transfer_nbytes = "double", n_per_center = "double",
                  work_threshold = "double", nbytes_threshold = "double", large_n_threshold = "integer",
                  large_p_threshold = "integer", min_n_per_center = "double", tuning_source = "character")
selection_types <- c(policy = "character", slow_tuning = "logical", requested_backend = "character",
                     predicted_backend = "character", resolved_backend = "character", n = "integer",
                     p = "integer", centers = "integer", work = "double", nbytes = "double",
                     input_nbytes = "double", gpu_transfer_nbytes = "double", n_per_center = "double",
                     backend_policy_reason = "character", explicit_backend = "logical",
                     backend_decision = "character", backend_policy_prefer_cuda = "logical",
                     cuda_available = "logical", faiss_gpu_available = "logical",
                     cuvs_available = "logical", cuda_kmeans_route_available = "logical",
                     runtime_decision = "character", effective_max_iter = "integer",
                     effective_n_init = "integer", effective_tol = "double", tuning = "character",
                     tuning_source = "character", backend_policy = "list")

kparams <- function(n, p, centers, policy = "auto")
  vcall("kmeans_auto_params_cpp", as.integer(n), as.integer(p), as.integer(centers), policy)
kpolicy <- function(n, p, centers, work = NA_real_, nbytes = NA_real_, large_n = NA_integer_,
                    large_p = NA_integer_, min_per = NA_real_)
  vcall("kmeans_auto_backend_policy_cpp", as.integer(n), as.integer(p), as.integer(centers), work, nbytes,
        as.integer(large_n), as.integer(large_p), min_per)
kselect <- function(backend, n = 1000L, p = 10L, centers = 5L, cuda = FALSE, faiss_gpu = FALSE, cuvs = FALSE,
                    max_iter = NA_integer_, n_init = NA_integer_, tol = NA_real_, tuning = "auto")
  vcall("kmeans_auto_select_backend_cpp", backend, as.integer(n), as.integer(p), as.integer(centers),
        NA_real_, NA_real_, NA_integer_, NA_integer_, NA_real_, cuda, faiss_gpu, cuvs,
        as.integer(max_iter), as.integer(n_init), tol, tuning)

test_that("the result lists have their element names and types in order", {
  expect_identical(vapply(kparams(1000, 10, 5), typeof, ""), params_types)
  expect_identical(vapply(kpolicy(1000, 10, 5), typeof, ""), policy_types)
  s <- kselect("cpu")
  expect_identical(vapply(s, typeof, ""), selection_types)
  expect_identical(vapply(s$backend_policy, typeof, ""), policy_types)
})

test_that("iteration settings and rules for the worked shapes", {
  # n, p, centers, policy, then max_iter, n_init, tol, rule
  cases <- list(
    list(1000, 10, 5, "auto", 100L, 5L, 1e-4, "small_low_work_multistart"),
    list(1000, 10, 5, "fixed", 100L, 1L, 1e-4, "fixed_defaults"),
    list(100000, 10, 5, "auto", 50L, 3L, 1e-3, "large_fast_convergence"),
    list(200000, 10, 5, "auto", 50L, 1L, 1e-3, "large_fast_convergence"),
    list(40000, 10, 1000, "auto", 75L, 1L, 1e-4, "medium_single_start"),
    list(50, 10, 50, "auto", 1L, 1L, 0, "singleton_exact_identity"),
    list(1000, 10, NA, "auto", 1L, 1L, 0, "single_cluster_exact_mean"),
    list(1000, 10, -3, "auto", 1L, 1L, 0, "single_cluster_exact_mean"),
    list(20000, 10, 100, "auto", 100L, 3L, 1e-4, "small_many_centers_multistart"),
    list(1500, 10, 100, "auto", 100L, 3L, 1e-4, "few_points_many_centers_multistart"),
    list(80000, 10, 40, "auto", 100L, 3L, 1e-4, "medium_multistart"),
    list(60000, 300, 10, "auto", 75L, 3L, 1e-4, "medium_multistart"),
    list(60000, 300, 60, "auto", 75L, 1L, 1e-4, "medium_single_start"),
    list(90000, 100, 60, "auto", 75L, 1L, 1e-4, "medium_single_start"),
    list(90000, 50, 60, "auto", 100L, 1L, 1e-4, "small_single_start"),
    list(50000, 1000, 100, "auto", 50L, 1L, 1e-3, "large_fast_convergence"))
  for (cs in cases) {
    r <- kparams(cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    info <- paste(unlist(cs[1:4]), collapse = " ")
    expect_identical(r[c("max_iter", "n_init", "tol", "rule")],
                     list(max_iter = cs[[5]], n_init = cs[[6]], tol = cs[[7]], rule = cs[[8]]), info = info)
    expect_identical(r$tuning_source, "cpp")
  }
})

test_that("shape figures, flags and the description text", {
  r <- kparams(1000, 10, 5)
  expect_identical(r[c("policy", "work", "n_per_center", "rule_detail")],
                   list(policy = "auto", work = 50000, n_per_center = 200,
                        rule_detail = "n=1000;p=10;centers=5;n_per_center=200;work=5.000000e+04"))
  expect_identical(kparams(1000, 10, 5, "fixed")$policy, "fixed")
  expect_true(kparams(100000, 10, 5)$large_n)
  r <- kparams(40000, 10, 1000)
  expect_identical(unlist(r[c("many_centers", "small_many_centers", "few_points_many_centers")]),
                   c(many_centers = TRUE, small_many_centers = FALSE, few_points_many_centers = FALSE))
  r <- kparams(50, 10, 50)
  expect_identical(unlist(r[c("many_centers", "small_many_centers", "few_points_many_centers")]),
                   c(many_centers = TRUE, small_many_centers = FALSE, few_points_many_centers = TRUE))
  r <- kparams(1000, 10, NA)
  expect_identical(r$tol, 0)
  expect_match(r$rule_detail, "centers=1;", fixed = TRUE)
  expect_identical(kparams(80000, 10, 3)$rule_detail, "n=80000;p=10;centers=3;n_per_center=26666.7;work=2.400000e+06")
  expect_identical(kparams(80, 10, 3)$rule_detail, "n=80;p=10;centers=3;n_per_center=26.6667;work=2.400000e+03")
  expect_identical(kparams(2e6, 300, 2)$rule_detail, "n=2000000;p=300;centers=2;n_per_center=1e+06;work=1.200000e+09")
  r <- kparams(NA, NA, 0)
  expect_identical(r$rule_detail, "n=1;p=1;centers=1;n_per_center=1;work=1.000000e+00")
  expect_false(r$high_dim || r$large_n || r$many_centers)
  expect_true(kparams(10, 256, 2)$high_dim)
  # Counts near the int32 limit multiply in double precision.
  r <- kparams(.Machine$integer.max, .Machine$integer.max, 1000)
  expect_equal(r$work, (2^31 - 1)^2 * 1000)
  expect_identical(r$rule, "large_fast_convergence")
})

test_that("backend policy reasons and figures", {
  r <- kpolicy(1000, 10, 5)
  expect_identical(r[c("prefer_cuda", "reason", "nbytes", "input_nbytes", "gpu_transfer_nbytes")],
                   list(prefer_cuda = FALSE, reason = "small_cpu_preferred", nbytes = 80000,
                        input_nbytes = 80000, gpu_transfer_nbytes = 40000))
  cases <- list(
    list(c(1e5, 200, 50), TRUE, "work_at_least_1e8"),
    list(c(1e5, 10, 10000), FALSE, "few_points_per_center_cpu_preferred"),
    list(c(1e5, 10, 1), FALSE, "single_cluster_exact_mean"),
    list(c(500, 10, 500), FALSE, "singleton_exact_identity"),
    list(c(60000, 130, 2), TRUE, "large_high_dimensional_input"),
    list(c(60000, 100, 2), FALSE, "small_cpu_preferred"),
    list(c(NA, 10, 5), TRUE, "unknown_shape"))
  for (cs in cases) {
    r <- kpolicy(cs[[1]][1], cs[[1]][2], cs[[1]][3])
    expect_identical(c(r$prefer_cuda, r$reason), c(cs[[2]], cs[[3]]), info = cs[[3]])
  }
  expect_equal(kpolicy(1e5, 200, 50)$work, 1e9)
  # With the default thresholds a 256 MiB input always has work above 1e8.
  r <- kpolicy(4e6, 20, 2, work = 1e12)
  expect_identical(c(r$prefer_cuda, r$reason), c(TRUE, "input_at_least_256MiB"))
  expect_identical(kpolicy(4e6, 20, 2)$reason, "work_at_least_1e8")
  r <- kpolicy(NA, 10, 5)
  expect_true(all(is.na(unlist(r[c("work", "nbytes", "input_nbytes", "gpu_transfer_nbytes", "n_per_center")]))))
})

test_that("thresholds fall back to their defaults and are reported as applied", {
  r <- kpolicy(1000, 10, 5, 0.5, -3, 0L, -1L, 0.2)
  expect_identical(r[c("work_threshold", "nbytes_threshold", "large_n_threshold", "large_p_threshold", "min_n_per_center")],
                   list(work_threshold = 1e8, nbytes_threshold = 268435456, large_n_threshold = 50000L,
                        large_p_threshold = 128L, min_n_per_center = 20))
  r <- kpolicy(1000, 10, 5, Inf, NaN, NA_integer_, NA_integer_, -Inf)
  expect_identical(c(r$work_threshold, r$nbytes_threshold, r$min_n_per_center), c(1e8, 268435456, 20))
  # A caller's thresholds change the decision but not the reason text.
  r <- kpolicy(1000, 10, 5, work = 1000)
  expect_identical(c(r$prefer_cuda, r$reason, r$work_threshold), c(TRUE, "work_at_least_1e8", 1000))
  r <- kpolicy(1000, 10, 5, large_n = 500L, large_p = 5L)
  expect_identical(r$reason, "large_high_dimensional_input")
})

test_that("backend selection records the explicit request and never changes it", {
  s <- kselect("cuda")
  expect_identical(s[c("policy", "slow_tuning", "requested_backend", "predicted_backend", "resolved_backend",
                       "explicit_backend", "backend_decision", "cuda_kmeans_route_available",
                       "runtime_decision", "tuning_source")],
                   list(policy = "static_shape_center_backend_selector", slow_tuning = FALSE,
                        requested_backend = "cuda", predicted_backend = "cuda", resolved_backend = "cuda",
                        explicit_backend = TRUE, backend_decision = "explicit_cuda",
                        cuda_kmeans_route_available = FALSE,
                        runtime_decision = "explicit_backend_no_auto_fallback", tuning_source = "cpp"))
  expect_true(kselect("cpu", cuda = TRUE, cuvs = TRUE)$cuda_kmeans_route_available)
  expect_true(kselect("cpu", cuda = TRUE, faiss_gpu = TRUE)$cuda_kmeans_route_available)
  expect_false(kselect("cpu", faiss_gpu = TRUE, cuvs = TRUE)$cuda_kmeans_route_available)
  s <- kselect("cpu", n = 1e5, p = 200, centers = 50, max_iter = 30L, n_init = 2L, tol = 1e-5, tuning = "fast")
  expect_identical(s[c("n", "p", "centers", "backend_policy_reason", "backend_policy_prefer_cuda",
                       "effective_max_iter", "effective_n_init", "effective_tol", "tuning")],
                   list(n = 100000L, p = 200L, centers = 50L, backend_policy_reason = "work_at_least_1e8",
                        backend_policy_prefer_cuda = TRUE, effective_max_iter = 30L, effective_n_init = 2L,
                        effective_tol = 1e-5, tuning = "fast"))
  expect_identical(s$backend_policy, kpolicy(1e5, 200, 50))
  expect_identical(s[c("work", "nbytes", "input_nbytes", "gpu_transfer_nbytes", "n_per_center")],
                   s$backend_policy[c("work", "nbytes", "input_nbytes", "gpu_transfer_nbytes", "n_per_center")])
  s <- kselect("cpu", n = NA, tol = Inf)
  expect_identical(s[c("n", "effective_max_iter", "effective_n_init", "effective_tol", "backend_policy_reason")],
                   list(n = NA_integer_, effective_max_iter = NA_integer_, effective_n_init = NA_integer_,
                        effective_tol = NA_real_, backend_policy_reason = "unknown_shape"))
})

test_that("a requested backend other than cpu or cuda is refused", {
  msg <- "`requested_backend` must be one of \"cpu\" or \"cuda\"."
  for (b in c("gpu", "auto", "CPU", "")) expect_error(kselect(b), msg, fixed = TRUE)
})
