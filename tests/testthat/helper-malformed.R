# The malformed-input harness: runs every entry point of the routine table
# against malformed arguments in child R processes (harness/malformed_child.R)
# and reports crashes, aborts, hangs and malformed results. One child per entry
# point runs all its cases; after a child dies, the dying case is rerun alone to
# confirm it and the remaining cases continue in a fresh child. A hang may be a
# race that strikes only now and then, or may need the calls before it: it is
# rerun alone several times, one run after another, and then the cases up to it
# are rerun in order, in one child that runs by itself with a longer limit. It
# is excused only when it recurs in none of these runs.

# Rows of the installed routine table, with the parameter kinds split.
routine_table <- function() {
  path <- system.file("routines.tsv", package = "Vondrel")
  rows <- utils::read.delim(path, comment.char = "#", stringsAsFactors = FALSE,
                            colClasses = "character")
  rows$param_kinds <- lapply(rows$params, function(p)
    if (identical(p, "-") || !nzchar(p)) character() else strsplit(p, ",", fixed = TRUE)[[1]])
  rows
}

harness_under_sanitizer <- function() grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# GPU stubs of this build (and the file-backed Metal route): after converting
# their arguments they always stop with a fixed "not available" message, so
# their baseline is a call that reaches that message.
harness_stub <- function(kind, number) {
  number <- as.integer(number)
  (kind == "call" & number %in% setdiff(c(67:93, 99, 100, 105:109, 123:129, 131:134), c(67, 68, 77, 78, 132))) |
    (kind == "callable" & number %in% c(5:15, 31))
}
stub_message <- "not available|unavailable|available only when|requires CUDA support|requires RAPIDS cuVS|requires a Metal-enabled"

# Starts one child in its own directory; returns the job record.
harness_launch <- function(entry, start = 1L, only = integer(), skip_probes = integer(),
                           baseline_file = NULL, expect_faults = FALSE) {
  dir <- tempfile("vondrel-harness-")
  dir.create(dir)
  plan <- list(name = entry$name, kind = entry$kind, result = entry$result,
               params = entry$param_kinds, libpaths = .libPaths(),
               bridge = entry$bridge, work_args = unlist(entry$work_args),
               harness_dir = normalizePath(test_path("harness")),
               progress = file.path(dir, "progress.txt"),
               start = start, only = only, skip_probes = skip_probes,
               baseline_file = if (is.null(baseline_file)) file.path(dir, "baseline.rds") else baseline_file)
  saveRDS(plan, file.path(dir, "plan.rds"))
  child <- test_path("harness", "malformed_child.R")
  # Children run side by side, many with OpenMP's default thread count: spinning
  # idle workers would starve each other into false "no progress" hangs.
  env <- "OMP_WAIT_POLICY=passive "
  # Deliberate faults must not count as sanitizer reports of the suite.
  if (expect_faults) env <- paste0(env, sprintf(
    "ASAN_OPTIONS=\"$ASAN_OPTIONS:log_path=%1$s/asan\" UBSAN_OPTIONS=\"$UBSAN_OPTIONS:log_path=%1$s/ubsan\" ", dir))
  # An address-space cap turns runaway allocations into errors; the sanitizer
  # reserves far more address space than that, so it runs without one.
  limit <- if (harness_under_sanitizer()) "" else "ulimit -v 6000000; "
  cmd <- sprintf("cd %s && { %s%s%s --vanilla %s plan.rds > child.log 2>&1 & echo $! > pid; wait $!; echo $? > status; }",
                 shQuote(dir), limit, env, shQuote(file.path(R.home("bin"), "Rscript")),
                 shQuote(normalizePath(child)))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE, stdout = FALSE, stderr = FALSE)
  list(entry = entry, dir = dir, plan = plan, started = Sys.time(), last_size = -1,
       last_change = Sys.time(), killed = FALSE, expect_faults = expect_faults)
}

harness_progress <- function(job) {
  path <- job$plan$progress
  if (!file.exists(path)) return(character())
  readLines(path, warn = FALSE)
}

read_file <- function(path) if (file.exists(path)) readLines(path, warn = FALSE) else character()

