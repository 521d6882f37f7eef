# The clamp rules of the FAISS ANN indexes, called directly through a bridge
# (no index is built): one table of requests and applied values per index
# kind, including the values that FAISS itself would crash or hang on.

clamp <- function(route, ...) {
  dll <- build_bridge("faiss_ann_clamps_bridge.cpp", needs = "faiss/faiss_ann_clamps.h")
  .Call(getNativeSymbolInfo("bridge_ann_clamp", dll), route, lapply(list(...), as.integer))
}

NA_ <- NA_integer_
BIG <- .Machine$integer.max

expect_clamps <- function(route, cases) {
  for (case in cases) {
    got <- do.call(clamp, c(list(route), case$args))
    want <- case$want
    expect_identical(got[names(want)], setNames(as.integer(unlist(want)), names(want)),
                     info = paste(route, case$why))
  }
}

test_that("IVF list and probe counts are clamped to the rows and the lists", {
  # args: n, nlist, nprobe
  expect_clamps("ivf", list(
    list(why = "one list", args = list(1000, 1, 5), want = list(nlist = 1, nprobe = 1)),
    list(why = "more lists than the one row", args = list(1, 10, 5), want = list(nlist = 1, nprobe = 1)),
    list(why = "lists above rows, probes above lists", args = list(50, 100, 80), want = list(nlist = 50, nprobe = 50)),
    list(why = "zero probes", args = list(1000, 100, 0), want = list(nlist = 100, nprobe = 1)),
    list(why = "NA probes", args = list(1000, 100, NA_), want = list(nlist = 100, nprobe = 1)),
    list(why = "NA lists", args = list(1000, NA_, 5), want = list(nlist = 1, nprobe = 1)),
    list(why = "huge probes", args = list(1000, 64, BIG), want = list(nlist = 64, nprobe = 64))))
})

# Most bits per IVF-PQ code: 12, but Debian 12's FAISS 1.7.3 takes at most 8.
ivfpq_max_nbits <- function() if (identical(linked_faiss()$Label, "debian-generic")) 8L else 12L

test_that("IVF-PQ sub-quantizers divide the dimension and bits fit the rows and FAISS", {
  expect_identical(clamp("ivfpq", 1000, 16, 4, 2, 4, 8)[["max_nbits"]], ivfpq_max_nbits())
  top <- ivfpq_max_nbits()
  # args: n, d, nlist, nprobe, pq_m, pq_nbits
  expect_clamps("ivfpq", list(
    list(why = "NA pq_m on 30 columns", args = list(1000, 30, 10, 2, NA_, 8),
         want = list(pq_m = 6, pq_nbits = 8, adjusted = 1)),
    list(why = "pq_m 8 on 31 columns", args = list(1000, 31, 10, 2, 8, 8), want = list(pq_m = 1, adjusted = 1)),
    list(why = "pq_m above d", args = list(1000, 64, 10, 2, 100, 8), want = list(pq_m = 64)),
    list(why = "tuner's pq_m 56 with p = 300", args = list(20000, 300, 10, 2, 56, 8), want = list(pq_m = 50)),
    list(why = "tuner's pq_m 64 with p = 50", args = list(20000, 50, 10, 2, 64, 8), want = list(pq_m = 50)),
    list(why = "8 bits on 100 rows", args = list(100, 16, 4, 2, 4, 8), want = list(pq_nbits = 6, adjusted = 1)),
    list(why = "16 bits on a million rows: 12, or what the linked IndexIVFPQ takes",
         args = list(1000000, 16, 4, 2, 4, 16), want = list(pq_nbits = min(12L, top), adjusted = 1)),
    list(why = "10 bits on 5000 rows", args = list(5000, 16, 4, 2, 4, 10),
         want = list(pq_nbits = min(10L, top), adjusted = as.integer(top < 10))),
    list(why = "16 bits on 600 rows: 2^9 fits", args = list(600, 16, 4, 2, 4, 16),
         want = list(pq_nbits = min(9L, top))),
    list(why = "3 bits", args = list(1000, 16, 4, 2, 4, 3), want = list(pq_nbits = 4)),
    list(why = "NA bits", args = list(1000, 16, 4, 2, 4, NA_), want = list(pq_nbits = 4)),
    # Never below 4 bits: fewer rows than 16 codebook entries are FAISS's to refuse.
    list(why = "8 bits on 10 rows", args = list(10, 16, 4, 2, 4, 8), want = list(pq_nbits = 4, adjusted = 1)),
    list(why = "8 bits on 20 rows", args = list(20, 16, 4, 2, 4, 8), want = list(pq_nbits = 4, adjusted = 1)),
    list(why = "16 rows keep 4 bits", args = list(16, 16, 4, 2, 4, 4), want = list(pq_nbits = 4, adjusted = 0)),
    list(why = "two rows", args = list(2, 16, 4, 2, 4, 8), want = list(pq_nbits = 4)),
    list(why = "one row", args = list(1, 16, 4, 2, 4, 8), want = list(pq_nbits = 4)),
    list(why = "nothing to change", args = list(1000, 64, 10, 2, 8, 8),
         want = list(nlist = 10, nprobe = 2, pq_m = 8, pq_nbits = 8, adjusted = 0)),
    list(why = "lists alone do not count as PQ changes", args = list(50, 64, 100, 80, 8, 4),
         want = list(nlist = 50, nprobe = 50, adjusted = 0))))
})

