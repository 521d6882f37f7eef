# The fifteen FAISS native callables fetched through R_GetCCallable: their
# arities, their own checks in order (float32 class before any conversion,
# storage pairing, target values, thread counts), the fixed values they pass
# and the classed Flat result.

faiss_callables <- c(
  Vondrel_nn_float32_call = 6L, Vondrel_nn_float32_call_output = 7L, Vondrel_hnsw_search_v1 = 8L,
  Vondrel_hnsw_search_v2 = 8L, Vondrel_hnsw_tune_v1 = 5L, Vondrel_hnsw_index_build_v1 = 4L,
  Vondrel_hnsw_file_index_build_v1 = 5L, Vondrel_hnsw_index_search_v1 = 5L, Vondrel_hnsw_index_save_v1 = 2L,
  Vondrel_hnsw_index_load_v1 = 2L, Vondrel_hnsw_index_calibrate_v1 = 7L, Vondrel_hnsw_index_calibrate_v2 = 8L,
  Vondrel_hnsw_index_calibrate_v3 = 8L, Vondrel_flat_index_build_v1 = 2L, Vondrel_flat_index_search_v1 = 4L)

test_that("all fifteen are registered with their argument counts", {
  rows <- routine_table()
  rows <- rows[rows$kind == "callable", ]
  expect_true(all(names(faiss_callables) %in% rows$name))
  arity <- setNames(lengths(strsplit(rows$params, ",")), rows$name)
  expect_identical(arity[names(faiss_callables)], faiss_callables)
  for (name in names(faiss_callables)) expect_true(bcall("bridge_fetch", name), info = name)
  expect_identical(as.integer(rows$number[match(names(faiss_callables), rows$name)]), c(3L, 4L, 16:28))
})

