# The committed measurement files: tab-separated, one header line, rows only
# ever appended (each append is one whole line, so a stopped run leaves no
# partial row).
#
# Every line names the FAISS version and build the package ran on. Lines
# written before those fields existed were all measured on FAISS 1.7.3 built
# from source at AVX2 level, and read as such.
measurement_build_defaults <- c(faiss_version = "1.7.3", faiss_build = "source-avx2")

read_measurements <- function(path) {
  if (!file.exists(path)) return(data.frame())
  d <- utils::read.delim(path, stringsAsFactors = FALSE)
  for (f in names(measurement_build_defaults)) {
    v <- if (f %in% names(d)) as.character(d[[f]]) else rep(NA_character_, nrow(d))
    v[is.na(v) | !nzchar(v)] <- measurement_build_defaults[[f]]
    d[[f]] <- v
  }
  d
}

# The FAISS version and build of the package installed in .lib, as every
# line records: the version as the library reports it, the build as
# configure recorded it in the installed faiss_archive.
linked_faiss <- function() {
  if (!"Vondrel" %in% loadedNamespaces()) {
    .libPaths(c(".lib", .libPaths()))
    loadNamespace("Vondrel")
  }
  info <- jsonlite::fromJSON(.Call("_Vondrel_faiss_info_json_cpp", PACKAGE = "Vondrel"))
  archive <- read.dcf(system.file("faiss_archive", package = "Vondrel"), fields = "Label")
  c(faiss_version = info$version, faiss_build = unname(archive[1, "Label"]))
}

# The lines measured on the FAISS version linked now: a FAISS route's
# measurements of another version back nothing in its tables.
on_linked_faiss <- function(meas, version = linked_faiss()[["faiss_version"]]) {
  if (!nrow(meas)) return(meas)
  meas[meas$faiss_version == version, , drop = FALSE]
}

# Appends one line. A file whose header lacks some of the row's fields is
# first rewritten, whole and then renamed into place, with those fields empty
# on its old lines; the row's fields follow the file's order.
append_measurement <- function(path, row) {
  row <- as.list(row)
  if (file.exists(path)) {
    header <- strsplit(readLines(path, n = 1L), "\t", fixed = TRUE)[[1]]
    missing <- setdiff(names(row), header)
    if (length(missing)) {
      lines <- readLines(path)
      body <- if (length(lines) > 1L) paste0(lines[-1L], strrep("\t", length(missing))) else character(0)
      tmp <- paste0(path, ".tmp")
      writeLines(c(paste(c(header, missing), collapse = "\t"), body), tmp)
      stopifnot(file.rename(tmp, path))
      header <- c(header, missing)
    }
    absent <- setdiff(header, names(row))
    if (length(absent)) stop("measurement lacks fields of ", path, ": ", paste(absent, collapse = ", "))
    row <- row[header]
  }
  new <- !file.exists(path)
  line <- paste(vapply(row, function(v) as.character(v), ""), collapse = "\t")
  con <- file(path, if (new) "w" else "a")
  on.exit(close(con))
  if (new) writeLines(paste(names(row), collapse = "\t"), con)
  writeLines(line, con)
}
