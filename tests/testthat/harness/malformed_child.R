# Child process of the malformed-input harness (see helper-malformed.R).
# Usage: Rscript malformed_child.R plan.rds
#
# Runs every malformed-argument case of one entry point and writes a progress
# log line by line, so that the parent can name the case that was running when
# the process died or hung:
#   P j        baseline probe j starts        N total    number of cases
#   S i        case i starts                  E i outcome [detail]
#   DONE       every case ran
# The case list is rebuilt deterministically on every run, so a rerun after a
# crash can start at, or run only, a given case.
plan <- readRDS(commandArgs(TRUE)[1])
.libPaths(plan$libpaths)
suppressPackageStartupMessages(library(Vondrel))
has_float <- suppressWarnings(suppressPackageStartupMessages(
  requireNamespace("float", quietly = TRUE)))

progress <- file(plan$progress, open = "a")
note <- function(...) {
  writeLines(paste(...), progress)
  flush(progress)
}

# ---- the entry point -------------------------------------------------------

bridge_dll <- if (nzchar(plan$bridge)) dyn.load(plan$bridge) else NULL
bsym <- function(name) getNativeSymbolInfo(name, bridge_dll)
# x with a "dim" attribute that R itself would refuse (NULL without the bridge).
with_dim <- function(x, dim) if (is.null(bridge_dll)) NULL else .Call(bsym("bridge_with_dim"), x, dim)

invoke <- switch(plan$kind,
  # By name, so that R checks the argument count as it does for every caller.
  call = {
    sym <- paste0("_Vondrel_", plan$name)
    function(a) do.call(.Call, c(list(sym), a, list(PACKAGE = "Vondrel")))
  },
  callable = if (identical(plan$result, "int")) {
    sym <- bsym("bridge_call_int")
    function(a) .Call(sym, plan$name)
  } else {
    sym <- bsym("bridge_call")
    function(a) .Call(sym, plan$name, a)
  },
  bridge = {
    sym <- bsym(plan$name)
    function(a) do.call(.Call, c(list(sym), a))
  },
  stop("unknown entry kind ", plan$kind))

# ---- well-formed results ---------------------------------------------------

# Range of row numbers the arguments could make valid: 1 up to the row counts
# of matrix arguments, widened by the values of integer matrix and vector
# arguments (a routine may pass given indices through).
# Row counts that settings lists, descriptors and handles declare widen the
# range too: their results number the rows of a file or of an index.
declared_rows <- function(x, depth = 0L) {
  if (typeof(x) == "externalptr") return(suppressWarnings(as.double(attr(x, "n"))[1]))
  if (!is.list(x) || depth > 2L || is.data.frame(x)) return(numeric())
  counts <- x[intersect(names(x), c("nrow", "n_rows", "n_reference", "n_vertices", "first"))]
  num <- Filter(function(v) is.numeric(v) && length(v) == 1L && is.finite(v) && abs(v) < 2^31, counts)
  c(unlist(num), unlist(lapply(unname(x), declared_rows, depth = depth + 1L)))
}
row_range <- function(a) {
  lo <- 1
  hi <- 0
  for (i in seq_along(a)) {
    x <- a[[i]]
    if (has_float && methods::is(x, "float32")) x <- attr(x, "Data")
    declared <- declared_rows(x)
    declared <- declared[!is.na(declared)]
    if (length(declared)) hi <- max(hi, trunc(declared))
    if (!is.null(dim(x))) hi <- max(hi, dim(x)[1])
    takes_indices <- i <= length(kinds) && kinds[i] %in% c("int_matrix", "int_vector", "sexp")
    if (takes_indices && (is.numeric(x) || is.logical(x)) && length(x) > 1 && length(x) < 1e6) {
      v <- as.double(x)
      v <- v[is.finite(v)]
      if (length(v)) {
        lo <- min(lo, trunc(min(v)))
        hi <- max(hi, trunc(max(v)))
      }
    }
  }
  c(lo, hi)
}

