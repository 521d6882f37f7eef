# Runs code with R's output and message streams sunk into one file and returns
# the lines in the order they were written.
both_streams <- function(code) {
  path <- tempfile()
  con <- file(path, open = "wt")
  sink(con)
  sink(con, type = "message")
  tryCatch(invisible(force(code)), finally = {
    sink(type = "message")
    sink()
    close(con)
  })
  readLines(path, warn = FALSE)
}

out_only <- function(code) capture.output(invisible(force(code)), type = "output")
err_only <- function(code) capture.output(invisible(force(code)), type = "message")

with_scope <- function(code) {
  bcall("bridge_scope_open")
  on.exit(bcall("bridge_scope_close"))
  force(code)
  invisible()
}

test_that("text waits in the buffer until the outermost scope ends", {
  out <- out_only({
    bcall("bridge_scope_open")
    expect_identical(bcall("bridge_print", "printf", "abc", "stdout"), 3L)
    bcall("bridge_scope_open")
    bcall("bridge_scope_close")   # inner: prints nothing
    invisible()
  })
  expect_length(out, 0)
  out <- out_only(bcall("bridge_scope_close"))
  expect_identical(out, "abc")
})

test_that("stdout and stderr pieces are replayed in order on their consoles", {
  lines <- both_streams(with_scope({
    bcall("bridge_print", "fprintf", "one\n", "stdout")
    bcall("bridge_print", "fprintf", "two\n", "stderr")
    bcall("bridge_print", "fprintf", "three\n", "stdout")
  }))
  expect_identical(lines, c("one", "two", "three"))
  err <- err_only(with_scope(bcall("bridge_print", "fprintf", "to error\n", "stderr")))
  expect_identical(err, "to error")
  out <- out_only(with_scope(bcall("bridge_print", "fprintf", "100% sure\n", "stdout")))
  expect_identical(out, "100% sure")
})

test_that("each capture function keeps the text and returns the standard result", {
  cases <- list(
    list("puts", "ok", 3L, "ok\n"),
    list("putchar", "Z", utf8ToInt("Z"), "Z"),
    list("fputs", "abc", 3L, "abc"),
    list("fputc", "q", utf8ToInt("q"), "q"),
    list("empty", "", 0L, ""),
    list("format", "%d %lld %zu\n", 19L, "42 1099511627776 7\n"))
  for (cs in cases) {
    got <- NULL
    out <- paste(out_only(with_scope(got <- bcall("bridge_print", cs[[1]], cs[[2]], "stdout"))),
                 collapse = "\n")
    expect_identical(got, cs[[3]], info = cs[[1]])
    expected <- sub("\n$", "", cs[[4]])
    expect_identical(out, expected, info = cs[[1]])
  }
})

test_that("worker threads without a scope are flushed by the R thread, per-thread order kept", {
  out <- out_only(with_scope(bcall("bridge_print_threads", 8L, 50L)))
  expect_length(out, 400)
  for (t in 0:7) {
    mine <- out[startsWith(out, sprintf("thread %d ", t))]
    expect_identical(mine, sprintf("thread %d line %d", t, 0:49))
  }
})

test_that("the 1 MiB budget keeps the first bytes and adds the notice once", {
  notice <- "FAISS diagnostic output truncated after 1 MiB."
  got <- NULL
  lines <- both_streams(with_scope({
    got <- bcall("bridge_print_bytes", 1048576 + 100, "stdout")
    expect_identical(bcall("bridge_print", "fprintf", "dropped\n", "stdout"), 8L)
  }))
  expect_identical(got, 1048676L)
  expect_identical(paste(lines, collapse = "\n"), paste0(strrep("x", 1048576), notice))

  # Exactly the budget, nothing dropped: the notice still appears.
  lines <- both_streams(with_scope(bcall("bridge_print_bytes", 1048576, "stdout")))
  expect_identical(paste(lines, collapse = "\n"), paste0(strrep("x", 1048576), notice))

  # After a flush the budget is whole again.
  lines <- both_streams(with_scope(bcall("bridge_print", "fprintf", "fresh\n", "stdout")))
  expect_identical(lines, "fresh")
})

test_that("ordinary files pass through; flushing the console streams is a no-op", {
  path <- tempfile()
  expect_identical(bcall("bridge_file_write", path, "to a file\n"), c(10L, 0L))
  expect_identical(readLines(path), "to a file")
  out <- out_only(with_scope({
    expect_identical(bcall("bridge_fflush_console", "stdout"), 0L)
    expect_identical(bcall("bridge_fflush_console", "stderr"), 0L)
  }))
  expect_length(out, 0)
})

test_that("no object of the built library calls an unwrapped print function", {
  skip_if(Sys.which("objdump") == "", "objdump not available")
  so <- getLoadedDLLs()[["Vondrel"]][["path"]]
  wrapped <- readLines(system.file("console_wrap_symbols", package = "Vondrel"))
  print_calls <- c("printf", "fprintf", "vprintf", "vfprintf", "__printf_chk", "__fprintf_chk",
                   "__vprintf_chk", "__vfprintf_chk", "dprintf", "__dprintf_chk", "puts", "putchar",
                   "putc", "_IO_putc", "fputc", "fputs", "fwrite", "fflush", "perror",
                   "putchar_unlocked", "fputc_unlocked", "fputs_unlocked", "fwrite_unlocked",
                   "fflush_unlocked")
  dis <- system2("objdump", c("-d", "--no-show-raw-insn", shQuote(so)), stdout = TRUE)
  current <- ""
  offenders <- character()
  pattern <- sprintf("(call|jmp)[a-z]*\\s.*<(%s)@", paste(gsub("_", "\\_", print_calls, fixed = TRUE), collapse = "|"))
  for (line in dis) {
    if (grepl("^[0-9a-f]+ <.*>:$", line)) {
      current <- sub("^[0-9a-f]+ <(.*)>:$", "\\1", line)
      next
    }
    if (grepl(pattern, line, perl = TRUE)) {
      target <- sub(".*<([^@>]+)@.*", "\\1", line)
      # The redirection and the capture's own pass-through may call the platform.
      allowed <- grepl("^__wrap_|^vondrel_console_|console_capture_vprintf|@plt$", current)
      if (!allowed) offenders <- c(offenders, paste(current, "->", target))
    }
  }
  expect_identical(unique(offenders), character())
  # Every print symbol that the FAISS archive imports is in the wrap list.
  archive <- Filter(file.exists, c(file.path(Sys.getenv("FAISS_HOME"), "lib", "libfaiss.a"),
                                   "/usr/lib/x86_64-linux-gnu/libfaiss.a",
                                   "/usr/lib/aarch64-linux-gnu/libfaiss.a", "/usr/lib/libfaiss.a"))
  skip_if(length(archive) == 0, "FAISS archive not found")
  und <- system2("nm", c("-u", shQuote(archive[1])), stdout = TRUE, stderr = FALSE)
  syms <- unique(trimws(sub("^\\s*U\\s+", "", und[grepl("^\\s*U\\s", und)])))
  expect_identical(setdiff(intersect(syms, print_calls), wrapped), character())
})
