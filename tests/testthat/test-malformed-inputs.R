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
  names <- c("bridge_fault", "bridge_sequence_hang", "bridge_third_call_hang", "bridge_first_call_hang")
  entry <- data.frame(kind = "bridge", number = "0", name = names,
                      result = "sexp", params = "num_matrix,int", stringsAsFactors = FALSE)
  entry$param_kinds <- rep(list(c("num_matrix", "int")), length(names))
  # The two counted stand-ins number their marked calls across processes.
  counter <- tempfile("vondrel-calls-")
  dir.create(counter)
  old <- Sys.getenv("VONDREL_TEST_CALL_COUNTER", unset = NA)
  Sys.setenv(VONDREL_TEST_CALL_COUNTER = counter)
  on.exit(if (is.na(old)) Sys.unsetenv("VONDREL_TEST_CALL_COUNTER")
          else Sys.setenv(VONDREL_TEST_CALL_COUNTER = old), add = TRUE)
  marked <- -.Machine$integer.max
  hang_case <- "argument 2 (int): -(2^31 - 1)"
  # Calls 1 and 2 of the one-in-three stand-in return here, so that the
  # harness's first run of the marked case is call 3 and stalls.
  for (i in 1:2) expect_identical(bcall("bridge_third_call_hang", matrix(1, 1, 1), marked)$indices, matrix(1L))
  all <- run_malformed_harness(harness_entries(entry), workers = 2L, case_seconds = 3,
                               sequence_seconds = 6, expect_faults = TRUE)
  report <- all[[1]]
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
  seq_report <- all[[2]]
  hang <- Filter(function(f) f$case == "argument 2 (int): -1", seq_report$failures)
  expect_length(hang, 1)
  expect_match(hang[[1]]$what, "hang")
  expect_identical(hang[[1]]$confirmed, FALSE)
  expect_identical(hang[[1]]$alone_clean, 3L)
  expect_identical(hang[[1]]$sequence, TRUE)
  expect_true("argument 2 (int): -1" %in% vapply(harness_failures(seq_report), `[[`, "", "case"))
  expect_true(any(grepl("again when the cases up to it reran in order", format_harness_report(list(seq_report)))))

  # A stall on every third call: the runs alone after it are calls 4, 5 and
  # 6, so it recurs on the third and fails the harness; one run alone and one
  # in order (calls 4 and 5) would have excused it.
  # A stall on the first call only recurs nowhere and is excused, and counted.
  counted <- list(
    list(report = all[[3]], prefix = "third", calls = 6L, alone_clean = 2L, confirmed = TRUE, fails = TRUE,
         note = "again on run 3 alone"),
    list(report = all[[4]], prefix = "first", calls = 5L, alone_clean = 3L, confirmed = FALSE, fails = FALSE,
         note = "neither in 3 runs alone nor when the cases up to it reran in order; excused"))
  for (cs in counted) {
    r <- cs$report
    hang <- Filter(function(f) f$case == hang_case, r$failures)
    expect_length(hang, 1)
    expect_match(hang[[1]]$what, "^hang", info = cs$prefix)
    expect_identical(hang[[1]]$alone_clean, cs$alone_clean, info = cs$prefix)
    expect_identical(hang[[1]]$confirmed, cs$confirmed, info = cs$prefix)
    expect_identical(length(Sys.glob(file.path(counter, paste0(cs$prefix, "-*")))), cs$calls, info = cs$prefix)
    expect_identical(hang_case %in% vapply(harness_failures(r), `[[`, "", "case"), cs$fails, info = cs$prefix)
    expect_true(any(grepl(cs$note, format_harness_report(list(r)), fixed = TRUE)), info = cs$prefix)
    # Nothing else stalled (the fixed result is malformed for some cases), and
    # every other case ran.
    expect_identical(sum(startsWith(vapply(r$failures, `[[`, "", "what"), "hang")), 1L, info = cs$prefix)
    expect_identical(r$ran, r$total - 1L, info = cs$prefix)
  }
  expect_match(harness_summary(all), "hangs excused after their reruns: 1$")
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
