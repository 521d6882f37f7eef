# Refusals of the source parser, the batch search, the graph row read and
# the Metal file plan, each with its own message.

test_that("sources and batch settings are refused with their messages", {
  x <- float_matrix(40L, 4L, seed = 5)
  s <- f32_source(x)
  dir <- tempfile("fb-msg-")
  dir.create(dir)
  short <- file.path(dir, "short.f32")
  write_rows(x[-40, ], short)
  long <- file.path(dir, "long.f32")
  write_rows(x, long)
  cat("x", file = long, append = TRUE)
  swapped <- file.path(dir, "swapped.fbin")
  write_rows(matrix(x[1:36, ], 4, 36), swapped, header = c(4L, 36L))  # same size as a 36 x 4 fbin
  nan_file <- file.path(dir, "nan.f32")
  write_rows(rbind(x, c(NaN, 0, 0, 0)), nan_file)
  f32 <- function(path, nrow = 40, ncol = 4) list(format = "f32", path = path, nrow = nrow, ncol = ncol)
  raw_f32 <- make_f32(x)
  methods::slot(raw_f32, "Data", check = FALSE) <- writeBin(as.vector(x), raw(), size = 4)
  no_dim <- make_f32(x)
  methods::slot(no_dim, "Data", check = FALSE) <- as.vector(methods::slot(no_dim, "Data"))
  big <- x
  big[7, 2] <- 1e39
  nan32 <- x
  nan32[3, 3] <- NaN
  same_file_other_text <- f32(file.path(dirname(s$path), ".", basename(s$path)))
  deep_bad <- view_source(view_source(s, 2, 30), 1, 31)
  m200 <- f32_source(matrix(0, 200, 4))

  batch <- function(q = s, r = s, ids = 1:3, k = 2L, ...) knn_batch(q, r, ids, k, ...)
  invalid <- "Invalid file-backed KNN batch dimensions or settings"
  cases <- list(
    list(function() batch(backend = "gpu"), "Requested file-backed KNN backend/method is unavailable"),
    list(function() batch(backend = "cuda", method = "ivf"), "Requested file-backed KNN backend/method is unavailable"),
    list(function() batch(backend = "cuda"), "CUDA file-backed KNN is unavailable in this build"),
    list(function() ccall("Vondrel_matrix_knn_batch_v2", s, s, 1, 2L, "cpu", "stream_exact", 8L, 2^40, 1L,
                          FALSE, 0L), "Explicit KNN devices require CUDA integer device IDs"),
    list(function() batch(k = 0L), invalid),
    list(function() batch(k = 41L), invalid),
    list(function() batch(k = 40L, exclude_self = TRUE), invalid),
    list(function() batch(k = 65537L, r = f32_source(matrix(0, 70000, 1)), q = f32_source(matrix(0, 1, 1))), invalid),
    list(function() batch(ids = rep(1, 10001)), invalid),
    list(function() batch(ids = numeric(0)), invalid),
    list(function() batch(r = f32_source(x[, 1:3])), invalid),
    list(function() batch(block_rows = 0L), invalid),
    list(function() batch(threads = 0L), invalid),
    list(function() batch(exclude_self = NA), invalid),
    list(function() batch(r = same_file_other_text, exclude_self = TRUE), invalid),
    list(function() batch(q = view_source(s, 2, 39), r = view_source(s, 1, 39), exclude_self = TRUE), invalid),
    list(function() batch(backend = "metal", threads = 2L), invalid),
    list(function() batch(backend = "metal", threads = 1L, k = 128L, r = f32_source(matrix(0, 200, 4)),
                          exclude_self = FALSE), "Metal-enabled file-backed KNN is unavailable here"),
    list(function() batch(backend = "metal", threads = 1L, k = 128L, r = m200, q = m200, exclude_self = TRUE),
         invalid),
    list(function() batch(backend = "metal", threads = 1L, r = f32_source(matrix(0, 200, 16385)),
                          q = f32_source(matrix(0, 1, 16385)), ids = 1), invalid),
    # The device part counts in the estimate: the CPU figure is not enough.
    list(function() batch(backend = "metal", threads = 1L, memory_limit = 4 * 3 * 4 + 4 * 64 * 4 + 32 * 3 * 2 + 2^26),
         "File-backed KNN batch buffers exceed memory_limit"),
    list(function() batch(memory_limit = NaN), "File-backed KNN batch buffers exceed memory_limit"),
    list(function() batch(ids = c(1, 0)), "File-backed KNN row_ids must be valid one-based rows"),
    list(function() batch(ids = c(1, 2.5)), "File-backed KNN row_ids must be valid one-based rows"),
    list(function() batch(ids = c(NA, 1)), "File-backed KNN row_ids must be valid one-based rows"),
    list(function() batch(ids = 41), "File-backed KNN row_ids must be valid one-based rows"),
    list(function() batch(r = f32(short)), "File-backed source size differs from descriptor"),
    list(function() batch(r = f32(long)), "File-backed source size differs from descriptor"),
    list(function() batch(r = f32(file.path(dir, "absent.f32"))), "File-backed source size differs from descriptor"),
    list(function() batch(r = f32(dir)), "File-backed source size differs from descriptor"),
    list(function() batch(r = f32(NA_character_)), "File-backed source size differs from descriptor"),
    list(function() batch(r = list(format = "fbin", path = swapped, nrow = 36, ncol = 4)),
         "fbin header differs from descriptor"),
    list(function() batch(r = list(format = "F32", path = s$path, nrow = 40, ncol = 4)),
         "File-backed KNN requires f32 or fbin input"),
    list(function() batch(r = list(format = "bin", path = s$path, nrow = 40, ncol = 4)),
         "File-backed KNN requires f32 or fbin input"),
    list(function() batch(r = f32(s$path, nrow = 2.5)), "nrow must be an exact positive integer"),
    list(function() batch(r = f32(s$path, nrow = NaN)), "nrow must be an exact positive integer"),
    list(function() batch(r = f32(s$path, nrow = 0)), "nrow must be an exact positive integer"),
    list(function() batch(r = f32(s$path, nrow = 2^53)), "nrow must be an exact positive integer"),
    list(function() batch(r = f32(s$path, ncol = -4)), "ncol must be an exact positive integer"),
    list(function() batch(r = f32(s$path, nrow = 2^53 - 1)), "File-backed dimensions exceed native limits"),
    list(function() batch(r = f32(s$path, nrow = 2^32)), "File-backed dimensions exceed native limits"),
    list(function() batch(r = f32(s$path, ncol = 2^31)), "File-backed dimensions exceed native limits"),
    list(function() batch(r = view_source(s, 0, 2)), "view first must be an exact positive integer"),
    list(function() batch(r = view_source(s, 3, 0)), "view nrow must be an exact positive integer"),
    list(function() batch(r = view_source(s, 40, 2)), "KNN view exceeds its source"),
    list(function() batch(r = view_source(s, 41, 1)), "KNN view exceeds its source"),
    list(function() batch(r = deep_bad), "KNN view exceeds its source"),
    list(function() batch(r = memory_source(raw_f32, 40, 4)), "Resident float32 KNN matrix differs from descriptor"),
    list(function() batch(r = memory_source(no_dim, 40, 4)), "Resident float32 KNN matrix differs from descriptor"),
    list(function() batch(r = memory_source(make_f32(x), 40, 5)), "Resident float32 KNN matrix differs from descriptor"),
    list(function() batch(r = memory_source(x, 41, 4)), "Resident KNN matrix differs from descriptor"),
    list(function() batch(r = memory_source(as.vector(x), 160, 1)), "Not a matrix."),
    list(function() batch(r = memory_source(big, 40, 4)), "Resident KNN input contains nonfinite float32 values"),
    list(function() batch(r = memory_source(make_f32(nan32), 40, 4)),
         "Resident KNN input contains nonfinite float32 values"),
    list(function() batch(r = f32(nan_file, nrow = 41)), "File-backed KNN input contains nonfinite values"),
    list(function() batch(r = list(format = "f32", nrow = 40, ncol = 4)), "Index out of bounds: [index='path']."),
    list(function() batch(r = list(nrow = 40)), "Index out of bounds: [index='format']."),
    list(function() batch(r = f32(s$path, nrow = "40")),
         "Not compatible with requested type: [type=character; target=double]."),
    list(function() batch(r = f32(s$path, nrow = c(40, 40))), "Expecting a single value: [extent=2]."))
  for (case in cases) {
    msg <- tryCatch({ case[[1]](); "<no error>" }, error = conditionMessage)
    expect_identical(msg, case[[2]])
  }
  # The bounds themselves pass: k = reference rows, 10,000 row ids, and v2
  # with devices NULL answers like v1.
  expect_identical(dim(batch(k = 40L)$indices), c(3L, 40L))
  expect_identical(dim(batch(ids = rep(c(1, 40), 5000))$indices), c(10000L, 2L))
  expect_identical(ccall("Vondrel_matrix_knn_batch_v2", s, s, 1:3, 2L, "cpu", "stream_exact", 8L, 2^40, 1L,
                         FALSE, NULL)$indices, batch()$indices)
  # A NaN in a file is refused when its block is read, not when it is parsed:
  # the rows before it are searchable.
  expect_identical(batch(r = view_source(f32(nan_file, nrow = 41), 1, 40))$indices, batch()$indices)
  # 2^53 - 1 passes the converter itself.
  expect_identical(batch(r = view_source(s, 1, 9007199254740991)) |> tryCatch(error = conditionMessage),
                   "KNN view exceeds its source")
})

