# The calibration dataset suite: each dataset has a name (written into every
# measurement), the tuning shape group it stands for and a builder. Real data
# is Fashion-MNIST from Debian's dataset-fashion-mnist; the groups it cannot
# stand for get clustered Gaussian mixtures drawn with a fixed seed. The
# training images stand for "large_high_dim", the 10,000 test images for
# "small_n", a 32-column projection of the training images for
# "medium_low_dim" and a 500,000-row mixture for "large_low_dim".
# Built matrices and their exact neighbours are cached under
# tools/calibration/.cache (not committed), so a rerun skips the work.

source(file.path("tools", "fashion_mnist.R"))

calibration_cache_dir <- function() {
  d <- Sys.getenv("VONDREL_CALIBRATION_CACHE", file.path("tools", "calibration", ".cache"))
  dir.create(d, recursive = TRUE, showWarnings = FALSE)
  d
}

# Clustered mixture: `centers` Gaussian clusters of unequal size and spread
# around uniform centres, so the neighbour structure is neither uniform noise
# nor trivially separable.
clustered_mixture <- function(n, p, centers, seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  mu <- matrix(runif(centers * p, -10, 10), centers, p)
  w <- rgamma(centers, 2)
  lab <- sample.int(centers, n, replace = TRUE, prob = w / sum(w))
  spread <- runif(centers, 0.5, 2.5)
  mu[lab, , drop = FALSE] + matrix(rnorm(n * p), n, p) * spread[lab]
}

# Gaussian random projection of Fashion-MNIST to p columns (fixed seed).
projected_fashion_mnist <- function(x, p, seed) {
  set.seed(seed)
  r <- matrix(rnorm(ncol(x) * p), ncol(x), p) / sqrt(p)
  x %*% r
}

.fmnist <- local({ cache <- NULL; function() { if (is.null(cache)) cache <<- load_fashion_mnist(); cache } })

calibration_datasets <- list(
  fmnist_train = list(group = "large_high_dim", build = function() .fmnist()$train),
  fmnist_test = list(group = "small_n", build = function() .fmnist()$test),
  fmnist_train_proj32 = list(group = "medium_low_dim", build = function() projected_fashion_mnist(.fmnist()$train, 32, 2003)),
  mixture_500k_16 = list(group = "large_low_dim", build = function() clustered_mixture(500000, 16, 200, 2005))
)

# The IVF-PQ fast-scan tables key their "cpu" rows by their own shape groups
# (small_high_dim: at most 4,999 rows and 1,024 columns or more;
# small_low_dim: at most 49,999 rows and 1,023 columns or fewer;
# large_high_dim; large_low_dim), a vocabulary apart from the tuning groups
# above. Three suite datasets stand for one of them each; small_high_dim gets
# a mixture of its own, kept out of calibration_datasets so the sweeps over
# the tuning groups do not pick it up.
fastscan_only_datasets <- list(
  mixture_4k_1024 = list(group = "small_n", fastscan_group = "small_high_dim",
                         build = function() clustered_mixture(4000, 1024, 40, 2011))
)
fastscan_groups <- c(mixture_4k_1024 = "small_high_dim", fmnist_test = "small_low_dim",
                     fmnist_train = "large_high_dim", mixture_500k_16 = "large_low_dim")

# Rows whose neighbours are checked: every row up to 60,000, else a fixed
# sample of 5,000 (recall is then an estimate from that sample).
evaluation_rows <- function(n, seed = 7L) {
  if (n <= 60000) return(seq_len(n))
  set.seed(seed)
  sort(sample.int(n, 5000))
}

load_calibration_dataset <- function(name) {
  path <- file.path(calibration_cache_dir(), paste0(name, ".rds"))
  if (file.exists(path)) return(readRDS(path))
  x <- c(calibration_datasets, fastscan_only_datasets)[[name]]$build()
  storage.mode(x) <- "double"
  saveRDS(x, path, compress = FALSE)
  x
}

# Neighbours of the query rows `rows` searched with one neighbour more: each
# row's own index dropped, the first k kept.
drop_own_rows <- function(got, rows, k)
  t(vapply(seq_along(rows), function(i) { g <- got[i, ]; g <- g[g != rows[i]]; g[seq_len(k)] }, integer(k)))

vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")

# Exact neighbours (self excluded) of the evaluation rows, k up to `kmax`,
# of the metric's view of the data (see metric_view).
exact_neighbours <- function(name, x, metric, route_metric, kmax, threads) {
  path <- file.path(calibration_cache_dir(), sprintf("%s_%s_k%d.rds", name, metric, kmax))
  if (file.exists(path)) return(readRDS(path))
  rows <- evaluation_rows(nrow(x))
  if (length(rows) == nrow(x)) {
    idx <- vc("nn_cpp", x, x, kmax, route_metric, FALSE, FALSE, 0, TRUE, threads, TRUE)$indices
  } else {
    # k + 1 neighbours of the sampled rows, then each row's own index dropped.
    got <- vc("nn_cpp", x, x[rows, , drop = FALSE], kmax + 1L, route_metric, FALSE, FALSE, 0, TRUE, threads, FALSE)$indices
    idx <- drop_own_rows(got, rows, kmax)
  }
  truth <- list(rows = rows, indices = idx)
  saveRDS(truth, path, compress = FALSE)
  truth
}

# recall@k: the share of the exact k neighbours found, over the evaluation rows.
recall_at_k <- function(found, truth, k) {
  f <- found[truth$rows, seq_len(k), drop = FALSE]
  e <- truth$indices[, seq_len(k), drop = FALSE]
  n <- nrow(e)
  key <- function(m) as.numeric(row(m)) * 1e7 + as.numeric(m)
  sum(key(f) %in% key(e)) / (n * k)
}

# The native NN-descent engine searches euclidean and inner-product
# neighbours; cosine and correlation neighbours are the euclidean neighbours
# of the rows scaled to unit length (centred first for correlation), which is
# how those metrics reach it.
metric_view <- function(x, metric) {
  if (metric == "correlation") x <- x - rowMeans(x)
  if (metric %in% c("cosine", "correlation")) {
    len <- sqrt(rowSums(x * x))
    len[len == 0] <- 1
    return(list(x = x / len, route_metric = "euclidean"))
  }
  list(x = x, route_metric = metric)
}
