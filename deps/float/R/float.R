# Single-precision values stored as their 32-bit bit patterns in an integer
# vector (slot Data); the shape is the "dim" of Data.
setClass("float32", representation(Data = "integer"))

float_bits <- function(x) {
  x <- as.double(x)
  if (!length(x)) return(integer())
  readBin(writeBin(x, raw(), size = 4), "integer", n = length(x), size = 4)
}

float_values <- function(bits) {
  if (!length(bits)) return(double())
  readBin(writeBin(as.integer(bits), raw(), size = 4), "double", n = length(bits), size = 4)
}

fl <- function(x) {
  if (methods::is(x, "float32")) return(x)
  d <- dim(x)
  bits <- float_bits(x)
  obj <- methods::new("float32")
  # An integer matrix is not of class "integer" to the slot check.
  if (!is.null(d)) dim(bits) <- d
  methods::slot(obj, "Data", check = FALSE) <- bits
  obj
}

dbl <- function(x) {
  if (!methods::is(x, "float32")) return(as.double(x))
  v <- float_values(x@Data)
  d <- dim(x@Data)
  if (!is.null(d)) dim(v) <- d
  v
}

setMethod("dim", "float32", function(x) dim(x@Data))
setMethod("nrow", "float32", function(x) { d <- dim(x@Data); if (is.null(d)) NULL else d[1L] })
setMethod("ncol", "float32", function(x) { d <- dim(x@Data); if (is.null(d)) NULL else d[2L] })
setMethod("length", "float32", function(x) length(x@Data))
setMethod("show", "float32", function(object) {
  cat("# A float32 ", if (is.null(dim(object))) "vector" else "matrix", "\n", sep = "")
  print(dbl(object))
})
as.matrix.float32 <- function(x, ...) {
  v <- dbl(x)
  if (is.null(dim(v))) dim(v) <- c(length(v), 1L)
  v
}
as.double.float32 <- function(x, ...) as.vector(dbl(x))
