# Shard merge: one query batch's shard result folded into the partial graph files.

merge_shard <- function(paths, res, query_first, shard_first, shard_rows, n, k, first_shard,
                        exclude_self = TRUE, n_queries = -1, ...) {
  spec <- list(indices_path = paths[[1]], distances_path = paths[[2]], indices = res$indices,
               distances = res$distances, query_first = query_first, shard_first = shard_first,
               shard_rows = shard_rows, n_vertices = n, k = as.integer(k), first_shard = first_shard,
               n_queries = n_queries, exclude_self = exclude_self)
  over <- list(...)
  spec[names(over)] <- over
  ccall("Vondrel_merge_knn_shard_v1", spec)
}

# The batch search of query rows qf .. qf + qn - 1 against reference rows
# sf .. sf + sn - 1 of one resident matrix (shard-local 1-based indices).
shard_search <- function(x, qf, qn, sf, sn, kk) {
  src <- memory_source(x, nrow(x), ncol(x))
  knn_batch(view_source(src, qf, qn), view_source(src, sf, sn), seq_len(qn), kk, block_rows = 16L)
}

# Every (shard, batch) result for k neighbours without self: k + 1 per shard.
shard_results <- function(x, shards, batches, k) {
  lapply(shards, function(s) lapply(batches, function(b)
    shard_search(x, b[1], b[2], s[1], s[2], min(k + 1, s[2]))))
}

# Builds the graph: shards in `order`, the first one's batches ascending, the
# later ones' batches in a random order.
build_sharded <- function(paths, results, shards, batches, n, k, order, seed = 1) {
  set.seed(seed)
  for (pos in seq_along(order)) {
    s <- order[pos]
    border <- if (pos == 1) seq_along(batches) else sample(length(batches))
    for (b in border) merge_shard(paths, results[[s]][[b]], batches[[b]][1], shards[[s]][1], shards[[s]][2],
                                  n, k, first_shard = pos == 1)
  }
}

new_paths <- function() {
  d <- tempfile("merge")
  dir.create(d)
  c(file.path(d, "graph.idx"), file.path(d, "graph.dist"))
}

n <- 90; d <- 6; k <- 5
x <- float_matrix(n, d, seed = 42)
shards <- list(c(1, 23), c(24, 17), c(41, 37), c(78, 13))
batches <- list(c(1, 30), c(31, 34), c(65, 26))

test_that("shards merged in any order give the files of one exact search", {
  exact <- knn_batch(memory_source(x, n, d), memory_source(x, n, d), seq_len(n), k, exclude_self = TRUE)
  ref <- new_paths()
  write_graph(exact$indices, exact$distances, ref[1], ref[2])
  results <- shard_results(x, shards, batches, k)
  # The shard that ends the reference first, last, and two others.
  orders <- list(1:4, c(4, 1, 2, 3), c(4, 3, 2, 1), c(2, 4, 1, 3))
  for (i in seq_along(orders)) {
    p <- new_paths()
    res <- build_sharded(p, results, shards, batches, n, k, orders[[i]], seed = i)
    expect_identical(read_bytes(p[1]), read_bytes(ref[1]), info = i)
    expect_identical(read_bytes(p[2]), read_bytes(ref[2]), info = i)
    # The merge writes no file beside the two partial files.
    expect_identical(list.files(dirname(p[1]), all.files = TRUE, no.. = TRUE), c("graph.dist", "graph.idx"))
  }
  expect_identical(merge_shard(p, results[[2]][[1]], 1, 24, 17, n, k, FALSE),
                   list(provider = "Vondrel", method = "shard_merge"))
  # A repeated shard changes nothing, during the build and after it.
  expect_identical(read_bytes(p[1]), read_bytes(ref[1]))
  expect_identical(read_bytes(p[2]), read_bytes(ref[2]))
  q <- new_paths()
  build_sharded(q, results, shards, batches, n, k, c(3, 1, 1, 2, 4, 3))
  expect_identical(read_bytes(q[1]), read_bytes(ref[1]))
  expect_identical(read_bytes(q[2]), read_bytes(ref[2]))
})