# NULL for a well-formed result, else why not. Serialising walks the whole
# object, so a corrupt one fails here instead of passing unnoticed.
malformed <- function(value, a) {
  bytes <- tryCatch(serialize(value, NULL), error = function(e) e)
  if (inherits(bytes, "error")) return(paste("result cannot be serialised:", conditionMessage(bytes)))
  if (!is.list(value) || is.null(names(value)) || !"indices" %in% names(value)) return(NULL)
  idx <- value[["indices"]]
  if (is.null(idx)) return(NULL)
  # A matrix of neighbours, or a vector of rows (the posting audit's).
  if (!is.integer(idx) || !(is.matrix(idx) || is.null(dim(idx)))) return("indices is not an integer matrix or vector")
  range <- row_range(a)
  range[2] <- max(range[2], explicit$max_row)
  live <- idx[!is.na(idx)]
  # The grid self-search marks a slot it could not fill with index 0.
  if (grepl("^grid[23]d_self_knn", plan$name)) live <- live[live != 0L]
  if (length(live) && (min(live) < range[1] || max(live) > range[2]))
    return(sprintf("indices outside [%g, %g]: %d..%d", range[1], range[2], min(live), max(live)))
  dist <- value[["distances"]]
  if (is.matrix(dist) && !identical(dim(dist), dim(idx))) return("distances and indices differ in shape")
  NULL
}

quiet_call <- function(a) {
  sink(nullfile())
  on.exit(sink())
  withCallingHandlers(
    tryCatch(list(ok = TRUE, value = invoke(a)),
             error = function(e) list(ok = FALSE, msg = conditionMessage(e)),
             interrupt = function(e) list(ok = FALSE, msg = "<interrupt>")),
    warning = function(w) invokeRestart("muffleWarning"),
    message = function(m) invokeRestart("muffleMessage"))
}

# ---- fixtures --------------------------------------------------------------

set.seed(20240601)
n <- 12L
d <- 3L
sorted_rows <- function(rows, cols) {
  m <- matrix(stats::runif(rows * cols) * 10, rows, cols)
  # Each row sorted, in one vectorised pass (the same matrix as sorting row by row).
  if (cols > 1 && rows > 0) m <- matrix(m[order(row(m), m)], rows, cols, byrow = TRUE)
  m
}
# Rows ascending and positive, so the matrix also passes as a distance matrix
# with k = d beside the index matrix below.
X <- sorted_rows(n, d)
X2 <- sorted_rows(n, 2L)
Xq <- sorted_rows(5L, d)
X150 <- sorted_rows(150L, d)
IDX <- t(vapply(seq_len(n), function(i) as.integer((i + seq_len(d) - 1L) %% n + 1L), integer(d)))
# A float32 object holding m's values as bit patterns in Data, built by hand so
# that it does not depend on how fl() treats matrices.
f32 <- function(m) {
  if (!has_float) return(m)
  x <- methods::new("float32")
  bits <- if (length(m)) readBin(writeBin(as.double(m), raw(), size = 4), "integer",
                                 n = length(m), size = 4) else integer()
  dim(bits) <- dim(m)
  attr(x, "Data") <- bits
  x
}

# Candidate values per parameter kind, most likely first; the baseline search
# picks a well-formed combination from these.
string_pool <- c("euclidean", "cosine", "inner_product", "correlation", "auto", "cpu", "exact",
                 "float32", "double", "flat", "ivf", "ivfpq", "hnsw", "nndescent", "nsg",
                 "vamana", "faiss", "cuda", "grid", "landmark", "recall95", "l2", "none")
pools <- list(
  sexp = list(f32(X), X, f32(X2), NULL, IDX, seq_len(n), list(), "euclidean", f32(X150), X150, X2),
  int = list(3L, 1L, 2L, 5L, 10L, 0L, 100L, 1000L, n),
  double = list(0.5, 1, 0.9, 0, 2, 10, 0.95, 100),
  bool = list(FALSE, TRUE),
  string = as.list(string_pool),
  num_matrix = list(X, X2, Xq, X150),
  int_matrix = list(IDX, IDX[, 1:2, drop = FALSE]),
  lgl_matrix = list(matrix(TRUE, n, d), matrix(c(TRUE, FALSE), n, d)),
  num_vector = list(X[, 1], rep(1, d), numeric(0), 0.5),
  int_vector = list(rep(1:3, length.out = n), seq_len(n), integer(0), 3L),
  lgl_vector = list(rep(c(TRUE, FALSE), length.out = n), TRUE, logical(0)))
nonsense <- list(sexp = NULL, int = -987654L, double = -987654.5, bool = NA,
                 string = "__no_such_value__", num_matrix = matrix(0, 1, 1),
                 int_matrix = matrix(-5L, 1, 1), lgl_matrix = matrix(NA, 1, 1),
                 num_vector = -987654.5, int_vector = -987654L, lgl_vector = NA)

