# Saved outputs of the single-precision engines: a table of fixed inputs,
# settings, seeds and thread counts whose results must never change, kept as
# one digest per case in reference/engine_outputs.rds (written by
# reference/engine_outputs.R). Shared by that script and the test.

# Inputs whose float sums round at almost every step, so any change in the
# order of the additions shows in the keys: d below one SIMD block, between
# blocks, and several blocks with a remainder.
engine_output_inputs <- function() {
  set.seed(2801)
  blob <- function(n, d, clusters) {
    centres <- matrix(rnorm(clusters * d, sd = 4), clusters, d)
    centres[rep_len(seq_len(clusters), n), , drop = FALSE] + matrix(rnorm(n * d), n, d)
  }
  list(d7 = blob(300, 7, 5), d40 = blob(400, 40, 6), d100 = blob(500, 100, 8))
}

# Bytes of what a case returns that must stay fixed: indices and distances
# (float32 distances by their bit patterns), or a whole matrix with its
# attributes.
engine_output_bytes <- function(result) {
  if (is.list(result)) {
    parts <- result[intersect(c("indices", "distances", "candidates", "query_rows"), names(result))]
    parts <- lapply(parts, function(p) if (isS4(p)) attr(p, "Data") else p)
  } else {
    parts <- result
  }
  serialize(parts, NULL, version = 2)
}

engine_output_digest <- function(result) {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(engine_output_bytes(result), path)
  unname(tools::md5sum(path))
}

# Named list of functions of no argument, each running one case through
# `call` (a function of a routine name and its arguments).
engine_output_cases <- function(call, as_f32) {
  xs <- engine_output_inputs()
  cases <- list()
  add <- function(name, f) cases[[name]] <<- f
  for (xn in names(xs)) {
    x <- xs[[xn]]
    for (threads in c(1L, 15L)) {
      for (metric in c("euclidean", "inner_product")) {
        for (seed in c(5L, 77L)) {
          add(sprintf("nndescent %s %s seed %d threads %d", xn, metric, seed, threads), local({
            x <- x; metric <- metric; seed <- seed; threads <- threads
            function() call("nndescent_self_knn_cpp", x, 10L, 14L, 6L, 70L, 4L, seed, TRUE, threads, metric)
          }))
        }
        add(sprintf("nndescent float32 %s %s threads %d", xn, metric, threads), local({
          x <- x; metric <- metric; threads <- threads
          function() call("nndescent_self_knn_float32_cpp", as_f32(x), 8L, 20L, 3L, 200L, 2L, 13L, TRUE, threads,
                          metric)
        }))
      }
      add(sprintf("nndescent seeding only %s threads %d", xn, threads), local({
        x <- x; threads <- threads
        function() call("nndescent_self_knn_cpp", x, 6L, 40L, 0L, 40L, 3L, 9L, TRUE, threads, "euclidean")
      }))
      for (p in list(c(8L, 2L, 3L), c(16L, 3L, 41L), c(40L, 1L, 8L))) {
        add(sprintf("ivf %s nlist %d nprobe %d seed %d threads %d", xn, p[1], p[2], p[3], threads), local({
          x <- x; p <- p; threads <- threads
          function() call("ivf_self_knn_cpp", x, 12L, p[1], p[2], p[3], TRUE, threads)
        }))
      }
      add(sprintf("projection window %s threads %d", xn, threads), local({
        x <- x; threads <- threads
        function() call("landmark_projection_knn_approx_cpp", x[1:200, ], x[201:300, ], 7L, 12L, 9L, 31L, TRUE,
                        threads)
      }))
    }
    graph <- call("nndescent_self_knn_cpp", x, 12L, 16L, 3L, 60L, 2L, 3L, FALSE, 1L, "euclidean")$indices
    flags <- matrix(seq_along(graph) %% 3L == 0L, nrow(graph))
    add(sprintf("candidate matrix %s", xn), local({
      graph <- graph
      function() call("nndescent_candidate_matrix_cpp", graph, 3L, 6L)
    }))
    for (rev in c(TRUE, FALSE)) {
      for (active in c(TRUE, FALSE)) {
        add(sprintf("adaptive candidate matrix %s reverse %s active %s", xn, rev, active), local({
          graph <- graph; flags <- flags; rev <- rev; active <- active
          function() call("nndescent_candidate_matrix_adaptive_cpp", graph, flags, 4L, 5L, rev, active)
        }))
      }
      add(sprintf("adaptive candidate subset %s reverse %s", xn, rev), local({
        graph <- graph; flags <- flags; rev <- rev
        function() call("nndescent_candidate_matrix_adaptive_subset_cpp", graph, flags, 2L, 7L, rev)
      }))
    }
    for (metric in c("euclidean", "inner_product")) {
      for (vamana in c(TRUE, FALSE)) {
        add(sprintf("graph prune %s %s vamana %s", xn, metric, vamana), local({
          x <- x; graph <- graph; metric <- metric; vamana <- vamana
          function() call("graph_prune_candidate_graph_cpp", x, graph, 8L, 1.1, metric, 2L, 1e9, vamana)
        }))
      }
      add(sprintf("graph prune float32 %s %s", xn, metric), local({
        x <- x; graph <- graph; metric <- metric
        function() call("graph_prune_candidate_graph_float32_cpp", as_f32(x), graph, 6L, 1.3, metric, 1L, 1e9,
                        TRUE)
      }))
    }
  }
  cases
}
