# Pruning of candidate graphs to a fixed out-degree.

prune <- function(x, seeds, degree, alpha = 1.2, metric = "euclidean", top = 0L, budget = 0, vamana = TRUE,
                  fn = "graph_prune_candidate_graph_cpp") {
  vcall(fn, x, seeds, as.integer(degree), as.double(alpha), metric, as.integer(top), as.double(budget), vamana)
}
line_x <- matrix(c(0, 1, 2, 0, 5,
                   0, 0, 0, 1, 5), 5, 2)
line_seeds <- matrix(c(2L, 1L, 2L, 1L, 4L,
                       3L, 3L, 1L, 2L, 3L,
                       4L, 4L, 4L, 3L, 2L), 5, 3)

test_that("the occlusion test orders seeds; the work budget can switch it off", {
  # row 1: seed 3 lies behind seed 2, seed 4 does not
  r <- prune(line_x, line_seeds, 2)
  expect_identical(r[1, ], c(2L, 4L))
  expect_identical(prune(line_x, line_seeds, 2, vamana = FALSE)[1, ], c(2L, 4L))
  expect_identical(prune(line_x, line_seeds, 2, alpha = 5)[1, ], c(2L, 3L))
  expect_identical(attributes(r)[-1], list(
    exact_prune = TRUE, protected_top = 0L, seed_columns = 3L, candidate_layout = "compiled_column_major_compact",
    pruning_rule = "vamana_robust_prune", fallback_rows = 0L, pruned_rows = attr(r, "pruned_rows")))
  expect_gt(attr(r, "pruned_rows"), 0L)
  # n * D^2 * d = 5 * 4 * 2 = 40: a budget of 39 skips the test
  off <- prune(line_x, line_seeds, 2, budget = 39)
  expect_identical(unname(off[, ]), line_seeds[, 1:2])
  expect_false(attr(off, "exact_prune"))
  expect_identical(attr(off, "pruned_rows"), 0L)
  expect_identical(attr(off, "pruning_rule"), "vamana_robust_prune")
  expect_true(attr(prune(line_x, line_seeds, 2, budget = 40), "exact_prune"))
  for (b in c(0, -1, NaN)) expect_true(attr(prune(line_x, line_seeds, 2, budget = b), "exact_prune"))
  # protected seeds are kept untested
  expect_identical(unname(prune(line_x, line_seeds, 2, top = 2)[, ]), line_seeds[, 1:2])
  expect_identical(attr(prune(line_x, line_seeds, 2, top = 99), "protected_top"), 2L)
  expect_identical(attr(prune(line_x, line_seeds, 2, top = -1), "protected_top"), 0L)
})

test_that("a seed equal to a kept row is occluded under the MRNG rule but can return", {
  x <- matrix(c(0, 1, 1, 0, 9, 0, 0, 0, 2, 9), 5, 2)
  seeds <- matrix(c(2L, 3L, 4L), 5, 3, byrow = TRUE)
  seeds[2:5, ] <- matrix(c(1L, 3L, 4L, 1L, 2L, 4L, 1L, 2L, 3L, 1L, 2L, 3L), 4, 3, byrow = TRUE)
  r <- prune(x, seeds, 2, vamana = FALSE)
  expect_identical(r[1, ], c(2L, 4L))
  expect_identical(attr(r, "pruning_rule"), "nsg_mrng_prune")
  expect_identical(prune(x, seeds, 3, vamana = FALSE)[1, ], c(2L, 4L, 3L))
})

test_that("rows without a usable seed fall back to the lowest rows", {
  seeds <- matrix(c(0L, 7L, NA, -1L, 5L, 1L, 2L, NA, 3L, 5L), 5, 2)
  seeds[3, ] <- c(3L, 0L)
  r <- prune(line_x, seeds, 2)
  expect_identical(r[3, ], c(1L, 2L))
  expect_identical(attr(r, "fallback_rows"), 4L)
  expect_identical(r[4, 1], 3L)
  all_bad <- prune(line_x, matrix(0L, 5, 2), 2, budget = 1e-9)
  expect_identical(all_bad[1, ], c(2L, 3L))
  expect_identical(all_bad[3, ], c(1L, 2L))
  expect_identical(attr(all_bad, "fallback_rows"), 5L)
})

test_that("degree bounds, replaced alpha, and kept edges come from the seeds", {
  x <- clustered_fixture(200, 5)
  seeds <- exact_self_knn(x, 12)$indices
  r <- prune(x, seeds, 8)
  expect_identical(dim(r), c(200L, 8L))
  expect_true(all(vapply(seq_len(200), function(i) all(r[i, ] %in% seeds[i, ]) && !anyDuplicated(r[i, ]) &&
                           !(i %in% r[i, ]), logical(1))))
  expect_identical(r[, 1], seeds[, 1])
  expect_identical(dim(prune(x, seeds, 50)), c(200L, 12L))
  expect_identical(dim(prune(x, seeds, 0)), c(200L, 1L))
  for (a in c(0.5, NaN, Inf)) expect_identical(prune(x, seeds, 8, alpha = a), r)
  expect_false(identical(prune(x, seeds, 8, alpha = 1), r) && identical(prune(x, seeds, 8, alpha = 3), r))
  ip <- prune(x, seeds, 8, metric = "inner_product")
  expect_true(all(vapply(seq_len(200), function(i) all(ip[i, ] %in% seeds[i, ]), logical(1))))
  # small graphs: D never exceeds n - 1 and every row stays full and distinct
  tiny <- prune(line_x, line_seeds, 10)
  expect_identical(dim(tiny), c(5L, 3L))
})

test_that("the float32 twin matches the double routine and reports its view", {
  x <- clustered_fixture(100, 4)
  seeds <- exact_self_knn(x, 6)$indices
  d <- prune(x, seeds, 4)
  f <- prune(x, seeds, 4, fn = "graph_prune_candidate_graph_float32_cpp")
  expect_identical(unname(f[, ]), unname(d[, ]))
  expect_identical(attributes(f)[-1], c(attributes(d)[-1], list(
    input_type = "float32", input_layout = "r_double_column_major_to_row_major_float32",
    input_owns_data = TRUE, float32_compatibility_conversion = TRUE)))
  xna <- replace(x, 5, NA)
  expect_error(prune(xna, seeds, 4, fn = "graph_prune_candidate_graph_float32_cpp"), "data requires finite values",
               fixed = TRUE)
  expect_identical(dim(prune(xna, seeds, 4)), c(100L, 4L))
})

test_that("pruning refuses bad arguments in order", {
  x <- matrix(as.double(1:10), 5, 2)
  s <- matrix(1L, 5, 2)
  for (fn in c("graph_prune_candidate_graph_cpp", "graph_prune_candidate_graph_float32_cpp")) {
    expect_error(prune(x[1, , drop = FALSE], s[1, , drop = FALSE], 1, fn = fn),
                 "data and seed_indices must have the same row count >= 2", fixed = TRUE)
    expect_error(prune(x, s[1:4, ], 1, fn = fn), "data and seed_indices must have the same row count >= 2",
                 fixed = TRUE)
    expect_error(prune(x, s[, 0, drop = FALSE], 1, fn = fn), "seed_indices must have at least one column",
                 fixed = TRUE)
    expect_error(prune(x, s, 1, metric = "taxicab", fn = fn), "unsupported metric", fixed = TRUE)
    expect_error(prune(x, s, 1, metric = "cosine", fn = fn),
                 paste(fn, "supports euclidean or inner_product metrics"), fixed = TRUE)
  }
})
