# Posting search against brute force, its checks and report; the distant-row
# audit's order and the synthetic source's values.

posting_search <- function(query_spec, prefix, centers, first_row = 1, count, k = 3L, nprobe, block_rows = 5L,
                           workers = 1L, exclude_self = FALSE, posting_rows, verbose = FALSE) {
  p <- posting_paths(prefix)
  ccall("Vondrel_posting_search_v1", query_spec, p[1], p[2], p[3], centers, first_row, count, k,
        nprobe, block_rows, workers, exclude_self, posting_rows, verbose)
}

search_fixture <- function() {
  set.seed(11)
  n <- 60L
  m <- matrix(round(runif(n * 4) * 16) / 4, n, 4)
  m[7, ] <- m[3, ]  # equal rows: a tie broken by id
  centers <- m[c(32, 52, 55, 34, 15), ] + 0.25
  spec <- write_f32_source(m)
  prefix <- tempfile("search")
  capture.output(posting_build(spec, centers, prefix, chunk_rows = 16L))
  list(m = m, centers = centers, spec = spec, prefix = prefix, labels = nearest_labels(m, centers))
}

# Brute force over the rows of the lists each query probes: ids and distances.
brute_force <- function(fx, queries, qids, k, nprobe, exclude_self) {
  q32 <- as_f32(queries); m32 <- as_f32(fx$m); c32 <- as_f32(fx$centers)
  ids <- matrix(0L, nrow(queries), k); dist <- matrix(0, nrow(queries), k)
  probed <- integer()
  for (i in seq_len(nrow(queries))) {
    cd <- apply(c32, 1, function(cc) ordered_sq_dist(q32[i, ], cc))
    lists <- order(cd, seq_along(cd))[seq_len(nprobe)]
    probed <- union(probed, lists)
    rows <- which(fx$labels %in% lists)
    if (exclude_self) rows <- setdiff(rows, qids[i])
    d <- vapply(rows, function(r) ordered_sq_dist(q32[i, ], m32[r, ]), 0)
    o <- order(d, rows)[seq_len(k)]
    ids[i, ] <- rows[o]
    dist[i, ] <- sqrt(d[o])
  }
  list(indices = ids, distances = dist, probed = probed)
}

test_that("probing every list equals brute force; fewer probes, brute force over the probed lists", {
  fx <- search_fixture()
  for (nprobe in c(5L, 2L, 1L)) for (exclude in c(FALSE, TRUE)) {
    r <- posting_search(fx$spec, fx$prefix, fx$centers, first_row = 3, count = 20, k = 4L, nprobe = nprobe,
                        exclude_self = exclude, posting_rows = 60)
    want <- brute_force(fx, fx$m[3:22, ], 3:22, 4L, nprobe, exclude)
    info <- sprintf("nprobe %d, exclude_self %s", nprobe, exclude)
    expect_identical(r$indices, want$indices, info = info)
    expect_identical(r$distances, want$distances, info = info)
    expect_identical(r$exact, nprobe == 5L, info = info)
    lens <- tabulate(fx$labels, 5)
    expect_identical(r$posting_read_bytes, (4 * 4 + 4) * sum(lens[want$probed]), info = info)
    # Candidates: every row of the probed lists, the query's own row left out.
    own <- if (exclude) 1 else 0
    expect_equal(r$candidate_count, vapply(1:20, function(i) {
      cd <- apply(as_f32(fx$centers), 1, function(cc) ordered_sq_dist(as_f32(fx$m[i + 2, ]), cc))
      sum(lens[order(cd, seq_along(cd))[seq_len(nprobe)]]) - own
    }, 0), info = info)
    if (exclude) expect_false(any(r$indices == 3:22), info = info)
  }
  expect_identical(names(r), c("indices", "distances", "candidate_count", "posting_read_bytes", "provider",
                               "backend_used", "method", "residency", "device_ids", "exact",
                               "index_build_seconds", "search_seconds", "total_seconds",
                               "peak_ram_bytes_estimate", "peak_device_bytes"))
  # Heaps, query rows and a block.
  expect_identical(r$peak_ram_bytes_estimate, 16 * 20 * 4 + 4 * 4 * (20 + 5) + 67108864)
  expect_identical(r$search_seconds, r$total_seconds)
  expect_identical(r[c("provider", "backend_used", "method", "residency")],
                   list(provider = "Vondrel", backend_used = "vondrel_cpu_posting_scan",
                        method = "physical_postings", residency = "file-backed"))
  # The equal rows 3 and 7 come in id order.
  r <- posting_search(fx$spec, fx$prefix, fx$centers, first_row = 3, count = 1, k = 2L, nprobe = 5L,
                      posting_rows = 60)
  expect_identical(r$indices, matrix(c(3L, 7L), 1))
})

