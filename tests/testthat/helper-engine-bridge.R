# Engine internals (the random-number kit, float keys) reached directly
# through test bridges.
engine_bridge <- function(file) build_bridge(file, needs = "engines/random_draws.h")

ecall <- function(file, fn, ...) .Call(getNativeSymbolInfo(fn, engine_bridge(file)), ...)

# Exact self-KNN through nn_cpp (self excluded), the reference of the
# approximate engines' exact cases.
exact_self_knn <- function(x, k, metric = "euclidean") {
  r <- vcall("nn_cpp", x, x, as.integer(k), metric, FALSE, FALSE, 0, FALSE, 1L, TRUE)
  list(indices = r$indices, distances = r$distances)
}

# Mean share of the reference neighbours found per row.
knn_recall <- function(found, truth) {
  mean(vapply(seq_len(nrow(truth)), function(i) length(intersect(found[i, ], truth[i, ])), numeric(1))) / ncol(truth)
}

# Small clustered fixture with integer coordinates (float arithmetic exact).
clustered_fixture <- function(n = 400, d = 6, clusters = 8, seed = 11) {
  set.seed(seed)
  centres <- matrix(sample(-60:60, clusters * d, replace = TRUE), clusters, d)
  lab <- rep_len(seq_len(clusters), n)
  x <- centres[lab, , drop = FALSE] + matrix(sample(-6:6, n * d, replace = TRUE), n, d)
  storage.mode(x) <- "double"
  x
}