kinds <- plan$params
m <- length(kinds)

# ---- baseline search -------------------------------------------------------

# Greedy coordinate search over the pools: a value is kept when the call
# succeeds, or when its error differs both from the current one and from the
# error of an absurd value in the same place (the argument got past its check).
probe_count <- 0L
probe <- function(a) {
  probe_count <<- probe_count + 1L
  if (probe_count %in% plan$skip_probes) return(list(ok = FALSE, msg = "<skipped: crashed before>"))
  note("P", probe_count)
  r <- quiet_call(a)
  if (r$ok && !is.null(malformed(r$value, a))) r <- list(ok = FALSE, msg = "<malformed>")
  r
}

find_baseline <- function() {
  base <- lapply(kinds, function(k) pools[[k]][[1]])
  if (m == 0) return(base)
  pick <- rep(1L, m)
  res <- probe(base)
  for (pass in 1:2) {
    for (i in seq_len(m)) {
      if (res$ok || probe_count > 400L) return(base)
      pool <- pools[[kinds[i]]]
      if (length(pool) < 2) next
      absurd <- base
      absurd[i] <- list(nonsense[[kinds[i]]])
      absurd_msg <- probe(absurd)$msg
      for (j in setdiff(seq_along(pool), pick[i])) {
        trial <- base
        trial[i] <- list(pool[[j]])
        r <- probe(trial)
        if (r$ok || (!identical(r$msg, res$msg) && !identical(r$msg, absurd_msg))) {
          base <- trial
          pick[i] <- j
          res <- r
          break
        }
      }
    }
  }
  base
}

# Entry points with a fixture-built call (harness/baselines.R) start from it;
# the others from the pool search, whose result is kept for reruns.
source(file.path(plan$harness_dir, "baselines.R"))
explicit <- if (plan$kind == "bridge") NULL else explicit_baseline(plan$name)
reset <- if (is.null(explicit$reset)) function() invisible() else explicit$reset
baseline <- if (!is.null(explicit)) explicit$args else if (file.exists(plan$baseline_file)) {
  readRDS(plan$baseline_file)
} else {
  b <- find_baseline()
  saveRDS(b, plan$baseline_file)
  b
}

# ---- cases -----------------------------------------------------------------

rows_of <- function(x) {
  if (has_float && methods::is(x, "float32")) x <- attr(x, "Data")
  if (is.null(dim(x))) NA_integer_ else dim(x)[1]
}
nb <- suppressWarnings(max(c(vapply(baseline, rows_of, integer(1)), NA), na.rm = TRUE))
if (!is.finite(nb)) nb <- n
nb <- as.integer(nb)
ref <- {
  mats <- Filter(function(x) is.matrix(x) && is.numeric(x), baseline)
  if (length(mats)) mats[[1]] else X
}
nr <- nrow(ref)
nc <- ncol(ref)

null_xptr <- new("externalptr")
wrong_types <- list(
  "character" = "a", "character of length 2" = c("a", "b"), "list" = list(1),
  "NULL" = NULL, "builtin function" = sum, "closure" = identity,
  "logical NA" = NA, "integer NA" = NA_integer_, "double NA" = NA_real_,
  "character NA" = NA_character_, "logical(0)" = logical(0), "integer(0)" = integer(0),
  "double(0)" = double(0), "character(0)" = character(0), "data frame" = data.frame(a = 1:3),
  "environment" = new.env(), "null external pointer" = null_xptr, "complex" = 1i,
  "raw" = as.raw(1), "list of NULL" = list(NULL))

scalar_cases <- list(
  "0" = 0L, "-1" = -1L, "n" = nb, "n + 1" = nb + 1L, "n - 1" = nb - 1L,
  "2^31 - 1" = .Machine$integer.max, "-(2^31 - 1)" = -.Machine$integer.max,
  "1e6" = 1000000L, "2.9" = 2.9, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf,
  "1e300" = 1e300, "-1e300" = -1e300, "-0.5" = -0.5, "1e-300" = 1e-300,
  "2^31 as double" = 2^31, "length 2" = c(2L, 3L), "TRUE" = TRUE, "FALSE" = FALSE)