test_that("the search gives the same result for every worker count and block size", {
  fx <- search_fixture()
  runs <- lapply(list(c(1, 5), c(3, 5), c(8, 1), c(2, 1000)), function(s)
    posting_search(fx$spec, fx$prefix, fx$centers, count = 60, k = 5L, nprobe = 2L,
                   block_rows = as.integer(s[2]), workers = as.integer(s[1]), posting_rows = 60))
  for (r in runs[-1]) {
    expect_identical(r$indices, runs[[1]]$indices)
    expect_identical(r$distances, runs[[1]]$distances)
    expect_identical(r$candidate_count, runs[[1]]$candidate_count)
  }
})

test_that("the memory estimate is 16 count k + 4 D (count + block_rows) + 2^26 whatever is probed", {
  fx <- search_fixture()
  cases <- list(c(count = 20, k = 4, nprobe = 5, block_rows = 5), c(count = 20, k = 4, nprobe = 1, block_rows = 5),
                c(count = 3, k = 2, nprobe = 2, block_rows = 64), c(count = 60, k = 5, nprobe = 4, block_rows = 1))
  for (case in cases) {
    r <- posting_search(fx$spec, fx$prefix, fx$centers, count = case[["count"]], k = as.integer(case[["k"]]),
                        nprobe = as.integer(case[["nprobe"]]), block_rows = as.integer(case[["block_rows"]]),
                        posting_rows = 60)
    expect_identical(r$peak_ram_bytes_estimate,
                     16 * case[["count"]] * case[["k"]] + 4 * 4 * (case[["count"]] + case[["block_rows"]]) + 67108864,
                     info = paste(names(case), case, collapse = ", "))
  }
})

test_that("selected rows, query id files and memory queries", {
  fx <- search_fixture()
  sel <- c(9, 2, 40)
  r <- posting_search(c(fx$spec, list(selected_rows = sel)), fx$prefix, fx$centers, count = 3, k = 3L,
                      nprobe = 2L, exclude_self = TRUE, posting_rows = 60)
  expect_identical(r$indices, brute_force(fx, fx$m[sel, ], sel, 3L, 2L, TRUE)$indices)
  # Query ids from a file: query i is excluded as the row the file names.
  idfile <- tempfile()
  writeBin(as.integer(rev(seq_len(60))), idfile, size = 4)
  r <- posting_search(c(fx$spec, list(query_ids_path = idfile)), fx$prefix, fx$centers, first_row = 5,
                      count = 4, k = 3L, nprobe = 5L, exclude_self = TRUE, posting_rows = 60)
  expect_identical(r$indices, brute_force(fx, fx$m[5:8, ], 56:53, 3L, 5L, TRUE)$indices)
  mem <- list(format = "memory", data = fx$m[10:12, ], nrow = 3L, ncol = 4L)
  r <- posting_search(mem, fx$prefix, fx$centers, count = 3, k = 3L, nprobe = 5L, posting_rows = 60)
  expect_identical(r$indices, brute_force(fx, fx$m[10:12, ], 1:3, 3L, 5L, FALSE)$indices)
})

