# Metric transforms, the fingerprint and the distance conversions.

inv_sqrt2 <- 1 / sqrt(2)
m23 <- matrix(c(1.5, -2, 3.25, 4, 5, 6.125), 2, 3)
# Values that are exact in single precision, so every input form agrees.
exact <- matrix(c(3, 0, 1, -2.5, 4, 0, 1, 0.25, 0.5, 0, 1, 8), 4, 3)

f32_of <- function(obj) {
  vals <- f32_round_bits(obj@Data)
  matrix(vals, nrow(obj@Data), ncol(obj@Data), byrow = isTRUE(attr(obj, "Vondrel_row_major_float32")))
}
f32_round_bits <- function(bits) readBin(writeBin(as.integer(bits), raw(), size = 4), "double", n = length(bits), size = 4)

test_that("the fingerprint matches an independent FNV-1a and tells storage kinds apart", {
  skip_if_not_installed("float")
  expect_identical(vcall("matrix_fingerprint_cpp", m23), "6e10839e8b563eb5")
  expect_identical(vcall("matrix_fingerprint_cpp", make_f32(m23, payload = "double")), "6e10839e8b563eb5")
  expect_identical(vcall("matrix_fingerprint_cpp", make_f32(m23)), "47ed0afa708df875")
  expect_identical(vcall("matrix_fingerprint_cpp", make_f32(m23, payload = "raw")), "47ed0afa708df875")
  expect_identical(vcall("matrix_fingerprint_cpp", make_f32(m23, row_major = TRUE)), "142a5b0976084255")
  expect_identical(vcall("matrix_fingerprint_cpp", make_f32(m23, row_major = TRUE, payload = "raw")), "142a5b0976084255")
  r <- vcall("normalized_float32_transform_cpp", m23, "cosine")
  expect_identical(r$fingerprint, "6e10839e8b563eb5")
  expect_identical(attr(r$data, "Vondrel_fingerprint"), "6e10839e8b563eb5")
  expect_match(vcall("matrix_fingerprint_cpp", matrix(0, 1, 1)), "^[0-9a-f]{16}$")
})

test_that("row normalisation: zero, constant, huge and one-column rows", {
  x <- rbind(c(0, 0, 0), c(2, 2, 2), c(-3, -3, -3), c(3, 4, 0), c(1e300, 1e300, 0))
  cosine <- vcall("row_normalize_cpp", x, FALSE)
  expect_identical(cosine[1, ], c(0, 0, 0))
  expect_equal(cosine[2, ], rep(1 / sqrt(3), 3), tolerance = 1e-15)
  expect_equal(cosine[3, ], rep(-1 / sqrt(3), 3), tolerance = 1e-15)
  expect_equal(cosine[4, ], c(0.6, 0.8, 0), tolerance = 1e-15)
  expect_equal(cosine[5, ], c(inv_sqrt2, inv_sqrt2, 0), tolerance = 1e-15)
  corr <- vcall("row_normalize_cpp", x, TRUE)
  expect_identical(corr[1:3, ], matrix(0, 3, 3))
  centred <- c(3, 4, 0) / 4 - 7 / 12
  expect_equal(corr[4, ], centred / sqrt(sum(centred^2)), tolerance = 1e-14)
  expect_identical(vcall("row_normalize_cpp", matrix(c(1, -5, 0), 3), TRUE), matrix(0, 3, 1))
  expect_identical(vcall("row_normalize_cpp", matrix(c(4, -5, 0), 3), FALSE), matrix(c(1, -1, 0), 3))
  big <- vcall("normalized_float32_transform_cpp", matrix(c(1e300, 1e300), 1), "cosine")
  expect_identical(f32_of(big$data), matrix(f32_round(c(inv_sqrt2, inv_sqrt2)), 1))
})

test_that("the normalising transform builds a marked row-major float32 object with zero flags", {
  skip_if_not_installed("float")
  x <- rbind(c(0, 0, 0), c(2, 2, 2), c(3, 4, 0))
  for (metric in c("cosine", "correlation")) {
    r <- vcall("normalized_float32_transform_cpp", x, metric)
    expect_identical(names(r), c("data", "zero", "fingerprint", "row_major", "storage"))
    expect_true(methods::is(r$data, "float32"))
    expect_identical(dim(r$data@Data), c(3L, 3L))
    expect_identical(typeof(r$data@Data), "integer")
    expect_identical(attr(r$data, "Vondrel_row_major_float32"), TRUE)
    expect_identical(attr(r$data, "Vondrel_metric_transform"), metric)
    expect_identical(r$zero, c(TRUE, metric == "correlation", FALSE))
    expect_identical(r$row_major, TRUE)
    expect_identical(r$storage, "float32")
    want <- vcall("row_normalize_cpp", x, metric == "correlation")
    expect_identical(f32_of(r$data), f32_round(want))
    # Stored row by row: the payload's first elements are row 1.
    expect_identical(f32_round_bits(r$data@Data[1:3]), f32_round(want[1, ]))
  }
})

