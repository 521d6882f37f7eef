# Writes engine_outputs.rds: one digest per case of helper-engine-outputs.R,
# from the installed package. Rerun only when an output is meant to change.
# Usage (package root, after make install):
#   Rscript tests/testthat/reference/engine_outputs.R
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tests", "testthat", "helper-engine-outputs.R"))
source(file.path("tests", "testthat", "helper-matrix-bridge.R"))
vcall <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
cases <- engine_output_cases(vcall, function(x) make_f32(x, row_major = TRUE))
digests <- vapply(cases, function(run) engine_output_digest(run()), character(1))
saveRDS(digests, file.path("tests", "testthat", "reference", "engine_outputs.rds"), version = 2)
cat(length(digests), "digests written\n")