string_cases <- c(list("empty string" = "", "blank" = " ", "upper case" = "EUCLIDEAN",
                       "10000 characters" = strrep("x", 10000), "trailing newline" = "euclidean\n",
                       "length 2" = c("euclidean", "cosine"), "number text" = "3"),
                  stats::setNames(as.list(string_pool), paste0("\"", string_pool, "\"")))

with_entries <- function(mat, value) { mat[] <- value; mat }
matrix_cases <- function(base) {
  r <- if (is.matrix(base)) nrow(base) else nr
  k <- if (is.matrix(base)) ncol(base) else nc
  mk <- function(rows, cols) sorted_rows(rows, cols)
  out <- list(
    "0 rows" = mk(0L, k), "0 columns" = matrix(0, r, 0L), "0 x 0" = matrix(0, 0L, 0L),
    "1 x 1" = mk(1L, 1L), "1 row" = mk(1L, k), "1 column" = mk(r, 1L),
    "one row fewer" = mk(r - 1L, k), "one column more" = mk(r, k + 1L),
    "twice the rows" = mk(2L * r, k), "NaN entries" = with_entries(mk(r, k), c(NaN, 1)),
    "Inf entries" = with_entries(mk(r, k), c(Inf, 1, 2)),
    "-Inf entries" = with_entries(mk(r, k), c(-Inf, 1, 2)),
    "NA entries" = with_entries(mk(r, k), c(NA, 1, 2, 3)), "all NaN" = matrix(NaN, r, k),
    "all zero" = matrix(0, r, k), "equal rows" = matrix(1, r, k),
    "1e300 entries" = with_entries(mk(r, k), 1e300),
    "1e-300 entries" = with_entries(mk(r, k), 1e-300),
    "integer matrix" = matrix(seq_len(r * k), r, k),
    "logical matrix" = matrix(TRUE, r, k), "character matrix" = matrix("a", r, k),
    "plain vector" = as.vector(mk(r, k)), "3-d array" = array(1, c(r, k, 2)),
    "list matrix" = matrix(list(1), r, k))
  if (is.integer(base) && is.matrix(base)) {
    lim <- max(nb, r)
    out <- c(out, list(
      "index 0" = with_entries(base, c(0L, base)), "index -1" = with_entries(base, c(-1L, base)),
      "index n + 1" = with_entries(base, c(lim + 1L, base)),
      "index NA" = with_entries(base, c(NA_integer_, base)),
      "index 2^31 - 1" = with_entries(base, c(.Machine$integer.max, base)),
      "index -(2^31 - 1)" = with_entries(base, c(-.Machine$integer.max, base)),
      "repeated index" = with_entries(base, 1L),
      "self index" = matrix(rep(seq_len(r), k), r, k),
      "double indices" = base + 0.5))
  }
  out
}

vector_cases <- function(base) {
  len <- max(length(base), 1L)
  list("length 1" = base[1], "one shorter" = base[-1], "one longer" = c(base, base[1]),
       "NA element" = c(NA, base[-1]), "NaN element" = c(NaN, as.double(base[-1])),
       "Inf element" = c(Inf, as.double(base[-1])), "negative" = -abs(as.double(base)) - 1,
       "2^31 - 1 element" = c(.Machine$integer.max, base[-1]),
       "zero element" = c(0L, base[-1]), "length n" = rep(base[1], nb),
       "length n + 1" = rep(base[1], nb + 1L), "has dim" = matrix(rep(base, 2), len))
}