# What killed a child, from its exit status and its console log.
harness_classify <- function(job, status) {
  log <- paste(read_file(file.path(job$dir, "child.log")), collapse = "\n")
  # Sanitizer reports go to log_path.<pid> when a log path is set.
  pid <- read_file(file.path(job$dir, "pid"))[1]
  log_paths <- c(file.path(job$dir, c("asan", "ubsan")),
                 sub("^log_path=", "", grep("^log_path=", unlist(strsplit(
                   c(Sys.getenv("ASAN_OPTIONS"), Sys.getenv("UBSAN_OPTIONS")), ":", fixed = TRUE)), value = TRUE)))
  san <- unlist(lapply(Sys.glob(paste0(log_paths, ".", pid, "*")), read_file))
  log <- paste(c(log, san), collapse = "\n")
  what <- if (job$killed) "hang (no progress, killed)"
    else if (grepl("AddressSanitizer", log)) "AddressSanitizer report"
    else if (grepl("runtime error:", log)) "UndefinedBehaviorSanitizer report"
    else if (grepl("caught segfault", log) || status == 139) "signal: segmentation fault"
    else if (grepl("caught illegal operation", log) || status == 132) "signal: illegal instruction"
    else if (grepl("caught bus error", log) || status == 135) "signal: bus error"
    else if (grepl("terminate called|Aborted", log) || status == 134) "abort"
    else if (status > 128) sprintf("signal %d", status - 128)
    else sprintf("child exited with status %d", status)
  lines <- strsplit(log, "\n", fixed = TRUE)[[1]]
  first <- grep("caught|ERROR: AddressSanitizer|runtime error:|terminate called|SUMMARY|Error", lines)
  excerpt <- if (length(first)) lines[seq(first[1], min(length(lines), first[1] + 7L))]
             else utils::tail(lines, 8)
  list(what = what, log = paste(substr(excerpt, 1, 160), collapse = "\n"))
}

