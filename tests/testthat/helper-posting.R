# Fixtures and R reference computations of the posting build, search and
# audit tests.

# Rounds doubles to the nearest float32 value (kept as doubles).
as_f32 <- function(x) {
  out <- readBin(writeBin(as.double(x), raw(), size = 4), "double", n = length(x), size = 4)
  if (!is.null(dim(x))) dim(out) <- dim(x)
  out
}

# Writes a matrix as an "f32" row file; returns its descriptor.
write_f32_source <- function(m, path = tempfile(fileext = ".f32"), access = "stream", stamp = NULL) {
  writeBin(as.vector(t(m)), path, size = 4)
  d <- list(format = "f32", path = path, nrow = nrow(m), ncol = ncol(m), access = access)
  if (!is.null(stamp)) d$stamp <- stamp
  d
}

posting_build <- function(spec, centers, prefix, chunk_rows = 4L, workers = 1L, checkpoint_every = 0L,
                          checkpoint_callback = NULL, resume_state = NULL) {
  ccall("Vondrel_posting_build_v1",
        list(spec = spec, centers = centers, prefix = prefix, chunk_rows = chunk_rows, workers = workers,
             checkpoint_every = checkpoint_every, checkpoint_callback = checkpoint_callback,
             resume_state = resume_state))
}

posting_paths <- function(prefix) paste0(prefix, c(".features.f32", ".ids.u32", ".offsets.u64"))
part_paths <- function(prefix) paste0(posting_paths(prefix), ".part")

read_bytes <- function(path) readBin(path, "raw", n = file.size(path))
posting_bytes <- function(prefix) lapply(posting_paths(prefix), read_bytes)

# Squared distances in double, columns added in order (R's sum() would add
# in extended precision).
ordered_sq_dist <- function(x, y) {
  acc <- 0
  for (j in seq_along(x)) acc <- acc + (x[j] - y[j])^2
  acc
}

# Nearest centre (1-based, first minimum wins) of each row, in float values.
nearest_labels <- function(m, centers) {
  m <- as_f32(m); centers <- as_f32(centers)
  apply(m, 1, function(x) {
    d <- apply(centers, 1, function(cc) ordered_sq_dist(x, cc))
    which(d == min(d))[1]
  })
}

# Little-endian unsigned 64-bit numbers (below 2^31) as raw bytes.
u64_bytes <- function(x) unlist(lapply(x, function(o) writeBin(c(as.integer(o), 0L), raw(), size = 4)))

# The three files of a build of m (rows numbered 1..n) as raw vectors.
expected_posting_files <- function(m, centers) {
  lab <- nearest_labels(m, centers)
  ord <- order(lab, seq_along(lab))
  counts <- tabulate(lab, nrow(centers))
  offsets <- c(0, cumsum(counts))
  list(writeBin(as.vector(t(m[ord, , drop = FALSE])), raw(), size = 4),
       writeBin(as.integer(ord), raw(), size = 4), u64_bytes(offsets))
}
