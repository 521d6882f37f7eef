# The one-shot FAISS ANN routes: result layout, reports of applied and
# requested parameters, refusals, recall against the exact Flat route, and
# the guard cases on which FAISS itself would crash or hang (run in child
# processes).

ann_fixture <- function(n = 1200, d = 8, seed = 7) {
  set.seed(seed)
  centres <- matrix(rnorm(12 * d, sd = 8), 12, d)
  centres[rep_len(1:12, n), , drop = FALSE] + matrix(rnorm(n * d), n, d)
}

f32 <- function(m) float::fl(m)

# Calls of each route with k and the route's own parameters; `x` is the data
# (also the points), `...` the trailing arguments after n_threads.
ann_call <- function(route, x, k, p, metric = "euclidean", mode = "euclidean", exclude_self = FALSE,
                     threads = 2L, storage = "double", float32 = FALSE) {
  p <- lapply(p, as.integer)
  k <- as.integer(k)
  d <- if (float32) f32(x) else x
  tail_args <- if (float32) list(storage) else list()
  args <- switch(route,
    ivf = c(list(d, d, k, p$nlist, p$nprobe, metric, mode, exclude_self, threads), tail_args),
    ivfpq = c(list(d, d, k, p$nlist, p$nprobe, p$pq_m, p$pq_nbits, metric, mode, exclude_self, threads), tail_args),
    fastscan = list(d, d, k, p$nlist, p$nprobe, p$pq_m, metric, mode, p$refine_factor, p$bbs, exclude_self,
                    threads, storage),
    hnsw = c(list(d, d, k, p$m, p$ef_construction, p$ef_search, metric, mode, exclude_self, threads), tail_args),
    nsg = c(list(d, d, k, p$r, p$search_l, p$build_type, metric, mode, exclude_self, threads), tail_args),
    nndescent = c(list(d, d, k, p$graph_k, p$n_iter, p$search_l, metric, mode, exclude_self, threads), tail_args))
  name <- switch(route, ivf = "nn_faiss_ivf", ivfpq = "nn_faiss_ivfpq", fastscan = "nn_faiss_ivfpq_fastscan",
                 hnsw = "nn_faiss_hnsw", nsg = "nn_faiss_nsg", nndescent = "nn_faiss_nndescent")
  name <- paste0(name, if (float32 || route == "fastscan") "_float32_cpp" else "_cpp")
  do.call(vcall, c(list(name), args))
}

defaults <- list(
  ivf = list(nlist = 16, nprobe = 4),
  ivfpq = list(nlist = 16, nprobe = 4, pq_m = 4, pq_nbits = 8),
  fastscan = list(nlist = 16, nprobe = 4, pq_m = 8, refine_factor = 8, bbs = 32),
  hnsw = list(m = 16, ef_construction = 80, ef_search = 40),
  nsg = list(r = 32, search_l = 40, build_type = 0),
  nndescent = list(graph_k = 32, n_iter = 5, search_l = 40))

route_keys <- list(
  ivf = character(),
  ivfpq = c("pq_m", "pq_nbits", "requested_pq_m", "requested_pq_nbits", "pq_parameters_adjusted"),
  fastscan = c("pq_m", "pq_nbits", "requested_nlist", "requested_nprobe", "requested_pq_m", "requested_pq_nbits",
               "pq_parameters_adjusted", "refine_factor", "requested_refine_factor", "bbs", "requested_bbs",
               "fastscan", "ivfpq_fastscan", "refine"),
  hnsw = c("m", "ef_construction", "ef_search", "requested_m", "requested_ef_construction",
           "requested_ef_search", "hnsw_parameters_adjusted"),
  nsg = c("r", "search_l", "build_type", "gk", "requested_r", "requested_search_l", "requested_build_type",
          "nsg_parameters_adjusted"),
  nndescent = c("graph_k", "n_iter", "search_l", "requested_graph_k", "requested_n_iter", "requested_search_l",
                "nndescent_parameters_adjusted"))

search_keys <- c("search_batch_size", "search_batches", "batch_query", "query_n", "query_call_count",
                 "index_build_seconds", "index_build_seconds_scope", "search_seconds", "search_seconds_scope")
input_keys <- c("input_type", "input_layout", "input_owns_data", "float32_compatibility_conversion")

test_that("every route returns the driver's elements, then its own report, in order", {
  x <- ann_fixture(300)
  for (route in names(defaults)) {
    params <- if (route %in% c("ivf", "ivfpq", "fastscan")) c("nlist", "nprobe") else c("graph_degree", "search_width")
    for (float32 in if (route == "fastscan") TRUE else c(FALSE, TRUE)) {
      r <- ann_call(route, x, 5, defaults[[route]], float32 = float32)
      want <- c("indices", "distances", "index_type", "exact", params, "metric", search_keys,
                if (float32) input_keys, route_keys[[route]])
      expect_identical(names(r), want, info = paste(route, float32))
      expect_false(r$exact)
      expect_identical(dim(r$indices), c(300L, 5L))
    }
  }
  # Float storage keeps the element (the appended report drops the list attribute).
  r <- ann_call("hnsw", x, 5, defaults$hnsw, float32 = TRUE, storage = "float")
  expect_identical(r$distance_type, "float32")
  expect_s4_class(r$distances, "float32")
})

