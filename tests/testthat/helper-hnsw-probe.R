# The HNSW tuner probe calls nn_tune_faiss_hnsw_cpp from C++ through its
# header; the tests skip without the sources.
hnsw_probe <- function()
  build_bridge("hnsw_tuner_probe.cpp", "probe", needs = file.path("tuning", "faiss_hnsw_tuning_routine.h"))

hcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, hnsw_probe()), ...)