test_that("FastScan block size, refinement and sub-quantizers follow their rules", {
  # args: n, d, nlist, nprobe, pq_m, refine_factor, bbs
  expect_clamps("fastscan", list(
    list(why = "bbs 33", args = list(1000, 64, 10, 2, 16, 1, 33), want = list(bbs = 32)),
    list(why = "bbs 64", args = list(1000, 64, 10, 2, 16, 1, 64), want = list(bbs = 64)),
    list(why = "bbs 95", args = list(1000, 64, 10, 2, 16, 1, 95), want = list(bbs = 64)),
    list(why = "tuner's bbs 0", args = list(1000, 64, 10, 2, 16, 1, 0), want = list(bbs = 32, adjusted = 0)),
    list(why = "NA bbs", args = list(1000, 64, 10, 2, 16, 1, NA_), want = list(bbs = 32)),
    # No block wider than the widest one FAISS's collectors take (160),
    # whatever the row count.
    list(why = "bbs 160", args = list(1000, 64, 10, 2, 16, 1, 160), want = list(bbs = 160)),
    list(why = "bbs 192", args = list(1000, 64, 10, 2, 16, 1, 192), want = list(bbs = 160)),
    list(why = "huge bbs", args = list(1000, 64, 10, 2, 16, 1, .Machine$integer.max), want = list(bbs = 160)),
    list(why = "huge bbs, 100 rows", args = list(100, 64, 10, 2, 16, 1, .Machine$integer.max), want = list(bbs = 160)),
    list(why = "bbs 64 on 20 rows", args = list(20, 64, 10, 2, 16, 1, 64), want = list(bbs = 64)),
    list(why = "refine 1", args = list(1000, 64, 10, 2, 16, 1, 32), want = list(refine_factor = 1, refine = 0)),
    list(why = "tuner's refine 0", args = list(1000, 64, 10, 2, 16, 0, 32),
         want = list(refine_factor = 1, refine = 0, adjusted = 0)),
    list(why = "refine 3", args = list(1000, 64, 10, 2, 16, 3, 32), want = list(refine_factor = 3, refine = 1)),
    list(why = "refine 2^31 - 1 is applied as asked", args = list(1000, 64, 10, 2, 16, BIG, 32),
         want = list(refine_factor = BIG, refine = 1)),
    list(why = "refine 100 on 50 rows", args = list(50, 64, 10, 2, 16, 100, 32),
         want = list(refine_factor = 100, refine = 1)),
    list(why = "NA pq_m on 64 columns", args = list(1000, 64, 10, 2, NA_, 1, 32),
         want = list(pq_m = 32, pq_nbits = 4, adjusted = 1)),
    list(why = "NA pq_m on 20 columns", args = list(1000, 20, 10, 2, NA_, 1, 32), want = list(pq_m = 20)),
    list(why = "pq_m 64 on 50 columns", args = list(1000, 50, 10, 2, 64, 1, 32), want = list(pq_m = 50)),
    list(why = "lists alone do not count", args = list(50, 64, 100, 80, 16, 1, 32),
         want = list(nlist = 50, nprobe = 50, adjusted = 0))))
})

