# The matrix readers and copies, reached directly through a test bridge.
matrix_bridge <- function() build_bridge("matrix_input_bridge.cpp", needs = "interface/matrix_input.h")

mcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, matrix_bridge()), ...)

# float32 helpers that need no float package: bit patterns of single floats.
f32_bits <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "integer", n = length(x), size = 4)
f32_round <- function(x) {
  out <- readBin(writeBin(as.double(x), raw(), size = 4), "double", n = length(x), size = 4)
  dim(out) <- dim(x)
  out
}

# A float32 object holding m; stored row by row (with the marker) when
# row_major. A raw payload has no "dim" of its own, so the object gets one.
make_f32 <- function(m, row_major = FALSE, payload = c("integer", "raw", "double")) {
  payload <- match.arg(payload)
  requireNamespace("float", quietly = TRUE)
  vals <- if (row_major) as.vector(t(m)) else as.vector(m)
  data <- switch(payload,
                 integer = f32_bits(vals),
                 raw = writeBin(as.double(vals), raw(), size = 4),
                 double = as.double(vals))
  if (payload != "raw") dim(data) <- dim(m)
  obj <- methods::new("float32")
  methods::slot(obj, "Data", check = FALSE) <- data
  if (payload == "raw") obj <- mcall("bridge_set_dim", obj, as.integer(dim(m)))
  if (row_major) attr(obj, "Vondrel_row_major_float32") <- TRUE
  obj
}