test_that("each callable's own checks come first and in order", {
  x <- handle_test_rows(200, 6)
  xf <- float::fl(x)
  h <- ccall("Vondrel_hnsw_index_build_v1", xf, 8L, 32L, 1L)
  fh <- ccall("Vondrel_flat_index_build_v1", xf, 1L)
  bad <- "not an integer"
  cases <- list(
    # float32 class before any other argument is converted
    list("Vondrel_hnsw_index_build_v1", list(x, bad, bad, bad), "Vondrel_hnsw_index_build_v1 requires a float::fl\\(\\)/float32 matrix"),
    list("Vondrel_hnsw_index_search_v1", list(h, x, bad, bad, bad), "Vondrel_hnsw_index_search_v1 requires a float::fl\\(\\)/float32 query"),
    list("Vondrel_flat_index_build_v1", list(x, bad), "Vondrel_flat_index_build_v1 requires a float::fl\\(\\)/float32 matrix"),
    list("Vondrel_flat_index_search_v1", list(fh, x, bad, bad), "Vondrel_flat_index_search_v1 requires a float::fl\\(\\)/float32 query"),
    list("Vondrel_hnsw_index_calibrate_v1", list(h, x, bad, bad, bad, bad, bad), "HNSW calibration requires a float::fl\\(\\)/float32 query"),
    list("Vondrel_hnsw_index_calibrate_v2", list(h, x, bad, bad, bad, bad, bad, bad), "HNSW calibration requires a float::fl\\(\\)/float32 query"),
    list("Vondrel_hnsw_index_calibrate_v3", list(h, x, bad, bad, bad, bad, bad, bad), "HNSW calibration requires a float::fl\\(\\)/float32 query"),
    # then the conversions of the routine layer
    list("Vondrel_hnsw_index_build_v1", list(xf, bad, 8L, 1L), "Not compatible|Expecting a single value"),
    list("Vondrel_hnsw_index_build_v1", list(xf, 1:2, 8L, 1L), "Expecting a single value: \\[extent=2\\]"),
    # max_ef against initial_ef, then against k, before the rest is read
    list("Vondrel_hnsw_index_calibrate_v2", list(h, xf, bad, bad, 0.95, 64L, 50L, bad), "HNSW max_ef must be at least initial_ef and k"),
    list("Vondrel_hnsw_index_calibrate_v3", list(h, xf, bad, 60L, 0.95, 10L, 50L, bad), "HNSW max_ef must be at least initial_ef and k"),
    list("Vondrel_hnsw_index_calibrate_v2", list(h, xf, 1:10, 5L, 0.93, 5L, 50L, 1L), "target_recall must be 0.90, 0.95, or 0.99"),
    list("Vondrel_hnsw_index_calibrate_v1", list(h, xf, 1:10, 5L, 0.95, 5L, 0L), "Invalid HNSW calibration dimensions or settings"),
    # storage pairing of the tuned search
    list("Vondrel_hnsw_search_v1", list(xf, x, 200L, 6L, 5L, 0.95, 1L, "double"), "HNSW inputs must have matching double or float32 storage"),
    list("Vondrel_hnsw_search_v1", list(x, xf, 200L, 6L, 5L, 0.95, 1L, "double"), "HNSW inputs must have matching double or float32 storage"),
    list("Vondrel_hnsw_search_v1", list(1:10, NULL, 200L, 6L, 5L, 0.95, 1L, "double"), "HNSW inputs must have matching double or float32 storage"),
    list("Vondrel_hnsw_search_v2", list(x, NULL, 200L, 6L, 5L, 0.95, 0L, "double"), "n_threads must be positive"),
    list("Vondrel_hnsw_search_v2", list(x, x, 200L, 6L, 5L, 0.95, 1L, "half"), "HNSW distance_storage must be double or float"),
    # metric, then backend, before any search (the data are not even a matrix)
    list("Vondrel_nn_float32_call", list("x", 5L, "gpu", "inner_product", FALSE, 1L), "`metric` must be one of \"euclidean\", \"cosine\", or \"correlation\""),
    list("Vondrel_nn_float32_call", list("x", 5L, "gpu", "cosine", FALSE, 1L), "Vondrel_nn_float32_call currently exposes the CPU FAISS Flat float32 route"),
    list("Vondrel_nn_float32_call_output", list(xf, 5L, "flat", "euclidean", FALSE, 1L, "half"), "`distance_storage` must be \"double\" or \"float\""),
    # the handle operations' own messages
    list("Vondrel_hnsw_index_save_v1", list(fh, tempfile()), "Invalid FAISS HNSW index or save path"),
    list("Vondrel_hnsw_index_save_v1", list(h, NA_character_), "Invalid FAISS HNSW index or save path"),
    list("Vondrel_hnsw_index_load_v1", list(tempfile(), 0L), "Invalid FAISS HNSW load path or thread count"),
    list("Vondrel_hnsw_index_load_v1", list(NA_character_, 1L), "Invalid FAISS HNSW load path or thread count"),
    # paths take the routine layer's string conversion
    list("Vondrel_hnsw_index_save_v1", list(h, 1), "Expecting a single string value: [type=double; extent=1].", fixed = TRUE),
    list("Vondrel_hnsw_index_save_v1", list(h, c("a", "b")), "Expecting a single string value: [type=character; extent=2].", fixed = TRUE),
    list("Vondrel_hnsw_index_save_v1", list(h, NULL), "Expecting a single string value: [type=NULL; extent=0].", fixed = TRUE),
    list("Vondrel_hnsw_index_load_v1", list(7L, 1L), "Expecting a single string value: [type=integer; extent=1].", fixed = TRUE),
    list("Vondrel_hnsw_index_load_v1", list(character(0), 1L), "Expecting a single string value: [type=character; extent=0].", fixed = TRUE),
    list("Vondrel_flat_index_search_v1", list(h, xf, 5L, 1L), "FAISS index pointer is not valid"),
    list("Vondrel_hnsw_index_search_v1", list(fh, xf, 5L, 10L, 1L), "not a Vondrel version-1 handle"),
    list("Vondrel_hnsw_tune_v1", list(200L, 6L, 5L, "euclidean", "high"), "Not compatible"))
  for (case in cases) expect_error(do.call(ccall, c(case[[1]], case[[2]])), case[[3]], fixed = isTRUE(case$fixed),
                                   info = paste(case[[1]], case[[3]]))
})

test_that("fixed values show in the handles and results", {
  x <- handle_test_rows(200, 6)
  xf <- float::fl(x)
  h <- ccall("Vondrel_hnsw_index_build_v1", xf, 8L, 32L, 2L)
  expect_identical(attributes(h)[c("requested_ef_search", "metric")], list(requested_ef_search = 1L, metric = "euclidean"))
  fh <- ccall("Vondrel_flat_index_build_v1", xf, 1L)
  expect_s3_class(fh, "Vondrel_faiss_flat_index")
  r <- ccall("Vondrel_flat_index_search_v1", fh, float::fl(x[1:10, ]), 3L, 1L)
  expect_type(r$distances, "double")
  expect_identical(r$indices[, 1], 1:10)
  expect_pair_distances(r, x, x[1:10, ], "euclidean")
  s <- ccall("Vondrel_hnsw_index_search_v1", h, float::fl(x[1:10, ]), 3L, 20L, 1L)
  expect_type(s$distances, "double")
  expect_identical(s$ef_search, 20L)
  expect_pair_distances(s, x, x[1:10, ], "euclidean")
  expect_null(ccall("Vondrel_hnsw_index_save_v1", h, tempfile()))
  # A handle whose index is gone: the save's own "not valid" text.
  .Call(getNativeSymbolInfo("bridge_hnsw_finalize", build_bridge("hnsw_pilot_bridge.cpp")), h)
  expect_error(ccall("Vondrel_hnsw_index_save_v1", h, tempfile()), "^FAISS HNSW index pointer is not valid$")
})

