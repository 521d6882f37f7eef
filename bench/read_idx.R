# Reads an idx file (optionally gzip-compressed): the unsigned-byte images of
# Fashion-MNIST come back as a double matrix, one image per row.
read_idx_images <- function(path, max_rows = Inf) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  magic <- readBin(con, "integer", n = 1, size = 4, endian = "big")
  if (magic != 2051L) stop("not an idx image file: ", path)
  dims <- readBin(con, "integer", n = 3, size = 4, endian = "big")
  n <- as.integer(min(dims[1], max_rows))
  p <- dims[2] * dims[3]
  bytes <- readBin(con, "raw", n = as.double(n) * p)
  matrix(as.double(as.integer(bytes)), nrow = n, ncol = p, byrow = TRUE)
}

fashion_mnist_path <- function(file = "train-images-idx3-ubyte.gz") {
  file.path(Sys.getenv("FASHION_MNIST_DIR", "/usr/share/datasets/fashion-mnist"), file)
}
