# HNSW index handles: build, search with a per-call width, save and load.

hnsw_fixture <- local({
  x <- NULL
  function() {
    if (is.null(x)) x <<- handle_test_rows(600, 12, seed = 7)
    x
  }
})

test_that("a handle carries its attributes in order and searches its own rows", {
  x <- hnsw_fixture()
  h <- hnsw_handle_build(x, m = 16L, ef_construction = 40L, ef_search = 24L, n_threads = 2L)
  expect_identical(names(attributes(h)), c(
    "class", "api_version", "n", "p", "m", "ef_construction", "ef_search", "requested_m",
    "requested_ef_construction", "requested_ef_search", "requested_n_threads", "n_threads", "metric",
    "input_type", "input_layout", "input_owns_data", "float32_compatibility_conversion",
    "serialization_supported", "native_persistence_supported", "concurrent_search_supported"))
  expect_identical(class(h), "Vondrel_faiss_hnsw_index")
  expect_identical(typeof(h), "externalptr")
  expect_identical(attr(h, "n"), 600L)
  expect_identical(attr(h, "input_layout"), "r_double_column_major_to_row_major_float32")

  r <- hnsw_handle_search(h, x, 10L, ef_search = 64L)
  expect_identical(names(r), c(
    "indices", "distances", "index_type", "exact", "graph_degree", "search_width", "metric", "m",
    "api_version", "ef_construction", "ef_search", "requested_m", "requested_ef_construction",
    "requested_ef_search", "requested_n_threads", "n_threads", "build_n_threads", "k",
    "hnsw_parameters_adjusted", "index_reused", "index_n", "index_p", "query_n", "batch_query",
    "query_call_count", "search_seconds", "serialization_supported", "concurrent_search_supported",
    "input_type", "input_layout", "input_owns_data", "index_input_owns_data",
    "float32_compatibility_conversion"))
  expect_identical(r$index_type, "IndexHNSWFlatExternalPtr")
  expect_identical(r$ef_search, 64L)
  expect_false(r$hnsw_parameters_adjusted)
  expect_identical(r$build_n_threads, 2L)
  expect_identical(r$input_layout, paste0("r_double_column_major_to_row_major_float32",
                                          ";fitted_index_query:r_double_column_major_to_row_major_float32"))
  truth <- handle_exact_knn(x, x, 10L)
  expect_gt(handle_recall(r$indices, truth), 0.95)
  expect_identical(r$indices[, 1], seq_len(600))
  expect_pair_distances(r, x, x, "euclidean")

  self <- hnsw_handle_search(h, x, 5L, exclude_self = TRUE, ef_search = 64L)
  expect_false(any(self$indices == seq_len(600)))
  expect_pair_distances(self, x, x, "euclidean")
  expect_identical(self$query_call_count, 2)
  # Exclusion is by position: query row i drops indexed row i.
  head10 <- hnsw_handle_search(h, x[1:10, ], 5L, exclude_self = TRUE, ef_search = 64L)
  expect_identical(head10$indices, self$indices[1:10, ])
  shifted <- hnsw_handle_search(h, x[11:20, ], 3L, exclude_self = TRUE, ef_search = 64L)
  expect_identical(shifted$indices[, 1], 11:20)
})

test_that("build and search clamp their parameters as documented", {
  x10 <- handle_test_rows(10, 3, seed = 2)
  h <- hnsw_handle_build(x10, m = 0L, ef_construction = 5L, ef_search = 0L)
  expect_identical(attributes(h)[c("m", "ef_construction", "ef_search", "requested_m",
                                   "requested_ef_construction", "requested_ef_search")],
                   list(m = 10L, ef_construction = 10L, ef_search = 1L, requested_m = 0L,
                        requested_ef_construction = 5L, requested_ef_search = 0L))
  h20 <- hnsw_handle_build(handle_test_rows(20, 3), m = 48L, ef_construction = 4L)
  expect_identical(c(attr(h20, "m"), attr(h20, "ef_construction")), c(20L, 20L))

  x <- hnsw_fixture()
  h <- hnsw_handle_build(x, m = 16L, ef_construction = 40L, ef_search = 16L)
  r0 <- hnsw_handle_search(h, x[1:20, ], 10L, ef_search = 0L)
  expect_identical(c(r0$ef_search, r0$requested_ef_search, r0$search_width), c(10L, 0L, 10L))
  expect_true(r0$hnsw_parameters_adjusted)
  r_threads <- hnsw_handle_search(h, x[1:20, ], 10L, ef_search = 64L, n_threads = 0L)
  expect_identical(r_threads$n_threads, 1L)
  expect_true(r_threads$hnsw_parameters_adjusted)
  # A width beyond the rows finds nothing more; it is capped at n.
  wide <- hnsw_handle_search(h, x[1:20, ], 10L, ef_search = .Machine$integer.max)
  expect_identical(wide$ef_search, 600L)
  expect_identical(wide$requested_ef_search, .Machine$integer.max)
  expect_identical(wide$indices, hnsw_handle_search(h, x[1:20, ], 10L, ef_search = 600L)$indices)
})

