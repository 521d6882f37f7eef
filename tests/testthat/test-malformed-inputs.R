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
  entry <- data.frame(kind = "bridge", number = "0", name = c("bridge_fault", "bridge_sequence_hang"),
                      result = "sexp", params = "num_matrix,int", stringsAsFactors = FALSE)
  entry$param_kinds <- list(c("num_matrix", "int"), c("num_matrix", "int"))
  both <- run_malformed_harness(harness_entries(entry), workers = 2L, case_seconds = 3,
                                sequence_seconds = 6, expect_faults = TRUE)
  report <- both[[1]]
  cases <- vapply(report$failures, `[[`, "", "case")
  what <- setNames(vapply(report$failures, `[[`, "", "what"), cases)
  expect_match(what[["argument 2 (int): 2^31 - 1"]], "segmentation fault|AddressSanitizer")
  expect_match(what[["argument 1 (num_matrix): 0 rows"]], "abort|AddressSanitizer")
  expect_match(what[["argument 2 (int): -1"]], "hang")
  expect_match(what[["argument 2 (int): 0"]], "malformed indices outside")
  for (crash in c("argument 2 (int): 2^31 - 1", "argument 2 (int): -1"))
    expect_true(isTRUE(report$failures[[match(crash, cases)]]$confirmed), info = crash)
  expect_true(report$baseline_ok)
  # Cases after each fault still ran.
  expect_gt(report$ran, report$total - length(report$failures) - 3L)
  expect_true(all(grepl("^(argument [12]|all matrices|all int|700 x 100 matrices)", cases)))

  # The stand-in hangs only after five earlier calls: not alone, but again
  # when the cases up to it rerun in order, and that fails the harness.
  seq_report <- both[[2]]
  hang <- Filter(function(f) f$case == "argument 2 (int): -1", seq_report$failures)
  expect_length(hang, 1)
  expect_match(hang[[1]]$what, "hang")
  expect_identical(hang[[1]]$confirmed, FALSE)
  expect_identical(hang[[1]]$sequence, TRUE)
  expect_true("argument 2 (int): -1" %in% vapply(harness_failures(seq_report), `[[`, "", "case"))
  expect_true(any(grepl("again when the cases up to it reran in order", format_harness_report(list(seq_report)))))
})

test_that("no entry point of the routine table crashes, aborts or hangs on malformed input", {
  rows <- routine_table()
  started <- proc.time()[["elapsed"]]
  report <- run_malformed_harness(harness_entries(rows),
                                  workers = min(4L, max(1L, parallel::detectCores() %/% 2L)))
  lines <- c(format_harness_report(report), harness_summary(report),
             sprintf("harness wall time: %.0f s", proc.time()[["elapsed"]] - started))
  cat("\nmalformed-input harness:\n", paste0(lines, "\n"), sep = "")
  for (r in report) {
    expect_true(!is.na(r$total) && r$ran > 0, info = r$name)
    # Mutations start from a call that works; a GPU stub's reaches its message.
    expect_true(harness_baseline_reached(r), info = paste(r$name, "baseline:", r$baseline))
    failures <- harness_failures(r)
    expect_length(failures, 0)
    r$failures <- failures
    if (length(failures)) fail(paste(format_harness_report(list(r)), collapse = "\n"))
  }
})
