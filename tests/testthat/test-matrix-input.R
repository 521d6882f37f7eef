# Matrix readers, row-major views and the shared copies, reached through the
# test bridge.

m34 <- matrix(c(1.5, -2, 3.25, 4, 5, 6.125, -7, 8, 9, 10.5, 11, 12), 3, 4)

view_of <- function(x, name = "data") mcall("bridge_float32_view", x, name)
input_of <- function(x, name = "x") mcall("bridge_input_view", x, name)

test_that("each kind of matrix argument gets its layout label, flags and the same row-major values", {
  skip_if_not_installed("float")
  expected <- f32_round(as.vector(t(m34)))
  cases <- list(
    list(x = m34, layout = "r_double_column_major_to_row_major_float32", owns = TRUE, conv = TRUE),
    list(x = make_f32(m34, payload = "double"), layout = "s4_double_column_major_to_row_major_float32", owns = TRUE, conv = TRUE),
    list(x = make_f32(m34), layout = "float32_column_major_payload_to_row_major", owns = TRUE, conv = FALSE),
    list(x = make_f32(m34, payload = "raw"), layout = "float32_column_major_payload_to_row_major", owns = TRUE, conv = FALSE),
    list(x = make_f32(m34, row_major = TRUE), layout = "float32_payload_direct_row_major", owns = FALSE, conv = FALSE),
    list(x = make_f32(m34, row_major = TRUE, payload = "raw"), layout = "float32_payload_direct_row_major", owns = FALSE, conv = FALSE)
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    v <- view_of(cs$x)
    expect_identical(v$values, expected, info = cs$layout)
    expect_identical(c(v$nrow, v$ncol), c(3L, 4L))
    expect_identical(v$input_type, "float32")
    expect_identical(v$input_layout, cs$layout, info = i)
    expect_identical(v$input_owns_data, cs$owns, info = i)
    expect_identical(v$float32_compatibility_conversion, cs$conv, info = i)
    expect_identical(v$in_place, !cs$owns, info = i)
    if (!cs$owns) expect_true(v$points_at_payload, info = i)
  }
})

test_that("a single row or column is used in place; with the marker it reports row-major", {
  skip_if_not_installed("float")
  row <- matrix(c(1, 2, 3), 1)
  col <- matrix(c(1, 2, 3), 3)
  for (x in list(make_f32(row), make_f32(col), make_f32(row, payload = "raw"))) {
    v <- view_of(x)
    expect_identical(v$input_layout, "float32_payload_direct_row_compatible")
    expect_false(v$input_owns_data)
    expect_true(v$points_at_payload)
    expect_identical(v$values, c(1, 2, 3))
  }
  expect_identical(view_of(make_f32(row, row_major = TRUE))$input_layout, "float32_payload_direct_row_major")
})

test_that("the marker counts only when it reads as TRUE and only for single-precision payloads", {
  skip_if_not_installed("float")
  expected <- f32_round(as.vector(t(m34)))
  colmajor <- make_f32(m34)
  for (marker in list(FALSE, NA)) {
    x <- colmajor
    attr(x, "Vondrel_row_major_float32") <- marker
    expect_identical(view_of(x)$input_layout, "float32_column_major_payload_to_row_major")
    expect_identical(view_of(x)$values, expected)
    expect_identical(input_of(x)$values, f32_round(m34))
  }
  x <- make_f32(m34, row_major = TRUE)
  attr(x, "Vondrel_row_major_float32") <- 1L
  expect_identical(view_of(x)$input_layout, "float32_payload_direct_row_major")
  expect_identical(view_of(x)$values, expected)
  d <- m34
  attr(d, "Vondrel_row_major_float32") <- TRUE
  expect_identical(view_of(d)$values, expected)
  expect_identical(input_of(d)$values, m34)
  s4d <- make_f32(m34, payload = "double")
  attr(s4d, "Vondrel_row_major_float32") <- TRUE
  expect_identical(view_of(s4d)$values, expected)
  expect_identical(input_of(s4d)$values, m34)
})

test_that("the no-copy view reads a row-major object row-major", {
  skip_if_not_installed("float")
  for (payload in c("integer", "raw")) {
    cm <- input_of(make_f32(m34, payload = payload))
    rm <- input_of(make_f32(m34, row_major = TRUE, payload = payload))
    expect_identical(cm$values, f32_round(m34))
    expect_identical(rm$values, f32_round(m34))
    expect_true(cm$is_float32)
    expect_false(cm$row_major)
    expect_true(rm$row_major)
  }
  d <- input_of(m34)
  expect_identical(d$values, m34)
  expect_false(d$is_float32)
  expect_identical(input_of(make_f32(m34, payload = "double"))$is_float32, FALSE)
})

