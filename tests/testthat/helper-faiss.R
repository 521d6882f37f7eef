# FAISS routes and the adapter bridge.
faiss_bridge <- function() build_bridge("faiss_adapter_bridge.cpp", needs = "faiss/faiss_result_list.h")
fbcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, faiss_bridge()), ...)

faiss_search_names <- c("search_batch_size", "search_batches", "batch_query", "query_n",
                        "query_call_count", "index_build_seconds", "index_build_seconds_scope",
                        "search_seconds", "search_seconds_scope")
faiss_input_names <- c("input_type", "input_layout", "input_owns_data",
                       "float32_compatibility_conversion")

# Distances of a result as doubles, whatever their storage.
faiss_distances <- function(result) {
  d <- result$distances
  if (isS4(d)) float::dbl(d) else d
}

# Runs code with environment variables set, restoring them afterwards.
with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit({
    for (n in names(old)) if (is.na(old[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old[n]))
  }, add = TRUE)
  do.call(Sys.setenv, as.list(vars))
  force(code)
}