float32_cases <- function(base) {
  if (!has_float) return(list())
  src <- if (is.matrix(base) && is.numeric(base)) base else ref
  r <- nrow(src); k <- ncol(src)
  strip <- function(x) { attr(x, "Data") <- NULL; x }
  with_data <- function(data) { x <- f32(src); attr(x, "Data") <- data; x }
  marked <- function(x, value) { attr(x, "Vondrel_row_major_float32") <- value; x }
  out <- list(
    "float32" = f32(src), "float32 without Data" = strip(f32(src)),
    "float32 Data NULL" = with_data(NULL),
    "float32 Data character" = with_data(matrix("a", r, k)),
    "float32 Data vector, no dim" = with_data(as.vector(attr(f32(src), "Data"))),
    "float32 Data too short" = with_data(1:5),
    "float32 Data raw, too short" = with_data(structure(as.raw(seq_len(r * k) %% 256), dim = c(r, k))),
    "float32 Data raw" = with_data(structure(writeBin(as.vector(src), raw(), size = 4), dim = c(r * 4L, k))),
    "float32 Data double" = with_data(src),
    "float32 Data list" = with_data(list(1, 2)),
    "float32 0 rows" = f32(sorted_rows(0L, k)), "float32 0 columns" = f32(matrix(0, r, 0L)),
    "float32 one row fewer" = f32(sorted_rows(r - 1L, k)),
    "float32 one column more" = f32(sorted_rows(r, k + 1L)),
    "float32 NaN entries" = f32(with_entries(src, c(NaN, 1))),
    "float32 Inf entries" = f32(with_entries(src, c(Inf, 1))),
    "float32 1e300 entries" = f32(with_entries(src, 1e300)),
    "float32 1 row" = f32(src[1, , drop = FALSE]),
    "float32 marked row-major" = marked(f32(t(src)), TRUE),
    "float32 marked row-major, wrong shape" = marked(f32(src), TRUE),
    "float32 row-major mark NA" = marked(f32(src), NA),
    "float32 row-major mark character" = marked(f32(src), "yes"),
    "float32 object dim larger than Data" = with_dim(f32(src), c(r * 4L, k)),
    "float32 object dim 2^31 - 1 squared" = with_dim(f32(src), c(.Machine$integer.max, .Machine$integer.max)),
    "float32 object dim negative" = with_dim(f32(src), c(-1L, k)),
    "float32 object dim of length 3" = with_dim(f32(src), c(r, k, 1L)),
    "float32 object dim NA" = with_dim(f32(src), c(NA_integer_, k)),
    "float32 object dim double" = with_dim(f32(src), c(r + 0.5, k)),
    "S4 object of another class" = methods::new("externalptr"))
  Filter(Negate(is.null), out)
}

# Handles and file descriptors that are not what they claim to be.
classed <- function(x, cls) { class(x) <- cls; x }
tiny_file <- file.path(getwd(), "tiny.bin")
writeBin(as.raw(1:10), tiny_file)
foreign <- if (is.null(bridge_dll)) NULL else .Call(bsym("bridge_foreign_pointer"))
hnsw_class <- "Vondrel_faiss_hnsw_index"
fitted_class <- c("Vondrel_faiss_ivf_index", "Vondrel_faiss_index")
handle_cases <- Filter(Negate(is.null), list(
  "null pointer, HNSW class" = classed(new("externalptr"), hnsw_class),
  "null pointer, fitted-index class" = classed(new("externalptr"), fitted_class),
  "foreign pointer" = foreign,
  "foreign pointer, HNSW class" = if (!is.null(foreign)) classed(foreign, hnsw_class),
  "foreign pointer, fitted-index class" = if (!is.null(foreign)) classed(foreign, fitted_class),
  "list with a handle class" = classed(list(1), hnsw_class)))
descriptor_cases <- list(
  "memory descriptor" = list(format = "memory", data = ref, nrow = nr, ncol = nc),
  "memory descriptor, more rows than data" = list(format = "memory", data = ref, nrow = nr * 10L, ncol = nc),
  "memory descriptor, wrong ncol" = list(format = "memory", data = ref, nrow = nr, ncol = nc + 5L),
  "memory descriptor, no data" = list(format = "memory", data = NULL, nrow = nr, ncol = nc),
  "memory descriptor, NA nrow" = list(format = "memory", data = ref, nrow = NA_integer_, ncol = nc),
  "memory descriptor, negative nrow" = list(format = "memory", data = ref, nrow = -1L, ncol = nc),
  "f32 descriptor, file too short" = list(format = "f32", path = tiny_file, nrow = 1000L, ncol = 10L),
  "f32 descriptor, missing file" = list(format = "f32", path = file.path(getwd(), "absent.f32"), nrow = 1L, ncol = 1L),
  "fbin descriptor, file too short" = list(format = "fbin", path = tiny_file, nrow = 1000L, ncol = 10L),
  "f32 descriptor, huge shape" = list(format = "f32", path = tiny_file, nrow = .Machine$integer.max, ncol = .Machine$integer.max),
  "view descriptor, first 0" = list(format = "view", source = list(format = "memory", data = ref, nrow = nr, ncol = nc), first = 0L, nrow = 2L),
  "view descriptor, past the end" = list(format = "view", source = list(format = "memory", data = ref, nrow = nr, ncol = nc), first = nr, nrow = 5L),
  "view descriptor, no source" = list(format = "view", source = NULL, first = 1L, nrow = 1L),
  "descriptor of unknown format" = list(format = "zip", path = tiny_file, nrow = 1L, ncol = 1L),
  "descriptor without names" = list("memory", ref, nr, nc))