# Runs the harness over entries (a data frame like routine_table() with a
# bridge column). Returns one record per entry point: cases, cases run and the
# failures (case label, what happened, log tail).
# A case that shows no progress for case_seconds counts as a hang; the rerun
# of the cases before a hang has sequence_seconds. A hang is rerun alone
# alone_reruns times; these reruns cost nothing while no case hangs.
run_malformed_harness <- function(entries, workers = 4L,
                                  case_seconds = if (harness_under_sanitizer()) 90 else 20,
                                  sequence_seconds = 4 * case_seconds,
                                  max_restarts = 12L, expect_faults = FALSE, alone_reruns = 3L) {
  state <- lapply(seq_len(nrow(entries)), function(i) {
    e <- as.list(entries[i, , drop = FALSE])
    e$param_kinds <- entries$param_kinds[[i]]
    e$work_args <- if (is.null(entries$work_args)) integer() else entries$work_args[[i]]
    list(entry = e, total = NA_integer_, ran = integer(), failures = list(), restarts = 0L,
         labels = character(), baseline_file = NULL, skip_probes = integer(),
         slowest = list(0, ""), seconds = 0, baseline = NA_character_)
  })
  queue <- lapply(seq_along(state), function(i) list(id = i, start = 1L, only = integer(), mode = "run"))
  # Sequence reruns wait until nothing else runs, then go one at a time.
  sequences <- list()
  running <- list()

  label_of <- function(s, i) if (i >= 1 && i <= length(s$labels)) s$labels[i] else sprintf("case %d", i)

  finish <- function(job, status) {
    s <- state[[job$id]]
    lines <- harness_progress(job)
    fields <- strsplit(lines, " ", fixed = TRUE)
    tag <- vapply(fields, `[`, "", 1)
    num <- suppressWarnings(as.integer(vapply(fields, function(f) if (length(f) > 1) f[2] else NA_character_, "")))
    if (!length(s$labels)) s$labels <- read_file(file.path(job$dir, "labels.txt"))
    if (is.null(s$baseline_file) && file.exists(job$plan$baseline_file)) s$baseline_file <- job$plan$baseline_file
    if (any(tag == "N")) s$total <- num[tag == "N"][1]
    ended <- which(tag == "E")
    confirm <- job$mode != "run"
    if (!confirm) {
      s$ran <- union(s$ran, num[ended])
      first <- ended[num[ended] == 1L]
      if (length(first)) s$baseline <- paste(fields[[first[1]]][-(1:3)], collapse = " ")
      secs <- suppressWarnings(as.numeric(vapply(fields[ended], `[`, "", 3)))
      s$seconds <- s$seconds + sum(secs, na.rm = TRUE)
      if (length(secs) && any(!is.na(secs)) && max(secs, na.rm = TRUE) > s$slowest[[1]]) {
        w <- which.max(secs)
        s$slowest <- list(secs[w], label_of(s, num[ended][w]))
      }
    }
    for (e in if (confirm) integer() else ended) {
      if (length(fields[[e]]) > 3 && fields[[e]][4] == "malformed") {
        s$failures[[length(s$failures) + 1L]] <- list(
          case = label_of(s, num[e]),
          what = sub("^E [0-9]+ [0-9.]+ ", "", lines[e]), log = "")
      }
    }
    done <- any(tag == "DONE") && identical(status, 0L)
    next_jobs <- list()
    # Further alone runs of a hang: bounded by alone_reruns, so outside the
    # restart cap.
    repeats <- list()
    if (job$mode == "alone") {
      k <- which(vapply(s$failures, function(f) identical(f$case, label_of(s, job$plan$only)) &&
                          identical(f$confirmed, NA), logical(1)))
      if (length(k)) {
        f <- s$failures[[k[1]]]
        if (!done || !startsWith(f$what, "hang")) {
          f$confirmed <- !done
        } else {
          f$alone_clean <- f$alone_clean + 1L
          if (f$alone_clean < alone_reruns) {
            repeats <- list(list(id = job$id, start = job$plan$only, only = job$plan$only, mode = "alone"))
          } else {
            f$confirmed <- FALSE
            f$sequence <- NA
            sequences[[length(sequences) + 1L]] <<- list(id = job$id, start = 1L, only = seq_len(job$plan$only),
                                                         mode = "sequence", case = job$plan$only)
          }
        }
        s$failures[[k[1]]] <- f
      }
    } else if (job$mode == "sequence") {
      k <- which(vapply(s$failures, function(f) identical(f$case, label_of(s, job$case)) &&
                          identical(f$sequence, NA), logical(1)))
      if (length(k)) s$failures[[k[1]]]$sequence <- !done
    } else if (!done) {
      why <- harness_classify(job, status)
      started <- which(tag %in% c("S", "P"))
      last <- if (length(started)) started[length(started)] else NA
      open <- !is.na(last) && !any(tag[-seq_len(last)] == "E")
      if (!open) {
        where <- if (is.na(last)) "(before any case)" else "(after the last case)"
        s$failures[[length(s$failures) + 1L]] <- list(case = where, what = why$what, log = why$log)
      } else if (tag[last] == "P") {
        # Died while looking for a well-formed baseline: skip that probe next time.
        s$failures[[length(s$failures) + 1L]] <- list(
          case = sprintf("baseline probe %d", num[last]), what = why$what, log = why$log)
        s$skip_probes <- c(s$skip_probes, num[last])
        next_jobs <- list(list(id = job$id, start = 1L, only = integer(), mode = "run"))
      } else {
        i <- num[last]
        s$failures[[length(s$failures) + 1L]] <- list(case = label_of(s, i), what = why$what,
                                                      log = why$log, confirmed = NA, alone_clean = 0L)
        next_jobs <- list(list(id = job$id, start = i, only = i, mode = "alone"))
        if (!is.na(s$total) && i < s$total)
          next_jobs[[2]] <- list(id = job$id, start = i + 1L, only = integer(), mode = "run")
      }
    }
    if (s$restarts + length(next_jobs) > max_restarts) next_jobs <- list()
    s$restarts <- s$restarts + length(next_jobs)
    state[[job$id]] <<- s
    c(next_jobs, repeats)
  }

  while (length(queue) || length(running) || length(sequences)) {
    if (!length(queue) && !length(running)) {
      queue <- sequences[1]
      sequences <- sequences[-1]
    }
    while (length(queue) && length(running) < workers) {
      q <- queue[[1]]
      queue <- queue[-1]
      s <- state[[q$id]]
      job <- harness_launch(s$entry, start = q$start, only = q$only, skip_probes = s$skip_probes,
                            baseline_file = s$baseline_file, expect_faults = expect_faults)
      job$id <- q$id
      job$mode <- q$mode
      job$case <- q$case
      job$limit <- if (q$mode == "sequence") sequence_seconds else case_seconds
      running[[length(running) + 1L]] <- job
      if (q$mode == "sequence") break
    }
    Sys.sleep(0.05)
    keep <- list()
    for (job in running) {
      status_path <- file.path(job$dir, "status")
      if (file.exists(status_path) && length(st <- read_file(status_path))) {
        queue <- c(queue, finish(job, as.integer(st[1])))
        next
      }
      size <- file.size(job$plan$progress)
      if (is.na(size)) size <- 0
      now <- Sys.time()
      if (size != job$last_size) {
        job$last_size <- size
        job$last_change <- now
      } else if (!job$killed && as.numeric(now - job$last_change, units = "secs") > job$limit) {
        pid <- suppressWarnings(as.integer(read_file(file.path(job$dir, "pid"))[1]))
        if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
        job$killed <- TRUE
      }
      keep[[length(keep) + 1L]] <- job
    }
    running <- keep
  }

  lapply(state, function(s) list(name = s$entry$name, kind = s$entry$kind, total = s$total,
                                 ran = length(s$ran), failures = s$failures,
                                 slowest = s$slowest, seconds = s$seconds, baseline = s$baseline,
                                 baseline_ok = identical(s$baseline, "ok"),
                                 stub = isTRUE(harness_stub(s$entry$kind, s$entry$number))))
}