test_that("FastScan re-ranking asks FAISS for no more candidates than cover every row", {
  # args: applied refine factor, n, k_search
  expect_clamps("refine_k_factor", list(
    list(why = "small factor", args = list(3, 1000, 5), want = list(k_factor = 3)),
    list(why = "2^31 - 1 on 1000 rows, 5 neighbours", args = list(BIG, 1000, 5), want = list(k_factor = 200)),
    list(why = "100 on 50 rows, 6 neighbours", args = list(100, 50, 6), want = list(k_factor = 9)),
    list(why = "k_search of every row", args = list(100, 50, 50), want = list(k_factor = 1))))
})

test_that("HNSW degree is at least 2 and the widths stay between k and the rows", {
  # args: n, k, m, ef_construction, ef_search
  expect_clamps("hnsw", list(
    list(why = "NA m", args = list(1000, 10, NA_, 40, 64), want = list(m = 32, adjusted = 1)),
    list(why = "m above 10 rows", args = list(10, 5, 16, 40, 64), want = list(m = 10, ef_search = 10, adjusted = 1)),
    list(why = "one row", args = list(1, 1, NA_, 40, 16), want = list(m = 2, ef_construction = 40, ef_search = 1)),
    list(why = "m 1", args = list(1000, 10, 1, 40, 64), want = list(m = 2, adjusted = 1)),
    list(why = "ef_construction below m", args = list(1000, 10, 32, 8, 64), want = list(ef_construction = 32, adjusted = 1)),
    list(why = "ef_search below k", args = list(1000, 15, 16, 200, 10), want = list(ef_search = 15, adjusted = 1)),
    list(why = "huge ef_search", args = list(1000, 15, 16, 200, BIG), want = list(ef_search = 1000, adjusted = 1)),
    list(why = "nothing to change", args = list(1000, 10, 16, 200, 64),
         want = list(m = 16, ef_construction = 200, ef_search = 64, adjusted = 0))))
})

test_that("NSG degree and pools stay inside the rows", {
  # args: n, k, r, search_l, build_type
  expect_clamps("nsg", list(
    list(why = "r 64, k 50", args = list(1000, 50, 64, 100, 0), want = list(r = 64, gk = 128, adjusted = 0)),
    list(why = "r 16, k 10", args = list(1000, 10, 16, 40, 0), want = list(gk = 64)),
    list(why = "degree 1: FAISS's connectivity repair would never end", args = list(1000, 10, 1, 40, 0),
         want = list(r = 16, adjusted = 1)),
    list(why = "NA r", args = list(1000, 10, NA_, 40, 0), want = list(r = 32, adjusted = 1)),
    list(why = "build_type 2", args = list(1000, 10, 32, 40, 2), want = list(build_type = 0, adjusted = 1)),
    list(why = "build_type -1", args = list(1000, 10, 32, 40, -1), want = list(build_type = 0, adjusted = 1)),
    list(why = "build_type 1", args = list(1000, 10, 32, 40, 1), want = list(build_type = 1, adjusted = 0)),
    list(why = "search_l below k", args = list(1000, 10, 32, 5, 0), want = list(search_l = 10, adjusted = 1)),
    list(why = "r 80 on 101 rows: build pool r + 32 fits, start graph n - 1",
         args = list(101, 10, 80, 40, 0), want = list(r = 69, gk = 100, adjusted = 1)),
    list(why = "search width above the rows", args = list(101, 10, 32, 500, 0), want = list(search_l = 101, adjusted = 1)),
    list(why = "k = n", args = list(101, 101, 32, 10, 0), want = list(search_l = 101, gk = 100))))
})

