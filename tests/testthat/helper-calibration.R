# The calibration probe reads the compiled tables through the package's
# tuning headers; the tests skip when the sources are not at hand.
probe_env <- new.env()

package_root <- function() normalizePath(test_path("..", ".."), mustWork = FALSE)

calibration_probe <- function()
  build_bridge("calibration_probe.cpp", "probe", needs = file.path("tuning", "calibration", "calibration_tables.h"))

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

# A committed measurement file, read as the writers read it: lines older than
# the FAISS fields name the FAISS they were measured on.
read_measurement_file <- function(file) {
  root <- file.path(package_root(), "tools", "calibration")
  path <- file.path(root, "measurements", file)
  skip_if_not(file.exists(path), "calibration measurements not available")
  reader <- new.env()
  sys.source(file.path(root, "measurement_file.R"), envir = reader)
  reader$read_measurements(path)
}
linked_faiss_version <- function() sub('.*"version":"([^"]*)".*', "\\1", vcall("faiss_info_json_cpp"))
