# Fitted FAISS index handles of the six kinds: build once, search many times.

fitted_fixture <- local({
  x <- NULL
  function() {
    if (is.null(x)) x <<- handle_test_rows(1000, 16, centers = 12L, seed = 5)
    x
  }
})

test_that("all six kinds build, search and find the near neighbours", {
  x <- fitted_fixture()
  q <- x[1:60, ]
  truth <- handle_exact_knn(x, q, 10L)
  kinds <- list(
    flat = list(kind = "flat", type = "IndexFlatL2ExternalPtr", recall = 1),
    ivf = list(kind = "ivf_flat", nlist = 16L, nprobe = 4L, type = "IndexIVFFlatExternalPtr", recall = 0.9),
    ivfpq = list(kind = "ivf_pq", nlist = 16L, nprobe = 4L, pq_m = 8L, pq_nbits = 8L, type = "IndexIVFPQExternalPtr", recall = 0.5),
    ivfpq_fastscan = list(kind = "FastScan", nlist = 16L, nprobe = 4L, graph_degree = 4L,
                          type = "IndexIVFPQFastScanRefineFlatExternalPtr", recall = 0.9),
    nsg = list(kind = "nsg", search_width = 40L, type = "IndexNSGFlatExternalPtr", recall = 0.9),
    nndescent = list(kind = "nndescent", graph_degree = 24L, n_iter = 8L, search_width = 40L,
                     type = "IndexNNDescentFlatExternalPtr", recall = 0.8))
  for (name in names(kinds)) {
    spec <- kinds[[name]]
    args <- c(list(x), spec[setdiff(names(spec), c("type", "recall"))])
    h <- do.call(fitted_handle_build, args)
    expect_identical(class(h), c(paste0("Vondrel_faiss_", name, "_index"), "Vondrel_faiss_index"), info = name)
    expect_identical(attr(h, "kind"), name)
    expect_identical(attr(h, "index_type"), spec$type, info = name)
    r <- fitted_handle_search(h, q, 10L)
    expect_identical(r$index_type, spec$type)
    expect_identical(r$kind, name)
    expect_gte(handle_recall(r$indices, truth), spec$recall)
    expect_identical(fitted_handle_search(h, q, 10L)$query_call_count, 1L)
  }
})

test_that("handle attributes and search elements come in their order", {
  x <- fitted_fixture()
  h <- fitted_handle_build(x, "ivfpq_fastscan", nlist = 16L, nprobe = 4L, graph_degree = 3L, search_width = 100L)
  expect_identical(names(attributes(h)), c(
    "class", "kind", "index_type", "n", "p", "nlist", "nprobe", "pq_m", "pq_nbits", "graph_degree",
    "search_width", "build_type", "n_iter", "refine_factor", "bbs", "max_threads", "metric", "input_type",
    "input_layout", "input_owns_data", "float32_compatibility_conversion", "index_trained",
    "centroids_trained", "inverted_lists_built", "build_train_call_count", "pq_codebooks_trained",
    "pq_codes_built", "build_pq_train_call_count"))
  expect_identical(attributes(h)[c("pq_m", "pq_nbits", "graph_degree", "search_width", "refine_factor", "bbs",
                                   "build_train_call_count", "build_pq_train_call_count")],
                   list(pq_m = 16L, pq_nbits = 4L, graph_degree = 3L, search_width = 100L, refine_factor = 3L,
                        bbs = 96L, build_train_call_count = 1L, build_pq_train_call_count = 1L))
  r <- fitted_handle_search(h, x[1:10, ], 5L, search_width = 0L, storage = "float")
  expect_identical(names(r), c(
    "indices", "distances", "index_type", "exact", "nlist", "nprobe", "metric", "distance_type",
    "index_reused", "index_n", "index_p", "index_trained", "index_training_reused", "build_train_call_count",
    "search_train_call_count", "vectors_reused", "query_n", "batch_query", "query_call_count", "input_type",
    "input_layout", "input_owns_data", "index_input_owns_data", "float32_compatibility_conversion", "kind",
    "build_nprobe", "search_nprobe", "requested_nlist", "requested_nprobe", "centroids_reused",
    "inverted_lists_reused", "ivf_parameters_adjusted", "pq_m", "pq_nbits", "requested_pq_m",
    "requested_pq_nbits", "pq_codebooks_reused", "pq_codes_reused", "pq_training_reused",
    "build_pq_train_call_count", "search_pq_train_call_count", "pq_parameters_adjusted", "fastscan", "refine",
    "refine_factor", "requested_refine_factor", "bbs", "requested_bbs"))
  expect_s4_class(r$distances, "float32")
  # The stored width (100) limits to the 16 lists.
  expect_identical(c(r$nprobe, r$search_nprobe, r$build_nprobe), c(16L, 16L, 4L))
  expect_true(r$refine)
  nsg <- fitted_handle_search(fitted_handle_build(x, "nsg", search_width = 40L), x[1:5, ], 10L, search_width = 5L)
  expect_identical(names(nsg)[c(5, 6, 7)], c("graph_degree", "search_width", "metric"))
  expect_identical(utils::tail(names(nsg), 8), c("r", "search_l", "build_type", "gk", "requested_r",
                                                 "requested_search_l", "requested_build_type",
                                                 "nsg_parameters_adjusted"))
})