test_that("routes report the applied values, the requests and the adjusted flags", {
  x <- ann_fixture(300, d = 30)
  r <- ann_call("ivf", x[1:50, ], 3, list(nlist = 100, nprobe = 80))
  expect_identical(c(r$nlist, r$nprobe), c(50L, 50L))
  expect_false(any(grepl("^requested_", names(r))))
  r <- ann_call("ivf", x, 1, list(nlist = 10, nprobe = NA))
  expect_identical(r$nprobe, 1L)

  r <- ann_call("ivfpq", x, 5, list(nlist = 8, nprobe = 2, pq_m = NA, pq_nbits = 16))
  expect_identical(r[c("pq_m", "pq_nbits", "requested_pq_m", "requested_pq_nbits", "pq_parameters_adjusted")],
                   list(pq_m = 6L, pq_nbits = 8L, requested_pq_m = NA_integer_, requested_pq_nbits = 16L,
                        pq_parameters_adjusted = TRUE))
  expect_identical(r$index_type, "IndexIVFPQ")
  r <- ann_call("ivfpq", x, 5, list(nlist = 8, nprobe = 2, pq_m = 5, pq_nbits = 8), metric = "inner_product",
                mode = "inner_product")
  expect_identical(r$index_type, "IndexIVFPQIP")
  expect_false(r$pq_parameters_adjusted)

  r <- ann_call("fastscan", x, 5, list(nlist = 8, nprobe = 2, pq_m = 10, refine_factor = 1, bbs = 95))
  expect_identical(r[c("index_type", "pq_nbits", "requested_pq_nbits", "refine", "refine_factor", "bbs", "requested_bbs",
                       "pq_parameters_adjusted")],
                   list(index_type = "IndexIVFPQFastScan", pq_nbits = 4L, requested_pq_nbits = 4L, refine = FALSE,
                        refine_factor = 1L, bbs = 64L, requested_bbs = 95L, pq_parameters_adjusted = FALSE))
  r <- ann_call("fastscan", x, 5, list(nlist = 8, nprobe = 2, pq_m = 64, refine_factor = 0, bbs = 0))
  expect_identical(r[c("pq_m", "refine_factor", "requested_refine_factor", "bbs", "pq_parameters_adjusted")],
                   list(pq_m = 30L, refine_factor = 1L, requested_refine_factor = 0L, bbs = 32L,
                        pq_parameters_adjusted = TRUE))
  r <- ann_call("fastscan", x, 5, list(nlist = 8, nprobe = 2, pq_m = 10, refine_factor = 3, bbs = 32),
                metric = "inner_product", mode = "inner_product")
  expect_identical(r[c("index_type", "refine", "refine_factor")],
                   list(index_type = "IndexIVFPQFastScanIPRefineFlat", refine = TRUE, refine_factor = 3L))

  r <- ann_call("hnsw", x, 15, list(m = NA, ef_construction = 8, ef_search = 10), metric = "inner_product",
                mode = "inner_product")
  expect_identical(r[c("index_type", "m", "ef_construction", "ef_search", "requested_m", "graph_degree",
                       "search_width", "hnsw_parameters_adjusted")],
                   list(index_type = "IndexHNSWFlat", m = 32L, ef_construction = 32L, ef_search = 15L,
                        requested_m = NA_integer_, graph_degree = 32L, search_width = 15L,
                        hnsw_parameters_adjusted = TRUE))

  r <- ann_call("nsg", x, 10, list(r = 16, search_l = 5, build_type = 2))
  expect_identical(r[c("r", "search_l", "build_type", "gk", "requested_build_type", "nsg_parameters_adjusted")],
                   list(r = 16L, search_l = 10L, build_type = 0L, gk = 64L, requested_build_type = 2L,
                        nsg_parameters_adjusted = TRUE))
  r <- ann_call("nndescent", x, 10, list(graph_k = 4, n_iter = 0, search_l = 40))
  expect_identical(r[c("graph_k", "n_iter", "requested_n_iter", "nndescent_parameters_adjusted", "index_type")],
                   list(graph_k = 10L, n_iter = 1L, requested_n_iter = 0L, nndescent_parameters_adjusted = TRUE,
                        index_type = "IndexNNDescentFlat"))
})

