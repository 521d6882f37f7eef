# HNSW handles built from "f32", "fbin" and view descriptors: settings and
# parser messages, the buffer rule, equality with the in-memory build, nested
# views, a non-finite value in a later chunk and an interrupt mid-build.

write_f32 <- function(x, path = tempfile(fileext = ".f32")) {
  writeBin(as.vector(t(x)), path, size = 4)
  path
}
write_fbin <- function(x, path = tempfile(fileext = ".fbin"), header = dim(x)) {
  con <- file(path, "wb")
  writeBin(as.integer(header), con, size = 4)
  writeBin(as.vector(t(x)), con, size = 4)
  close(con)
  path
}
f32 <- function(path, nrow, ncol) list(format = "f32", path = path, nrow = nrow, ncol = ncol)
view <- function(source, first, nrow) list(format = "view", source = source, first = first, nrow = nrow)
file_build <- function(source, m = 16L, efc = 40L, threads = 1L, chunk = 1000L)
  ccall("Vondrel_hnsw_file_index_build_v1", source, as.integer(m), as.integer(efc), as.integer(threads),
        as.integer(chunk))
search <- function(h, q, k = 5L, ef = 50L) ccall("Vondrel_hnsw_index_search_v1", h, float::fl(q), k, ef, 1L)

test_that("settings are checked before the descriptor is read", {
  for (s in list(c(16, 40, 1, 0), c(16, 40, 1, 1000001), c(0, 40, 1, 10), c(16, 40, 0, 10), c(33, 32, 1, 10),
                 c(1, 40, 1, 10)))
    expect_error(file_build("not a descriptor", s[1], s[2], s[3], s[4]), "^Invalid HNSW file-backed build settings$",
                 info = paste(s, collapse = ","))
})

test_that("the descriptor parser refuses what it cannot read, with its own messages", {
  x <- handle_test_rows(100, 16)
  path <- write_f32(x)
  short <- tempfile(fileext = ".f32")
  writeBin(readBin(path, "raw", file.size(path))[-1], short)
  bad_header <- write_fbin(x, header = c(100L, 8L))
  nan_path <- write_f32(x)
  cases <- list(
    list(list(path = path), "Index out of bounds: \\[index='format'\\]\\."),
    list(list("f32", path, 100, 16), "Object was created without names\\."),
    list(list(format = c("f32", "fbin")), "Expecting a single string value: \\[type=character; extent=2\\]\\."),
    list(list(format = 1), "Expecting a single string value: \\[type=double; extent=1\\]\\."),
    list(list(format = "memory", path = path), "HNSW file-backed input must be f32 or fbin"),
    list(list(format = "F32", path = path), "HNSW file-backed input must be f32 or fbin"),
    list(list(format = "f32", path = NA_character_, nrow = 100, ncol = 16), "path must not be NA"),
    list(f32(path, 10.5, 16), "^nrow must be a positive integer within FAISS limits$"),
    list(f32(path, NA, 16), "^nrow must be a positive integer within FAISS limits$"),
    list(f32(path, c(10, 20), 16), "^nrow must be a scalar integer$"),
    list(f32(path, "100", 16), "Not compatible with requested type: \\[type=character; target=double\\]\\."),
    list(f32(path, 100, 2^31), "^ncol must be a positive integer within FAISS limits$"),
    list(f32(path, 100, 0), "^ncol must be a positive integer within FAISS limits$"),
    list(f32(short, 100, 16), "HNSW file-backed source size differs from descriptor"),
    list(f32(tempdir(), 100, 16), "HNSW file-backed source size differs from descriptor"),
    list(f32("", 100, 16), "HNSW file-backed source size differs from descriptor"),
    list(f32(tempfile(), 100, 16), "HNSW file-backed source size differs from descriptor"),
    list(f32(path, 2147483647, 2147483647), "HNSW file-backed source size differs from descriptor"),
    list(list(format = "fbin", path = bad_header, nrow = 100, ncol = 16), "HNSW fbin header differs from descriptor"),
    list(view(f32(path, 100, 16), 91, 11), "HNSW file-backed view exceeds its source"),
    list(view(f32(path, 100, 16), 101, 1), "HNSW file-backed view exceeds its source"),
    list(view(f32(path, 100, 16), 0, 10), "^view first must be a positive integer within FAISS limits$"),
    list(view(f32(path, 100, 16), 1, 0), "^view nrow must be a positive integer within FAISS limits$"),
    list(list(format = "view", first = 1, nrow = 1), "Index out of bounds: \\[index='source'\\]\\."))
  for (case in cases) expect_error(file_build(case[[1]]), case[[2]], info = case[[2]])
  # A non-list is read through as.list.
  h <- file_build(as.pairlist(f32(path, 1e2, 16L)))
  expect_identical(attr(h, "n"), 100L)
})

