# Writes the calibration tables of src/tuning/calibration/ (one header per route family)
# from the plain-text sources in tools/calibration/: tables.tsv lists every
# table in storage order, tables/NN_name.tsv holds its rows.
# Usage (from the package root): Rscript tools/generate_calibration_tables.R
#        Rscript tools/generate_calibration_tables.R --check   (fails when stale)
args <- commandArgs(TRUE)
check_only <- "--check" %in% args
root <- "."
src_dir <- file.path(root, "tools", "calibration")
out_dir <- file.path(root, "src", "tuning", "calibration")

# Row layout of each family: tuned fields after the key, with their C++ kind.
families <- list(
  cuvs_hnsw = list(type = "CuvsHnswParams", header = "calibration_cuvs_hnsw.h",
    fields = c(graph_degree = "int", intermediate_graph_degree = "int", ef = "int")),
  faiss_hnsw = list(type = "FaissHnswParams", header = "calibration_faiss_hnsw.h",
    fields = c(m = "int", ef_construction = "int", ef_search = "int")),
  cuvs_cagra = list(type = "CagraParams", header = "calibration_cuvs_cagra.h",
    fields = c(cagra_build_algo = "text", graph_degree = "int", intermediate_graph_degree = "int",
               search_width = "int", itopk_size = "int")),
  vamana = list(type = "VamanaParams", header = "calibration_vamana.h",
    fields = c(r = "int", search_l = "int", alpha = "double")),
  native_nsg = list(type = "NsgParams", header = "calibration_native_nsg.h",
    fields = c(r = "int", graph_k = "int")),
  cuvs_nndescent = list(type = "CuvsNndescentParams", header = "calibration_cuvs_nndescent.h",
    fields = c(graph_degree = "int", intermediate_graph_degree = "int", max_iterations = "int")),
  cpu_nndescent = list(type = "CpuNndescentParams", header = "calibration_cpu_nndescent.h",
    fields = c(pool_size = "int", n_iters = "int", max_candidates = "int",
               n_random_projections = "int")),
  cuvs_ivf_batch_size = list(type = "IvfBatchParams", header = "calibration_ivf_batch_size.h",
    fields = c(cuvs_ivf_batch_size = "int")),
  ivfpq_fastscan = list(type = "IvfpqFastscanParams", header = "calibration_ivfpq_fastscan.h",
    fields = c(nlist = "int", nprobe = "int", pq_m = "int", pq_nbits = "int",
               ivfpq_fastscan_refine_factor = "int", ivfpq_fastscan_bbs = "int")),
  ivfpq = list(type = "IvfpqParams", header = "calibration_ivfpq.h",
    fields = c(nlist = "int", nprobe = "int", pq_m = "int", pq_nbits = "int")),
  ivf_flat = list(type = "IvfFlatParams", header = "calibration_ivf_flat.h",
    fields = c(nlist = "int", nprobe = "int"))
)
exact_fields <- c(recommended_n_threads = "int", query_batch_size = "int", reuse = "byte",
                  recommended_output = "text", result_backend = "text", resolved_backend = "text",
                  distance_type = "text", input_type = "text", input_layout = "text")
for (f in c("cpu_exact", "cpu_bruteforce", "cpu_flat", "cuda_exact", "cuda_flat", "cuda_bruteforce")) {
  families[[f]] <- list(type = "ExactSearchParams", header = sprintf("calibration_%s.h", f),
                        fields = exact_fields)
}

directory <- utils::read.delim(file.path(src_dir, "tables.tsv"), colClasses = "character")
directory$number <- as.integer(directory$number)
stopifnot(identical(directory$number, seq_len(nrow(directory))),
          all(directory$family %in% names(families)),
          all(directory$device_keyed %in% c("yes", "no")))

camel <- function(x) {
  parts <- strsplit(x, "_", fixed = TRUE)[[1]]
  paste0("k", paste0(toupper(substring(parts, 1, 1)), substring(parts, 2), collapse = ""))
}
table_name <- function(file) sub("^[0-9]+_", "", sub("\\.tsv$", "", file))

