# Layout radii (distance to the k-th nearest other point) of 1,000,000 2-D
# points with k = 15: Vondrel_layout_radii_v1 against RANN's kd-tree (nn2,
# exact, k + 1 neighbours including the point itself). Both run on one thread.
# Usage: Rscript bench/layout_radii_rann.R [n] [k] [reps]
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 1000000L
k <- if (length(args) >= 2) as.integer(args[2]) else 15L
reps <- if (length(args) >= 3) as.integer(args[3]) else 3L
suppressPackageStartupMessages({
  library(Vondrel)
  library(RANN)
})

# A two-line bridge that fetches the callable through R_GetCCallable.
bridge_dir <- tempfile("radii-bridge-")
dir.create(bridge_dir)
writeLines(c(
  "#include <R.h>", "#include <Rinternals.h>", "#include <R_ext/Rdynload.h>",
  "SEXP radii_bridge(SEXP layout, SEXP k) {",
  "  SEXP (*f)(SEXP, SEXP) = (SEXP (*)(SEXP, SEXP))R_GetCCallable(\"Vondrel\", \"Vondrel_layout_radii_v1\");",
  "  return f(layout, k);",
  "}"), file.path(bridge_dir, "radii_bridge.c"))
old <- setwd(bridge_dir)
invisible(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "radii_bridge.c"), stdout = FALSE, stderr = FALSE))
setwd(old)
dll <- dyn.load(file.path(bridge_dir, paste0("radii_bridge", .Platform$dynlib.ext)))
radii <- function(layout, k) .Call(getNativeSymbolInfo("radii_bridge", dll), layout, k)

set.seed(2026)
layouts <- list(
  uniform = matrix(runif(2 * n), n, 2),
  # Clusters of very different spread, like a UMAP layout.
  clustered = {
    centres <- matrix(rnorm(40, sd = 20), 20, 2)
    g <- sample(20, n, TRUE)
    centres[g, ] + matrix(rnorm(2 * n), n, 2) * rep(rexp(20)[g], 2)
  })

timed <- function(f) {
  t <- numeric(reps)
  for (r in seq_len(reps)) t[r] <- system.time(value <- f())[["elapsed"]]
  list(value = value, median = median(t))
}
cat(sprintf("layout radii, n = %d, k = %d, median of %d runs (machine shared with other jobs)\n", n, k, reps))
for (name in names(layouts)) {
  x <- layouts[[name]]
  ours <- timed(function() radii(x, k))
  rann <- timed(function() nn2(x, k = k + 1L, treetype = "kd", searchtype = "standard")$nn.dists[, k + 1L])
  cat(sprintf("%-10s Vondrel %6.2f s   RANN kd-tree %6.2f s   ratio RANN/Vondrel %.2f   max |difference| %.3g\n",
              name, ours$median, rann$median, rann$median / ours$median, max(abs(ours$value - rann$value))))
}