# A hang that recurred in none of its runs alone nor after the cases before
# it: a child starved of processor time.
harness_excused <- function(f) {
  startsWith(f$what, "hang") && identical(f$confirmed, FALSE) && identical(f$sequence, FALSE)
}

# The failures that fail the harness: all but the excused hangs.
harness_failures <- function(r) Filter(function(f) !harness_excused(f), r$failures)

# Whether an entry's baseline is the call it needs: a result, or for a stub
# its fixed message.
harness_baseline_reached <- function(r) {
  if (r$stub) grepl(stub_message, r$baseline) else r$baseline_ok
}

harness_summary <- function(report) {
  stub <- vapply(report, `[[`, logical(1), "stub")
  ok <- vapply(report, `[[`, logical(1), "baseline_ok")
  reached <- vapply(report, harness_baseline_reached, logical(1))
  excused <- sum(vapply(report, function(r) sum(vapply(r$failures, harness_excused, logical(1))), numeric(1)))
  sprintf("entries with a succeeding baseline: %d of %d (%d of %d other than GPU stubs); GPU stubs reaching their message: %d of %d; hangs excused after their reruns: %d",
          sum(ok), length(report), sum(ok & !stub), sum(!stub), sum(reached & stub), sum(stub), excused)
}

# One line per entry point, then one block per failure.
format_harness_report <- function(report) {
  out <- character()
  for (r in report) {
    out <- c(out, sprintf("%-55s %4s of %4s cases ran, %d failing; %.1fs in all, slowest %.2fs (%s)",
                          paste0(r$kind, " ", r$name), r$ran, r$total, length(r$failures),
                          r$seconds, r$slowest[[1]], r$slowest[[2]]),
             paste("    baseline:", r$baseline))
    for (f in r$failures) {
      clean <- if (is.null(f$alone_clean)) 0L else f$alone_clean
      again <- if (isTRUE(f$confirmed) && clean > 0L) sprintf(" (again on run %d alone)", clean + 1L)
        else if (isTRUE(f$confirmed)) " (again when run alone)"
        else if (isTRUE(f$sequence)) sprintf(" (not in %d runs alone; again when the cases up to it reran in order)", clean)
        else if (identical(f$sequence, FALSE)) sprintf(" (neither in %d runs alone nor when the cases up to it reran in order; excused)", clean)
        else if (identical(f$confirmed, FALSE)) sprintf(" (not in %d runs alone)", clean) else ""
      out <- c(out, sprintf("    %s: %s%s", f$case, f$what, again))
      if (nzchar(f$log)) out <- c(out, paste0("      | ", strsplit(f$log, "\n", fixed = TRUE)[[1]]))
    }
  }
  out
}