test_that("ids met twice keep the smaller distance; equal distances order by id; rows fill with 0 and +Inf", {
  p <- new_paths()
  # Query rows 1-2 of a 10-row reference, k = 4, shards 1-5 and 6-10.
  first <- list(indices = matrix(c(2L, 3L, 3L, 4L), 2), distances = matrix(c(1, 2, 0.5, 2), 2))
  merge_shard(p, first, 1, 1, 5, 10, 4, TRUE)
  g <- read_graph(p[1], p[2], 4)
  expect_identical(g$ids, matrix(c(3, 3, 2, 4, 0, 0, 0, 0), 2))
  expect_identical(g$dists, matrix(c(0.5, 2, 1, 2, Inf, Inf, Inf, Inf), 2))
  # Row 1 meets 8 twice (keeps 0.25) and 7 at the distance of 3 (7 after 3 by id);
  # row 2 keeps 3 over 4 at equal distance.
  later <- list(indices = matrix(c(2L, 2L, 3L, 1L, 3L, 3L), 2), distances = matrix(c(0.5, 0, 0.25, 0.75, 3, 1), 2))
  merge_shard(p, later, 1, 6, 5, 10, 4, FALSE, n_queries = 2)
  g <- read_graph(p[1], p[2], 4)
  expect_identical(g$ids, matrix(c(8, 7, 3, 6, 7, 8, 2, 3), 2))
  expect_identical(g$dists, matrix(c(0.25, 0, 0.5, 0.75, 0.5, 1, 1, 2), 2))
})

