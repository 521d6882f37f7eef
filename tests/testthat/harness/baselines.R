# Well-formed calls of the entry points whose arguments the pool search of
# malformed_child.R cannot build: settings lists, source descriptors, row and
# graph files, and index handles. Sourced by the child, which runs in its own
# directory; the fixtures are written there on first use. Each baseline is
# list(args = <argument list>, reset = <function or NULL>, max_row); `reset` restores
# the files that a call writes, so that every case starts from the same state;
# `max_row` the largest row number a result may name when no argument
# declares it (the posting files' rows).
# Handles are external pointers and cannot be saved: the baselines are rebuilt
# in every child.

# A call of a native callable through the test bridge.
ccall_child <- function(name, ...) .Call(bsym("bridge_call"), name, list(...))
vcall_child <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")

# Rows with no ties: 150 x 4 for the indexes (graph indexes need more than
# 100 rows, product quantisers a column count their sub-vectors divide).
set.seed(20240602)
W <- matrix(round(stats::rnorm(150L * 4L) * 1000) / 256, 150L, 4L)
Wq <- W[c(3L, 17L, 40L, 88L, 121L), ] + 1 / 8
write_rows <- function(m, path, header = NULL) {
  con <- file(path, "wb")
  on.exit(close(con))
  if (!is.null(header)) writeBin(as.integer(header), con, size = 4, endian = "little")
  writeBin(as.vector(t(m)), con, size = 4, endian = "little")
  path
}
fixture_path <- function(name) file.path(getwd(), name)
f32_source <- function(m, name) {
  list(format = "f32", path = write_rows(m, fixture_path(name)), nrow = nrow(m), ncol = ncol(m))
}
fbin_source <- function(m, name) {
  list(format = "fbin", path = write_rows(m, fixture_path(name), header = dim(m)), nrow = nrow(m), ncol = ncol(m))
}
view_source <- function(source, first, nrow) list(format = "view", source = source, first = first, nrow = nrow)
memory_source <- function(m) list(format = "memory", data = m, nrow = nrow(m), ncol = ncol(m))

hnsw_handle <- function() vcall_child("nn_faiss_hnsw_index_build_float32_cpp", f32(W), 16L, 40L, 16L,
                                      "euclidean", "euclidean", 1L)
fitted_handle <- function(kind, nlist = 0L, nprobe = 0L, pq_m = 0L, pq_nbits = 0L, degree = 0L, width = 0L,
                          iterations = 0L) {
  vcall_child("nn_faiss_index_build_float32_cpp", f32(W), kind, nlist, nprobe, pq_m, pq_nbits, degree, width,
              0L, iterations, "euclidean", "euclidean", 1L)
}
# One live handle of each kind, for the handle arguments' cases: a valid
# handle of another kind than the one an entry point expects.
handles_of_each_kind <- function() {
  list("HNSW handle" = hnsw_handle(),
       "flat handle" = ccall_child("Vondrel_flat_index_build_v1", f32(W), 1L),
       "IVF handle" = fitted_handle("ivf", nlist = 4L, nprobe = 2L),
       "IVF-PQ handle" = fitted_handle("ivfpq", nlist = 2L, nprobe = 2L, pq_m = 2L, pq_nbits = 4L),
       "FastScan handle" = fitted_handle("ivfpq_fastscan", nlist = 2L, nprobe = 2L, pq_m = 2L),
       "NSG handle" = fitted_handle("nsg", degree = 8L, width = 16L),
       "NN-descent handle" = fitted_handle("nndescent", degree = 8L, width = 16L, iterations = 3L))
}

# Posting files of W over five centres, built once per child.
posting_input <- function() c(f32_source(W, "rows.f32"), list(access = "stream"))
posting_centers <- W[c(5L, 30L, 60L, 90L, 140L), ] + 1 / 16
posting_fixture <- function() {
  prefix <- fixture_path("fixture-postings")
  spec <- f32_source(W, "rows.f32")
  if (!file.exists(paste0(prefix, ".offsets.u64")))
    ccall_child("Vondrel_posting_build_v1", list(spec = posting_input(), centers = posting_centers, prefix = prefix,
                                                 chunk_rows = 32L, workers = 1L, checkpoint_every = 0L,
                                                 checkpoint_callback = NULL, resume_state = NULL))
  list(spec = spec, paths = paste0(prefix, c(".features.f32", ".ids.u32", ".offsets.u64")))
}