test_that("an input changed or cut during the search fails the batch and restores the thread count", {
  x <- float_matrix(300L, 6L, seed = 8)
  s <- f32_source(x)
  q <- f32_source(x[1:20, ])
  before <- fbcall("fb_omp_max_threads")
  on.exit({ fbcall("fb_hook_clear"); fbcall("fb_omp_set_threads", before) })
  fbcall("fb_omp_set_threads", 3L)
  fbcall("fb_hook_touch", s$path, 1L)
  expect_error(knn_batch(q, s, 1:5, 3L, block_rows = 50L, threads = 2L),
               "File-backed KNN input changed during search", fixed = TRUE)
  expect_identical(fbcall("fb_hook_clear"), 1L)
  expect_identical(fbcall("fb_omp_max_threads"), 3L)
  # The query file counts too.
  fbcall("fb_hook_touch", q$path, 0L)
  expect_error(knn_batch(q, s, 1:5, 3L, block_rows = 50L, threads = 2L),
               "File-backed KNN input changed during search", fixed = TRUE)
  fbcall("fb_hook_clear")
  fbcall("fb_hook_truncate", s$path, 0L)
  expect_error(knn_batch(q, s, 1:5, 3L, block_rows = 50L, threads = 2L),
               "Could not read file-backed rows", fixed = TRUE)
  expect_identical(fbcall("fb_hook_clear"), 1L)
  expect_identical(fbcall("fb_omp_max_threads"), 3L)
})

