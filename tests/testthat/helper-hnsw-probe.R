# Compiles the HNSW tuner probe once per session against the package's tuning
# header and the loaded Vondrel library; the tests skip without the sources.
hnsw_probe_env <- new.env()

hnsw_probe <- function() {
  if (!is.null(hnsw_probe_env$dll)) return(hnsw_probe_env$dll)
  include <- file.path(normalizePath(test_path("..", ".."), mustWork = FALSE), "src")
  if (!file.exists(file.path(include, "tuning", "faiss_hnsw_tuning_routine.h")))
    testthat::skip("package sources not available")
  vondrel_so <- getLoadedDLLs()[["Vondrel"]][["path"]]
  dir <- tempfile("vondrel-hnsw-probe-")
  dir.create(dir)
  file.copy(test_path("probe", "hnsw_tuner_probe.cpp"), dir)
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I%s -I%s", shQuote(include),
                       shQuote(system.file("include", package = "Rcpp")))),
             file.path(dir, "Makevars"))
  out <- file.path(dir, "hnsw_tuner_probe.so")
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(out), "hnsw_tuner_probe.cpp", shQuote(vondrel_so)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop("could not build the HNSW tuner probe:\n", paste(log, collapse = "\n"))
  hnsw_probe_env$dll <- dyn.load(out)
  hnsw_probe_env$dll
}

hcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, hnsw_probe()), ...)
