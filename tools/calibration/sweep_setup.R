# What every measurement sweep starts with: its command-line arguments, the
# package installed in .lib, the dataset suite and the measurement files.
args <- commandArgs(TRUE)
arg <- function(i, default) if (length(args) >= i && nzchar(args[i])) args[i] else default
split_arg <- function(s, all) if (s == "all") all else strsplit(s, ",", fixed = TRUE)[[1]]
.libPaths(c(".lib", .libPaths()))
suppressPackageStartupMessages(library(Vondrel))
source(file.path("tools", "calibration", "datasets.R"))
source(file.path("tools", "calibration", "measurement_file.R"))