test_that("the build applies the list, PQ, FastScan and graph rules", {
  x50 <- handle_test_rows(50, 30, seed = 8)
  x <- fitted_fixture()
  a <- function(h, names) unlist(attributes(h)[names])
  cases <- list(
    list(quote(fitted_handle_build(x50, "ivf", nlist = 100L, nprobe = 80L)), c(nlist = 50L, nprobe = 50L)),
    list(quote(fitted_handle_build(x50, "ivf", nlist = 100L, nprobe = 0L)), c(nlist = 50L, nprobe = 1L)),
    list(quote(fitted_handle_build(x50, "ivf", nlist = 1L, nprobe = 9L)), c(nlist = 1L, nprobe = 1L)),
    list(quote(fitted_handle_build(x50, "ivf", nlist = NA_integer_, nprobe = NA_integer_)), c(nlist = 1L, nprobe = 1L)),
    list(quote(fitted_handle_build(x50, "ivfpq", nlist = 4L, nprobe = 2L, pq_m = 0L, pq_nbits = 4L)), c(pq_m = 6L, pq_nbits = 4L)),
    list(quote(fitted_handle_build(x[1:100, ], "ivfpq", nlist = 4L, pq_m = 4L, pq_nbits = 8L)), c(pq_m = 4L, pq_nbits = 6L)),
    list(quote(fitted_handle_build(cbind(x, x, x)[, 1:48], "ivfpq_fastscan", nlist = 4L)), c(pq_m = 24L, pq_nbits = 4L)),
    list(quote(fitted_handle_build(x, "ivfpq_fastscan", nlist = 4L, search_width = 20L)), c(bbs = 32L, search_width = 20L)),
    # The block size and the re-ranking factor as asked, whatever the rows.
    list(quote(fitted_handle_build(x[1:20, ], "ivfpq_fastscan", nlist = 4L, search_width = 64L)), c(bbs = 64L, search_width = 64L)),
    list(quote(fitted_handle_build(x, "ivfpq_fastscan", nlist = 4L, search_width = 400L)), c(bbs = 160L, search_width = 400L)),
    list(quote(fitted_handle_build(x50, "ivfpq_fastscan", nlist = 4L, graph_degree = 100L)), c(refine_factor = 100L, graph_degree = 100L)),
    list(quote(fitted_handle_build(x[1:20, ], "ivfpq", nlist = 2L, pq_m = 4L, pq_nbits = 8L)), c(pq_m = 4L, pq_nbits = 4L)),
    list(quote(fitted_handle_build(x, "ivfpq_fastscan", nlist = 4L, graph_degree = 1L)), c(refine_factor = 1L, graph_degree = 1L)),
    list(quote(fitted_handle_build(x, "nsg", graph_degree = 0L, search_width = 40L)), c(graph_degree = 32L, search_width = 40L, build_type = 0L)),
    list(quote(fitted_handle_build(x, "nsg", graph_degree = 16L, search_width = 0L, build_type = 7L)), c(graph_degree = 16L, search_width = 1L, build_type = 0L)),
    list(quote(fitted_handle_build(x, "nndescent", graph_degree = 0L, n_iter = 0L, search_width = 0L)), c(graph_degree = 1L, n_iter = 1L, search_width = 1L)),
    list(quote(fitted_handle_build(x, "flat", nlist = 7L, pq_m = 3L, graph_degree = 5L, search_width = 9L)),
         c(nlist = 7L, pq_m = 3L, graph_degree = 5L, refine_factor = 5L, bbs = 9L, build_train_call_count = 0L)))
  for (case in cases) {
    h <- eval(case[[1]])
    expect_identical(a(h, names(case[[2]])), case[[2]], info = deparse(case[[1]]))
  }
  # A factor above the rows is stored as asked; the search asks FAISS for no
  # more candidates than the rows and still answers.
  wide <- fitted_handle_build(x50, "ivfpq_fastscan", nlist = 4L, graph_degree = 100L)
  r <- fitted_handle_search(wide, x50[1:5, ], 5L, search_width = 4L)
  expect_identical(r[c("refine", "refine_factor", "requested_refine_factor")],
                   list(refine = TRUE, refine_factor = 100L, requested_refine_factor = 100L))
  expect_identical(dim(r$indices), c(5L, 5L))
  expect_identical(r$indices[, 1], 1:5)
  refined <- fitted_handle_build(x, "ivfpq_fastscan", nlist = 4L, graph_degree = 1L)
  expect_identical(attr(refined, "index_type"), "IndexIVFPQFastScanExternalPtr")
  ip <- fitted_handle_build(x, "ivf", nlist = 4L, metric = "inner_product", mode = "inner_product")
  expect_identical(attr(ip, "index_type"), "IndexIVFFlatIPExternalPtr")
  # The stored search width takes k's place in the starting graph size: 2 x 40.
  nsg <- fitted_handle_search(fitted_handle_build(x, "nsg", graph_degree = 0L, search_width = 40L), x[1:5, ], 5L)
  expect_identical(c(nsg$r, nsg$gk, nsg$search_l), c(32L, 80L, 40L))
})

