# NN-descent candidate matrices.

cm_indices <- matrix(c(2L, 3L, 4L, 0L, 5L,
                       3L, 1L, 5L, 1L, NA), 5, 2)

test_that("the plain candidate matrix: own entries, then the expanded rows' leading entries", {
  r <- vcall("nndescent_candidate_matrix_cpp", cm_indices, 1L, 2L)
  expected <- matrix(c(2L, 3L, 0L, 0L,
                       3L, 1L, 4L, 5L,
                       4L, 5L, 1L, 0L,
                       1L, 0L, 0L, 0L,
                       0L, 0L, 0L, 0L), 5, 4, byrow = TRUE)
  expect_identical(unname(r[, ]), expected)
  expect_identical(names(attributes(r)), c("dim", "mean_unique_candidates", "max_unique_candidates",
                                           "raw_candidate_columns", "candidate_layout", "reverse_storage"))
  expect_identical(attr(r, "mean_unique_candidates"), 2)
  expect_identical(attr(r, "max_unique_candidates"), 4L)
  expect_identical(attr(r, "raw_candidate_columns"), 4L)
  expect_identical(attr(r, "candidate_layout"), "compiled_column_major_compact")
  expect_identical(attr(r, "reverse_storage"), "disabled")
  # sources and neighbors are clamped to [1, K]
  expect_identical(vcall("nndescent_candidate_matrix_cpp", cm_indices, -3L, 0L),
                   vcall("nndescent_candidate_matrix_cpp", cm_indices, 1L, 1L))
  expect_identical(attr(vcall("nndescent_candidate_matrix_cpp", cm_indices, 9L, 9L), "raw_candidate_columns"), 6L)
})

test_that("reverse lists add the rows that list a row, then their leading entries", {
  flags <- matrix(FALSE, 5, 2)
  r <- vcall("nndescent_candidate_matrix_adaptive_cpp", cm_indices, flags, 1L, 1L, TRUE, FALSE)
  expected <- matrix(c(2L, 3L, 0L, 0L,
                       3L, 1L, 4L, 0L,
                       4L, 5L, 1L, 2L,
                       1L, 3L, 0L, 0L,
                       3L, 4L, 0L, 0L), 5, 4, byrow = TRUE)
  expect_identical(unname(r[, ]), expected)
  expect_identical(attributes(r)[-1], list(
    mean_unique_candidates = 2.6, max_unique_candidates = 4L, raw_candidate_columns = 5L, active_rows = 5L,
    use_reverse = TRUE, active_only = FALSE, sources = 1L, neighbors = 1L,
    candidate_layout = "compiled_column_major_compact", reverse_storage = "flat_fixed_width"))
})

test_that("flags choose the expanded rows and their source columns", {
  flags <- matrix(FALSE, 5, 2)
  flags[3, 2] <- TRUE
  flags[1, 1] <- NA
  r <- vcall("nndescent_candidate_matrix_adaptive_cpp", cm_indices, flags, 1L, 2L, FALSE, TRUE)
  expected <- matrix(c(2L, 3L, 3L, 1L, 4L, 5L, 1L, 0L, 0L, 0L), 5, 2, byrow = TRUE)
  expect_identical(unname(r[, ]), expected)
  expect_identical(attr(r, "active_rows"), 1L)
  expect_identical(attr(r, "mean_unique_candidates"), 1.4)
  expect_identical(attr(r, "max_unique_candidates"), 2L)
  s <- vcall("nndescent_candidate_matrix_adaptive_subset_cpp", cm_indices, flags, 1L, 2L, FALSE)
  expect_named(s, c("candidates", "query_rows"))
  expect_identical(dim(s$candidates), c(1L, 2L))
  expect_identical(as.vector(s$candidates), c(4L, 5L))
  expect_identical(s$query_rows, 3L)
  expect_identical(attr(s$candidates, "active_only"), TRUE)
  expect_identical(attr(s$candidates, "active_rows"), 1L)
  none <- vcall("nndescent_candidate_matrix_adaptive_subset_cpp", cm_indices, matrix(FALSE, 5, 2), 1L, 2L, TRUE)
  expect_identical(dim(none$candidates), c(0L, 2L))
  expect_identical(none$query_rows, integer())
  expect_identical(attr(none$candidates, "mean_unique_candidates"), 0)
})

test_that("raw_candidate_columns and the shape checks", {
  set.seed(4)
  idx <- matrix(sample(1:30, 300, replace = TRUE), 30, 10)
  flags <- matrix(TRUE, 30, 10)
  expect_identical(attr(vcall("nndescent_candidate_matrix_adaptive_cpp", idx, flags, 3L, 5L, FALSE, FALSE),
                        "raw_candidate_columns"), 25L)
  expect_identical(attr(vcall("nndescent_candidate_matrix_adaptive_cpp", idx, flags, 3L, 5L, TRUE, FALSE),
                        "raw_candidate_columns"), 43L)
  r <- vcall("nndescent_candidate_matrix_cpp", idx, 3L, 5L)
  rows <- lapply(seq_len(30), function(i) r[i, r[i, ] > 0])
  expect_true(all(vapply(seq_len(30), function(i) !anyDuplicated(rows[[i]]) && !(i %in% rows[[i]]), logical(1))))
  expect_error(vcall("nndescent_candidate_matrix_cpp", idx[0, ], 1L, 1L), "indices must be a non-empty matrix",
               fixed = TRUE)
  expect_error(vcall("nndescent_candidate_matrix_adaptive_cpp", idx, flags[, 1:9], 1L, 1L, TRUE, TRUE),
               "flags must have the same dimensions as indices", fixed = TRUE)
  expect_error(vcall("nndescent_candidate_matrix_adaptive_subset_cpp", idx, flags[1:29, ], 1L, 1L, TRUE),
               "flags must have the same dimensions as indices", fixed = TRUE)
})