cases <- list(list(label = "baseline", args = baseline))
add <- function(label, args) cases[[length(cases) + 1L]] <<- list(label = label, args = args)
set_arg <- function(i, value) { a <- baseline; a[i] <- list(value); a }

# Arguments that ask for work in proportion to their value get no huge values.
huge <- c("2^31 - 1", "1e6")
for (i in seq_len(m)) {
  kind <- kinds[i]
  cur <- baseline[[i]]
  fam <- wrong_types
  if (kind %in% c("int", "double", "bool", "string", "sexp"))
    fam <- c(fam, if (i %in% plan$work_args) scalar_cases[setdiff(names(scalar_cases), huge)] else scalar_cases)
  if (kind %in% c("string", "sexp")) fam <- c(fam, string_cases)
  if (kind == "sexp") fam <- c(fam, handle_cases, descriptor_cases)
  if (grepl("matrix", kind) || kind == "sexp") fam <- c(fam, matrix_cases(cur), float32_cases(cur))
  if (grepl("vector", kind)) fam <- c(fam, vector_cases(cur))
  for (nm in names(fam)) add(sprintf("argument %d (%s): %s", i, kind, nm), set_arg(i, fam[[nm]]))
}

# Valid values of another kind where a baseline holds a handle, a source
# descriptor or the path of a fixture file, and corrupt copies of that file.
is_descriptor <- function(x) is.list(x) && !is.object(x) && !is.null(names(x)) && !is.null(x[["format"]])
other_handles <- if (any(vapply(baseline, typeof, "") == "externalptr")) handles_of_each_kind() else list()
other_descriptors <- if (any(vapply(baseline, is_descriptor, logical(1)))) list(
  "f32 descriptor of other rows" = f32_source(W[1:20, ], "other.f32"),
  "fbin descriptor" = fbin_source(W, "rows.fbin"),
  "memory descriptor" = memory_source(W),
  "memory descriptor of float32 data" = list(format = "memory", data = f32(W), nrow = 150L, ncol = 4L),
  "view of a memory descriptor" = view_source(memory_source(W), 5L, 20L),
  "view of a view" = view_source(view_source(f32_source(W, "rows.f32"), 2L, 100L), 3L, 50L),
  "view of one row" = view_source(fbin_source(W, "rows.fbin"), 150L, 1L)) else list()
is_file <- function(x) is.character(x) && length(x) == 1L && !is.na(x) && file.exists(x) && !dir.exists(x)
file_variants <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  copy <- function(tag, content) {
    out <- paste0(path, ".", tag)
    writeBin(content, out)
    out
  }
  list("truncated copy" = copy("truncated", bytes[seq_len(length(bytes) %/% 2L)]),
       "empty file" = copy("empty", raw()),
       "file of 0xFF bytes" = copy("ones", as.raw(rep(255L, length(bytes)))),
       "directory" = getwd())
}

