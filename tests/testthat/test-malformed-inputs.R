# Every entry point of the routine table, run against malformed arguments in
# child processes: an R error or a well-formed result passes; a signal, an
# abort, a hang or a malformed result fails.

# Arguments that ask for work in proportion to their value (refinement
# iterations, seeding projections): honouring 2^31 - 1 of them is a long
# computation, not a hang, so the harness gives them no huge values.
work_arguments <- list(
  nndescent_self_knn_cpp = c(4L, 6L),
  nndescent_self_knn_float32_cpp = c(4L, 6L),
  kmeans_faiss_cpp = c(3L, 4L),
  nn_faiss_nndescent_cpp = 5L,
  nn_faiss_nndescent_float32_cpp = 5L)

harness_entries <- function(rows) {
  rows$bridge <- rep(bridge()[["path"]], nrow(rows))
  rows$work_args <- lapply(rows$name, function(n) if (is.null(work_arguments[[n]])) integer() else work_arguments[[n]])
  rows
}

test_that("the harness names the case behind a crash, an abort, a hang and a bad result", {
  entry <- data.frame(kind = "bridge", number = "0", name = "bridge_fault", result = "sexp",
                      params = "num_matrix,int", stringsAsFactors = FALSE)
  entry$param_kinds <- list(c("num_matrix", "int"))
  report <- run_malformed_harness(harness_entries(entry), workers = 2L, case_seconds = 3,
                                  expect_faults = TRUE)[[1]]
  cases <- vapply(report$failures, `[[`, "", "case")
  what <- setNames(vapply(report$failures, `[[`, "", "what"), cases)
  expect_match(what[["argument 2 (int): 2^31 - 1"]], "segmentation fault|AddressSanitizer")
  expect_match(what[["argument 1 (num_matrix): 0 rows"]], "abort|AddressSanitizer")
  expect_match(what[["argument 2 (int): -1"]], "hang")
  expect_match(what[["argument 2 (int): 0"]], "malformed indices outside")
  expect_true(isTRUE(report$failures[[match("argument 2 (int): 2^31 - 1", cases)]]$confirmed))
  # Cases after each fault still ran.
  expect_gt(report$ran, report$total - length(report$failures) - 3L)
  expect_true(all(grepl("^(argument [12]|all matrices|all int|700 x 100 matrices)", cases)))
})

test_that("no entry point of the routine table crashes, aborts or hangs on malformed input", {
  rows <- routine_table()
  report <- run_malformed_harness(harness_entries(rows),
                                  workers = min(4L, max(1L, parallel::detectCores() %/% 2L)))
  lines <- format_harness_report(report)
  cat("\nmalformed-input harness:\n", paste0(lines, "\n"), sep = "")
  for (r in report) {
    expect_true(!is.na(r$total) && r$ran > 0, info = r$name)
    # A case that stalled among the parallel children but finished when rerun
    # alone was starved of processor time, not hung: it stays in the report.
    starved <- vapply(r$failures, function(f)
      identical(f$what, "hang (no progress, killed)") && identical(f$confirmed, FALSE), logical(1))
    r$failures <- r$failures[!starved]
    expect_length(r$failures, 0)
    if (length(r$failures)) fail(paste(format_harness_report(list(r)), collapse = "\n"))
  }
})
