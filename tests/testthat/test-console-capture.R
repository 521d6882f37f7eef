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

print_calls <- c("printf", "fprintf", "vprintf", "vfprintf", "__printf_chk", "__fprintf_chk",
                 "__vprintf_chk", "__vfprintf_chk", "dprintf", "__dprintf_chk", "puts", "putchar",
                 "putc", "_IO_putc", "fputc", "fputs", "fwrite", "fflush", "perror",
                 "putchar_unlocked", "fputc_unlocked", "fputs_unlocked", "fwrite_unlocked",
                 "fflush_unlocked")

# Function name -> its instructions, from objdump's disassembly of a file.
disassembly <- function(path) {
  dis <- system2("objdump", c("-d", "--no-show-raw-insn", shQuote(path)), stdout = TRUE)
  head <- grepl("^[0-9a-f]+ <.*>:$", dis)
  fn <- cumsum(head)
  names <- sub("^[0-9a-f]+ <(.*)>:$", "\\1", dis[head])
  keep <- !head & fn > 0
  split(dis[keep], factor(names[fn[keep]], levels = unique(names)))
}

uses_ymm <- function(lines) any(grepl("%ymm", lines, fixed = TRUE))
uses_zmm <- function(lines) any(grepl("%zmm", lines, fixed = TRUE))

test_that("no object of the built library calls an unwrapped print function", {
  skip_if(Sys.which("objdump") == "", "objdump not available")
  so <- getLoadedDLLs()[["Vondrel"]][["path"]]
  fns <- disassembly(so)
  pattern <- sprintf("(call|jmp)[a-z]*\\s.*<(%s)@", paste(print_calls, collapse = "|"))
  # The redirection and the capture's own pass-through may call the platform.
  allowed <- grepl("^__wrap_|^vondrel_console_|console_capture_vprintf|@plt$", names(fns))
  offenders <- character()
  for (f in names(fns)[!allowed]) {
    hits <- grep(pattern, fns[[f]], value = TRUE, perl = TRUE)
    if (length(hits)) offenders <- c(offenders, paste(f, "->", sub(".*<([^@>]+)@.*", "\\1", hits)))
  }
  expect_identical(unique(offenders), character())
})

test_that("the FAISS archive linked is the one configure names, and its print calls are wrapped", {
  skip_if(Sys.which("objdump") == "" || Sys.which("nm") == "", "binutils not available")
  info <- linked_faiss()
  expect_false(is.null(info), info = "configure records the FAISS archive it links")
  skip_if(is.null(info))
  expect_true(file.exists(info$Archive), info = info$Archive)
  expect_true(info$Label %in% c("source-avx512", "source-avx2", "debian-generic", "faiss-home"),
              info = info$Label)
  if (info$Label == "source-avx512") expect_identical(basename(info$Archive), "libfaiss_avx512.a")
  if (info$Label == "source-avx2") expect_identical(basename(info$Archive), "libfaiss_avx2.a")
  if (info$Label == "debian-generic") expect_match(info$Archive, "^/usr/")

  # The label says what the code is: FAISS's AVX-512 level uses the 512-bit
  # registers, its AVX2 level the 256-bit ones but never the 512-bit ones,
  # Debian's generic build neither.
  archive_fns <- disassembly(info$Archive)
  archive_ymm <- any(vapply(archive_fns, uses_ymm, logical(1)))
  archive_zmm <- any(vapply(archive_fns, uses_zmm, logical(1)))
  if (info$Label == "source-avx512") expect_true(archive_zmm)
  if (info$Label == "source-avx2") expect_true(archive_ymm && !archive_zmm)
  if (info$Label == "debian-generic") expect_false(archive_ymm || archive_zmm)

  # FAISS code inside the built library comes from that archive. Header code
  # compiled into the package's own objects never uses wide registers, so only
  # FAISS's compiled distance kernels tell the archives apart.
  so_fns <- disassembly(getLoadedDLLs()[["Vondrel"]][["path"]])
  faiss_in_so <- grep("^_ZN?K?5faiss", names(so_fns), value = TRUE)
  faiss_in_so <- faiss_in_so[!endsWith(faiss_in_so, "@plt")]
  wide <- function(lines) uses_ymm(lines) || uses_zmm(lines)
  if (!archive_ymm && !archive_zmm)
    expect_false(any(vapply(so_fns[faiss_in_so], wide, logical(1))))
  kernels <- c("_ZN5faiss10fvec_L2sqrEPKfS1_m", "_ZN5faiss18fvec_inner_productEPKfS1_m",
               "_ZN5faiss15fvec_norm_L2sqrEPKfm")
  for (k in intersect(kernels, faiss_in_so)) {
    expect_identical(uses_ymm(so_fns[[k]]), uses_ymm(archive_fns[[k]]), info = k)
    expect_identical(uses_zmm(so_fns[[k]]), uses_zmm(archive_fns[[k]]), info = k)
  }

  # Every print symbol that the linked archive, and Debian's (the fallback),
  # import is in the wrap list.
  wrapped <- readLines(system.file("console_wrap_symbols", package = "Vondrel"))
  debian <- Filter(file.exists, c("/usr/lib/x86_64-linux-gnu/libfaiss.a",
                                  "/usr/lib/aarch64-linux-gnu/libfaiss.a", "/usr/lib/libfaiss.a"))
  for (archive in unique(c(info$Archive, head(debian, 1)))) {
    und <- system2("nm", c("-u", shQuote(archive)), stdout = TRUE, stderr = FALSE)
    syms <- unique(trimws(sub("^\\s*U\\s+", "", und[grepl("^\\s*U\\s", und)])))
    expect_true(length(syms) > 0, info = archive)
    expect_identical(setdiff(intersect(syms, print_calls), wrapped), character(), info = archive)
  }
})