test_that("search refusals", {
  fx <- search_fixture()
  p <- posting_paths(fx$prefix)
  s <- function(...) {
    a <- modifyList(list(query_spec = fx$spec, prefix = fx$prefix, centers = fx$centers, count = 3, nprobe = 2L,
                         posting_rows = 60), list(...))
    do.call(posting_search, a)
  }
  bad_offsets <- tempfile("off")
  for (f in 1:2) file.copy(p[f], posting_paths(bad_offsets)[f])
  writeBin(c(0L, 0L, 5L, 0L, 3L, 0L, 60L, 0L, 40L, 0L, 60L, 0L), posting_paths(bad_offsets)[3], size = 4)
  short <- tempfile("short")
  for (f in c(1, 3)) file.copy(p[f], posting_paths(short)[f])
  writeBin(1:59, posting_paths(short)[2], size = 4)
  zero_id <- tempfile("zero")
  for (f in c(1, 3)) file.copy(p[f], posting_paths(zero_id)[f])
  writeBin(c(0L, 2:60), posting_paths(zero_id)[2], size = 4)
  cases <- list(
    list(list(centers = fx$centers[1, , drop = FALSE]), "Posting search dimensions or buffers are invalid"),
    list(list(nprobe = 6L), "Posting search dimensions or buffers are invalid"),
    list(list(nprobe = 0L), "Posting search dimensions or buffers are invalid"),
    list(list(k = 60L, exclude_self = TRUE), "Posting search dimensions or buffers are invalid"),
    list(list(count = 100001), "Posting search dimensions or buffers are invalid"),
    list(list(first_row = 59, count = 3), "Posting search dimensions or buffers are invalid"),
    list(list(workers = 0L), "Posting search dimensions or buffers are invalid"),
    list(list(block_rows = 0L), "Posting search dimensions or buffers are invalid"),
    list(list(posting_rows = 61), "Posting feature or ID file has the wrong size"),
    list(list(prefix = short), "Posting feature or ID file has the wrong size"),
    list(list(prefix = bad_offsets), "Posting offsets are not ordered"),
    list(list(prefix = zero_id, nprobe = 5L), "Posting row ID is invalid"),
    list(list(centers = rbind(fx$centers[1:4, ], c(NaN, 0, 0, 0))), "Posting center is nonfinite"),
    list(list(centers = rbind(fx$centers[1:4, ], c(1e39, 0, 0, 0))), "Posting center is nonfinite"),
    list(list(query_spec = c(fx$spec, list(selected_rows = c(1, 2, 3))), first_row = 2),
         "Selected posting rows require first_row = 1"),
    list(list(query_spec = c(fx$spec, list(selected_rows = c(1, 2)))), "Selected posting row count differs from batch"),
    list(list(query_spec = c(fx$spec, list(selected_rows = c(1, 2.5, 3)))), "Selected query row is outside the source"),
    list(list(query_spec = c(fx$spec, list(selected_rows = c(1, 0, 3)))), "Selected query row is outside the source"),
    list(list(query_spec = c(fx$spec, list(query_ids_path = p[3]))), "Posting query ID file has the wrong size"),
    list(list(k = 30L, nprobe = 1L), "Probed postings contain fewer than k neighbors"),
    # The query descriptor is parsed before any other argument is converted.
    list(list(query_spec = list(format = "F32", path = p[1], nrow = 60, ncol = 4), k = "a"),
         "File-backed KNN requires f32 or fbin input"),
    list(list(query_spec = list(format = "view", source = fx$spec, first = 61, nrow = 1), centers = "a"),
         "KNN view exceeds its source"),
    list(list(k = "a"), "Not compatible with requested type: [type=character; target=integer]."))
  for (case in cases)
    expect_error(do.call(s, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  # k equal to the posting rows passes without exclude_self.
  expect_identical(dim(s(k = 60L, nprobe = 5L)$indices), c(3L, 60L))
  # The largest float rounds to itself: accepted.
  expect_silent(s(centers = rbind(fx$centers[1:4, ], c(3.4028235e38, 0, 0, 0))))
})

test_that("a batch with more probe entries than one run holds is searched in runs", {
  # 1,000 lists of one row each (a row is its own centre); 100,000 queries
  # probing 321 lists: 32.1 million probe entries, two runs of queries.
  set.seed(21)
  centers <- matrix(runif(2000), 1000, 2)
  prefix <- tempfile("runs")
  capture.output(posting_build(write_f32_source(centers), centers, prefix, chunk_rows = 1000L))
  queries <- write_f32_source(matrix(runif(2e5), 1e5, 2))
  search <- function(first_row, count)
    posting_search(queries, prefix, centers, first_row = first_row, count = count, k = 80L, nprobe = 321L,
                   block_rows = 64L, workers = 4L, posting_rows = 1000)
  r <- search(1, 1e5)
  expect_identical(dim(r$indices), c(100000L, 80L))
  # The estimate is the formula's alone; the runs bound the probe lists apart from it.
  expect_identical(r$peak_ram_bytes_estimate, 16 * 1e5 * 80 + 4 * 2 * (1e5 + 64) + 67108864)
  expect_lte(r$posting_read_bytes, 2 * 1000 * (4 * 2 + 4))
  # The same answers as two batches that each fit one run.
  halves <- list(search(1, 5e4), search(50001, 5e4))
  expect_identical(r$indices, rbind(halves[[1]]$indices, halves[[2]]$indices))
  expect_identical(r$distances, rbind(halves[[1]]$distances, halves[[2]]$distances))
  expect_identical(r$candidate_count, rep(321, 1e5))
})

test_that("verbose search prints one line per probed list by the list-count rule", {
  fx <- search_fixture()
  out <- capture.output(invisible(posting_search(fx$spec, fx$prefix, fx$centers, count = 60, nprobe = 5L,
                                                 posting_rows = 60, verbose = TRUE)))
  expect_identical(out, sprintf("Posting search: %d/5 lists", 1:5))
  # 20 centres: only lists 2, 4, ... that some query probes print.
  set.seed(3)
  m <- matrix(runif(200 * 2), 200, 2)
  centers <- m[1:20, ] + 1e-3
  spec <- write_f32_source(m)
  prefix <- tempfile("twenty")
  r <- capture.output(b <- posting_build(spec, centers, prefix, chunk_rows = 200L))
  out <- capture.output(invisible(posting_search(spec, prefix, centers, count = 1, k = 1L, nprobe = 3L,
                                                 posting_rows = 200, verbose = TRUE)))
  cd <- apply(as_f32(centers), 1, function(cc) ordered_sq_dist(as_f32(m[1, ]), cc))
  lists <- sort(order(cd, 1:20)[1:3])
  lists <- lists[lists %% 2 == 0 & b$counts[lists] >= 0]
  expect_identical(out, sprintf("Posting search: %d/20 lists", lists))
})

audit <- function(spec, centers, sample, chunk_rows = 4L, workers = 1L, candidate_rows = 0L)
  ccall("Vondrel_posting_distant_rows_v1", list(spec = spec, centers = centers, sample = sample,
                                                chunk_rows = chunk_rows, workers = workers,
                                                candidate_rows = candidate_rows))

test_that("the audit orders rows by descending distance, ties by descending row", {
  m <- cbind(c(0, 3, 1, 3, 2, 0, 5, 1, 4, 3), 0)
  spec <- write_f32_source(m)
  centers <- rbind(c(0, 0), c(100, 0))
  r <- audit(spec, centers, sample = 4L)
  # Distances 0 9 1 9 4 0 25 1 16 9: the cut at 9 keeps the larger rows.
  expect_identical(r$indices, c(7L, 9L, 10L, 4L))
  expect_identical(names(r), c("indices", "provider", "backend_used", "method"))
  expect_identical(r$backend_used, "vondrel_cpu_posting_audit")
  expect_identical(audit(spec, centers, sample = 10L, workers = 3L)$indices, c(7L, 9L, 10L, 4L, 2L, 5L, 8L, 3L, 6L, 1L))
  # Candidates of 10 rows in 3 slices: rows 2, 6 and 9.
  expect_identical(audit(spec, centers, sample = 3L, candidate_rows = 3L)$indices, c(9L, 2L, 6L))
  expect_error(audit(list(format = "memory", data = m, nrow = 10L, ncol = 2L), centers, 2L),
               "Posting audit dimensions or controls are invalid.", fixed = TRUE)
  for (bad in list(list(sample = 11L), list(sample = 0L), list(candidate_rows = 2L, sample = 3L),
                   list(candidate_rows = 11L, sample = 3L), list(chunk_rows = 0L, sample = 3L),
                   list(workers = 0L, sample = 3L), list(centers = centers[1, , drop = FALSE], sample = 3L)))
    expect_error(do.call(audit, modifyList(list(spec = spec, centers = centers), bad)),
                 "Posting audit dimensions or controls are invalid.", fixed = TRUE)
  expect_error(audit(spec, rbind(c(0, 0), c(1e39, 0)), 2L), "Posting centers must be finite float32 values.",
               fixed = TRUE)
})

test_that("the synthetic source holds its float values and repeats every 10,007 rows", {
  n <- 10009L
  f <- function(x) as_f32(x)
  j <- 0:2
  value <- function(r) f(f(j * f(0.01)) + f(f(r %% 10007) / f(10007)))
  # A centre at row 0's exact values: rows 1 and 10008 (1-based) lie at 0.
  centers <- rbind(value(0), c(-50, -50, -50))
  r <- audit(list(format = "synthetic", nrow = n, ncol = 3L), centers, sample = n, chunk_rows = 1000L, workers = 2L)
  d <- vapply(0:(n - 1), function(i) {
    x <- value(i)
    min(ordered_sq_dist(x, centers[1, ]), ordered_sq_dist(x, centers[2, ]))
  }, 0)
  expect_identical(r$indices, order(-d, -seq_len(n)))
  expect_identical(tail(r$indices, 2), c(10008L, 1L))
  sampled <- audit(list(format = "synthetic", nrow = n, ncol = 3L), centers, sample = 5L, candidate_rows = 7L)
  rows <- as.integer(floor((2 * (0:6) + 1) * n / 14) + 1)
  expect_identical(sampled$indices, rows[order(-d[rows], -rows)][1:5])
})
