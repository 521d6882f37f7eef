# The CPU rows of the tables whose routes this build cannot run (the native
# Vamana and NSG tables 12 to 19: no pruned-graph search here) have no
# measurement behind them, so none may report its target as met: a met label
# on a "cpu" row becomes "best_available_all_shape_datasets". Values, the
# "cuda" rows and every other label stay. Then the headers are regenerated.
#
# Usage (package root): Rscript tools/calibration/write_unmeasured_tables.R
not_met_label <- "best_available_all_shape_datasets"
files <- c("12_vamana_inner_product.tsv", "13_vamana_correlation.tsv", "14_vamana_cosine.tsv",
           "15_vamana_euclidean.tsv", "16_native_nsg_inner_product.tsv", "17_native_nsg_correlation.tsv",
           "18_native_nsg_cosine.tsv", "19_native_nsg_euclidean.tsv")
for (f in files) {
  path <- file.path("tools", "calibration", "tables", f)
  t <- utils::read.delim(path, colClasses = "character")  # numbers written back as they were
  met <- t$device == "cpu" & grepl("fastest_meeting_target", t$benchmark_basis, fixed = TRUE)
  t$benchmark_basis[met] <- not_met_label
  utils::write.table(t, path, sep = "\t", quote = FALSE, row.names = FALSE)
  cat(sprintf("%s: %d cpu rows now report their target as not met\n", f, sum(met)))
}
status <- system2(file.path(R.home("bin"), "Rscript"), file.path("tools", "generate_calibration_tables.R"))
if (status != 0) stop("generating the headers failed")