test_that("refusals carry the route's messages, in the order of the checks", {
  x <- ann_fixture(300)
  cases <- list(
    list("ivf", FALSE, "FAISS IVF supports metric = 'euclidean' or 'inner_product'"),
    list("ivf", TRUE, "FAISS IVF float32 supports metric = 'euclidean' or 'inner_product'"),
    list("ivfpq", FALSE, "FAISS IVFPQ supports metric = 'euclidean' or 'inner_product'"),
    list("ivfpq", TRUE, "FAISS IVFPQ float32 supports metric = 'euclidean' or 'inner_product'"),
    list("fastscan", TRUE, "FAISS IVFPQ FastScan float32 supports metric = 'euclidean' or 'inner_product'"),
    list("hnsw", FALSE, "FAISS HNSW supports metric = 'euclidean' or 'inner_product'"),
    list("hnsw", TRUE, "FAISS HNSW float32 supports metric = 'euclidean' or 'inner_product'"),
    list("nsg", FALSE, "FAISS NSG is currently validated only for metric = 'euclidean'"),
    list("nsg", TRUE, "FAISS NSG float32 is currently validated only for metric = 'euclidean'"),
    list("nndescent", FALSE, "FAISS NNDescent is currently validated only for metric = 'euclidean'"),
    list("nndescent", TRUE, "FAISS NNDescent float32 is currently validated only for metric = 'euclidean'"))
  for (cs in cases) {
    for (metric in if (cs[[1]] %in% c("nsg", "nndescent")) c("cosine", "inner_product") else "cosine")
      expect_error(ann_call(cs[[1]], x, 5, defaults[[cs[[1]]]], metric = metric, float32 = cs[[2]]),
                   cs[[3]], fixed = TRUE, info = paste(cs[[1]], metric))
  }
  rows <- c(nsg = "FAISS NSG requires more than 100 training rows in this FAISS build.",
            nndescent = "FAISS NN-Descent requires more than 100 training rows in this FAISS build.")
  for (route in names(rows)) for (float32 in c(FALSE, TRUE)) {
    # The row count is checked before the metric; 101 rows run.
    expect_error(ann_call(route, x[1:100, ], 5, defaults[[route]], metric = "cosine", float32 = float32),
                 rows[[route]], fixed = TRUE)
    expect_identical(dim(ann_call(route, x[1:101, ], 5, defaults[[route]], float32 = float32)$indices), c(101L, 5L))
  }
  expect_error(ann_call("hnsw", x, 5, defaults$hnsw, mode = "cubic"), "Unsupported FAISS HNSW distance output mode",
               fixed = TRUE)
  # Too few rows for 16 codebook entries: FAISS's own refusal, in the driver's envelope.
  expect_error(ann_call("ivfpq", x[1, , drop = FALSE], 1, defaults$ivfpq),
               "^FAISS IndexIVFPQ search failed: .*Number of training points \\(1\\) should be at least as large as number of clusters \\(16\\)")
  # The float32 routes build their index from the dimensions alone: dimensions
  # that the payload cannot hold are refused before that build.
  with_dim <- function(m, d) bcall("bridge_with_dim", m, d)
  small <- f32(x[1:20, ])
  ivfpq32 <- function(m) vcall("nn_faiss_ivfpq_float32_cpp", m, m, 1L, 16L, 4L, 4L, 8L, "euclidean",
                               "euclidean", FALSE, 2L, "double")
  expect_error(ivfpq32(with_dim(small, c(2L, .Machine$integer.max))),
               "data float32 payload length does not match its dimensions", fixed = TRUE)
  expect_error(ivfpq32(with_dim(small, c(.Machine$integer.max, .Machine$integer.max))),
               "matrix dimensions exceed R vector limits", fixed = TRUE)
  expect_error(ann_call("fastscan", x[1:15, ], 1, defaults$fastscan),
               "^FAISS IndexIVFPQFastScanRefineFlat float32 search failed: .*Number of training points \\(15\\)")
  expect_error(ann_call("nsg", matrix(1, 150, 3), 3, defaults$nsg),
               "NSG cannot link 150 identical rows with graph degree 32", fixed = TRUE)
  # The driver's own checks come after the route's.
  expect_error(ann_call("hnsw", x, 301, defaults$hnsw), "k must be in [1, nrow(data)]", fixed = TRUE)
})