test_that("searches apply the width rules and report reuse", {
  x <- fitted_fixture()
  h <- fitted_handle_build(x, "ivf", nlist = 16L, nprobe = 8L, search_width = 0L)
  r0 <- fitted_handle_search(h, x[1:20, ], 5L, search_width = 0L)
  expect_identical(c(r0$nprobe, r0$build_nprobe, r0$search_nprobe), c(1L, 8L, 1L))
  expect_true(r0$ivf_parameters_adjusted)
  expect_false(fitted_handle_search(h, x[1:20, ], 5L, search_width = 8L)$ivf_parameters_adjusted)
  expect_identical(fitted_handle_search(h, x[1:20, ], 5L, search_width = 40L)$nprobe, 16L)
  expect_true(all(unlist(r0[c("index_reused", "index_trained", "index_training_reused", "vectors_reused",
                              "centroids_reused", "inverted_lists_reused")])))
  expect_identical(c(r0$build_train_call_count, r0$search_train_call_count), c(1L, 0L))

  for (kind in c("nsg", "nndescent")) {
    g <- fitted_handle_build(x, kind, graph_degree = 16L, search_width = 5L)
    r <- fitted_handle_search(g, x[1:20, ], 10L, search_width = 5L)
    expect_identical(c(r$search_l, r$search_width), c(10L, 10L), info = kind)
    wide <- fitted_handle_search(g, x[1:20, ], 10L, search_width = .Machine$integer.max)
    expect_lte(wide$search_l, 1000L)
  }
  nnd <- fitted_handle_build(x[1:200, ], "nndescent", graph_degree = 16L, search_width = 10L)
  expect_error(fitted_handle_search(nnd, x[1:3, ], 200L),
               "k must be smaller than the fitted FAISS NNDescent index size", fixed = TRUE)
  expect_error(fitted_handle_search(nnd, x[1:200, ], 199L, exclude_self = TRUE),
               "k must be smaller than the fitted FAISS NNDescent index size", fixed = TRUE)
  expect_identical(dim(fitted_handle_search(nnd, x[1:200, ], 198L, exclude_self = TRUE)$indices), c(200L, 198L))
})