# Replacements for one field of a settings list or descriptor, by the type of
# the baseline's value.
value_cases <- function(v) {
  if (is.function(v))
    return(list("NULL" = NULL, "failing function" = function(...) stop("callback failed"),
                "function returning a list" = function(...) list(-1), "integer" = 1L))
  if (is.null(v))
    return(list("empty list" = list(), "integer" = 1L, "string" = "x",
                "list of bad state" = list(counts = -1L, completed_rows = 1e300, positions = NA)))
  if (typeof(v) == "externalptr") return(c(other_handles, list("NULL" = NULL)))
  if (has_float && methods::is(v, "float32"))
    return(list("NULL" = NULL, "double matrix" = W, "float32 0 rows" = f32(W[0, ]),
                "float32 NaN entry" = f32(replace(W, 1, NaN))))
  if (is.list(v) && !is.object(v)) return(list("NULL" = NULL, "empty list" = list(), "string" = "a"))
  if (is.character(v) && length(v) == 1L) {
    out <- list("empty string" = "", "NA" = NA_character_, "length 2" = c(v, v), "number" = 1, "NULL" = NULL,
                "missing file" = file.path(getwd(), "absent", "file"))
    return(if (is_file(v)) c(out, file_variants(v)) else out)
  }
  if (is.logical(v) && length(v) == 1L)
    return(list("NA" = NA, "flipped" = !v, "length 2" = c(TRUE, FALSE), "string" = "yes", "NULL" = NULL))
  if (is.matrix(v)) {
    r <- nrow(v)
    k <- ncol(v)
    out <- list("0 rows" = v[0, , drop = FALSE], "1 row" = v[1, , drop = FALSE],
                "one column more" = cbind(v, v[, 1]), "NaN entry" = replace(v, 1, NaN),
                "Inf entry" = replace(v, 1, Inf), "1e39 entries" = replace(v, seq_len(r), 1e39),
                "character matrix" = matrix("a", r, k), "float32" = f32(v), "plain vector" = as.vector(v),
                "NULL" = NULL)
    if (is.integer(v))
      out <- c(out, list("entry 0" = replace(v, 1, 0L), "entry -1" = replace(v, 1, -1L),
                         "entry NA" = replace(v, 1, NA_integer_), "entry 2^31 - 1" = replace(v, 1, .Machine$integer.max)))
    return(out)
  }
  if (is.numeric(v) && length(v) == 1L)
    return(list("0" = 0, "-1" = -1, "NA" = NA_real_, "NaN" = NaN, "Inf" = Inf, "2.5" = 2.5,
                "2^31 - 1" = .Machine$integer.max, "2^32" = 2^32, "1e300" = 1e300, "length 2" = c(v, v),
                "string" = "3", "NULL" = NULL))
  if (is.numeric(v))
    return(list("length 0" = v[0], "NA element" = replace(v, 1, NA), "0 element" = replace(v, 1, 0),
                "negative" = -abs(v) - 1, "2^31 - 1 element" = replace(v, 1, .Machine$integer.max),
                "string" = as.character(v), "NULL" = NULL))
  list("NULL" = NULL)
}
put_field <- function(x, path, value, remove = FALSE) {
  if (length(path) > 1L) {
    x[[path[1]]] <- put_field(x[[path[1]]], path[-1], value, remove)
  } else if (remove) {
    x[[path]] <- NULL
  } else {
    x[path] <- list(value)
  }
  x
}
# One field at a time, nested descriptors included.
field_mutations <- function(i, path = character(), depth = 0L) {
  lst <- if (length(path)) baseline[[i]][[path]] else baseline[[i]]
  for (f in names(lst)) {
    p <- c(path, f)
    label <- sprintf("argument %d field %s", i, paste(p, collapse = "$"))
    a <- baseline
    a[[i]] <- put_field(a[[i]], p, NULL, remove = TRUE)
    add(paste0(label, ": removed"), a)
    v <- lst[[f]]
    fam <- value_cases(v)
    for (nm in names(fam)) {
      a <- baseline
      a[[i]] <- put_field(a[[i]], p, fam[[nm]])
      add(sprintf("%s: %s", label, nm), a)
    }
    if (is.list(v) && !is.object(v) && length(names(v)) && depth < 2L) field_mutations(i, p, depth + 1L)
  }
}
for (i in seq_len(m)) {
  cur <- baseline[[i]]
  more <- list()
  if (typeof(cur) == "externalptr") more <- other_handles
  if (is_descriptor(cur)) more <- other_descriptors
  if (is_file(cur)) more <- file_variants(cur)
  for (nm in names(more)) add(sprintf("argument %d (%s): %s", i, kinds[i], nm), set_arg(i, more[[nm]]))
  if (is.list(cur) && !is.object(cur) && length(names(cur))) {
    field_mutations(i)
    add(sprintf("argument %d (%s): names dropped", i, kinds[i]), set_arg(i, unname(cur)))
    add(sprintf("argument %d (%s): unknown field added", i, kinds[i]), set_arg(i, c(cur, list(no_such_field = 1))))
  }
}

# The count and scale arguments again with every flag flipped, so that counts
# such as thread numbers also reach the code behind a flag (parallel paths).
is_bool <- kinds == "bool"
if (any(is_bool)) {
  flipped <- baseline
  for (i in which(is_bool)) flipped[i] <- list(!isTRUE(baseline[[i]]))
  add("every flag flipped", flipped)
  for (i in which(kinds %in% c("int", "double"))) {
    fam <- scalar_cases
    if (i %in% plan$work_args) fam <- fam[setdiff(names(fam), huge)]
    for (nm in names(fam)) {
      a <- flipped
      a[i] <- list(fam[[nm]])
      add(sprintf("every flag flipped, argument %d (%s): %s", i, kinds[i], nm), a)
    }
  }
}