# A KNN graph of 24 rows and 4 neighbours (no self neighbour), row-major
# uint32 ids and float distances.
graph_n <- 24L
graph_k <- 4L
graph_ids <- outer(seq_len(graph_n) - 1L, seq_len(graph_k), function(i, j) as.integer((i + 3L * j) %% graph_n + 1L))
graph_dists <- matrix(seq_len(graph_n * graph_k) / 8, graph_n, graph_k)
write_graph <- function(ids, dists, ip, dp) {
  writeBin(as.integer(as.vector(t(ids))), ip, size = 4, endian = "little")
  writeBin(as.vector(t(dists)), dp, size = 4, endian = "little")
}

explicit_baseline <- function(name) {
  handle_search <- function(h, q, extra) list(args = c(list(h, f32(q)), extra), reset = NULL)
  calibrate <- function(max_ef) {
    args <- list(hnsw_handle(), f32(W[1:20, ]), 1:20, 5L, 0.95, 5L)
    list(args = c(args, max_ef, list(1L)), reset = NULL)
  }
  switch(name,
    # FAISS routes and handles. IVF-PQ trains 16 codebook entries per
    # sub-vector: more rows than the pools' small matrices.
    nn_faiss_ivfpq_cpp = list(args = list(W, Wq, 3L, 4L, 2L, 2L, 4L, "euclidean", "euclidean", FALSE, 1L)),
    nn_faiss_ivfpq_float32_cpp = list(args = list(f32(W), f32(Wq), 3L, 4L, 2L, 2L, 4L, "euclidean", "euclidean",
                                                  FALSE, 1L, "double")),
    nn_faiss_ivfpq_fastscan_float32_cpp = list(args = list(f32(W), f32(Wq), 3L, 4L, 2L, 2L, "euclidean",
                                                           "euclidean", 2L, 32L, FALSE, 1L, "double")),
    nn_faiss_nsg_float32_cpp = list(args = list(f32(W), f32(Wq), 5L, 16L, 40L, 0L, "euclidean", "euclidean",
                                                FALSE, 1L, "double")),
    nn_faiss_nndescent_float32_cpp = list(args = list(f32(W), f32(Wq), 5L, 10L, 3L, 10L, "euclidean",
                                                      "euclidean", FALSE, 1L, "double")),
    nn_faiss_hnsw_index_search_float32_cpp = handle_search(hnsw_handle(), Wq, list(3L, FALSE, 16L, 1L, "double")),
    nn_faiss_index_build_float32_cpp = list(args = list(f32(W), "ivf", 4L, 2L, 0L, 0L, 0L, 0L, 0L, 0L,
                                                        "euclidean", "euclidean", 1L)),
    nn_faiss_index_search_float32_cpp = handle_search(fitted_handle("ivf", nlist = 4L, nprobe = 2L), Wq,
                                                      list(3L, FALSE, 0L, 1L, "double")),
    Vondrel_hnsw_index_search_v1 = handle_search(hnsw_handle(), Wq, list(3L, 16L, 1L)),
    Vondrel_flat_index_search_v1 = handle_search(ccall_child("Vondrel_flat_index_build_v1", f32(W), 1L), Wq,
                                                 list(3L, 1L)),
    Vondrel_hnsw_file_index_build_v1 = list(args = list(f32_source(W, "rows.f32"), 16L, 40L, 1L, 64L)),
    Vondrel_hnsw_index_save_v1 = list(args = list(hnsw_handle(), fixture_path("saved.hnsw"))),
    Vondrel_hnsw_index_load_v1 = {
      path <- fixture_path("fixture.hnsw")
      ccall_child("Vondrel_hnsw_index_save_v1", hnsw_handle(), path)
      list(args = list(path, 1L))
    },
    Vondrel_hnsw_index_calibrate_v1 = calibrate(list()),
    Vondrel_hnsw_index_calibrate_v2 = calibrate(list(64L)),
    Vondrel_hnsw_index_calibrate_v3 = calibrate(list(64L)),
    # The layout is a double n-by-2 matrix.
    Vondrel_layout_radii_v1 = list(args = list(X2, 3L)),
    # File-backed search: descriptors of each format.
    Vondrel_matrix_knn_batch_v1 = ,
    Vondrel_matrix_knn_batch_v2 = {
      reference <- fbin_source(W, "rows.fbin")
      query <- view_source(f32_source(W, "rows.f32"), 11L, 6L)
      args <- list(query, reference, c(1:4, 6:5), 3L, "cpu", "stream_exact", 16L, 2^30, 1L, FALSE)
      list(args = if (name == "Vondrel_matrix_knn_batch_v2") c(args, list(NULL)) else args)
    },
    Vondrel_metal_file_ivf_plan_v1 = list(args = list(f32_source(W, "rows.f32"), 2L, 2^30)),
    Vondrel_posting_search_v1 = {
      p <- posting_fixture()
      list(args = list(p$spec, p$paths[1], p$paths[2], p$paths[3], posting_centers, 3, 6, 3L, 2L, 4L, 1L,
                       TRUE, 150, FALSE), max_row = nrow(W))
    },
    Vondrel_posting_distant_rows_v1 = list(args = list(list(
      spec = f32_source(W, "rows.f32"), centers = posting_centers, sample = 8L, chunk_rows = 16L, workers = 1L,
      candidate_rows = 0L))),
    Vondrel_posting_build_v1 = {
      prefix <- fixture_path("built")
      outputs <- paste0(prefix, c(".features.f32", ".ids.u32", ".offsets.u64"))
      list(args = list(list(spec = posting_input(), centers = posting_centers, prefix = prefix,
                            chunk_rows = 16L, workers = 1L, checkpoint_every = 2L,
                            checkpoint_callback = function(...) NULL, resume_state = NULL)),
           reset = function() unlink(c(outputs, paste0(outputs, ".part"))))
    },
    Vondrel_knn_rows_read_v1 = {
      ip <- fixture_path("graph.indices.u32")
      dp <- fixture_path("graph.distances.f32")
      write_graph(graph_ids, graph_dists, ip, dp)
      list(args = list(list(indices_path = ip, distances_path = dp, n_rows = graph_n, n_reference = graph_n,
                            first_row = 5, k = graph_k, count = 6L, max_bytes = 1e6)))
    },
    Vondrel_reorder_posting_graph_v1 = {
      perm <- c(seq(2L, graph_n, 2L), seq(1L, graph_n, 2L))
      writeBin(as.integer(perm), fixture_path("posting.ids"), size = 4, endian = "little")
      write_graph(graph_ids[perm, ], graph_dists[perm, ], fixture_path("grouped.idx"), fixture_path("grouped.dist"))
      out <- fixture_path(c("out.idx", "out.dist"))
      list(args = list(list(posting_ids_path = fixture_path("posting.ids"),
                            grouped_indices_path = fixture_path("grouped.idx"),
                            grouped_distances_path = fixture_path("grouped.dist"),
                            output_indices_path = out[1], output_distances_path = out[2],
                            n_vertices = graph_n, k = graph_k, bucket_rows = 5L, read_rows = 7L,
                            restart_work = FALSE)),
           reset = function() unlink(c(out, paste0(out[1], ".reorder-work")), recursive = TRUE))
    },
    Vondrel_merge_knn_shard_v1 = {
      paths <- fixture_path(c("partial.idx", "partial.dist"))
      shard <- list(indices = matrix(c(2L, 3L, 4L, 1L, 3L, 4L, 5L, 1L, 2L), 3L, byrow = TRUE),
                    distances = matrix(c(1, 2, 3, 1, 2, 4, 2, 3, 5), 3L, byrow = TRUE))
      list(args = list(list(indices_path = paths[1], distances_path = paths[2], indices = shard$indices,
                            distances = shard$distances, query_first = 1, shard_first = 1, shard_rows = 6,
                            n_vertices = 12, k = 2L, first_shard = TRUE, n_queries = -1, exclude_self = TRUE)),
           reset = function() unlink(c(paths, list.files(getwd(), "^partial", full.names = TRUE))))
    },
    # GPU stubs whose own checks come before their fixed message.
    nn_faiss_gpu_ivf_query_pilot_cpp = list(args = list(X, X, 3L, 4L, 2L, 0.9, "double")),
    Vondrel_gpu_metric_ivf_knn_v1 = list(args = list(X, 3L, "cosine", 0L, 4L, 2L)),
    NULL)
}
