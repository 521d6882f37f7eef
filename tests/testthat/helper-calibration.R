# Compiles the calibration probe once per session against the package's
# tuning headers; the tests skip when the sources are not at hand.
probe_env <- new.env()

package_root <- function() normalizePath(test_path("..", ".."), mustWork = FALSE)

calibration_probe <- function() {
  if (!is.null(probe_env$dll)) return(probe_env$dll)
  include <- file.path(package_root(), "src")
  if (!file.exists(file.path(include, "tuning", "calibration_tables.h")))
    testthat::skip("package sources not available")
  dir <- tempfile("vondrel-probe-")
  dir.create(dir)
  file.copy(test_path("probe", "calibration_probe.cpp"), dir)
  writeLines(c("CXX_STD = CXX17", sprintf("PKG_CPPFLAGS = -I%s", shQuote(include))),
             file.path(dir, "Makevars"))
  out <- file.path(dir, "calibration_probe.so")
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(out), "calibration_probe.cpp"),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop("could not build the calibration probe:\n", paste(log, collapse = "\n"))
  probe_env$dll <- dyn.load(out)
  probe_env$dll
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