test_that("with one thread the file build equals the in-memory build, and handles report their provenance", {
  x <- handle_test_rows(3000, 8)
  path <- write_f32(x)
  h_file <- file_build(f32(path, 3000, 8), m = 12L, efc = 40L, chunk = 700L)
  h_mem <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x), 12L, 40L, 1L)
  q <- x[seq(1, 3000, by = 7), ] + 0.01
  a <- search(h_file, q, k = 10L, ef = 30L)
  b <- search(h_mem, q, k = 10L, ef = 30L)
  expect_identical(a$indices, b$indices)
  expect_identical(a$distances, b$distances)
  expect_pair_distances(a, x, q, "euclidean")
  expect_identical(attr(h_file, "reference_add_batches"), 1L)
  expect_identical(attr(h_file, "reference_chunk_rows"), 700L)
  expect_identical(names(attributes(h_file)), c(
    "class", "api_version", "n", "p", "m", "requested_m", "hnsw_parameters_adjusted", "ef_construction",
    "ef_search", "n_threads", "metric", "input_type", "input_layout", "input_owns_data", "provider",
    "backend_used", "device_ids", "residency", "reference_read_seconds", "reference_read_scope",
    "index_build_seconds", "reference_chunk_rows", "reference_add_batches", "serialization_supported",
    "native_persistence_supported", "concurrent_search_supported"))
  expect_identical(attr(h_file, "input_layout"), "file_backed_f32")
  expect_identical(a$backend_used, "faiss_cpu_hnsw_file_index")
  expect_identical(a$reference_read_seconds, attr(h_file, "reference_read_seconds"))
  # Saved and loaded, it is an ordinary handle.
  saved <- tempfile(fileext = ".faiss")
  expect_null(ccall("Vondrel_hnsw_index_save_v1", h_file, saved))
  loaded <- ccall("Vondrel_hnsw_index_load_v1", saved, 1L)
  expect_identical(attr(loaded, "input_layout"), "saved_faiss_index")
  expect_identical(search(loaded, q, k = 10L, ef = 30L)$indices, a$indices)
})

test_that("the buffer rule gives the reads and adds it promises", {
  x <- handle_test_rows(10, 4)
  path <- write_f32(x)
  for (case in list(c(10, 4, 1), c(8, 4, 2), c(9, 4, 1), c(3, 10, 1), c(10, 10, 1), c(10, 5, 2), c(10, 3, 1))) {
    h <- file_build(f32(path, 10, 4) |> (\(s) if (case[1] < 10) view(s, 1, case[1]) else s)(), m = 4L,
                    efc = 8L, chunk = case[2])
    expect_identical(attr(h, "reference_add_batches"), as.integer(case[3]), info = paste(case, collapse = "/"))
    expect_identical(attr(h, "n"), as.integer(case[1]))
  }
  h <- file_build(f32(path, 10, 4), m = 32L, efc = 40L)
  expect_identical(attributes(h)[c("m", "requested_m", "hnsw_parameters_adjusted", "ef_construction")],
                   list(m = 10L, requested_m = 32L, hnsw_parameters_adjusted = TRUE, ef_construction = 40L))
  # One row: the graph still gets two links per node (a one-link graph never ends its level draw).
  one <- file_build(view(f32(path, 10, 4), 3, 1), m = 8L, efc = 8L)
  expect_identical(attr(one, "m"), 2L)
  expect_identical(search(one, x[3, , drop = FALSE], k = 1L)$indices, matrix(1L))
})

