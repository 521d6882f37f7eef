# A small bridge for the bench scripts: calls any native callable fetched with
# R_GetCCallable("Vondrel", name) with up to 8 R arguments.
ccallable_bridge <- function() {
  dir <- tempfile("vondrel-ccall-")
  dir.create(dir)
  cases <- vapply(0:8, function(n) {
    args <- if (n) paste(sprintf("VECTOR_ELT(a, %d)", 0:(n - 1)), collapse = ", ") else ""
    types <- if (n) paste(rep("SEXP", n), collapse = ", ") else "void"
    sprintf("  case %d: return ((SEXP (*)(%s))f)(%s);", n, types, args)
  }, "")
  writeLines(c("#include <R.h>", "#include <Rinternals.h>", "#include <R_ext/Rdynload.h>",
               "SEXP bench_ccall(SEXP name, SEXP a) {",
               "  DL_FUNC f = R_GetCCallable(\"Vondrel\", CHAR(STRING_ELT(name, 0)));",
               "  switch (LENGTH(a)) {", cases, "  }",
               "  Rf_error(\"too many arguments\");", "  return R_NilValue;", "}"),
             file.path(dir, "bench_ccall.c"))
  old <- setwd(dir)
  on.exit(setwd(old))
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "bench_ccall.c"), stdout = FALSE, stderr = FALSE)
  dll <- dyn.load(file.path(dir, paste0("bench_ccall", .Platform$dynlib.ext)))
  sym <- getNativeSymbolInfo("bench_ccall", dll)
  function(name, ...) .Call(sym, name, list(...))
}

# A row-major float32 object over the integer bit patterns of n x p floats
# (the payload is searched in place, no copy).
row_major_float32 <- function(bits, n, p) {
  dim(bits) <- c(n, p)
  obj <- methods::new("float32")
  methods::slot(obj, "Data", check = FALSE) <- bits
  attr(obj, "Vondrel_row_major_float32") <- TRUE
  obj
}
