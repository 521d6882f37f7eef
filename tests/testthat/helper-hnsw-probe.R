# Compiles the HNSW tuner probe once per session against the package's tuning
# header and the loaded Vondrel library; the tests skip without the sources.
hnsw_probe_env <- new.env()

hnsw_probe <- function() {
  if (is.null(hnsw_probe_env$dll))
    hnsw_probe_env$dll <- build_probe("hnsw_tuner_probe.cpp",
                                      file.path("tuning", "faiss_hnsw_tuning_routine.h"),
                                      "HNSW tuner probe", link_vondrel = TRUE)
  hnsw_probe_env$dll
}

hcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, hnsw_probe()), ...)