test_that("each route finds most of the exact neighbours at its usual settings", {
  x <- ann_fixture(1500)
  truth <- vcall("nn_faiss_flat_cpp", x, x, 10L, TRUE, 2L)$indices
  floors <- c(ivf = 0.85, ivfpq = 0.5, fastscan = 0.8, hnsw = 0.95, nndescent = 0.9)
  for (route in names(floors)) {
    r <- ann_call(route, x, 10, defaults[[route]], exclude_self = TRUE, float32 = route == "fastscan")
    expect_gt(knn_recall(r$indices, truth), floors[[route]])
    expect_false(any(r$indices == seq_len(nrow(x))), info = route)
  }
  # FAISS's NSG search may repeat a neighbour in a few rows, which can leave a
  # self-excluded row one short; the NSG searches keep the query's own row.
  with_self <- vcall("nn_faiss_flat_cpp", x, x, 10L, FALSE, 2L)$indices
  r <- ann_call("nsg", x, 10, defaults$nsg, float32 = FALSE)
  expect_gt(knn_recall(r$indices, with_self), 0.95)
  # NSG on an NN-descent start graph.
  r <- ann_call("nsg", x, 10, modifyList(defaults$nsg, list(build_type = 1)), float32 = TRUE)
  expect_gt(knn_recall(r$indices, with_self), 0.95)
})

test_that("every route reports the exact distance of each pair it returns, in its distance mode", {
  # Values on a grid of ten levels: distances are far from 0 and 1 (squared
  # and true differ), and one list's residuals take at most ten values per
  # column, which 8-bit PQ codes of one column each hold without loss.
  set.seed(3)
  x <- matrix(sample(0:9, 1200 * 8, replace = TRUE), 1200) * 0.75
  unit <- x / sqrt(rowSums(x^2))
  lossless_pq <- list(nlist = 1, nprobe = 1, pq_m = 8, pq_nbits = 8)
  refined <- modifyList(defaults$fastscan, list(refine_factor = 8))
  modes <- list(l2 = c("euclidean", "euclidean"), ip = c("inner_product", "inner_product"),
                cos = c("inner_product", "one_minus_inner_product"))
  # route, its parameters, the modes it takes, float32 inputs, tolerance.
  cases <- list(
    list("ivf", defaults$ivf, c("l2", "ip", "cos"), c(FALSE, TRUE), 1e-4),
    list("hnsw", defaults$hnsw, c("l2", "ip", "cos"), c(FALSE, TRUE), 1e-4),
    list("nsg", defaults$nsg, "l2", c(FALSE, TRUE), 1e-4),
    list("nndescent", defaults$nndescent, "l2", c(FALSE, TRUE), 1e-4),
    list("fastscan", refined, c("l2", "ip", "cos"), TRUE, 1e-4),
    list("ivfpq", lossless_pq, c("l2", "ip"), c(FALSE, TRUE), 1e-3),
    # 4-bit codes with 8-bit lookup tables: only approximate distances.
    list("fastscan", modifyList(defaults$fastscan, list(refine_factor = 1)), "l2", TRUE, 0.05))
  for (cs in cases) for (mode in cs[[3]]) for (float32 in cs[[4]]) {
    m <- modes[[mode]]
    data <- if (mode == "cos") unit else x
    info <- paste(cs[[1]], mode, if (float32) "float32", if (cs[[1]] == "fastscan") cs[[2]]$refine_factor)
    r <- ann_call(cs[[1]], data, 10, cs[[2]], metric = m[1], mode = m[2], exclude_self = TRUE, float32 = float32)
    expect_pair_distances(r, data, data, m[2], tolerance = cs[[5]], info = info)
  }
  # Float storage holds the same distances in single precision.
  r <- ann_call("hnsw", x, 10, defaults$hnsw, exclude_self = TRUE, float32 = TRUE, storage = "float")
  expect_s4_class(r$distances, "float32")
  expect_pair_distances(r, x, x, "euclidean")
})

test_that("a failure after the index is built ends in an R error and leaves the next call intact", {
  x <- ann_fixture(300)
  # One probe of 64 lists cannot supply 250 neighbours.
  for (cs in list(list("ivf", list(nlist = 64, nprobe = 1)),
                  list("fastscan", list(nlist = 64, nprobe = 1, pq_m = 4, refine_factor = 2, bbs = 32)))) {
    expect_error(ann_call(cs[[1]], x, 250, cs[[2]], float32 = TRUE), "fewer neighbors than requested")
  }
  expect_identical(dim(ann_call("ivf", x, 5, defaults$ivf)$indices), c(300L, 5L))
})