test_that("full rows are required only from the last shard of a self graph whose every vertex is a query", {
  # Ten vertices in two shards of five rows; one batch of the query rows.
  y <- float_matrix(10, 3, seed = 3)
  too_few <- "Full KNN row has too few distinct non-self neighbors."
  search <- function(s, per_shard, nq) shard_search(y, 1, nq, c(1, 6)[s], 5, per_shard)
  # Shard order, neighbours per shard, k, exclude_self, n_queries, and the
  # merge that fails (0: none).
  cases <- list(
    list(order = 1:2, per = 3, k = 8, self = FALSE, nq = 10, fails = 0),  # rows of 6 neighbours stay short
    list(order = 1:2, per = 3, k = 8, self = TRUE, nq = 10, fails = 2),   # the last shard checks
    list(order = 1:2, per = 5, k = 9, self = TRUE, nq = 10, fails = 0),   # 9 distinct non-self: full
    list(order = 1:2, per = 5, k = 10, self = FALSE, nq = 10, fails = 0),
    list(order = 2:1, per = 5, k = 8, self = TRUE, nq = 10, fails = 1),   # the last shard merged first
    list(order = 2:1, per = 3, k = 8, self = FALSE, nq = 10, fails = 0),
    list(order = 1:2, per = 3, k = 8, self = TRUE, nq = 9, fails = 0))    # not every vertex a query
  for (cs in cases) {
    info <- deparse(cs)
    p <- new_paths()
    # A caller's file of the name the merge once used beside its indices file.
    writeBin(as.raw(1:7), paste0(p[1], ".shards"))
    for (pos in seq_along(cs$order)) {
      s <- cs$order[pos]
      call <- function() merge_shard(p, search(s, cs$per, cs$nq), 1, c(1, 6)[s], 5, 10, cs$k, pos == 1,
                                     exclude_self = cs$self, n_queries = cs$nq)
      if (pos < cs$fails || cs$fails == 0) call()
      if (pos == cs$fails) {
        expect_error(call(), too_few, fixed = TRUE, info = info)
        break
      }
    }
    expect_identical(list.files(dirname(p[1]), all.files = TRUE, no.. = TRUE),
                     c("graph.dist", "graph.idx", "graph.idx.shards"), info = info)
    expect_identical(read_bytes(paste0(p[1], ".shards")), as.raw(1:7), info = info)
    if (cs$fails == 0) {
      g <- read_graph(p[1], p[2], cs$k)
      kept <- min(cs$k, 2 * cs$per - cs$self)  # the query's own shard finds it first
      expect_identical(rowSums(g$ids > 0), rep(kept, cs$nq), info = info)
      expect_true(all(g$dists[, seq_len(kept)] < Inf), info = info)
    }
  }

  # With every shard complete the finished graph is the exact search's.
  n2 <- 40; k2 <- 35
  z <- float_matrix(n2, 3, seed = 7)
  sh <- list(c(1, 10), c(11, 10), c(21, 10), c(31, 10))
  results <- lapply(sh, function(s) shard_search(z, 1, 40, s[1], s[2], 10))
  p <- new_paths()
  for (s in 1:4) {
    merge_shard(p, results[[s]], 1, sh[[s]][1], 10, n2, k2, s == 1)
    if (s < 4) expect_true(any(read_u32(p[1]) == 0))
  }
  exact <- knn_batch(memory_source(z, n2, 3), memory_source(z, n2, 3), seq_len(n2), k2, exclude_self = TRUE)
  expect_identical(read_graph(p[1], p[2], k2)$ids, matrix(as.numeric(exact$indices), n2))
  # Shard 3 returning one neighbour per row: the last shard's merge fails.
  p <- new_paths()
  cut <- results
  cut[[3]] <- lapply(cut[[3]][c("indices", "distances")], function(m) m[, 1, drop = FALSE])
  for (s in 1:3) merge_shard(p, cut[[s]], 1, sh[[s]][1], 10, n2, k2, s == 1)
  expect_error(merge_shard(p, cut[[4]], 1, sh[[4]][1], 10, n2, k2, FALSE), too_few, fixed = TRUE)
  # A shard never merged: the rows keep their empty slots and the graph
  # reader refuses them.
  p <- new_paths()
  for (s in 1:3) merge_shard(p, results[[s]], 1, sh[[s]][1], 10, n2, k2, s == 1)
  expect_identical(list.files(dirname(p[1])), c("graph.dist", "graph.idx"))
  expect_error(ccall("Vondrel_knn_rows_read_v1", list(indices_path = p[1], distances_path = p[2], n_rows = 40,
                                                     n_reference = 40, first_row = 1, k = 35L, count = 40L,
                                                     max_bytes = 1e9)),
               "Massive KNN row contains invalid values.", fixed = TRUE)
})