test_that("float32 queries, float storage and the inner-product mode", {
  x <- hnsw_fixture()
  h <- hnsw_handle_build(x)
  q <- float::fl(x[1:30, ])
  r <- hnsw_handle_search(h, q, 5L, ef_search = 32L, storage = "float")
  expect_s4_class(r$distances, "float32")
  expect_identical(r$distance_type, "float32")
  expect_match(r$input_layout, ";fitted_index_query:float32_column_major_payload_to_row_major$")
  expect_pair_distances(r, x, x[1:30, ], "euclidean")
  ip <- hnsw_handle_build(x, metric = "inner_product", mode = "inner_product")
  rip <- hnsw_handle_search(ip, x[1:5, ], 3L, ef_search = 64L)
  expect_identical(rip$metric, "inner_product_similarity_shifted_to_distance")
  expect_identical(rip$distances[, 1], rep(0, 5))
  expect_pair_distances(hnsw_handle_search(ip, x[1:40, ], 8L, ef_search = 64L), x, x[1:40, ], "inner_product")
})

test_that("build and search refuse bad requests with their messages", {
  x <- hnsw_fixture()
  h <- hnsw_handle_build(x)
  cases <- list(
    list(quote(hnsw_handle_build(x, metric = "cosine")), "FAISS HNSW fitted index supports metric = 'euclidean' or 'inner_product'"),
    list(quote(hnsw_handle_build(x, metric = "Euclidean")), "FAISS HNSW fitted index supports metric = 'euclidean' or 'inner_product'"),
    list(quote(hnsw_handle_build(x, mode = "manhattan")), "Unsupported FAISS HNSW distance output mode"),
    list(quote(hnsw_handle_build(x, mode = "inner_product")), "FAISS HNSW distance output mode"),
    list(quote(hnsw_handle_build(1:10)), "data must be a two-dimensional numeric or float32 matrix"),
    list(quote(hnsw_handle_search(h, x, 0L)), "k must be positive"),
    list(quote(hnsw_handle_search(h, x, 601L)), "k must not exceed the fitted FAISS HNSW index size"),
    list(quote(hnsw_handle_search(h, x, 600L, exclude_self = TRUE)), "FAISS returned fewer neighbors than requested"),
    list(quote(hnsw_handle_search(h, x[, 1:3], 5L)), "points must have the same number of columns as the fitted FAISS HNSW index"),
    list(quote(hnsw_handle_search(h, x, 5L, storage = "single")), "`distance_storage` must be \"double\" or \"float\""),
    list(quote(hnsw_handle_search(NULL, x, 5L)), "FAISS HNSW index pointer is not a Vondrel version-1 handle"),
    list(quote(hnsw_handle_search(fitted_handle_build(x, "flat"), x, 5L)), "FAISS HNSW index pointer is not a Vondrel version-1 handle"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  # A class attribute alone makes nothing a handle.
  fake <- structure(new("externalptr"), class = "Vondrel_faiss_hnsw_index")
  expect_error(hnsw_handle_search(fake, x, 5L), "FAISS HNSW index pointer is not a Vondrel version-1 handle", fixed = TRUE)
})

test_that("a handle restored from RDS or finalized is not valid", {
  x <- hnsw_fixture()
  h <- hnsw_handle_build(x)
  path <- tempfile(fileext = ".rds")
  saveRDS(h, path)
  restored <- readRDS(path)
  expect_identical(attr(restored, "n"), 600L)
  expect_error(hnsw_handle_search(restored, x, 5L), "FAISS HNSW index pointer is not valid", fixed = TRUE)
  expect_error(hnsw_handle_save(restored, tempfile()), "FAISS HNSW index pointer is not valid", fixed = TRUE)
  expect_identical(hnsw_handle_search(h, x[1:3, ], 2L)$query_call_count, 1)
})

test_that("rm() and gc() finalize a handle once", {
  x <- hnsw_fixture()
  gc()
  before <- live_index_handles()
  h <- hnsw_handle_build(x[1:100, ])
  f <- fitted_handle_build(x, "ivf", nlist = 8L, nprobe = 2L)
  expect_identical(live_index_handles(), before + 2)
  rm(h, f)
  gc(); gc()
  expect_identical(live_index_handles(), before)
  # A build that fails inside FAISS leaves no handle behind.
  expect_error(fitted_handle_build(x[1:8, ], "ivfpq_fastscan"), "FAISS fitted-index build failed: ", fixed = TRUE)
  gc()
  expect_identical(live_index_handles(), before)
})

test_that("build, search, save, load and search again give the same answer", {
  x <- hnsw_fixture()
  h <- hnsw_handle_build(x, m = 16L, ef_construction = 40L, ef_search = 20L)
  first <- hnsw_handle_search(h, x[1:50, ], 10L, ef_search = 48L)
  expect_pair_distances(first, x, x[1:50, ], "euclidean")
  expect_identical(hnsw_handle_search(h, x[1:50, ], 10L, ef_search = 48L)$query_call_count, 2)
  path <- tempfile(fileext = ".faiss")
  hnsw_handle_save(h, path)
  loaded <- hnsw_handle_load(path, 3L)
  expect_identical(names(attributes(loaded)), c(
    "class", "api_version", "n", "p", "m", "ef_construction", "ef_search", "n_threads", "metric",
    "input_type", "input_layout", "serialization_supported", "native_persistence_supported",
    "concurrent_search_supported"))
  expect_identical(attributes(loaded)[c("n", "p", "m", "ef_construction", "ef_search", "n_threads", "metric", "input_layout")],
                   list(n = 600L, p = 12L, m = 16L, ef_construction = 40L, ef_search = 48L,
                        n_threads = 3L, metric = "euclidean", input_layout = "saved_faiss_index"))
  again <- hnsw_handle_search(loaded, x[1:50, ], 10L, ef_search = 48L)
  expect_identical(again$indices, first$indices)
  expect_identical(again$distances, first$distances)
  expect_identical(again$query_call_count, 1)
  expect_identical(again$input_layout, "saved_faiss_index;fitted_index_query:r_double_column_major_to_row_major_float32")
  expect_identical(again$index_input_owns_data, TRUE)

  # Saving over an existing file replaces it whole, and leaves no temporary file.
  hnsw_handle_save(loaded, path)
  expect_identical(list.files(dirname(path), pattern = paste0("^", basename(path))), basename(path))
  expect_identical(hnsw_handle_search(hnsw_handle_load(path), x[1:50, ], 10L, ef_search = 48L)$indices, first$indices)
})

test_that("save and load refuse bad paths, handles and files", {
  x <- hnsw_fixture()
  h <- hnsw_handle_build(x[1:200, ])
  fitted <- fitted_handle_build(x, "flat")
  cases <- list(
    list(quote(hnsw_handle_save(h, "")), "Invalid FAISS HNSW index or save path"),
    list(quote(hnsw_handle_save(h, NA_character_)), "Invalid FAISS HNSW index or save path"),
    list(quote(hnsw_handle_save(h, c("a", "b"))), "Invalid FAISS HNSW index or save path"),
    list(quote(hnsw_handle_save(fitted, tempfile())), "Invalid FAISS HNSW index or save path"),
    list(quote(hnsw_handle_save(h, file.path(tempfile(), "missing-dir", "x.faiss"))), "FAISS HNSW index save failed: "),
    list(quote(hnsw_handle_load("", 1L)), "Invalid FAISS HNSW load path or thread count"),
    list(quote(hnsw_handle_load(NA_character_, 1L)), "Invalid FAISS HNSW load path or thread count"),
    list(quote(hnsw_handle_load(tempfile(), 0L)), "Invalid FAISS HNSW load path or thread count"),
    list(quote(hnsw_handle_load(tempfile(), 1L)), "FAISS HNSW index load failed: could not open"),
    list(quote(hnsw_handle_load(tempdir(), 1L)), "FAISS HNSW index load failed: "))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))

  # A directory in the way of the rename: the save fails and leaves nothing behind.
  dir <- tempfile()
  dir.create(file.path(dir, "taken", "inner"), recursive = TRUE)
  expect_error(hnsw_handle_save(h, file.path(dir, "taken")), "FAISS HNSW index save failed: ", fixed = TRUE)
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), "taken")
})