test_that("the guard cases end in a result or a clear error within seconds", {
  skip_if_not(nzchar(Sys.which("timeout")), "coreutils timeout is not available")
  cases <- list(
    "HNSW on one row" = list(code = "x <- matrix(c(1, 2, 3), 1); r <- v('nn_faiss_hnsw_cpp', x, x, 1L, NA_integer_, 40L, 16L, 'euclidean', 'euclidean', FALSE, 2L); c(r$m, r$indices)",
                             want = c(2L, 1L)),
    "HNSW with m = 1, float32" = list(code = "set.seed(1); x <- matrix(rnorm(600), 200); r <- v('nn_faiss_hnsw_float32_cpp', x, x, 3L, 1L, 40L, 16L, 'euclidean', 'euclidean', TRUE, 2L, 'double'); c(r$m, ncol(r$indices))",
                                      want = c(2L, 3L)),
    "NSG r = 80 on 101 rows, brute-force start" = list(code = "set.seed(2); x <- matrix(rnorm(101 * 4), 101); r <- v('nn_faiss_nsg_cpp', x, x, 5L, 80L, 40L, 0L, 'euclidean', 'euclidean', TRUE, 2L); c(r$r, r$gk)",
                                                       want = c(69L, 100L)),
    "NSG r = 80 on 101 rows, NN-descent start" = list(code = "set.seed(2); x <- matrix(rnorm(101 * 4), 101); r <- v('nn_faiss_nsg_float32_cpp', x, x, 5L, 80L, 40L, 1L, 'euclidean', 'euclidean', TRUE, 2L, 'double'); c(r$r, r$gk)",
                                                      want = c(69L, 100L)),
    "NSG degree 1" = list(code = "set.seed(8); x <- matrix(runif(300 * 16), 300); r <- v('nn_faiss_nsg_cpp', x, x, 5L, 1L, 40L, 0L, 'euclidean', 'euclidean', TRUE, 2L); c(r$r, r$nsg_parameters_adjusted)",
                          want = c(16L, 1L)),
    "NSG search width above n" = list(code = "set.seed(3); x <- matrix(rnorm(150 * 4), 150); r <- v('nn_faiss_nsg_cpp', x, x, 5L, 32L, 1000L, 0L, 'euclidean', 'euclidean', FALSE, 2L); c(r$search_l, r$nsg_parameters_adjusted)",
                                      want = c(150L, 1L)),
    "NN-descent graph of n - 1 neighbours" = list(code = "set.seed(4); x <- matrix(rnorm(150 * 4), 150); r <- v('nn_faiss_nndescent_cpp', x, x, 10L, 500L, 1L, 500L, 'euclidean', 'euclidean', TRUE, 2L); c(r$graph_k, r$search_l)",
                                                  want = c(149L, 149L)),
    "NN-descent self-search, exclusion, k = n - 2" = list(code = "set.seed(5); x <- matrix(rnorm(120 * 4), 120); r <- v('nn_faiss_nndescent_cpp', x, x, 118L, 10L, 3L, 10L, 'euclidean', 'euclidean', TRUE, 2L); c(ncol(r$indices), any(r$indices == seq_len(120)))",
                                                          want = c(118L, 0L)),
    "NN-descent self-search, exclusion, k = n - 1" = list(code = "set.seed(5); x <- matrix(rnorm(120 * 4), 120); v('nn_faiss_nndescent_float32_cpp', x, x, 119L, 10L, 3L, 10L, 'euclidean', 'euclidean', TRUE, 2L, 'double')",
                                                          error = "FAISS NN-Descent search needs fewer neighbors than rows"),
    "FastScan with bbs = 2^31 - 1" = list(code = "set.seed(9); x <- matrix(rnorm(2000 * 20), 2000); r <- v('nn_faiss_ivfpq_fastscan_float32_cpp', x, x[1:50, ], 5L, 8L, 2L, 10L, 'euclidean', 'euclidean', 1L, .Machine$integer.max, FALSE, 2L, 'double'); c(r$bbs, ncol(r$indices))",
                                          want = c(160L, 5L)),
    "FastScan with bbs = 256 on 100 rows, refined" = list(code = "set.seed(9); x <- matrix(rnorm(100 * 20), 100); r <- v('nn_faiss_ivfpq_fastscan_float32_cpp', x, x, 5L, 4L, 2L, 10L, 'euclidean', 'euclidean', 2L, 256L, TRUE, 2L, 'double'); c(r$bbs, ncol(r$indices))",
                                                          want = c(160L, 5L)),
    "fitted FastScan with search width 2^31 - 1" = list(code = "set.seed(9); x <- matrix(rnorm(2000 * 20), 2000); h <- v('nn_faiss_index_build_float32_cpp', x, 'ivfpq_fastscan', 8L, 2L, 10L, 0L, 1L, .Machine$integer.max, 0L, 0L, 'euclidean', 'euclidean', 2L); r <- v('nn_faiss_index_search_float32_cpp', h, x[1:50, ], 5L, FALSE, 0L, 2L, 'double'); c(attr(h, 'bbs'), r$bbs, ncol(r$indices))",
                                                        want = c(160L, 160L, 5L)),
    "IVF-PQ with 16 bits on 600 rows" = list(code = "set.seed(6); x <- matrix(rnorm(600 * 8), 600); r <- v('nn_faiss_ivfpq_cpp', x, x, 5L, 4L, 2L, 4L, 16L, 'euclidean', 'euclidean', FALSE, 2L); c(r$pq_nbits, r$pq_parameters_adjusted)",
                                             want = c(if (identical(linked_faiss()$Label, "debian-generic")) 8L else 9L, 1L)),
    "IVF-PQ with 8 bits on 10 rows" = list(code = "set.seed(7); x <- matrix(rnorm(80), 10); v('nn_faiss_ivfpq_float32_cpp', x, x, 3L, 2L, 2L, 4L, 8L, 'euclidean', 'euclidean', FALSE, 2L, 'double')",
                                           error = "FAISS IndexIVFPQ float32 search failed: "),
    "IVF-PQ with 8 bits on 20 rows" = list(code = "set.seed(7); x <- matrix(rnorm(160), 20); r <- v('nn_faiss_ivfpq_cpp', x, x, 3L, 2L, 2L, 4L, 8L, 'euclidean', 'euclidean', FALSE, 2L); c(r$pq_nbits, ncol(r$indices))",
                                           want = c(4L, 3L)),
    "FastScan on one row" = list(code = "x <- matrix(1:8 / 8, 1); v('nn_faiss_ivfpq_fastscan_float32_cpp', x, x, 1L, 1L, 1L, 4L, 'euclidean', 'euclidean', 1L, 32L, FALSE, 2L, 'double')",
                                 error = "FAISS IndexIVFPQFastScan float32 search failed: "))
  for (label in names(cases)) {
    cs <- cases[[label]]
    run <- run_in_child(cs$code)
    expect_false(identical(run$status, 124L), info = paste(label, ": timed out"))
    expect_false(is.null(run$result), info = paste(label, ": the child died with status", run$status))
    if (is.null(run$result)) next
    if (is.null(cs$error)) {
      expect_true(run$result$ok, info = paste(label, run$result$message))
      if (isTRUE(run$result$ok)) expect_identical(as.integer(run$result$value), cs$want, info = label)
    } else {
      expect_false(run$result$ok, info = label)
      expect_match(run$result$message, cs$error, fixed = TRUE, info = label)
    }
  }
})

