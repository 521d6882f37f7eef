# What every measurement sweep starts with: its command-line arguments, the
# package installed in .lib, the dataset suite and the measurement files.
args <- commandArgs(TRUE)
arg <- function(i, default) if (length(args) >= i && nzchar(args[i])) args[i] else default
split_arg <- function(s, all) if (s == "all") all else strsplit(s, ",", fixed = TRUE)[[1]]
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "calibration", "datasets.R"))
source(file.path("tools", "calibration", "measurement_file.R"))
# The FAISS this run links, written into every line it appends; measurements
# of another FAISS version are neither skipped as done nor used to prune.
ran_on <- linked_faiss()
record <- function(path, row) append_measurement(path, c(as.list(row), as.list(ran_on)))
