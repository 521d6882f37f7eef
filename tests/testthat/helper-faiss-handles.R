# Helpers of the FAISS index-handle tests.
handle_bridge <- function() build_bridge("faiss_handle_bridge.cpp", needs = "faiss/faiss_hnsw_index.h")
handle_bridge_call <- function(fn, ...) .Call(getNativeSymbolInfo(fn, handle_bridge()), ...)
hnsw_handle_save <- function(index, path) invisible(handle_bridge_call("bridge_hnsw_save", index, path))
hnsw_handle_load <- function(path, n_threads = 1L) handle_bridge_call("bridge_hnsw_load", path, as.integer(n_threads))
live_index_handles <- function() handle_bridge_call("bridge_live_handles")

hnsw_handle_build <- function(data, m = 16L, ef_construction = 40L, ef_search = 16L, metric = "euclidean",
                       mode = "euclidean", n_threads = 1L)
  vcall("nn_faiss_hnsw_index_build_float32_cpp", data, as.integer(m), as.integer(ef_construction),
        as.integer(ef_search), metric, mode, as.integer(n_threads))
hnsw_handle_search <- function(index, points, k, exclude_self = FALSE, ef_search = 0L, n_threads = 1L,
                        storage = "double")
  vcall("nn_faiss_hnsw_index_search_float32_cpp", index, points, as.integer(k), exclude_self,
        as.integer(ef_search), as.integer(n_threads), storage)
fitted_handle_build <- function(data, kind, nlist = 0L, nprobe = 0L, pq_m = 0L, pq_nbits = 0L,
                         graph_degree = 0L, search_width = 0L, build_type = 0L, n_iter = 0L,
                         metric = "euclidean", mode = "euclidean", max_threads = 1L)
  vcall("nn_faiss_index_build_float32_cpp", data, kind, as.integer(nlist), as.integer(nprobe),
        as.integer(pq_m), as.integer(pq_nbits), as.integer(graph_degree), as.integer(search_width),
        as.integer(build_type), as.integer(n_iter), metric, mode, as.integer(max_threads))
fitted_handle_search <- function(index, points, k, exclude_self = FALSE, search_width = 0L, n_threads = 1L,
                          storage = "double")
  vcall("nn_faiss_index_search_float32_cpp", index, points, as.integer(k), exclude_self,
        as.integer(search_width), as.integer(n_threads), storage)

# Clustered rows, so that approximate indexes have structure to find.
handle_test_rows <- function(n, p, centers = 8L, seed = 1L) {
  set.seed(seed)
  mu <- matrix(rnorm(centers * p, sd = 4), centers, p)
  mu[sample.int(centers, n, replace = TRUE), , drop = FALSE] + matrix(rnorm(n * p), n, p)
}

handle_exact_knn <- function(data, points, k) {
  t(apply(points, 1, function(q) order(colSums((t(data) - q)^2))[seq_len(k)]))
}

handle_recall <- function(found, truth) mean(vapply(seq_len(nrow(truth)), function(i)
  length(intersect(found[i, ], truth[i, ])) / ncol(truth), numeric(1)))
