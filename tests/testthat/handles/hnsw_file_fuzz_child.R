# Child process of the saved-file fuzz test: cuts a saved HNSW index file at
# many lengths and flips bytes at many offsets, loads every variant and
# searches what loads. Prints one summary line; a crash shows as the exit
# status. Arguments: bridge library path, work directory.
args <- commandArgs(TRUE)
suppressMessages(library(Vondrel))
bridge <- dyn.load(args[1])
dir <- args[2]
bcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, bridge), ...)
set.seed(3)
x <- matrix(rnorm(120 * 6), 120, 6)
h <- .Call("_Vondrel_nn_faiss_hnsw_index_build_float32_cpp", x, 8L, 20L, 16L, "euclidean", "euclidean", 1L,
           PACKAGE = "Vondrel")
path <- file.path(dir, "index.faiss")
bcall("bridge_hnsw_save", h, path)
bytes <- readBin(path, "raw", file.size(path))
size <- length(bytes)
variant <- file.path(dir, "variant.faiss")
try_load <- function(content) {
  writeBin(content, variant)
  tryCatch({
    loaded <- bcall("bridge_hnsw_load", variant, 1L)
    r <- .Call("_Vondrel_nn_faiss_hnsw_index_search_float32_cpp", loaded, x[1:5, ], 5L, FALSE, 32L, 1L,
               "double", PACKAGE = "Vondrel")
    if (!is.integer(r$indices) || any(r$indices < 1L | r$indices > 120L)) "bad result" else "loaded"
  }, error = function(e) {
    if (startsWith(conditionMessage(e), "FAISS HNSW index load failed: ")) "refused" else conditionMessage(e)
  })
}
cuts <- unique(c(0:400, seq(401, size - 1, by = 29), (size - 16):(size - 1)))
cut_outcomes <- vapply(cuts, function(len) try_load(bytes[seq_len(len)]), character(1))
offsets <- unique(c(0:420, seq(421, size - 1, by = 17), (size - 16):(size - 1)))
flip_outcomes <- vapply(offsets, function(off) {
  b <- bytes
  b[off + 1] <- xor(b[off + 1], as.raw(0xff))
  try_load(b)
}, character(1))
trailing <- try_load(c(bytes, as.raw(0)))
other <- c(cut_outcomes[!cut_outcomes %in% "refused"], flip_outcomes[!flip_outcomes %in% c("refused", "loaded")],
           trailing[trailing != "refused"])
cat(sprintf("size=%d cuts=%d cuts_refused=%d flips=%d flips_refused=%d flips_loaded=%d other=%d\n", size,
            length(cuts), sum(cut_outcomes == "refused"), length(offsets), sum(flip_outcomes == "refused"),
            sum(flip_outcomes == "loaded"), length(other)))
if (length(other)) cat("OTHER:", unique(other), sep = "\n")