test_that("NN-descent graph and search pool stay below the rows", {
  # args: n, k, graph_k, n_iter, search_l
  expect_clamps("nndescent", list(
    list(why = "n_iter 0", args = list(1000, 10, 32, 0, 64), want = list(n_iter = 1, adjusted = 1)),
    list(why = "NA n_iter", args = list(1000, 10, 32, NA_, 64), want = list(n_iter = 1, adjusted = 1)),
    list(why = "graph_k below k", args = list(1000, 10, 5, 3, 64), want = list(graph_k = 10, adjusted = 1)),
    list(why = "k = n - 1", args = list(101, 100, 10, 3, 10), want = list(graph_k = 100, search_l = 100)),
    list(why = "graph_k above the rows", args = list(101, 10, 500, 3, 64), want = list(graph_k = 100, adjusted = 1)),
    list(why = "search pool of n", args = list(101, 10, 32, 3, 101), want = list(search_l = 100, adjusted = 1)),
    list(why = "nothing to change", args = list(1000, 10, 32, 3, 64),
         want = list(graph_k = 32, n_iter = 3, search_l = 64, adjusted = 0))))
})

test_that("a FastScan block wider than the kernels is searched at the widest block, not killing R", {
  skip_if_not(nzchar(Sys.which("timeout")), "coreutils timeout is not available")
  data <- "set.seed(9); x <- matrix(rnorm(1000 * 8), 1000); q <- x[1:20, ]"
  forms <- c(
    route = "r <- v('nn_faiss_ivfpq_fastscan_float32_cpp', x, q, 5L, 8L, 8L, 4L, 'euclidean', 'euclidean', 1L, %dL, FALSE, 2L, 'double'); b <- r$bbs",
    fitted = paste("h <- v('nn_faiss_index_build_float32_cpp', x, 'ivfpq_fastscan', 8L, 8L, 4L, 0L, 0L, %dL, 0L, 0L,",
                   "'euclidean', 'euclidean', 2L); b <- attr(h, 'bbs');",
                   "r <- v('nn_faiss_index_search_float32_cpp', h, q, 5L, FALSE, 0L, 2L, 'double')"))
  for (form in names(forms)) {
    runs <- lapply(c(160L, 256L), function(bbs)
      run_in_child(paste(data, sprintf(forms[[form]], bbs), "list(r$indices, r$distances, b)", sep = "; ")))
    for (run in runs) expect_true(isTRUE(run$result$ok), info = paste(form, "status", run$status, run$result$message))
    if (!isTRUE(runs[[2]]$result$ok)) next
    # Every probed list searched: the same neighbours as the widest block.
    expect_identical(runs[[2]]$result$value, runs[[1]]$result$value, info = form)
    expect_identical(runs[[2]]$result$value[[3]], 160L, info = form)
  }
})

test_that("a FastScan refine factor above the rows re-ranks every row without asking for more memory", {
  skip_if_not(nzchar(Sys.which("timeout")), "coreutils timeout is not available")
  # 2^31 - 1 asked for k x factor candidates per query: hundreds of gigabytes.
  shell <- if (harness_under_sanitizer()) "" else "ulimit -v 4000000;"
  runs <- lapply(c(200L, .Machine$integer.max), function(refine) run_in_child(paste(
    "set.seed(4); x <- matrix(rnorm(200 * 8), 200); q <- x[1:10, ]",
    sprintf("r <- v('nn_faiss_ivfpq_fastscan_float32_cpp', x, q, 5L, 4L, 2L, 4L, 'euclidean', 'euclidean', %dL, 32L, FALSE, 1L, 'double')", refine),
    "list(r$indices, r$distances, r$refine_factor)", sep = "; "), shell = shell))
  for (run in runs) expect_true(isTRUE(run$result$ok), info = paste("status", run$status, run$result$message))
  # The same neighbours as a factor that covers every row; reported as asked.
  expect_identical(runs[[2]]$result$value[1:2], runs[[1]]$result$value[1:2])
  expect_identical(runs[[2]]$result$value[[3]], .Machine$integer.max)
})