test_that("views read their own rows; views of views add their offsets; deep nesting is fine", {
  x <- handle_test_rows(100, 16)
  fb <- write_fbin(x)
  src <- list(format = "fbin", path = fb, nrow = 100, ncol = 16)
  h <- file_build(view(src, 91, 10))
  expect_identical(attr(h, "input_layout"), "file_backed_view_fbin")
  mem <- ccall("Vondrel_hnsw_index_build_v1", float::fl(x[91:100, ]), 10L, 40L, 1L)
  expect_identical(search(h, x[91:100, ], k = 3L)$indices, search(mem, x[91:100, ], k = 3L)$indices)
  expect_identical(search(h, x[95, , drop = FALSE], k = 1L)$indices, matrix(5L))
  vv <- file_build(view(view(src, 21, 50), 11, 5))
  expect_identical(attr(vv, "input_layout"), "file_backed_view_view_fbin")
  expect_identical(search(vv, x[33, , drop = FALSE], k = 1L)$indices, matrix(3L))   # file row 31 + 2
  expect_error(file_build(view(view(src, 21, 50), 47, 5)), "HNSW file-backed view exceeds its source")
  deep <- src
  for (i in 1:5000) deep <- view(deep, 1, 100)
  h_deep <- file_build(view(deep, 2, 3))
  expect_identical(attr(h_deep, "n"), 3L)
  expect_identical(nchar(attr(h_deep, "input_layout")), nchar("file_backed_fbin") + 5001L * 5L)
})

test_that("a non-finite value in a later chunk ends the build with the wrapped message", {
  x <- handle_test_rows(100, 4)
  for (bad in c(NaN, Inf, -Inf)) {
    y <- x
    y[77, 2] <- bad
    expect_error(file_build(f32(write_f32(y), 100, 4), chunk = 10L),
                 "^FAISS HNSW file-backed index build failed: HNSW file-backed input contains nonfinite values$")
  }
  # A value beyond single precision becomes infinite on disk.
  big <- tempfile()
  writeBin(c(as.vector(t(x))[-400], 1e39), big, size = 4)
  expect_error(file_build(f32(big, 100, 4), chunk = 30L), "nonfinite values")
})

test_that("an interrupt mid-build ends it as an R interrupt, with no handle and the file closed", {
  skip_on_os("windows")
  x <- handle_test_rows(40000, 32)
  path <- write_f32(x)
  dir <- tempfile("vondrel-interrupt-")
  dir.create(dir)
  marker <- file.path(dir, "started")
  out <- file.path(dir, "out.rds")
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(Vondrel))",
    bridge_child_lines(),
    sprintf("src <- list(format = 'f32', path = %s, nrow = 40000, ncol = 32)", deparse(path)),
    sprintf("writeLines('go', %s)", deparse(marker)),
    "res <- tryCatch({ h <- ccall('Vondrel_hnsw_file_index_build_v1', src, 16L, 64L, 1L, 20000L); 'finished' },",
    "  interrupt = function(e) 'interrupted', error = function(e) conditionMessage(e))",
    "fds <- Sys.readlink(list.files('/proc/self/fd', full.names = TRUE))",
    sprintf("saveRDS(list(res = res, handle = exists('h'), open = any(fds == %s, na.rm = TRUE)), %s)",
            deparse(normalizePath(path)), deparse(out))), script)
  pid <- as.integer(system(sprintf("%s --vanilla %s > /dev/null 2>&1 & echo $!",
                                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script)), intern = TRUE))
  waited <- 0
  while (!file.exists(marker) && waited < 30) { Sys.sleep(0.05); waited <- waited + 0.05 }
  Sys.sleep(0.3)
  tools::pskill(pid, tools::SIGINT)
  while (!file.exists(out) && waited < 60) { Sys.sleep(0.1); waited <- waited + 0.1 }
  tools::pskill(pid, tools::SIGKILL)
  expect_true(file.exists(out))
  res <- readRDS(out)
  expect_identical(res$res, "interrupted")
  expect_false(res$handle)
  expect_false(res$open)
})