literal <- function(kind, value, where) {
  switch(kind,
    text = {
      if (!grepl("^[A-Za-z0-9_.;:]*$", value)) stop("unexpected character in ", where, ": ", value)
      sprintf("\"%s\"", value)
    },
    int = {
      v <- suppressWarnings(as.numeric(value))
      if (is.na(v) || v != round(v) || abs(v) > .Machine$integer.max) stop("not an int32 in ", where, ": ", value)
      sprintf("%d", as.integer(v))
    },
    byte = {
      if (!value %in% c("0", "1")) stop("flag must be 0 or 1 in ", where, ": ", value)
      value
    },
    double = {
      v <- suppressWarnings(as.numeric(value))
      if (is.na(v) || !is.finite(v)) stop("not a finite number in ", where, ": ", value)
      if (!grepl("\\.", value)) value <- paste0(value, ".0")
      value
    })
}

row_lines <- function(d, rows) {
  fam <- families[[d$family]]
  keyed <- d$device_keyed == "yes"
  has_basis <- "benchmark_basis" %in% names(rows)
  expect <- c(if (keyed) "device", "shape_group", "k_bucket", "target_recall_code",
              names(fam$fields), if (has_basis) "benchmark_basis")
  if (!identical(names(rows), expect))
    stop(d$file, ": columns must be ", paste(expect, collapse = ", "))
  vapply(seq_len(nrow(rows)), function(i) {
    where <- sprintf("%s row %d", d$file, i)
    params <- vapply(names(fam$fields), function(f) literal(fam$fields[[f]], rows[[f]][i], where), "")
    sprintf("    {%s, %s, %s, %s, {%s}, %s},",
            if (keyed) literal("text", rows$device[i], where) else "\"\"",
            literal("text", rows$shape_group[i], where),
            literal("int", rows$k_bucket[i], where),
            literal("int", rows$target_recall_code[i], where),
            paste(params, collapse = ", "),
            if (has_basis) literal("text", rows$benchmark_basis[i], where) else "\"\"")
  }, "")
}

outputs <- list()
for (fam_name in unique(directory$family)) {
  fam <- families[[fam_name]]
  ds <- directory[directory$family == fam_name, , drop = FALSE]
  lines <- c(
    "// Generated by tools/generate_calibration_tables.R from tools/calibration/; do not edit.",
    "#pragma once", "", "#include \"tuning/calibration_table.h\"", "",
    "namespace vondrel {", "namespace tuning {", "")
  for (i in seq_len(nrow(ds))) {
    d <- ds[i, ]
    rows <- utils::read.delim(file.path(src_dir, "tables", d$file), colClasses = "character",
                              quote = "", comment.char = "")
    name <- table_name(d$file)
    id <- camel(name)
    lines <- c(lines,
      sprintf("inline constexpr CalibrationRow<%s> %sRows[] = {", fam$type, id),
      row_lines(d, rows), "};",
      sprintf("inline constexpr CalibrationTable<%s> %s = {\"%s\", %s, %sRows, %d};",
              fam$type, id, name, if (d$device_keyed == "yes") "true" else "false", id, nrow(rows)),
      "")
  }
  lines <- c(lines, "}  // namespace tuning", "}  // namespace vondrel")
  outputs[[fam$header]] <- lines
}

# Umbrella header: every table in storage order, for the table validator.
umbrella <- c(
  "// Generated by tools/generate_calibration_tables.R from tools/calibration/; do not edit.",
  "// Every calibration table, and a walk over them in storage order.",
  "#pragma once", "",
  sprintf("#include \"tuning/calibration/%s\"", unique(vapply(directory$family, function(f) families[[f]]$header, ""))),
  "", "namespace vondrel {", "namespace tuning {", "",
  sprintf("constexpr int kCalibrationTableCount = %d;", nrow(directory)), "",
  "// Calls f(number, table) for each table, numbered from 1 in storage order.",
  "template <class F>", "void for_each_calibration_table(F&& f) {",
  sprintf("    f(%d, %s);", directory$number, vapply(directory$file, function(x) camel(table_name(x)), "")),
  "}", "", "}  // namespace tuning", "}  // namespace vondrel")
outputs[["calibration_tables.h"]] <- umbrella

stale <- character()
for (name in names(outputs)) {
  path <- file.path(out_dir, name)
  text <- paste0(paste(outputs[[name]], collapse = "\n"), "\n")
  old <- if (file.exists(path)) paste0(paste(readLines(path), collapse = "\n"), "\n") else ""
  if (!identical(old, text)) {
    stale <- c(stale, name)
    if (!check_only) writeLines(outputs[[name]], path)
  }
}
if (check_only) {
  if (length(stale)) stop("stale calibration headers: ", paste(stale, collapse = ", "))
  cat("calibration headers are up to date\n")
} else {
  cat(sprintf("wrote %d headers (%d changed)\n", length(outputs), length(stale)))
}