test_that("huge and tiny values end in a result or a clear error, never a crash or a hang", {
  skip_if_not(nzchar(Sys.which("timeout")), "coreutils timeout is not available")
  # One value of 1e20 (or the largest float, in a float32 object) makes the
  # squared distances of FAISS's clustering overflow single precision; normal
  # rows times 1e-30 or 1e-40 have single-precision distances that all vanish.
  huge <- "set.seed(1); x <- matrix(rnorm(80), 20); x[3, 2] <- %s; y <- float::fl(x)"
  tiny <- "set.seed(1); x <- matrix(rnorm(300 * 8), 300) * %s; y <- float::fl(x)"
  graph_rows <- "set.seed(1); x <- matrix(rnorm(600), 150); x[3, 2] <- %s; y <- float::fl(x)"
  overflow <- "FAISS training requires data whose squared distances fit in single precision"
  vanish <- "rows whose single-precision distances are all (nearly) zero"
  # Each route's calls for one metric, as "name = call" (mode follows the metric).
  calls <- list(
    ivf = "ivf = v('nn_faiss_ivf_cpp', x, x, 3L, 4L, 2L, M, M, FALSE, 1L), ivf32 = v('nn_faiss_ivf_float32_cpp', y, y, 3L, 4L, 2L, M, M, FALSE, 1L, 'double')",
    ivfpq = "ivfpq = v('nn_faiss_ivfpq_cpp', x, x, 3L, 4L, 2L, 2L, 4L, M, M, FALSE, 1L), ivfpq32 = v('nn_faiss_ivfpq_float32_cpp', y, y, 3L, 4L, 2L, 2L, 4L, M, M, FALSE, 1L, 'double')",
    fastscan = "fastscan = v('nn_faiss_ivfpq_fastscan_float32_cpp', y, y, 3L, 4L, 2L, 2L, M, M, 1L, 32L, FALSE, 1L, 'double')",
    fitted_ivf = "fitted = v('nn_faiss_index_build_float32_cpp', y, 'ivf', 4L, 2L, 0L, 0L, 0L, 0L, 0L, 0L, M, M, 1L)",
    fitted_ivfpq = "fitted = v('nn_faiss_index_build_float32_cpp', y, 'ivfpq', 4L, 2L, 2L, 4L, 0L, 0L, 0L, 0L, M, M, 1L)",
    fitted_fastscan = "fitted = v('nn_faiss_index_build_float32_cpp', y, 'ivfpq_fastscan', 4L, 2L, 2L, 0L, 0L, 0L, 0L, 0L, M, M, 1L)",
    kmeans = "kmeans = v('kmeans_faiss_cpp', x, 2L, 5L, 1L, 1e-4, 1L, 1L, FALSE)",
    hnsw = "hnsw = v('nn_faiss_hnsw_cpp', x, x, 3L, 16L, 40L, 16L, M, M, FALSE, 1L), hnsw32 = v('nn_faiss_hnsw_float32_cpp', y, y, 3L, 16L, 40L, 16L, M, M, FALSE, 1L, 'double')",
    nndescent = "nnd = v('nn_faiss_nndescent_cpp', x, x, 3L, 10L, 3L, 20L, M, M, FALSE, 1L), nnd32 = v('nn_faiss_nndescent_float32_cpp', y, y, 3L, 10L, 3L, 20L, M, M, FALSE, 1L, 'double'), fitted = v('nn_faiss_index_build_float32_cpp', y, 'nndescent', 0L, 0L, 0L, 0L, 10L, 20L, 0L, 3L, M, M, 1L)",
    nsg = "nsg = v('nn_faiss_nsg_cpp', x, x, 3L, 32L, 40L, 0L, M, M, FALSE, 1L), nsg_nndescent_start = v('nn_faiss_nsg_cpp', x, x, 3L, 32L, 40L, 1L, M, M, FALSE, 1L), nsg32 = v('nn_faiss_nsg_float32_cpp', y, y, 3L, 32L, 40L, 0L, M, M, FALSE, 1L, 'double'), fitted = v('nn_faiss_index_build_float32_cpp', y, 'nsg', 0L, 0L, 0L, 0L, 32L, 40L, 0L, 0L, M, M, 1L)")
  # want: the message every call ends with (NA: a result or any R error).
  cases <- list(
    list(sprintf(huge, "1e20"), c("ivf", "ivfpq", "fastscan", "fitted_ivf", "fitted_ivfpq", "fitted_fastscan", "kmeans"), "euclidean", overflow),
    list(sprintf(huge, "1e20"), c("ivfpq", "fastscan", "fitted_ivfpq", "fitted_fastscan"), "inner_product", overflow),
    list(sprintf(huge, "3.4028234663852886e38"), c("ivf", "ivfpq", "fastscan", "fitted_ivf", "kmeans"), "euclidean", overflow),
    list(sprintf(huge, "1e20"), c("hnsw"), "euclidean", NA),
    list(sprintf(huge, "3.4028234663852886e38"), c("hnsw"), "inner_product", NA),
    list(sprintf(graph_rows, "1e20"), c("nndescent", "nsg"), "euclidean", NA),
    list(sprintf(graph_rows, "3.4028234663852886e38"), c("nndescent", "nsg"), "euclidean", NA),
    list(sprintf(tiny, "1e-30"), c("nsg"), "euclidean", vanish),
    list(sprintf(tiny, "1e-40"), c("nsg"), "euclidean", vanish),
    list(sprintf(tiny, "1e-30"), c("hnsw", "nndescent", "ivf", "kmeans"), "euclidean", NA),
    list(sprintf(tiny, "1e-40"), c("hnsw", "nndescent", "fitted_ivfpq"), "euclidean", NA))
  for (cs in cases) for (route in cs[[2]]) {
    code <- paste(cs[[1]], sprintf("lapply(alist(%s), function(e) tryCatch({ eval(e); 'result' }, error = conditionMessage))",
                                   gsub("\\bM\\b", sprintf("'%s'", cs[[3]]), calls[[route]])), sep = "; ")
    run <- run_in_child(code)
    label <- paste(route, cs[[3]], substr(cs[[1]], 1, 60))
    expect_false(identical(run$status, 124L), info = paste(label, ": timed out"))
    expect_true(isTRUE(run$result$ok), info = paste(label, ": the child died with status", run$status))
    if (!isTRUE(run$result$ok) || is.na(cs[[4]])) next
    for (call in names(run$result$value))
      expect_match(run$result$value[[call]], cs[[4]], fixed = TRUE, info = paste(label, call))
  }
  # What FAISS handles keeps its outcome: inner-product IVF-Flat clusters by
  # inner products alone, and a large value whose squares still fit trains.
  run <- run_in_child(paste(sprintf(huge, "1e19"), "ip <- v('nn_faiss_ivf_cpp', x, x, 3L, 4L, 2L, 'inner_product', 'inner_product', FALSE, 1L)",
                            "x[3, 2] <- 1e20; ip20 <- v('nn_faiss_ivf_float32_cpp', x, x, 3L, 4L, 2L, 'inner_product', 'inner_product', FALSE, 1L, 'double')",
                            "x[3, 2] <- 1e19; km <- v('kmeans_faiss_cpp', x, 2L, 5L, 1L, 1e-4, 1L, 1L, FALSE)",
                            "set.seed(1); z <- matrix(rnorm(2400), 300) * 1e-20; nsg <- v('nn_faiss_nsg_cpp', z, z, 3L, 32L, 40L, 0L, 'euclidean', 'euclidean', FALSE, 1L)",
                            "c(dim(ip$indices), dim(ip20$indices), length(km$cluster), dim(nsg$indices))", sep = "; "))
  expect_true(isTRUE(run$result$ok), info = paste(run$status, run$result$message))
  expect_identical(run$result$value, c(20L, 3L, 20L, 3L, 20L, 300L, 3L))
})

