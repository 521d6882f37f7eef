# The single-precision engines give, bit for bit, the outputs saved in
# reference/engine_outputs.rds for a fixed table of inputs, seeds and thread
# counts: faster kernels and visit orders must not change a single key.

test_that("NN-descent, IVF, projection search, candidate matrices and pruning match their saved outputs", {
  skip_if_not_installed("float")
  want <- readRDS(test_path("reference", "engine_outputs.rds"))
  cases <- engine_output_cases(vcall, function(x) make_f32(x, row_major = TRUE))
  expect_setequal(names(cases), names(want))
  got <- vapply(cases, function(run) engine_output_digest(run()), character(1))
  changed <- names(want)[got[names(want)] != want]
  expect(length(changed) == 0, paste(c("outputs changed:", changed), collapse = "\n  "))
})

test_that("the scalar and AVX2 key paths give the same saved outputs", {
  skip_if_not_installed("float")
  want <- readRDS(test_path("reference", "engine_outputs.rds"))
  cases <- engine_output_cases(vcall, function(x) make_f32(x, row_major = TRUE))
  on.exit(bcall("bridge_exact_kernel_force", -1L))
  for (path in 0:1) {
    bcall("bridge_exact_kernel_force", path)
    got <- vapply(cases, function(run) engine_output_digest(run()), character(1))
    changed <- names(want)[got[names(want)] != want]
    expect(length(changed) == 0, paste(c(sprintf("outputs changed on path %d:", path), changed), collapse = "\n  "))
  }
})