# Several arguments at once: consistent but degenerate inputs.
is_mat <- vapply(kinds, function(k) grepl("matrix", k), logical(1))
is_int <- kinds == "int"
is_sexp <- kinds == "sexp"
every <- function(label, which, value_of) {
  which[plan$work_args] <- FALSE
  if (!any(which)) return(invisible())
  a <- baseline
  for (i in which(which)) a[i] <- list(value_of(a[[i]]))
  add(label, a)
}
reshape <- function(x, rows, cols) {
  if (!is.matrix(x)) return(x)
  y <- if (is.integer(x)) matrix(rep_len(seq_len(max(rows, 1L)), rows * cols), rows, cols)
       else sorted_rows(rows, cols)
  storage.mode(y) <- storage.mode(x)
  y
}
every("all matrices: 0 rows", is_mat, function(x) reshape(x, 0L, ncol(x)))
every("all matrices: 1 row", is_mat, function(x) reshape(x, 1L, ncol(x)))
every("all matrices: 2 rows", is_mat, function(x) reshape(x, 2L, ncol(x)))
every("all matrices: 0 columns", is_mat, function(x) reshape(x, nrow(x), 0L))
# Enough values for the multi-threaded copy and worker paths.
every("all matrices: 700 rows, 100 columns", is_mat, function(x) reshape(x, 700L, 100L))
every("all matrices: 5000 rows", is_mat, function(x) reshape(x, 5000L, ncol(x)))
# Thread-like counts on inputs large enough for the parallel paths.
if (any(is_mat)) {
  wide <- baseline
  for (i in which(is_mat)) wide[i] <- list(reshape(wide[[i]], 700L, 100L))
  for (i in setdiff(which(is_int), plan$work_args)) {
    for (nm in c("0", "-1", "1e6")) {
      a <- wide
      a[i] <- list(scalar_cases[[nm]])
      add(sprintf("700 x 100 matrices, argument %d (int): %s", i, nm), a)
    }
  }
}
every("all matrices: NaN", is_mat & kinds == "num_matrix", function(x) with_entries(x, NaN))
for (nm in c("0", "-1", "n", "n + 1", "2^31 - 1", "1e6"))
  every(paste("all int arguments:", nm), is_int, function(x) scalar_cases[[nm]])
every("all int arguments: NA", is_int, function(x) NA_integer_)
every("all bool arguments: NA", kinds == "bool", function(x) NA)
every("all double arguments: NaN", kinds == "double", function(x) NaN)
every("all string arguments: NA", kinds == "string", function(x) NA_character_)
every("all sexp arguments: NULL", is_sexp, function(x) NULL)
if (has_float) {
  every("all sexp arguments: float32 0 rows", is_sexp, function(x) f32(sorted_rows(0L, nc)))
  every("all sexp arguments: float32 1 row", is_sexp, function(x) f32(sorted_rows(1L, nc)))
}
if (plan$kind == "call") {
  add("one argument too many", c(baseline, list(1L)))
  if (m > 0) add("one argument too few", baseline[-m])
}

# ---- run -------------------------------------------------------------------

labels_path <- file.path(dirname(plan$progress), "labels.txt")
if (!file.exists(labels_path)) writeLines(vapply(cases, `[[`, "", "label"), labels_path)
note("N", length(cases))
todo <- if (length(plan$only)) plan$only else seq.int(plan$start, length(cases))
for (i in todo) {
  note("S", i)
  a <- cases[[i]]$args
  reset()
  t0 <- proc.time()[["elapsed"]]
  r <- quiet_call(a)
  secs <- sprintf("%.3f", proc.time()[["elapsed"]] - t0)
  why <- if (r$ok) malformed(r$value, a) else NULL
  outcome <- if (!r$ok) paste("error", gsub("[\r\n]+", " ", substr(r$msg, 1, 120))) else if (is.null(why)) "ok" else paste("malformed", why)
  note("E", i, secs, outcome)
  if (i %% 25L == 0L) invisible(gc(verbose = FALSE))
}
invisible(gc(verbose = FALSE))
note("DONE")
close(progress)
