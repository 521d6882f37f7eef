# The engines' random-number kit against the standard library's generator and
# distributions (libstdc++ implements the same rules), draw for draw.

bridge_file <- "random_draws_bridge.cpp"
ranges <- c(1, 2, 3, 7, 1000, 65536, 2^31 + 1, 2^32 - 1)

test_that("the generator is the standard 32-bit Mersenne Twister", {
  expect_identical(ecall(bridge_file, "bridge_mt_10000th"), 4123659995)
  kit <- ecall(bridge_file, "bridge_kit_draws", -1L, ranges, 5L, 10L)
  ref <- ecall(bridge_file, "bridge_std_draws", 4294967295, ranges, 5L, 10L)
  skip_if(is.null(ref), "standard library is not libstdc++")
  expect_identical(kit$raw, ref$raw)
})

test_that("uniform integers, unit floats, normals and shuffles match draw for draw", {
  for (seed in c(0L, 1L, 42L, -7L, .Machine$integer.max)) {
    for (n in c(1L, 2L, 9L, 10L, 70000L)) {
      kit <- ecall(bridge_file, "bridge_kit_draws", seed, ranges, 200L, n)
      ref <- ecall(bridge_file, "bridge_std_draws", seed, ranges, 200L, n)
      if (is.null(ref)) skip("standard library is not libstdc++")
      expect_identical(kit$below, ref$below)
      expect_identical(kit$unit, ref$unit)
      expect_identical(kit$normal, ref$normal)
      expect_identical(kit$shuffle, ref$shuffle)
    }
  }
})

test_that("draws follow the stated rules", {
  kit <- ecall(bridge_file, "bridge_kit_draws", 5L, c(3, 2^32 - 1), 500L, 12L)
  # unit floats: one output rounded to float, times 2^-32, below 1
  expect_true(all(kit$unit >= 0 & kit$unit < 1))
  expect_identical(kit$unit, pmin(f32_round(kit$raw) / 2^32, 1 - 2^-24))
  below <- matrix(kit$below, nrow = 2)
  expect_true(all(below[1, ] %in% 0:2))
  expect_true(all(below[2, ] >= 0 & below[2, ] < 2^32 - 1))
  expect_setequal(kit$shuffle, 0:11)
  # per-row seeds: seed + 104729 * (i + 1) modulo 2^32
  big <- ecall(bridge_file, "bridge_kit_draws", .Machine$integer.max, 1, 30000L, 1L)
  i <- 0:29999
  expect_identical(big$derived, (.Machine$integer.max + 104729 * (i + 1)) %% 2^32)
})
