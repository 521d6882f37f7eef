# Scores against independent implementations on a Fashion-MNIST subset and a
# 2-D layout of it: trustworthiness and continuity against scikit-learn,
# silhouette against cluster::silhouette. Skips when a peer is missing.

python_with_sklearn <- function() {
  for (py in unique(c("/usr/bin/python3", Sys.which("python3")))) {
    if (!nzchar(py) || !file.exists(py)) next
    ok <- suppressWarnings(system2(py, c("-c", shQuote("import sklearn.manifold, numpy")),
                                   stdout = FALSE, stderr = FALSE))
    if (identical(ok, 0L)) return(py)
  }
  ""
}

fashion_subset <- function(n) {
  loader <- test_path("..", "..", "tools", "fashion_mnist.R")
  if (!file.exists(loader)) skip("tools/fashion_mnist.R is not at hand")
  env <- new.env()
  sys.source(loader, env)
  dir <- tryCatch(env$fashion_mnist_dir(), error = function(e) skip(conditionMessage(e)))
  x <- env$read_idx(file.path(dir, "t10k-images-idx3-ubyte.gz"))[seq_len(n), ]
  storage.mode(x) <- "double"
  list(x = x / 255, labels = env$read_idx(file.path(dir, "t10k-labels-idx1-ubyte.gz"))[seq_len(n)] + 1L)
}

two_d_layout <- function(x) {
  if (requireNamespace("uwot", quietly = TRUE)) {
    set.seed(7)
    return(uwot::umap(x, n_neighbors = 15, n_epochs = 200, n_threads = 1, n_sgd_threads = 1, init = "pca",
                      verbose = FALSE))
  }
  stats::prcomp(x, rank. = 2)$x
}

# One subset of 1000 images and its layout for both tests.
reference_cache <- new.env()
fashion_with_layout <- function() {
  if (is.null(reference_cache$fm)) {
    fm <- fashion_subset(1000L)
    fm$layout <- two_d_layout(fm$x)
    reference_cache$fm <- fm
  }
  reference_cache$fm
}

test_that("local trustworthiness and continuity equal scikit-learn's after its normaliser", {
  py <- python_with_sklearn()
  if (!nzchar(py)) skip("python3 with scikit-learn is not installed")
  fm <- fashion_with_layout()
  sub <- seq_len(600)
  fm$x <- fm$x[sub, ]
  layout <- fm$layout[sub, ]
  n <- nrow(layout)
  hd <- as.matrix(dist(fm$x))
  # Full high-dimensional ranking (self excluded), so ranks are exact.
  full <- t(apply(hd, 1, function(r) order(r, seq_along(r))))[, -1]
  storage.mode(full) <- "integer"
  dir <- tempfile("vondrel-sklearn-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeBin(as.vector(t(hd)), file.path(dir, "hd.bin"))
  writeBin(as.vector(t(fm$x)), file.path(dir, "x.bin"))
  writeBin(as.vector(t(layout)), file.path(dir, "y.bin"))
  script <- file.path(dir, "tc.py")
  writeLines(c(
    "import sys, numpy as np",
    "from sklearn.manifold import trustworthiness",
    "d, n, p, ks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), [int(v) for v in sys.argv[4:]]",
    "hd = np.fromfile(d + '/hd.bin').reshape(n, n)",
    "x = np.fromfile(d + '/x.bin').reshape(n, p)",
    "y = np.fromfile(d + '/y.bin').reshape(n, 2)",
    "yd = np.sqrt(((y[:, None, :] - y[None, :, :]) ** 2).sum(-1))",
    "for k in ks:",
    "    print(k, repr(trustworthiness(hd, y, n_neighbors=k, metric='precomputed')),",
    "          repr(trustworthiness(yd, x, n_neighbors=k, metric='precomputed')))"),
    script)
  ks <- c(5L, 15L)
  out <- system2(py, c(shQuote(script), shQuote(dir), n, ncol(fm$x), ks), stdout = TRUE)
  ref <- do.call(rbind, lapply(strsplit(out, " "), as.numeric))
  for (j in seq_along(ks)) {
    k <- ks[j]
    ours <- vcall("knn_structure_score_cpp", layout, full, seq_len(n), k, integer(), 0L)
    # Ours divides each row's excess by k (n - k); scikit-learn divides the
    # total by n k (2n - 3k - 1) / 2.
    scale <- (2 * n - 3 * k - 1) / (2 * (n - k))
    expect_equal(1 - ours[["local_trustworthiness"]], (1 - ref[j, 2]) * scale, tolerance = 1e-6, info = k)
    expect_equal(1 - ours[["local_continuity"]], (1 - ref[j, 3]) * scale, tolerance = 1e-6, info = k)
  }
})

test_that("silhouette on the layout equals cluster::silhouette", {
  skip_if_not_installed("cluster")
  fm <- fashion_with_layout()
  layout <- fm$layout
  got <- vcall("silhouette_score_cpp", layout, fm$labels)
  expect_equal(got, mean(cluster::silhouette(fm$labels, dist(layout))[, "sil_width"]), tolerance = 1e-12)
  # And in the data space (784 columns).
  sub <- seq_len(300)
  expect_equal(vcall("silhouette_score_cpp", fm$x[sub, ], fm$labels[sub]),
               mean(cluster::silhouette(fm$labels[sub], dist(fm$x[sub, ]))[, "sil_width"]), tolerance = 1e-12)
})
