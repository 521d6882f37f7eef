# Thread-count invariance for the engine tests: run(threads) must give the
# same indices and distances, bit for bit, with one, two and many threads.
# One expectation per call; returns the first result for further checks.
knn_parts <- function(result) {
  parts <- list(indices = result[["indices"]], distances = result[["distances"]])
  # float32 distances compare by their bit patterns.
  if (isS4(parts$distances)) parts$distances <- attr(parts$distances, "Data")
  parts
}

expect_thread_invariant <- function(run, threads = c(1L, 2L, 3L, 8L, 32L)) {
  first <- run(threads[1])
  want <- knn_parts(first)
  problems <- if (is.null(want$indices)) "the result has no indices" else character()
  for (t in threads[-1]) {
    got <- knn_parts(run(t))
    for (part in c("indices", "distances")) {
      if (!identical(got[[part]], want[[part]])) {
        how <- all.equal(want[[part]], got[[part]])
        if (isTRUE(how)) how <- "equal up to rounding, not identical"
        problems <- c(problems, sprintf("%s with %d threads differ from %d thread: %s", part, t,
                                        threads[1], paste(how, collapse = "; ")))
      }
    }
  }
  expect(length(problems) == 0, paste(problems, collapse = "\n"))
  invisible(first)
}
