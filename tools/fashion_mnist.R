# Reader of idx files (the format of the Fashion-MNIST set, gzip-compressed or
# plain) and a loader of the Debian dataset-fashion-mnist package. Sourced by
# the main job and the bench scripts.

# Returns an integer array with the file's dimensions; for an image file
# (3 dimensions) a matrix with one row per image, pixels in row order.
read_idx <- function(path) {
  con <- if (grepl("\\.gz$", path)) gzfile(path, "rb") else file(path, "rb")
  on.exit(close(con))
  magic <- readBin(con, "raw", 4L)
  if (length(magic) != 4L || magic[1] != as.raw(0) || magic[2] != as.raw(0))
    stop(sprintf("%s is not an idx file", path))
  if (magic[3] != as.raw(0x08)) stop(sprintf("%s: only unsigned byte idx data is supported", path))
  rank <- as.integer(magic[4])
  dims <- readBin(con, "integer", rank, size = 4L, endian = "big")
  total <- prod(as.numeric(dims))
  values <- readBin(con, "raw", total)
  if (length(values) != total) stop(sprintf("%s is truncated", path))
  values <- as.integer(values)
  if (rank == 1L) return(values)
  # idx stores the last dimension fastest: one row per item.
  matrix(values, nrow = dims[1], ncol = total / dims[1], byrow = TRUE)
}

fashion_mnist_dir <- function() {
  dir <- Sys.getenv("VONDREL_FASHION_MNIST_DIR", "/usr/share/datasets/fashion-mnist")
  if (!file.exists(file.path(dir, "train-images-idx3-ubyte.gz")))
    stop("Fashion-MNIST not found in ", dir, " (install the Debian package dataset-fashion-mnist)")
  dir
}

# Training and test images as double matrices (pixel values 0..255) and labels.
load_fashion_mnist <- function(dir = fashion_mnist_dir()) {
  images <- function(f) { m <- read_idx(file.path(dir, f)); storage.mode(m) <- "double"; m }
  list(train = images("train-images-idx3-ubyte.gz"),
       test = images("t10k-images-idx3-ubyte.gz"),
       train_labels = read_idx(file.path(dir, "train-labels-idx1-ubyte.gz")),
       test_labels = read_idx(file.path(dir, "t10k-labels-idx1-ubyte.gz")))
}
