# KNN graph files for the reorder and shard-merge tests: rows x k uint32 ids
# and float distances, row-major, little-endian, no header.
write_u32 <- function(x, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  # uint32 through its signed bit pattern
  x <- as.numeric(x)
  writeBin(as.integer(ifelse(x >= 2^31, x - 2^32, x)), con, size = 4, endian = "little")
  invisible(path)
}
write_f32 <- function(x, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(as.numeric(x), con, size = 4, endian = "little")
  invisible(path)
}
read_u32 <- function(path) {
  n <- file.size(path) / 4
  con <- file(path, "rb")
  on.exit(close(con))
  v <- readBin(con, "integer", n = n, size = 4, endian = "little")
  as.numeric(ifelse(v < 0, v + 2^32, v))
}
read_f32 <- function(path) {
  n <- file.size(path) / 4
  con <- file(path, "rb")
  on.exit(close(con))
  readBin(con, "numeric", n = n, size = 4, endian = "little")
}
read_bytes <- function(path) readBin(path, "raw", n = file.size(path))

# A graph as an ids matrix and a float distance matrix written row by row.
write_graph <- function(ids, dists, indices_path, distances_path) {
  write_u32(as.vector(t(ids)), indices_path)
  write_f32(as.vector(t(dists)), distances_path)
}
read_graph <- function(indices_path, distances_path, k) {
  list(ids = matrix(read_u32(indices_path), ncol = k, byrow = TRUE),
       dists = matrix(read_f32(distances_path), ncol = k, byrow = TRUE))
}

# Files left in a directory, recursively (hidden ones too).
files_in <- function(dir) sort(list.files(dir, recursive = TRUE, all.files = TRUE, include.dirs = TRUE))