test_that("non-finite values: refused by the row-major view, kept by the no-copy view", {
  skip_if_not_installed("float")
  for (bad in c(NaN, NA, Inf, -Inf, 1e39)) {
    m <- m34
    m[2, 3] <- bad
    expect_error(view_of(m, "points"), "points requires finite values", fixed = TRUE)
    expect_error(view_of(make_f32(m, payload = "double")), "data requires finite values", fixed = TRUE)
    expect_identical(input_of(m)$values, m)
  }
  tiny <- m34
  tiny[1, 1] <- 1e-50
  expect_identical(view_of(tiny)$values[1], 0)
  expect_identical(input_of(tiny)$values[1, 1], 1e-50)
  # A double that rounds to FLT_MAX passes; a NaN bit pattern fails even in place.
  edge <- m34
  edge[1, 1] <- 3.4028234663852886e38
  expect_identical(view_of(edge)$values[1], 3.4028234663852886e38)
  for (row_major in c(FALSE, TRUE)) {
    x <- make_f32(m34, row_major = row_major)
    bits <- x@Data
    bits[5] <- 0x7fc00000L
    methods::slot(x, "Data", check = FALSE) <- bits
    expect_error(view_of(x), "data requires finite values", fixed = TRUE)
    expect_true(is.nan(input_of(x)$values[if (row_major) 2 else 5]))
  }
})

test_that("the float copy is exact across tile edges and for any thread count", {
  for (shape in list(c(1, 1), c(31, 1), c(1, 33), c(33, 65), c(64, 32), c(97, 3), c(257, 256))) {
    m <- matrix(seq_len(prod(shape)) / 7 - 3, shape[1], shape[2])
    want <- f32_round(as.vector(t(m)))
    one <- mcall("bridge_float_copy", m, TRUE, 1L)
    many <- mcall("bridge_float_copy", m, TRUE, 8L)
    expect_identical(one$values, want, info = paste(shape, collapse = "x"))
    expect_identical(many$values, want, info = paste(shape, collapse = "x"))
    expect_true(one$ok)
    expect_true(many$ok)
  }
  expect_identical(mcall("bridge_float_copy", matrix(0, 65535, 1), TRUE, 8L)$threads_used, 1L)
  expect_identical(mcall("bridge_float_copy", matrix(0, 65536, 1), TRUE, 8L)$threads_used, 8L)
  expect_identical(mcall("bridge_float_copy", matrix(0, 65536, 1), TRUE, 1L)$threads_used, 1L)
  expect_identical(mcall("bridge_float_copy", matrix(0, 0, 3), TRUE, 8L)$values, numeric(0))
})

test_that("the float copy's finiteness report, with and without the check", {
  m <- matrix(c(1, NaN, Inf, 1e39, -1e39, 1e-50, 3.4028234663852886e38, 2), 2, 4)
  big <- matrix(1, 300, 300)
  big[299, 7] <- Inf
  for (threads in c(1L, 8L)) {
    on <- mcall("bridge_float_copy", m, TRUE, threads)
    expect_false(on$ok)
    expect_identical(on$values, c(1, 0, 0, 3.4028234663852886e38, 0, 0, 0, 2))
    off <- mcall("bridge_float_copy", m, FALSE, threads)
    expect_true(off$ok)
    expect_identical(off$values, c(1, Inf, -Inf, 3.4028234663852886e38, NaN, Inf, 0, 2))
    expect_false(mcall("bridge_float_copy", big, TRUE, threads)$ok)
  }
  expect_error(mcall("bridge_float_copy_size", -1, 2), "matrix dimensions exceed R vector limits", fixed = TRUE)
  expect_error(mcall("bridge_float_copy_size", 2^27, 2^26), "matrix dimensions exceed R vector limits", fixed = TRUE)
})

test_that("the double copy transposes, and metric names map to their codes", {
  m <- matrix(c(1, 2, 3, 4, 5, 6), 2)
  expect_identical(mcall("bridge_double_copy", m), c(1, 3, 5, 2, 4, 6))
  codes <- vapply(c("euclidean", "cosine", "correlation", "inner_product"),
                  function(n) mcall("bridge_metric_code", n), integer(1))
  expect_identical(unname(codes), 0:3)
  for (bad in c("Euclidean", "l2", "")) {
    expect_error(mcall("bridge_metric_code", bad), "unsupported metric", fixed = TRUE)
  }
})

test_that("the worker count rule and the row split", {
  # A request of 0 means the hardware's count, never more than the rows.
  hardware <- mcall("bridge_hardware_workers")
  expect_identical(mcall("bridge_worker_count", TRUE, 0L, 5), min(hardware, 5L))
  expect_identical(mcall("bridge_worker_count", TRUE, -3L, 100), min(hardware, 100L))
  expect_identical(mcall("bridge_worker_count", TRUE, 8L, 1), 1L)
  expect_identical(mcall("bridge_worker_count", FALSE, 8L, 100), 1L)
  expect_identical(mcall("bridge_worker_count", TRUE, 3L, 100), 3L)
  expect_identical(mcall("bridge_row_blocks", 10, 3L), matrix(c(0L, 3L, 6L, 3L, 6L, 10L), 3))
})