test_that("doubles beyond the largest float are refused as not finite", {
  # 3.4028235e38 as a double lies just above FLT_MAX, to which it would round.
  x <- matrix(seq_len(80) / 8, 20)
  x[3, 2] <- 3.4028235e38
  finite <- "FAISS backend requires finite numeric input"
  float32 <- "FAISS float32 input requires finite values representable in float32"
  cases <- list(
    list(quote(vcall("nn_faiss_flat_cpp", x, x, 3L, FALSE, 1L)), finite),
    list(quote(vcall("nn_faiss_ivf_cpp", x, x, 3L, 4L, 2L, "euclidean", "euclidean", FALSE, 1L)), finite),
    list(quote(vcall("nn_faiss_hnsw_cpp", x, x, 3L, 16L, 40L, 16L, "euclidean", "euclidean", FALSE, 1L)), finite),
    list(quote(vcall("kmeans_faiss_cpp", x, 2L, 5L, 1L, 1e-4, 1L, 1L, FALSE)), finite),
    list(quote(vcall("nn_faiss_ivf_float32_cpp", x, x, 3L, 4L, 2L, "euclidean", "euclidean", FALSE, 1L, "double")), float32),
    list(quote(vcall("nn_faiss_ivfpq_fastscan_float32_cpp", x, x, 3L, 4L, 2L, 2L, "euclidean", "euclidean", 1L, 32L, FALSE, 1L, "double")), float32),
    list(quote(vcall("nn_faiss_flat_float32_cpp", x, x, 3L, FALSE, 1L, "euclidean", "double")), float32))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]])[1])
    # -3.4028235e38 the same; the largest float itself passes the copy.
    x[3, 2] <- -3.4028235e38
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]])[1])
    x[3, 2] <- 3.4028235e38
  }
  x[3, 2] <- 3.4028234663852886e38
  expect_error(vcall("nn_faiss_flat_cpp", x, x, 3L, FALSE, 1L), "fewer neighbors than requested", fixed = TRUE)
})