test_that("an interrupt between blocks ends the call as an interrupt and restores the thread count", {
  x <- float_matrix(300L, 6L, seed = 8)
  s <- f32_source(x)
  before <- fbcall("fb_omp_max_threads")
  on.exit({ fbcall("fb_hook_clear"); fbcall("fb_omp_set_threads", before) })
  fbcall("fb_omp_set_threads", 5L)
  fbcall("fb_hook_interrupt", 2L)
  got <- tryCatch(knn_batch(s, s, 1:5, 3L, block_rows = 50L, threads = 2L),
                  interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
  expect_identical(got, "interrupted")
  expect_identical(fbcall("fb_hook_clear"), 1L)
  expect_identical(fbcall("fb_omp_max_threads"), 5L)
  # The next call runs normally.
  expect_identical(knn_batch(s, s, 1:5, 3L, threads = 2L)$indices, nn_exact(x, x[1:5, ], 3L)$indices)
})

test_that("distances are reported as doubles: one beyond the float range is kept", {
  # Rows 3e38, -3e38 and 0: squared distances up to 3.6e77 are finite doubles,
  # so 6e38 is a distance like any other.
  x <- f32_round(matrix(c(3e38, -3e38, 0), 3, 1))
  f <- x[1]
  sources <- list(memory = memory_source(x, 3L, 1L), memory_float32 = memory_source(make_f32(x), 3L, 1L),
                  file = f32_source(x))
  cases <- list(list(row = 1, indices = c(1L, 3L, 2L), distances = c(0, f, 2 * f)),
                list(row = 2, indices = c(2L, 3L, 1L), distances = c(0, f, 2 * f)),
                list(row = 3, indices = c(3L, 1L, 2L), distances = c(0, f, f)))
  for (name in names(sources)) for (case in cases) {
    got <- knn_batch(sources[[name]], sources[[name]], case$row, 3L)
    info <- sprintf("%s, row %d", name, case$row)
    expect_identical(got$indices, matrix(case$indices, 1), info = info)
    expect_identical(got$distances, matrix(case$distances, 1), info = info)
  }
  expect_identical(f32_round(6e38), Inf)
})

test_that("a descriptor that refers to itself is refused by name before any file is made", {
  skip_if_not(nzchar(Sys.which("timeout")), "coreutils timeout is not available")
  # In a child process: a parser that follows the cycle never returns.
  s <- f32_source(float_matrix(40L, 4L, seed = 6))
  prefix <- tempfile("cycle")
  code <- c(
    bridge_child_lines(),
    sprintf("s <- %s; prefix <- %s", paste(deparse(s), collapse = ""), deparse(prefix)),
    "e <- new.env(); e$format <- 'view'; e$first <- 1; e$nrow <- 5; e$source <- e",
    "bad <- list(format = 'F32', path = s$path, nrow = 40, ncol = 4)",
    "centers <- matrix(c(0, 1), 2, 4)",
    "m <- function(expr) tryCatch({ expr; 'no error' }, error = conditionMessage)",
    "batch <- function(q, r) ccall('Vondrel_matrix_knn_batch_v1', q, r, 1, 2L, 'cpu', 'stream_exact', 8L, 2^40, 1L, FALSE)",
    "list(",
    "  batch_query = m(batch(e, s)), batch_reference = m(batch(s, e)),",
    "  batch_bad_query = m(batch(bad, e)), batch_query_first = m(batch(e, bad)),",
    "  metal_plan = m(ccall('Vondrel_metal_file_ivf_plan_v1', e, 2L, 2^30)),",
    "  hnsw_file = m(ccall('Vondrel_hnsw_file_index_build_v1', e, 16L, 40L, 1L, 100L)),",
    "  posting_build = m(ccall('Vondrel_posting_build_v1', list(spec = e, centers = centers, prefix = prefix,",
    "    chunk_rows = 4L, workers = 1L, checkpoint_every = 0L, checkpoint_callback = NULL, resume_state = NULL))),",
    "  posting_search = m(ccall('Vondrel_posting_search_v1', e, paste0(prefix, '.f'), paste0(prefix, '.i'),",
    "    paste0(prefix, '.o'), centers, 1, 1, 1L, 1L, 1L, 1L, FALSE, 1, FALSE)),",
    "  audit = m(ccall('Vondrel_posting_distant_rows_v1', list(spec = e, centers = centers, sample = 1L,",
    "    chunk_rows = 4L, workers = 1L, candidate_rows = 0L))))")
  run <- run_in_child(paste(code, collapse = "\n"), seconds = 60)
  expect_false(identical(run$status, 124L), info = "timed out")
  expect_true(isTRUE(run$result$ok), info = run$result$message)
  got <- run$result$value
  self <- function(arg) sprintf("Source descriptor `%s` refers to itself", arg)
  # The query is parsed whole before the reference is looked at.
  want <- list(batch_query = self("query"), batch_reference = self("reference"),
               batch_bad_query = "File-backed KNN requires f32 or fbin input", batch_query_first = self("query"),
               metal_plan = self("spec"), hnsw_file = self("source"), posting_build = self("spec"),
               posting_search = self("query_spec"), audit = self("spec"))
  for (name in names(want)) expect_identical(got[[name]], want[[name]], info = name)
  expect_length(Sys.glob(paste0(prefix, "*")), 0)
})

test_that("a chain of 100,001 views answers like the file itself", {
  # In a child process: a walk that recursed on the native stack would crash.
  x <- float_matrix(40L, 4L, seed = 6)
  s <- c(f32_source(x), list(access = "stream"))
  dir <- tempfile("deep")
  dir.create(dir)
  code <- c(
    bridge_child_lines(),
    sprintf("s <- %s; dir <- %s; x <- %s", paste(deparse(s), collapse = ""), deparse(dir),
            paste(deparse(x, control = c("showAttributes", "hexNumeric")), collapse = "")),
    "deep <- s; for (i in seq_len(100001)) deep <- list(format = 'view', source = deep, first = 1, nrow = 40)",
    "centers <- matrix(c(0, 1), 2, 4)",
    "timings <- c('search_seconds', 'total_seconds', 'query_read_seconds', 'reference_read_seconds',",
    "             'candidate_processing_seconds', 'result_format_seconds')",
    "untimed <- function(r) r[setdiff(names(r), timings)]",
    "batch <- function(d, ...) untimed(ccall('Vondrel_matrix_knn_batch_v1', d, d, c(1, 7, 40), 3L, 'cpu',",
    "  'stream_exact', 8L, 2^40, 1L, TRUE))",
    "hnsw <- function(d, ...) {",
    "  h <- ccall('Vondrel_hnsw_file_index_build_v1', d, 8L, 40L, 1L, 16L)",
    "  list(n = attr(h, 'n'), p = attr(h, 'p'), layout = attr(h, 'input_layout'),",
    "       search = untimed(ccall('Vondrel_hnsw_index_search_v1', h, float::fl(x[1:3, ]), 3L, 40L, 1L))[1:2])",
    "}",
    "build <- function(d, name) {",
    "  prefix <- file.path(dir, name)",
    "  ccall('Vondrel_posting_build_v1', list(spec = d, centers = centers, prefix = prefix, chunk_rows = 16L,",
    "    workers = 1L, checkpoint_every = 0L, checkpoint_callback = NULL, resume_state = NULL))",
    "  p <- paste0(prefix, c('.features.f32', '.ids.u32', '.offsets.u64'))",
    "  list(files = lapply(p, function(f) readBin(f, 'raw', file.size(f))),",
    "       search = untimed(ccall('Vondrel_posting_search_v1', d, p[1], p[2], p[3], centers, 2, 5, 3L, 1L, 8L, 1L,",
    "         TRUE, 40, FALSE)))",
    "}",
    "audit <- function(d, ...) ccall('Vondrel_posting_distant_rows_v1', list(spec = d, centers = centers, sample = 4L,",
    "  chunk_rows = 16L, workers = 1L, candidate_rows = 0L))",
    "plan <- function(d, ...) ccall('Vondrel_metal_file_ivf_plan_v1', d, 3L, 2^30)",
    "ops <- list(batch = batch, hnsw_file = hnsw, posting = build, audit = audit, metal_plan = plan)",
    "lapply(ops, function(op) list(file = op(s, 'file'), deep = op(deep, 'deep')))")
  run <- run_in_child(paste(code, collapse = "\n"), seconds = 120)
  expect_false(identical(run$status, 124L), info = "timed out")
  expect_true(isTRUE(run$result$ok), info = run$result$message)
  got <- run$result$value
  expect_named(got, c("batch", "hnsw_file", "posting", "audit", "metal_plan"))
  # The HNSW handle names each view level in its layout label, and only there.
  layouts <- c(got$hnsw_file$file$layout, got$hnsw_file$deep$layout)
  expect_identical(layouts, c("file_backed_f32", paste0("file_backed_", strrep("view_", 100001), "f32")))
  got$hnsw_file$file$layout <- got$hnsw_file$deep$layout <- NULL
  for (name in names(got)) expect_identical(got[[name]]$deep, got[[name]]$file, info = name)
  expect_identical(got$batch$file$indices, nn_exact(x, x, 4L)$indices[c(1, 7, 40), 2:4])
})

test_that("a long chain of views is walked with the user's interrupt polled", {
  interrupt_bridge <- build_bridge("interrupt_bridge.cpp")
  s <- f32_source(float_matrix(40L, 4L, seed = 6))
  chain <- function(n) { d <- s; for (i in seq_len(n)) d <- view_source(d, 1, 40); d }
  plan <- function(d) tryCatch(.Call(getNativeSymbolInfo("bridge_call_interrupted3", interrupt_bridge),
                                     "Vondrel_metal_file_ivf_plan_v1", d, 3L, 2^30),
                               interrupt = function(e) "interrupted")
  # The plan itself never polls: a short chain returns, the interrupt unseen.
  short <- plan(chain(3))
  expect_identical(short[[2]], TRUE)
  expect_identical(short[[1]], ccall("Vondrel_metal_file_ivf_plan_v1", s, 3L, 2^30))
  expect_identical(plan(chain(5000)), "interrupted")
  # The next call runs normally.
  expect_true(is.list(ccall("Vondrel_metal_file_ivf_plan_v1", chain(5000), 3L, 2^30)))
})