test_that("double matrices and column- and row-major float32 objects give identical transforms", {
  skip_if_not_installed("float")
  forms <- list(exact, make_f32(exact, payload = "double"), make_f32(exact), make_f32(exact, payload = "raw"),
                make_f32(exact, row_major = TRUE), make_f32(exact, row_major = TRUE, payload = "raw"))
  ref_norm <- vcall("row_normalize_cpp", exact, TRUE)
  ref_f32 <- vcall("normalized_float32_transform_cpp", exact, "cosine")
  ref_mips <- vcall("mips_l2_float32_transform_cpp", exact, exact[1:2, ], FALSE)
  for (i in seq_along(forms)) {
    x <- forms[[i]]
    expect_identical(vcall("row_normalize_cpp", x, TRUE), ref_norm, info = i)
    r <- vcall("normalized_float32_transform_cpp", x, "cosine")
    expect_identical(r$data@Data, ref_f32$data@Data, info = i)
    expect_identical(r$zero, ref_f32$zero, info = i)
    q <- vcall("mips_l2_float32_transform_cpp", x, x, FALSE)
    expect_identical(q$data@Data, ref_mips$data@Data, info = i)
    expect_identical(q$radius2, ref_mips$radius2, info = i)
    # The reader of a re-fed transform output is row-major too.
    again <- vcall("row_normalize_cpp", r$data, FALSE)
    expect_identical(again, vcall("row_normalize_cpp", f32_of(r$data), FALSE), info = i)
  }
})

test_that("the maximum-inner-product augmentation: worked rows and the Euclidean identity", {
  skip_if_not_installed("float")
  data <- rbind(c(3, 4), c(1, 0), c(0, 0))
  points <- rbind(c(1, 1), c(-2, 0.5))
  r <- vcall("mips_l2_float32_transform_cpp", data, points, FALSE)
  expect_identical(names(r), c("data", "points", "radius2", "points_norm2", "row_major", "storage"))
  expect_identical(r$radius2, 25)
  expect_identical(r$points_norm2, c(2, 4.25))
  expect_identical(f32_of(r$data), rbind(c(3, 4, 0), c(1, 0, f32_round(sqrt(24))), c(0, 0, 5)))
  expect_identical(f32_of(r$points), rbind(c(1, 1, 0), c(-2, 0.5, 0)))
  for (obj in list(r$data, r$points)) {
    expect_identical(attr(obj, "Vondrel_row_major_float32"), TRUE)
    expect_identical(attr(obj, "Vondrel_metric_transform"), "inner_product")
    expect_null(attr(obj, "Vondrel_fingerprint"))
  }
  aug_d <- f32_of(r$data)
  aug_q <- f32_of(r$points)
  for (q in 1:2) for (x in 1:3) {
    expect_equal(sum((aug_q[q, ] - aug_d[x, ])^2),
                 r$points_norm2[q] + r$radius2 - 2 * sum(points[q, ] * data[x, ]), tolerance = 1e-6)
  }
  zero <- vcall("mips_l2_float32_transform_cpp", matrix(0, 2, 2), matrix(1, 1, 2), FALSE)
  expect_identical(zero$radius2, 0)
  expect_identical(f32_of(zero$data), matrix(0, 2, 3))
})

test_that("self queries reuse the data norms only for the very same object", {
  skip_if_not_installed("float")
  data <- rbind(c(3, 4), c(1, 0))
  same <- vcall("mips_l2_float32_transform_cpp", data, data, TRUE)
  copy <- vcall("mips_l2_float32_transform_cpp", data, data + 0, TRUE)
  expect_identical(same$points_norm2, c(25, 1))
  expect_identical(copy$points_norm2, same$points_norm2)
  expect_identical(copy$points@Data, same$points@Data)
  # A float32 payload's bits are copied unchanged.
  f <- make_f32(m23)
  aug <- vcall("mips_l2_float32_transform_cpp", f, f, TRUE)
  expect_identical(matrix(aug$data@Data, 2, 4, byrow = TRUE)[, 1:3], matrix(f@Data, 2, 3))
})

test_that("values that overflow single precision fail the augmentation instead of becoming Inf", {
  expect_error(vcall("mips_l2_float32_transform_cpp", matrix(c(1e39, 1), 1), matrix(c(1, 1), 1), FALSE),
               "maximum-inner-product transforms require finite values", fixed = TRUE)
  expect_error(vcall("mips_l2_float32_transform_cpp", matrix(c(1, 1), 1), matrix(c(1, -1e39), 1), FALSE),
               "maximum-inner-product transforms require finite values", fixed = TRUE)
  # The extra coordinate sqrt(radius2) would overflow a float.
  expect_error(vcall("mips_l2_float32_transform_cpp", rbind(c(3e38, 3e38), c(0, 0)), matrix(c(1, 1), 1), FALSE),
               "maximum-inner-product transforms require finite values", fixed = TRUE)
  expect_error(vcall("mips_l2_float32_transform_cpp", matrix(c(1e200, 1), 1), matrix(c(1, 1), 1), FALSE),
               "maximum-inner-product transforms require finite values", fixed = TRUE)
})