test_that("the drivers exclude by position and check row counts with their own texts", {
  x <- ann_fixture(200)
  other <- x + 0  # the same rows in another matrix
  # One thread: a graph built by several threads depends on their insertion
  # order, and the comparison below builds two.
  hnsw <- function(data, points, k, float32 = FALSE) {
    args <- list(data, points, as.integer(k), 16L, 80L, 40L, "euclidean", "euclidean", TRUE, 1L)
    if (float32) do.call(vcall, c("nn_faiss_hnsw_float32_cpp", args, "double"))
    else do.call(vcall, c("nn_faiss_hnsw_cpp", args))
  }
  for (float32 in c(FALSE, TRUE)) {
    d <- if (float32) f32(x) else x
    p <- if (float32) f32(other) else other
    r <- hnsw(d, p, 5, float32)
    expect_false(any(r$indices == seq_len(200)), info = float32)
    expect_identical(r$indices, hnsw(d, d, 5, float32)$indices, info = float32)
  }
  msg <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
  expect_identical(msg(hnsw(x, x[1:10, ], 5)), "self-neighbor exclusion requires points to be data")
  expect_identical(msg(hnsw(f32(x), f32(x[1:10, ]), 5, TRUE)),
                   "self-neighbor exclusion requires data and points to have the same number of rows")
  expect_identical(msg(ann_call("ivf", x[1:20, ], 20, list(nlist = 1, nprobe = 1), exclude_self = TRUE)),
                   "FAISS returned fewer neighbors than requested")
})

test_that("NSG self-searches with exclusion over near-duplicate rows never come back short", {
  # Tight groups of near-duplicates: float distances among twins are noise,
  # so a row's own id need not rank first in the start graph, and a repeated
  # neighbour would leave a self-excluded row one short.
  for (i in 1:30) {
    set.seed(100 + i)
    centres <- matrix(rnorm(30 * 8, sd = 3), 30, 8)
    x <- centres[rep(1:30, each = 5), ] + matrix(rnorm(150 * 8, sd = 1e-4), 150, 8)
    float32 <- i %% 2 == 0
    p <- list(r = 16, search_l = 40, build_type = (i %/% 2) %% 2)
    r <- ann_call("nsg", x, 10, p, exclude_self = TRUE, threads = 1L + i %% 4L, float32 = float32)
    expect_false(any(r$indices == seq_len(150)), info = i)
    expect_false(any(apply(r$indices, 1, anyDuplicated) > 0), info = i)
  }
})
