# Runs the whole test suite against an installed Vondrel and ends with the line
# "N passed, N failed, N skipped". Usage: Rscript tools/run_tests.R [library]
args <- commandArgs(TRUE)
if (length(args) >= 1) .libPaths(c(normalizePath(args[1]), .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(Vondrel)
})
cat("Vondrel from", find.package("Vondrel"), "\n")
results <- testthat::test_dir("tests/testthat", package = "Vondrel", load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(results)
failed <- df$failed > 0 | df$error
skipped <- !failed & df$skipped
passed <- !failed & !skipped
cat(sprintf("%d passed, %d failed, %d skipped\n", sum(passed), sum(failed), sum(skipped)))
quit(status = if (any(failed)) 1 else 0)