test_that("shifted inner-product distances: best neighbour 0, recycled norms, non-finite rows", {
  d <- rbind(c(1, 2, 3), c(NA, Inf, NaN), c(0, 1, 5))
  out <- vcall("mips_l2_to_shifted_inner_product_distance_cpp", d, 4, 10)
  s <- (10 + 4 - d[1, ]^2) * 0.5
  expect_identical(out[1, ], max(s) - s)
  expect_identical(out[2, ], rep(Inf, 3))
  s3 <- (10 + 4 - d[3, ]^2) * 0.5
  expect_identical(out[3, ], max(s3) - s3)
  per_row <- vcall("mips_l2_to_shifted_inner_product_distance_cpp", d[c(1, 3), ], c(4, 1), 10)
  expect_identical(per_row[1, ], out[1, ])
  expect_identical(per_row[2, ], out[3, ])
  expect_true(all(per_row >= 0))
})

test_that("unit Euclidean distances to cosine distances: rounding band, zero rules, bad indices", {
  t_near <- 2.000000005
  d <- matrix(c(sqrt(2 * t_near), sqrt(2 * 2.00000002), 1, 1, 1, 1), 1)
  idx <- matrix(c(1L, 1L, 2L, 3L, NA, 4L), 1)
  out <- vcall("normalized_euclidean_to_similarity_distance_cpp", idx, d, c(FALSE, TRUE, NA), FALSE)
  expect_identical(out[1, 1], 2)
  expect_equal(out[1, 2], 2.00000002, tolerance = 1e-12)
  expect_gt(out[1, 2], 2.00000001)
  expect_identical(out[1, 3], 1)    # data row 2 is a zero row (1-based row number)
  expect_identical(out[1, 4], 0.5)  # NA flag counts as not set
  expect_identical(out[1, 5:6], c(Inf, Inf))
  zq <- vcall("normalized_euclidean_to_similarity_distance_cpp", matrix(c(1L, 2L), 1), matrix(c(0.3, 0.3), 1),
              c(FALSE, TRUE), TRUE)
  expect_identical(zq, matrix(c(1, 0), 1))
  expect_identical(vcall("normalized_euclidean_to_similarity_distance_cpp", matrix(0L, 1, 1), matrix(1, 1, 1),
                         TRUE, FALSE), matrix(Inf, 1, 1))
})

test_that("rows of zero queries are refilled from the zero rows, then the others", {
  idx <- matrix(c(5L, 1L, 2L, 4L, 4L, 3L, 3L, 5L, 5L), 3)
  dst <- matrix(c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9), 3)
  data_zero <- c(FALSE, TRUE, FALSE, TRUE, FALSE)
  r <- vcall("restore_zero_normalized_ip_distances_cpp", idx, dst, data_zero, c(FALSE, TRUE, NA), FALSE, FALSE)
  expect_identical(names(r), c("indices", "distances"))
  expect_identical(r$indices[2, ], c(2L, 4L, 1L))
  expect_identical(r$distances[2, ], c(0, 0, 1))
  expect_identical(r$indices[-2, ], idx[-2, ])
  expect_identical(r$distances[-2, ], dst[-2, ])
  # Query 2 is data row 2: left out of the zero list when excluding self.
  ex <- vcall("restore_zero_normalized_ip_distances_cpp", idx, dst, data_zero, c(FALSE, TRUE, FALSE), TRUE, TRUE)
  expect_identical(ex$indices[2, ], c(4L, 1L, 3L))
  expect_identical(ex$distances[2, ], c(0, 1, 1))
  # Not from the non-zero list: query 1 is data row 1, a non-zero row.
  nz <- vcall("restore_zero_normalized_ip_distances_cpp", idx[1, , drop = FALSE], dst[1, , drop = FALSE],
              data_zero, TRUE, TRUE, TRUE)
  expect_identical(nz$indices[1, ], c(2L, 4L, 1L))
  # k larger than the data rows ends with NA and +Inf.
  wide <- vcall("restore_zero_normalized_ip_distances_cpp", matrix(1L, 1, 4), matrix(0.5, 1, 4),
                c(TRUE, FALSE), TRUE, TRUE, TRUE)
  expect_identical(wide$indices[1, ], c(2L, NA, NA, NA))
  expect_identical(wide$distances[1, ], c(1, Inf, Inf, Inf))
  # No columns or no data flags: copies unchanged.
  same <- vcall("restore_zero_normalized_ip_distances_cpp", idx, dst, logical(0), c(TRUE, TRUE, TRUE), FALSE, FALSE)
  expect_identical(same$indices, idx)
  expect_identical(same$distances, dst)
  expect_identical(idx[2, 1], 1L)  # the argument itself is untouched
})
