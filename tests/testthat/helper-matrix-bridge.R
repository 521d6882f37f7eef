# Compiles bridge/matrix_input_bridge.cpp against the package sources' headers
# and links it against the loaded Vondrel library, so tests reach the matrix
# readers and copies directly. Skips when the sources are not at hand.
matrix_bridge_env <- new.env()

matrix_bridge <- function() {
  if (!is.null(matrix_bridge_env$dll)) return(matrix_bridge_env$dll)
  src_dir <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  if (!file.exists(file.path(src_dir, "interface", "matrix_input.h"))) {
    skip("package sources are not available for the matrix bridge")
  }
  vondrel_so <- getLoadedDLLs()[["Vondrel"]][["path"]]
  dir <- tempfile("vondrel-matrix-bridge-")
  dir.create(dir)
  file.copy(test_path("bridge", "matrix_input_bridge.cpp"), dir)
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I'%s' -I'%s'", src_dir, system.file("include", package = "Rcpp")),
               "PKG_CXXFLAGS = $(SHLIB_OPENMP_CXXFLAGS)",
               "PKG_LIBS = $(SHLIB_OPENMP_CXXFLAGS)"),
             file.path(dir, "Makevars"))
  out <- file.path(dir, "matrix_input_bridge.so")
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(out), "matrix_input_bridge.cpp", shQuote(vondrel_so)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop("could not build the matrix bridge:\n", paste(log, collapse = "\n"))
  matrix_bridge_env$dll <- dyn.load(out)
  matrix_bridge_env$dll
}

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
