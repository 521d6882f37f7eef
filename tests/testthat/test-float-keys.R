# The batched single-precision keys: every kernel path (scalar, AVX2,
# AVX-512, forced in turn) gives the one-at-a-time key bit for bit. A path
# this processor lacks falls back to the widest it has, which is checked too.

# Forces a kernel path for the duration of the calling test.
with_key_path <- function(path, code) {
  bcall("bridge_exact_kernel_force", as.integer(path))
  on.exit(bcall("bridge_exact_kernel_force", -1L))
  force(code)
}

test_that("each forced kernel path gives the one-at-a-time keys bit for bit", {
  paths <- ecall("float_keys_bridge.cpp", "bridge_key_paths")
  set.seed(8)
  n <- 90L
  # 77 keys: two 32-key chunks, one of 8, one of 4 and one alone; column
  # counts below, at and between the vector widths.
  for (d in c(1L, 7L, 8L, 15L, 16L, 17L, 33L, 64L, 101L, 784L)) {
    m <- matrix(rnorm(n * d) * 10, n, d)
    m[2, ] <- 0                      # inner products of -0 and +0
    m[3, 1] <- -m[3, 1]
    if (d > 4) m[4, d - 2] <- Inf    # an infinite term late in the sum
    values <- as.vector(t(m))
    rows <- sample(0:(n - 1), 77, replace = TRUE)
    rows[1:3] <- 1:3
    a <- sample(0:(n - 1), 77, replace = TRUE)
    for (path in 0:2) {
      with_key_path(path, {
        expect_identical(ecall("float_keys_bridge.cpp", "bridge_key_paths")[2], min(path, paths[1]))
        for (metric in c(0L, 3L)) {
          both <- ecall("float_keys_bridge.cpp", "bridge_keys_both", values, n, d, rows, metric)
          expect_identical(both[1, ], both[2, ], info = sprintf("row keys, d %d, metric %d, path %d", d, metric, path))
          pairs <- ecall("float_keys_bridge.cpp", "bridge_pair_keys_both", values, n, d, a, rows, metric)
          expect_identical(pairs[1, ], pairs[2, ], info = sprintf("pair keys, d %d, metric %d, path %d", d, metric, path))
        }
      })
    }
  }
})
