# Row files, descriptors and the batch search for the file-backed tests.
filebacked_bridge <- function() build_bridge("filebacked_bridge.cpp", needs = "filebacked/batch_block_hook.h")
fbcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, filebacked_bridge()), ...)

# m row by row as little-endian floats, after an optional uint32 header.
write_rows <- function(m, path, header = NULL) {
  con <- file(path, "wb")
  on.exit(close(con))
  if (!is.null(header)) writeBin(as.integer(header), con, size = 4, endian = "little")
  writeBin(as.vector(t(m)), con, size = 4, endian = "little")
  invisible(path)
}
f32_source <- function(m, path = tempfile(fileext = ".f32")) {
  write_rows(m, path)
  list(format = "f32", path = path, nrow = nrow(m), ncol = ncol(m))
}
fbin_source <- function(m, path = tempfile(fileext = ".fbin")) {
  write_rows(m, path, header = dim(m))
  list(format = "fbin", path = path, nrow = nrow(m), ncol = ncol(m))
}
memory_source <- function(data, nrow, ncol) list(format = "memory", data = data, nrow = nrow, ncol = ncol)
view_source <- function(source, first, nrow) list(format = "view", source = source, first = first, nrow = nrow)

# The batch search through Vondrel_matrix_knn_batch_v1 with defaults.
knn_batch <- function(query, reference, row_ids, k, block_rows = 64L, threads = 2L, exclude_self = FALSE,
                      memory_limit = 2^40, backend = "cpu", method = "stream_exact") {
  ccall("Vondrel_matrix_knn_batch_v1", query, reference, row_ids, as.integer(k), backend, method,
        as.integer(block_rows), memory_limit, as.integer(threads), exclude_self)
}

# Exact search of the same rows in memory (floats widened to doubles).
nn_exact <- function(reference, points, k, exclude_self = FALSE) {
  vcall("nn_cpp", reference, points, as.integer(k), "euclidean", FALSE, FALSE, 0, FALSE, 1L, exclude_self)
}

# Random values that are not small integers, rounded to floats.
float_matrix <- function(n, d, seed) {
  set.seed(seed)
  f32_round(matrix(rnorm(n * d) * 3, n, d))
}
