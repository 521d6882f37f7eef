# Compiles a bridge/*.cpp file against the package sources' headers and links
# it against the loaded Vondrel library, so tests reach engine internals (the
# random-number kit) directly. Skips when the sources are not at hand.
engine_bridge_env <- new.env()

engine_bridge <- function(file) {
  if (!is.null(engine_bridge_env[[file]])) return(engine_bridge_env[[file]])
  src_dir <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  if (!file.exists(file.path(src_dir, "engines", "random_draws.h"))) {
    skip("package sources are not available for the engine bridge")
  }
  vondrel_so <- getLoadedDLLs()[["Vondrel"]][["path"]]
  dir <- tempfile("vondrel-engine-bridge-")
  dir.create(dir)
  file.copy(test_path("bridge", file), dir)
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I'%s'", src_dir),
               "PKG_CXXFLAGS = -ffp-contract=off"),
             file.path(dir, "Makevars"))
  out <- file.path(dir, sub("\\.cpp$", ".so", file))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(out), file, shQuote(vondrel_so)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop("could not build the engine bridge:\n", paste(log, collapse = "\n"))
  engine_bridge_env[[file]] <- dyn.load(out)
  engine_bridge_env[[file]]
}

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
