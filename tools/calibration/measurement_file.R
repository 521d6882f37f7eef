# The committed measurement files: tab-separated, one header line, rows only
# ever appended (each append is one whole line, so a stopped run leaves no
# partial row).
read_measurements <- function(path) {
  if (!file.exists(path)) return(data.frame())
  utils::read.delim(path, stringsAsFactors = FALSE)
}

append_measurement <- function(path, row) {
  new <- !file.exists(path)
  line <- paste(vapply(row, function(v) as.character(v), ""), collapse = "\t")
  con <- file(path, if (new) "w" else "a")
  on.exit(close(con))
  if (new) writeLines(paste(names(row), collapse = "\t"), con)
  writeLines(line, con)
}
