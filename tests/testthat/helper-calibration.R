# Compiles the calibration probe once per session against the package's
# tuning headers; the tests skip when the sources are not at hand. build_probe
# also serves the HNSW tuner probe (helper-hnsw-probe.R).
probe_env <- new.env()

package_root <- function() normalizePath(test_path("..", ".."), mustWork = FALSE)

calibration_probe <- function() {
  if (is.null(probe_env$dll))
    probe_env$dll <- build_probe("calibration_probe.cpp", file.path("tuning", "calibration_tables.h"),
                                 "calibration probe")
  probe_env$dll
}

# Compiles tests/testthat/probe/<file> against the package sources (skipping
# when `header` is not among them) and loads it. With link_vondrel the probe
# also sees Rcpp and links against the loaded Vondrel library.
build_probe <- function(file, header, what, link_vondrel = FALSE) {
  include <- file.path(package_root(), "src")
  if (!file.exists(file.path(include, header)))
    testthat::skip("package sources not available")
  flags <- sprintf("-I%s", shQuote(include))
  libs <- character()
  if (link_vondrel) {
    flags <- c(flags, sprintf("-I%s", shQuote(system.file("include", package = "Rcpp"))))
    libs <- shQuote(getLoadedDLLs()[["Vondrel"]][["path"]])
  }
  dir <- tempfile("vondrel-probe-")
  dir.create(dir)
  file.copy(test_path("probe", file), dir)
  writeLines(c("CXX_STD = CXX17", paste("PKG_CPPFLAGS =", paste(flags, collapse = " "))),
             file.path(dir, "Makevars"))
  out <- file.path(dir, sub("[.]cpp$", ".so", file))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(out), file, libs),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop("could not build the ", what, ":\n", paste(log, collapse = "\n"))
  dyn.load(out)
}

pcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, calibration_probe()), ...)

calibration_tables <- function() {
  if (is.null(probe_env$tables)) {
    probe_env$tables <- lapply(pcall("probe_calibration_tables"), function(t) {
      at <- attributes(t)
      df <- as.data.frame(unclass(t)[seq_along(t)], stringsAsFactors = FALSE)
      names(df) <- names(t)
      attr(df, "table_number") <- at$table_number
      attr(df, "table_name") <- at$table_name
      attr(df, "device_keyed") <- at$device_keyed
      df
    })
  }
  probe_env$tables
}

find_row <- function(number, device, group, k_bucket, code)
  pcall("probe_find_row", as.integer(number), device, group, as.integer(k_bucket), as.integer(code))