test_that("the tuned one-shot search: self search, storage pairing and the tuner's rule", {
  x <- handle_test_rows(400, 6)
  tune <- ccall("Vondrel_hnsw_tune_v1", 400L, 6L, 5L, "euclidean", 0.95)
  expect_identical(names(tune)[1:4], c("m", "ef_construction", "ef_search", "rule"))
  self <- ccall("Vondrel_hnsw_search_v1", x, NULL, 400L, 6L, 5L, 0.95, 1L, "float")
  expect_false(any(self$indices == seq_len(400)))
  expect_type(self$distances, "double")                 # double inputs: doubles whatever storage says
  expect_identical(self$m, tune$m)
  expect_identical(tail(names(self), 1), "tuning_rule")
  expect_identical(self$tuning_rule, tune$rule)
  expect_pair_distances(self, x, x, "euclidean")
  f <- ccall("Vondrel_hnsw_search_v1", float::fl(x), float::fl(x[1:20, ]), 400L, 6L, 5L, 0.95, 1L, "float")
  expect_s4_class(f$distances, "float32")
  expect_identical(f$indices[, 1], 1:20)
  expect_pair_distances(f, x, x[1:20, ], "euclidean")
  a <- ccall("Vondrel_hnsw_search_v2", x, x[1:30, ] + 0.25, 400L, 6L, 5L, 0.95, 1L, "double")
  expect_pair_distances(a, x, x[1:30, ] + 0.25, "euclidean")
})

test_that("the classed Flat result: elements, attributes and storage", {
  x <- handle_test_rows(60, 5)
  r <- ccall("Vondrel_nn_float32_call", float::fl(x), 4L, "flat", "cosine", FALSE, 1L)
  expect_identical(class(r), c("Vondrel_nn", "list"))
  expect_false(any(r$indices == seq_len(60)))
  expect_pair_distances(r, x, x, "cosine")
  expect_identical(r[c("backend_used", "distance_type", "distance_is_metric", "distance_semantics")],
                   list(backend_used = "faiss_flat_cosine", distance_type = "double", distance_is_metric = FALSE,
                        distance_semantics = "one_minus_cosine_similarity"))
  expect_identical(tail(names(r), 8), c("distance_type", "index_base", "backend_used", "distance_order",
                                        "similarity_materialized", "distance_is_metric", "distance_semantics",
                                        "distance_comparable_across_queries"))
  expect_identical(setdiff(names(attributes(r)), "names"), c(
    "index_base", "metric", "backend_used", "resolved_backend", "distance_type", "distance_is_metric",
    "distance_semantics", "distance_comparable_across_queries", "distance_order", "class"))
  expect_identical(r$metric, "cosine")
  expect_identical(attr(r, "resolved_backend"), "faiss_flat_cosine")
  # Doubles are searched too (no float32 check of its own); self rows kept on request.
  e <- ccall("Vondrel_nn_float32_call", x, 4L, "cpu", "euclidean", TRUE, 1L)
  expect_identical(e$indices[, 1], 1:60)
  expect_pair_distances(e, x, x, "euclidean")
  expect_identical(e[c("distance_is_metric", "distance_semantics")], list(distance_is_metric = TRUE, distance_semantics = "euclidean_distance"))
  cor <- ccall("Vondrel_nn_float32_call", x, 4L, "faiss_flat_l2", "correlation", FALSE, 1L)
  expect_identical(cor$distance_semantics, "one_minus_row_centered_cosine_similarity")
  expect_pair_distances(cor, x, x, "correlation")
  # float32 storage, also where the route repaired a zero row and returned doubles.
  z <- x
  z[3, ] <- 0
  for (input in list(float::fl(x), float::fl(z))) {
    o <- ccall("Vondrel_nn_float32_call_output", input, 4L, "flat", "cosine", FALSE, 1L, "float32")
    expect_s4_class(o$distances, "float32")
    expect_identical(o$distance_type, "float32")
    expect_identical(attr(o, "distance_type"), "float32")
  }
  expect_pair_distances(o, z, z, "cosine")
  d <- ccall("Vondrel_nn_float32_call_output", float::fl(x), 4L, "flat", "euclidean", FALSE, 1L, "double")
  expect_identical(attr(d, "distance_type"), "double")
})
