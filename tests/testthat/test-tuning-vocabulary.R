# The classes every tuner starts from: k bucket, recall bucket, code and
# label, tuning shape group, rule ids and the benchmark fields of a hit.

test_that("k buckets", {
  k <- c(NA, 0L, -5L, 1L, 15L, 16L, 30L, 31L, 50L, 51L, 100L, .Machine$integer.max)
  expect_identical(pcall("probe_k_bucket", k), c(15L, 15L, 15L, 15L, 15L, 30L, 30L, 50L, 50L, 100L, 100L, 100L))
})

test_that("recall buckets, codes and labels", {
  target <- c(0.925, 0.9250001, 0.975, 0.976, NA, NaN, Inf, -Inf, -0.5, 0, 1.5, 0.95, 0.9)
  r <- pcall("probe_recall", as.double(target))
  expect_identical(r[[1]], c(0.9, 0.95, 0.95, 0.99, 0.99, 0.99, 0.99, 0.99, 0.9, 0.9, 0.99, 0.95, 0.9))
  expect_identical(r[[2]], as.integer(round(r[[1]] * 100)))
  expect_identical(r[[3]], paste0("recall", r[[2]]))
})

test_that("tuning shape groups", {
  cases <- list(c(49999, 5000, "small_n"), c(49999, NA, "other"), c(NA, 10, "other"),
                c(50000, 64, "medium_low_dim"), c(499999, 64, "medium_low_dim"),
                c(500000, 64, "large_low_dim"), c(100000, 65, "other"), c(100000, 255, "other"),
                c(50000, 256, "large_high_dim"), c(-4, 3, "small_n"), c(0, NA, "other"))
  n <- as.integer(vapply(cases, `[`, "", 1))
  p <- as.integer(vapply(cases, `[`, "", 2))
  expect_identical(pcall("probe_shape_group", n, p), vapply(cases, `[`, "", 3))
})

test_that("calibration rule ids", {
  expect_identical(pcall("probe_rule_id", "cpu", "ivf", "cosine", "large_low_dim", 30L, 95L),
                   "hpc_cpu_ivf_cosine_large_low_dim_k30_recall95")
  expect_identical(pcall("probe_rule_id", "cuda", "ivfpq_fastscan", "", "small_low_dim", 15L, 90L),
                   "hpc_cuda_ivfpq_fastscan_small_low_dim_k15_recall90")
  expect_identical(pcall("probe_rule_id", "cpu", "exact", "euclidean", "small_n", 15L, 99L),
                   "hpc_cpu_exact_euclidean_small_n_k15_recall99")
})

test_that("a hit meets the target only for a fastest_meeting_target basis", {
  expect_true(pcall("probe_record_hit", "fastest_meeting_target_exact_recall1"))
  expect_true(pcall("probe_record_hit", "seeded_fastest_meeting_target_x"))
  expect_false(pcall("probe_record_hit", "best_available_all_shape_datasets"))
  expect_false(pcall("probe_record_hit", "hit_all_shape_datasets"))
})

test_that("count products saturate instead of wrapping", {
  big <- 2^31
  expect_identical(pcall("probe_saturate", c(20 * (big - 1), -20 * big, 5, -(big - 1))),
                   c(.Machine$integer.max, -.Machine$integer.max, 5L, -.Machine$integer.max))
})