test_that("a failed write leaves the existing file intact", {
  skip_on_os("windows")
  x <- hnsw_fixture()
  h <- hnsw_handle_build(x)
  path <- tempfile(fileext = ".faiss")
  hnsw_handle_save(hnsw_handle_build(x[1:150, ]), path)
  before <- unname(tools::md5sum(path))
  child <- tempfile(fileext = ".R")
  # The child may write at most 16 KiB per file: the 600-row index does not fit.
  writeLines(c(
    "suppressMessages(library(Vondrel))",
    sprintf("bridge <- dyn.load(%s)", deparse(handle_bridge()[["path"]])),
    "set.seed(7); x <- matrix(rnorm(600 * 12), 600, 12)",
    "h <- .Call('_Vondrel_nn_faiss_hnsw_index_build_float32_cpp', x, 16L, 40L, 16L, 'euclidean', 'euclidean', 1L, PACKAGE = 'Vondrel')",
    sprintf("res <- tryCatch({.Call(getNativeSymbolInfo('bridge_hnsw_save', bridge), h, %s); 'saved'}, error = function(e) conditionMessage(e))", deparse(path)),
    "cat(res, '\\n')"), child)
  out <- system2("sh", c("-c", shQuote(sprintf(
    "trap '' XFSZ; ulimit -f 32; R_LIBS=%s %s --vanilla %s 2>&1",
    shQuote(paste(.libPaths(), collapse = ":")), shQuote(file.path(R.home("bin"), "Rscript")), shQuote(child)))),
    stdout = TRUE)
  expect_true(any(grepl("FAISS HNSW index save failed: .*File too large", out)), info = paste(out, collapse = "\n"))
  expect_identical(unname(tools::md5sum(path)), before)
  expect_identical(list.files(dirname(path), pattern = paste0("^", basename(path))), basename(path))
})