test_that("every kind reports the exact distance of each pair it returns, in its distance mode", {
  # Ten levels per column: distances far from 0 and 1, and one list's
  # residuals fit 8-bit PQ codes of one column each without loss.
  set.seed(4)
  x <- matrix(sample(0:9, 600 * 8, replace = TRUE), 600) * 0.75
  unit <- x / sqrt(rowSums(x^2))
  q <- x[c(1:20, 401:420), ]
  modes <- list(l2 = c("euclidean", "euclidean"), ip = c("inner_product", "inner_product"),
                cos = c("inner_product", "one_minus_inner_product"))
  # kind, build settings, modes, tolerance; graph_degree 4 refines FastScan exactly.
  cases <- list(
    list("flat", list(), c("l2", "ip", "cos"), 1e-4),
    list("ivf", list(nlist = 8L, nprobe = 3L), c("l2", "ip", "cos"), 1e-4),
    list("ivfpq", list(nlist = 1L, pq_m = 8L, pq_nbits = 8L), c("l2", "ip"), 1e-3),
    list("ivfpq_fastscan", list(nlist = 8L, nprobe = 3L, graph_degree = 4L), c("l2", "ip", "cos"), 1e-4),
    list("nsg", list(search_width = 40L), "l2", 1e-4),
    list("nndescent", list(graph_degree = 24L, n_iter = 8L, search_width = 40L), "l2", 1e-4))
  for (cs in cases) for (mode in cs[[3]]) {
    m <- modes[[mode]]
    data <- if (mode == "cos") unit else x
    points <- data[c(1:20, 401:420), ]
    h <- do.call(fitted_handle_build, c(list(data, cs[[1]], metric = m[1], mode = m[2]), cs[[2]]))
    info <- paste(cs[[1]], mode)
    expect_pair_distances(fitted_handle_search(h, points, 10L), data, points, m[2], cs[[4]], info = info)
    self <- fitted_handle_search(h, data, 6L, exclude_self = TRUE, storage = "float")
    expect_pair_distances(self, data, data, m[2], cs[[4]], info = paste(info, "self, float"))
  }
})

test_that("a flat Euclidean handle of two columns answers exactly, ties to the smaller row", {
  pts <- rbind(c(0, 0), c(1, 0), c(0, 1), c(-1, 0), c(0, -1), c(2, 2))
  h <- fitted_handle_build(pts, "flat")
  r <- fitted_handle_search(h, rbind(c(0, 0), c(2, 2)), 5L)
  expect_identical(r$indices[1, ], c(1L, 2L, 3L, 4L, 5L))
  expect_equal(r$distances[1, ], c(0, 1, 1, 1, 1))
  expect_identical(r$indices[2, 1:3], c(6L, 2L, 3L))
  # (2, 2) lies sqrt(5) from rows 2 and 3: true, not squared, distances.
  expect_equal(r$distances[2, 1:3], c(0, sqrt(5), sqrt(5)), tolerance = 1e-6)
  self <- fitted_handle_search(h, pts, 2L, exclude_self = TRUE)
  expect_false(any(self$indices[, 1] == seq_len(6)))
  # Exclusion is by position: query row i drops indexed row i, whatever the
  # query rows are and however many there are.
  expect_identical(fitted_handle_search(h, pts[1:3, ], 2L, exclude_self = TRUE)$indices, self$indices[1:3, ])
  expect_identical(fitted_handle_search(h, pts[6:1, ], 1L, exclude_self = TRUE)$indices[, 1], 6:1)
  many <- fitted_handle_search(h, pts[c(1:6, 6), ], 1L, exclude_self = TRUE)
  expect_identical(many$indices[, 1], c(self$indices[, 1], 6L))
})