test_that("refusals: one table of cases, files untouched", {
  results <- shard_results(x, shards[1:2], batches[1:2], k)
  r11 <- results[[1]][[1]]
  bad <- function(i, j, v, what = "indices") { r <- r11; r[[what]][i, j] <- v; r }
  dims <- "Invalid sharded KNN merge dimensions."
  size <- "Sharded KNN partial file has an unexpected size."
  open_msg <- "Cannot open sharded KNN partial files."
  invalid_row <- "Sharded KNN partial row is invalid."
  invalid_nb <- "Vondrel shard search returned an invalid neighbor."
  # state: "none" (no files), "first" (batch 1 of shard 1 merged), "full" (shard 1 merged for every row)
  cases <- list(
    list(dims, "none", list(query_first = 0)),
    list(dims, "none", list(query_first = NaN)),
    list(dims, "none", list(shard_first = 1.5)),
    list(dims, "none", list(shard_rows = 1)),
    list(dims, "none", list(shard_first = 80)),                 # 80 + 23 - 1 > 90
    list(dims, "none", list(n_vertices = 2147483648)),
    list(dims, "none", list(n_queries = 29)),                    # the batch reaches past n_queries
    list(dims, "none", list(n_queries = Inf)),
    list(dims, "none", list(k = 90L)),                           # k < n_vertices with exclude_self
    list(dims, "none", list(k = 0L)),
    list(dims, "none", list(k = NA_integer_)),
    list(dims, "none", list(first_shard = NA)),
    list(dims, "none", list(exclude_self = NA)),
    list(dims, "none", list(distances = r11$distances[, -1])),
    list(dims, "none", list(n_vertices = 2147483647, n_queries = 2147483647, k = 2147483646L)),
    list(size, "first", list()),                                 # batch 1 again
    list(size, "none", list(query_first = 31, indices = results[[1]][[2]]$indices,
                            distances = results[[1]][[2]]$distances)),
    list(size, "first", list(first_shard = FALSE, shard_first = 24, shard_rows = 17)),
    list(open_msg, "none", list(distances_path = "IDX")),
    list(open_msg, "none", list(indices_path = NA_character_)),
    list(open_msg, "none", list(distances_path = "")),
    list(invalid_nb, "none", list(indices = bad(3, 2, 0L)$indices)),
    list(invalid_nb, "none", list(indices = bad(3, 2, 24L)$indices)),
    list(invalid_nb, "none", list(indices = bad(3, 2, NA)$indices)),
    list(invalid_nb, "none", list(distances = bad(3, 2, -1, "distances")$distances)),
    list(invalid_nb, "none", list(distances = bad(3, 2, NaN, "distances")$distances)),
    list(invalid_nb, "none", list(distances = bad(3, 2, 1e39, "distances")$distances)),
    list(invalid_row, "full", list(first_shard = FALSE), function(p) {
      v <- read_u32(p[1]); v[7] <- 91; write_u32(v, p[1]) }),
    list(invalid_row, "full", list(first_shard = FALSE), function(p) {
      v <- read_u32(p[1]); v[k * 4 + 1] <- 5; write_u32(v, p[1]) }),   # row 5 lists itself
    list(invalid_row, "full", list(first_shard = FALSE), function(p) {
      v <- read_f32(p[2]); v[3] <- -1; write_f32(v, p[2]) }),
    list("Index out of bounds: [index='k'].", "none", list(k = NULL)))
  for (cs in cases) {
    p <- new_paths()
    if (cs[[2]] != "none") merge_shard(p, r11, 1, 1, 23, n, k, TRUE)
    if (cs[[2]] == "full") {
      merge_shard(p, results[[1]][[2]], 31, 1, 23, n, k, TRUE)
      rest <- shard_search(x, 65, 26, 1, 23, k + 1)
      merge_shard(p, rest, 65, 1, 23, n, k, TRUE)
    }
    if (length(cs) >= 4) cs[[4]](p)
    args <- lapply(cs[[3]], function(a) if (is.character(a) && !is.na(a)) sub("^IDX", p[1], a) else a)
    if ("k" %in% names(cs[[3]]) && is.null(cs[[3]]$k)) args["k"] <- list(NULL)
    before <- lapply(p, function(f) if (file.exists(f)) read_bytes(f))
    files_before <- files_in(dirname(p[1]))
    spec_args <- list(p, r11, 1, 1, 23, n, k, TRUE)
    if (cs[[2]] == "full") spec_args <- list(p, r11, 1, 24, 17, n, k, FALSE)
    base <- if (cs[[2]] == "full") results[[2]][[1]] else r11
    call <- function() {
      spec <- list(indices_path = p[1], distances_path = p[2], indices = base$indices, distances = base$distances,
                   query_first = 1, shard_first = spec_args[[4]], shard_rows = spec_args[[5]], n_vertices = n,
                   k = as.integer(k), first_shard = spec_args[[8]], n_queries = -1, exclude_self = TRUE)
      for (nm in names(args)) spec[nm] <- list(args[[nm]])
      spec <- spec[!vapply(spec, is.null, TRUE)]
      ccall("Vondrel_merge_knn_shard_v1", spec)
    }
    expect_error(call(), cs[[1]], fixed = TRUE, info = paste(cs[[1]], deparse(names(cs[[3]]))))
    expect_identical(lapply(p, function(f) if (file.exists(f)) read_bytes(f)), before, info = cs[[1]])
    expect_identical(files_in(dirname(p[1])), files_before, info = cs[[1]])
  }
})
