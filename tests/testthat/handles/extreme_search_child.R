# Child process: builds one handle of every kind with extreme parameters and
# searches each with extreme counts and widths. Every call must end in a
# result or an R error; prints one line per outcome class. Argument: none.
suppressMessages(library(Vondrel))
vc <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
set.seed(4)
x <- matrix(rnorm(160 * 6), 160, 6)
big <- .Machine$integer.max
na <- NA_integer_
outcome <- function(expr) tryCatch({ force(expr); "ok" }, error = function(e) "error")
results <- character()
note <- function(label, value) { results[[label]] <<- value; if (nzchar(Sys.getenv("VONDREL_TRACE"))) message(format(Sys.time(), "%H:%M:%OS2"), " ", label, ": ", value) }

handles <- list(hnsw = vc("nn_faiss_hnsw_index_build_float32_cpp", x, big, big, big, "euclidean", "euclidean", big))
for (kind in c("flat", "ivf", "ivfpq", "ivfpq_fastscan", "nsg", "nndescent")) {
  for (v in list(big, na, 0L)) {
    label <- sprintf("build %s %s", kind, format(v))
    if (nzchar(Sys.getenv("VONDREL_TRACE"))) message("start ", label)
    h <- tryCatch(vc("nn_faiss_index_build_float32_cpp", x, kind, v, v, v, v, v,
                     v, v, if (identical(v, big)) 3L else v, "euclidean", "euclidean", if (kind == "flat") v else 2L),
                  error = function(e) conditionMessage(e))
    note(label, if (is.character(h)) "error" else "ok")
    if (!is.character(h)) handles[[paste(kind, format(v))]] <- h
  }
}
for (name in names(handles)) {
  h <- handles[[name]]
  search <- if (name == "hnsw") "nn_faiss_hnsw_index_search_float32_cpp" else "nn_faiss_index_search_float32_cpp"
  for (k in list(5L, 159L, 160L, big, na)) for (w in list(big, na)) for (ex in c(FALSE, TRUE)) {
    threads <- if (identical(k, 5L)) big else 2L
    note(sprintf("%s k=%s w=%s ex=%s", name, format(k), format(w), ex),
         outcome(vc(search, h, if (ex) x else x[1:7, ], k, ex, w, threads, "float")))
  }
}
cat(sprintf("calls=%d ok=%d error=%d\n", length(results), sum(results == "ok"), sum(results == "error")))