test_that("builds and searches refuse bad requests with their messages", {
  x <- fitted_fixture()
  flat <- fitted_handle_build(x, "flat")
  ivf <- fitted_handle_build(x, "ivf", nlist = 8L)
  hnsw <- hnsw_handle_build(x[1:200, ])
  wrapped <- function(m) paste0("FAISS fitted-index build failed: ", m)
  cases <- list(
    list(quote(fitted_handle_build(x, "hnsw")), wrapped("Unsupported fitted FAISS index kind: hnsw")),
    list(quote(fitted_handle_build(x, "flat", metric = "cosine")), wrapped("FAISS fitted Flat supports metric = 'euclidean' or 'inner_product'")),
    list(quote(fitted_handle_build(x, "ivf", metric = "cosine")), wrapped("FAISS fitted IVF supports metric = 'euclidean' or 'inner_product'")),
    list(quote(fitted_handle_build(x, "ivfpq", metric = "l2")), wrapped("FAISS fitted IVFPQ supports metric = 'euclidean' or 'inner_product'")),
    list(quote(fitted_handle_build(x, "fastscan", metric = "x")), wrapped("FAISS fitted IVFPQ FastScan supports metric = 'euclidean' or 'inner_product'")),
    list(quote(fitted_handle_build(x[1:100, ], "nsg")), wrapped("FAISS NSG requires more than 100 training rows in this FAISS build.")),
    list(quote(fitted_handle_build(x[1:100, ], "nndescent")), wrapped("FAISS NN-Descent requires more than 100 training rows in this FAISS build.")),
    list(quote(fitted_handle_build(x, "nsg", metric = "inner_product")), wrapped("FAISS fitted NSG is currently validated only for metric = 'euclidean'")),
    list(quote(fitted_handle_build(x, "nndescent", metric = "inner_product")), wrapped("FAISS fitted NNDescent is currently validated only for metric = 'euclidean'")),
    list(quote(fitted_handle_build(x, "flat", mode = "inner_product")), wrapped("FAISS fitted FAISS index distance output mode")),
    list(quote(fitted_handle_build(x, "flat", mode = "cosine")), "Unsupported FAISS fitted FAISS index distance output mode"),
    # Fewer rows than the 16 codebook entries: FAISS's own refusal, wrapped.
    list(quote(fitted_handle_build(x[1:8, ], "ivfpq_fastscan")), wrapped("Error in void faiss::Clustering::train_encoded(")),
    list(quote(fitted_handle_build(x[1:10, ], "ivfpq", nlist = 1L, pq_m = 4L, pq_nbits = 8L)), wrapped("Error in void faiss::Clustering::train_encoded(")),
    list(quote(fitted_handle_build(x[1, , drop = FALSE], "ivfpq", nlist = 1L, pq_m = 4L, pq_nbits = 8L)), wrapped("Error in void faiss::Clustering::train_encoded(")),
    list(quote(fitted_handle_search(flat, x, 0L)), "k must be positive"),
    list(quote(fitted_handle_search(1, x, 1L)), "Expecting an external pointer: [type=double]."),
    list(quote(fitted_handle_search(hnsw, x, 1L)), "FAISS index pointer is not valid"),
    list(quote(fitted_handle_search(new("externalptr"), x, 1L)), "FAISS index pointer is not valid"),
    list(quote(fitted_handle_search(flat, x, 1001L)), "k must not exceed the fitted FAISS index size"),
    list(quote(fitted_handle_search(flat, x, 5L, storage = "half")), "`distance_storage` must be \"double\" or \"float\""),
    list(quote(fitted_handle_search(flat, x[, 1:4], 5L)), "points must have the same number of columns as the fitted FAISS index"),
    # k = n with exclusion asks FAISS for n, and every row holds its own.
    list(quote(fitted_handle_search(flat, x, 1000L, exclude_self = TRUE)), "FAISS returned fewer neighbors than requested"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  path <- tempfile(fileext = ".rds")
  saveRDS(flat, path)
  expect_error(fitted_handle_search(readRDS(path), x, 1L), "FAISS index pointer is not valid", fixed = TRUE)
  expect_error(hnsw_handle_save(flat, tempfile()), "Invalid FAISS HNSW index or save path", fixed = TRUE)
})

test_that("extreme counts and widths end in a result or an error, never a crash or a hang", {
  child <- normalizePath(test_path("handles", "extreme_search_child.R"))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(child)), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")), timeout = 300)
  expect_null(attr(out, "status"), info = paste(utils::tail(out, 20), collapse = "\n"))
  summary <- grep("^calls=", out, value = TRUE)
  expect_length(summary, 1L)
  expect_match(summary, "ok=[1-9]")
})
