# Runs R code in a child Rscript under a time limit, so that a FAISS call that
# hangs or kills its process fails one test instead of the suite. Returns the
# exit status (124 after the limit), the elapsed seconds and, when the child
# finished, list(ok, value) or list(ok = FALSE, message). `shell` is run by sh
# before the child starts in the same shell (limits, environment).
run_in_child <- function(code, seconds = if (harness_under_sanitizer()) 180 else 30, shell = "") {
  dir <- tempfile("vondrel-child-")
  dir.create(dir)
  out <- file.path(dir, "out.rds")
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(Vondrel))",
               "v <- function(name, ...) .Call(paste0('_Vondrel_', name), ..., PACKAGE = 'Vondrel')",
               "res <- tryCatch(list(ok = TRUE, value = local({", code, "})),",
               "  error = function(e) list(ok = FALSE, message = conditionMessage(e)))",
               sprintf("saveRDS(res, %s)", deparse(out))), script)
  t0 <- proc.time()[["elapsed"]]
  args <- c(seconds, shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla", shQuote(script))
  status <- if (nzchar(shell)) {
    system2("sh", c("-c", shQuote(paste(shell, "timeout", paste(args, collapse = " ")))), stdout = FALSE, stderr = FALSE)
  } else {
    system2("timeout", args, stdout = FALSE, stderr = FALSE)
  }
  list(status = status, seconds = proc.time()[["elapsed"]] - t0,
       result = if (file.exists(out)) readRDS(out) else NULL)
}
