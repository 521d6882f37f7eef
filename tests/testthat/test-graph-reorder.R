# Out-of-core reorder of a grouped KNN graph back into row order.

reorder_graph <- function(dir, n, k, bucket_rows, read_rows, restart_work = FALSE, prefix = "out", ...) {
  settings <- list(n_vertices = n, k = as.integer(k), restart_work = restart_work,
                   read_rows = as.integer(read_rows), bucket_rows = as.integer(bucket_rows),
                   output_distances_path = file.path(dir, paste0(prefix, ".dist")),
                   output_indices_path = file.path(dir, paste0(prefix, ".idx")),
                   grouped_distances_path = file.path(dir, "grouped.dist"),
                   grouped_indices_path = file.path(dir, "grouped.idx"),
                   posting_ids_path = file.path(dir, "posting.ids"))
  over <- list(...)
  settings[names(over)] <- over
  ccall("Vondrel_reorder_posting_graph_v1", settings)
}

# A random graph in row order (no self neighbour, distances >= 0, some -0),
# written in the grouped order `perm` (grouped row g is row perm[g]).
grouped_graph <- function(dir, n, k, seed, perm = NULL) {
  set.seed(seed)
  # Distinct offsets 1 .. n - 1 from each row: never the row itself.
  step <- (n - 1) %/% k
  off <- matrix(rep((seq_len(k) - 1) * step + 1, each = n), n, k) + floor(runif(n * k) * step)
  ids <- (seq_len(n) - 1 + off) %% n + 1
  dists <- matrix(as.numeric(as.single(abs(rnorm(n * k)) * 10)), n, k)
  dists[sample(length(dists), min(5, length(dists)))] <- -0
  if (is.null(perm)) perm <- sample(n)
  write_u32(perm, file.path(dir, "posting.ids"))
  write_graph(ids[perm, , drop = FALSE], dists[perm, , drop = FALSE],
              file.path(dir, "grouped.idx"), file.path(dir, "grouped.dist"))
  # The in-memory reorder: rows back in row order, written the same way.
  write_graph(ids, dists, file.path(dir, "expect.idx"), file.path(dir, "expect.dist"))
  invisible(list(ids = ids, dists = dists, perm = perm))
}

new_dir <- function() {
  d <- tempfile("reorder")
  dir.create(d)
  d
}

expect_reordered <- function(dir, prefix = "out") {
  expect_identical(read_bytes(file.path(dir, paste0(prefix, ".idx"))), read_bytes(file.path(dir, "expect.idx")))
  expect_identical(read_bytes(file.path(dir, paste0(prefix, ".dist"))), read_bytes(file.path(dir, "expect.dist")))
  expect_false(file.exists(file.path(dir, paste0(prefix, ".idx.reorder-work"))))
}

test_that("the reorder equals the in-memory reorder byte for byte over bucket and read sizes", {
  cases <- list(
    list(n = 2, k = 1, bucket = 1, read = 1),
    list(n = 100, k = 3, bucket = 1, read = 7),        # 32 partitions of 4 rows, 25-31 empty, split again
    list(n = 1000, k = 5, bucket = 7, read = 3),       # buckets that do not divide the rows, two levels
    list(n = 1000, k = 5, bucket = 64, read = 1000),
    list(n = 1000, k = 5, bucket = 999, read = 64),
    list(n = 1000, k = 5, bucket = 5000, read = 13),   # one partition sorted in memory
    list(n = 3001, k = 2, bucket = 3, read = 100000),  # three levels
    list(n = 257, k = 40, bucket = 10, read = 9))      # records above 64 KiB per partition buffer
  for (cs in cases) {
    dir <- new_dir()
    g <- grouped_graph(dir, cs$n, cs$k, seed = cs$n + cs$bucket)
    res <- reorder_graph(dir, cs$n, cs$k, cs$bucket, cs$read)
    expect_identical(res, list(provider = "Vondrel", backend_used = "vondrel_cpu_knn_reorder",
                               method = "posting_graph_reorder", n_vertices = cs$n, k = as.integer(cs$k)))
    expect_reordered(dir)
    expect_setequal(files_in(dir), c("expect.dist", "expect.idx", "grouped.dist", "grouped.idx",
                                     "out.dist", "out.idx", "posting.ids"))
  }
  # Rows in order already, and reversed.
  dir <- new_dir()
  grouped_graph(dir, 500, 4, seed = 3, perm = 500:1)
  reorder_graph(dir, 500, 4, 9, 11)
  expect_reordered(dir)
})

test_that("refusals: one table of cases, no work directory left, outputs only from the output pass on", {
  n <- 100; k <- 3
  cases <- list(
    list(msg = "Invalid grouped graph dimensions.", args = list(k = 100L)),
    list(msg = "Invalid grouped graph dimensions.", args = list(k = 65537L, n_vertices = 70000)),
    list(msg = "Invalid grouped graph dimensions.", args = list(n_vertices = 100.5)),
    list(msg = "Invalid grouped graph dimensions.", args = list(n_vertices = 2147483648)),
    list(msg = "Invalid grouped graph dimensions.", args = list(n_vertices = NA_real_)),
    list(msg = "Invalid grouped graph dimensions.", args = list(bucket_rows = 0L)),
    list(msg = "Invalid grouped graph dimensions.", args = list(read_rows = NA_integer_)),
    list(msg = "Invalid grouped graph dimensions.", args = list(restart_work = NA)),
    list(msg = "Grouped graph file is missing or unreadable.", args = list(posting_ids_path = "/nonexistent/ids")),
    list(msg = "Grouped graph file is missing or unreadable.", args = list(grouped_indices_path = NA_character_)),
    list(msg = "Grouped graph file is missing or unreadable.", args = list(grouped_distances_path = tempdir())),
    list(msg = "Grouped graph input files have incorrect byte counts.", args = list(n_vertices = 99)),
    list(msg = "Grouped graph input files have incorrect byte counts.", setup = function(d)
      writeBin(read_bytes(file.path(d, "grouped.dist"))[-1], file.path(d, "grouped.dist"))),
    list(msg = "Cannot create reordered graph outputs.", args = list(output_distances_path = "DIR/out.idx")),
    list(msg = "Cannot create reordered graph outputs.", args = list(output_distances_path = "DIR/grouped.idx")),
    list(msg = "Cannot create reordered graph outputs.", args = list(output_indices_path = "DIR/posting.ids")),
    list(msg = "Cannot create reordered graph outputs.", args = list(output_indices_path = NA_character_)),
    list(msg = "Cannot create reordered graph outputs.", args = list(output_distances_path = "")),
    # The indices output is created before the distances output fails.
    list(msg = "Cannot create reordered graph outputs.", args = list(output_distances_path = "DIR/no/such/dir"),
         leaves = "out.idx"),
    list(msg = "Cannot create reordered graph outputs.", setup = function(d)
      file.symlink(file.path(d, "grouped.dist"), file.path(d, "link.dist")),
      args = list(output_distances_path = "DIR/link.dist")),
    # A caller's empty directory at an output path is not this call's to remove.
    list(msg = "Cannot create reordered graph outputs.", setup = function(d) dir.create(file.path(d, "taken.idx")),
         args = list(output_indices_path = "DIR/taken.idx"), keeps = "taken.idx"),
    list(msg = "Cannot create reordered graph outputs.", setup = function(d) dir.create(file.path(d, "taken.dist")),
         args = list(output_distances_path = "DIR/taken.dist"), keeps = "taken.dist", leaves = "out.idx"),
    list(msg = "Grouped graph has an invalid row ID.", ids = function(p) replace(p, 17, 0)),
    list(msg = "Grouped graph has an invalid row ID.", ids = function(p) replace(p, 50, 101)),
    # Row 1 given as row 50: its partition is one record short, row 50's one long.
    list(msg = "Grouped graph has missing or duplicated rows.", output_pass = TRUE, ids = function(p) replace(p, which(p == 1), 50),
         bucket = 7L),
    list(msg = "Grouped graph partition has missing or duplicated rows.", output_pass = TRUE,
         ids = function(p) replace(p, which(p == 1), 50), bucket = 2L),
    list(msg = "Grouped graph has missing or duplicated row IDs.", output_pass = TRUE, ids = function(p) replace(p, which(p == 1), 2),
         bucket = 1000L, swap = TRUE),
    list(msg = "Grouped graph has invalid neighbors.", output_pass = TRUE, graph = function(g) { g$ids[5, 2] <- 5; g }),
    list(msg = "Grouped graph has invalid neighbors.", output_pass = TRUE, graph = function(g) { g$ids[9, 1] <- 0; g }),
    list(msg = "Grouped graph has invalid neighbors.", output_pass = TRUE, graph = function(g) { g$ids[9, 1] <- 101; g }),
    list(msg = "Grouped graph has invalid neighbors.", output_pass = TRUE, graph = function(g) { g$dists[60, 3] <- -1; g }),
    list(msg = "Grouped graph has invalid neighbors.", output_pass = TRUE, graph = function(g) { g$dists[60, 3] <- NaN; g }),
    list(msg = "Grouped graph has invalid neighbors.", output_pass = TRUE, graph = function(g) { g$dists[100, 1] <- Inf; g }))
  for (cs in cases) {
    dir <- new_dir()
    g <- grouped_graph(dir, n, k, seed = 11)
    perm <- g$perm
    if (!is.null(cs$ids)) {
      p <- cs$ids(perm)
      if (isTRUE(cs$swap)) {
        # Row 1 duplicated as 2 in a partition of the right size: the missing row is hidden.
        p <- perm; p[which(perm == 1)] <- 2; p[which(perm == 2)] <- 2
      }
      write_u32(p, file.path(dir, "posting.ids"))
    }
    if (!is.null(cs$graph)) {
      h <- cs$graph(g)
      write_graph(h$ids[perm, ], h$dists[perm, ], file.path(dir, "grouped.idx"), file.path(dir, "grouped.dist"))
    }
    if (!is.null(cs$setup)) cs$setup(dir)
    args <- lapply(cs$args, function(a) if (is.character(a)) sub("^DIR", dir, a) else a)
    before <- files_in(dir)
    bucket <- if (is.null(cs$bucket)) 7L else cs$bucket
    expect_error(do.call(reorder_graph, c(list(dir, n, k, bucket, 5L), args)), cs$msg, fixed = TRUE,
                 info = cs$msg)
    # No work tree is left. A failure in the output pass leaves both outputs
    # partly written: whole rows, in row order, of the partitions before it.
    left <- c(cs$leaves, if (isTRUE(cs$output_pass)) c("out.dist", "out.idx"))
    expect_identical(files_in(dir), sort(c(before, left)), info = cs$msg)
    if (isTRUE(cs$output_pass)) for (ext in c(".idx", ".dist")) {
      got <- read_bytes(file.path(dir, paste0("out", ext)))
      want <- read_bytes(file.path(dir, paste0("expect", ext)))
      expect_lt(length(got), length(want))
      expect_equal(length(got) %% (4 * k), 0)
      expect_identical(got, want[seq_along(got)], info = cs$msg)
    }
    for (f in cs$leaves) expect_identical(file.size(file.path(dir, f)), 0, info = cs$msg)
    if (!is.null(cs$keeps)) expect_true(dir.exists(file.path(dir, cs$keeps)), info = cs$keeps)
  }
})

test_that("a failure in the output pass leaves the rows written before it", {
  # Row r's neighbour list names the row itself: the partition holding it
  # fails after every partition before it went to the outputs.
  cases <- list(
    list(n = 100, k = 3, bucket = 7, row = 60, written = 56),    # 15 partitions of 7 rows
    list(n = 100, k = 3, bucket = 7, row = 5, written = 0),      # the first partition: empty outputs
    list(n = 1000, k = 5, bucket = 7, row = 990, written = 988), # 32 partitions of 32, each split in 5
    list(n = 3000, k = 40, bucket = 3000, row = 1, written = 0)) # one partition, sorted in memory
  for (cs in cases) {
    info <- paste(cs$n, cs$bucket, cs$row)
    dir <- new_dir()
    g <- grouped_graph(dir, cs$n, cs$k, seed = cs$row)
    g$ids[cs$row, 1] <- cs$row
    write_graph(g$ids[g$perm, ], g$dists[g$perm, ], file.path(dir, "grouped.idx"), file.path(dir, "grouped.dist"))
    expect_error(reorder_graph(dir, cs$n, cs$k, cs$bucket, 11L), "Grouped graph has invalid neighbors.",
                 fixed = TRUE, info = info)
    expect_false(file.exists(file.path(dir, "out.idx.reorder-work")), info = info)
    for (ext in c(".idx", ".dist")) {
      got <- read_bytes(file.path(dir, paste0("out", ext)))
      expect_identical(got, read_bytes(file.path(dir, paste0("expect", ext)))[seq_len(cs$written * cs$k * 4)],
                       info = info)
    }
  }
})

test_that("a work tree left behind is refused, and cleared on restart when it holds the marker as a file", {
  dir <- new_dir()
  grouped_graph(dir, 300, 4, seed = 5)
  work <- file.path(dir, "out.idx.reorder-work")
  marker_path <- file.path(work, "Zentrovale-reorder-v1")
  exists_msg <- "Grouped graph reorder work exists; inspect it before retry."
  elsewhere <- tempfile()
  writeBin(charToRaw("Zentrovale-reorder-v1\n"), elsewhere)
  # The marker as left behind, and whether restart_work TRUE clears the tree:
  # any regular file does, whatever it holds; no marker, a directory or a link does not.
  cases <- list(
    list("no marker", function() NULL, FALSE),
    list("marker directory", function() dir.create(marker_path), FALSE),
    list("marker link", function() file.symlink(elsewhere, marker_path), FALSE),
    list("empty marker", function() file.create(marker_path), TRUE),
    list("marker without line feed", function() writeBin(charToRaw("Zentrovale-reorder-v1"), marker_path), TRUE),
    list("marker of other text", function() writeLines(c("other", "text"), marker_path), TRUE),
    list("the marker", function() writeBin(charToRaw("Zentrovale-reorder-v1\n"), marker_path), TRUE))
  for (cs in cases) {
    unlink(c(work, file.path(dir, c("out.idx", "out.dist"))), recursive = TRUE)
    dir.create(work)
    writeLines("x", file.path(work, "partition.3"))
    cs[[2]]()
    # Never without restart_work, and NA is refused.
    expect_error(reorder_graph(dir, 300, 4, 10, 10), exists_msg, fixed = TRUE, info = cs[[1]])
    expect_error(reorder_graph(dir, 300, 4, 10, 10, restart_work = NA), "Invalid grouped graph dimensions.",
                 fixed = TRUE, info = cs[[1]])
    if (cs[[3]]) {
      reorder_graph(dir, 300, 4, 10, 10, restart_work = TRUE)
      expect_reordered(dir)
    } else {
      expect_error(reorder_graph(dir, 300, 4, 10, 10, restart_work = TRUE), exists_msg, fixed = TRUE, info = cs[[1]])
      expect_true(file.exists(file.path(work, "partition.3")), info = cs[[1]])
      expect_false(file.exists(file.path(dir, "out.idx")), info = cs[[1]])
    }
  }
  expect_true(file.exists(elsewhere))
  unlink(work, recursive = TRUE)

  # A work path that is a link to a directory holding the marker is never cleared.
  target <- tempfile("target")
  dir.create(target)
  writeBin(charToRaw("Zentrovale-reorder-v1\n"), file.path(target, "Zentrovale-reorder-v1"))
  writeLines("keep", file.path(target, "keep"))
  file.symlink(target, work)
  expect_error(reorder_graph(dir, 300, 4, 10, 10, restart_work = TRUE), exists_msg, fixed = TRUE)
  expect_true(file.exists(file.path(target, "keep")))
  unlink(work)
  # A plain file at the work path holds no marker.
  writeLines("file", work)
  expect_error(reorder_graph(dir, 300, 4, 10, 10, restart_work = TRUE), exists_msg, fixed = TRUE)
  expect_identical(readLines(work), "file")
})

test_that("a killed reorder is refused on retry until restarted, then completes", {
  skip_on_os("windows")
  dir <- new_dir()
  n <- 60000; k <- 4
  grouped_graph(dir, n, k, seed = 9)
  work <- file.path(dir, "out.idx.reorder-work")
  killed <- FALSE
  for (attempt in 1:5) {
    job <- parallel::mcparallel(reorder_graph(dir, n, k, 50L, 1L))
    t0 <- Sys.time()
    while (!dir.exists(work) && Sys.time() - t0 < 20) Sys.sleep(0.001)
    Sys.sleep(0.02)
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
    if (dir.exists(work)) { killed <- TRUE; break }
  }
  expect_true(killed)
  expect_true(file.exists(file.path(work, "Zentrovale-reorder-v1")))
  expect_error(reorder_graph(dir, n, k, 50L, 1L), "Grouped graph reorder work exists; inspect it before retry.",
               fixed = TRUE)
  expect_true(dir.exists(work))
  reorder_graph(dir, n, k, 50L, 1000L, restart_work = TRUE)
  expect_reordered(dir)
})

test_that("an interrupt ends the reorder as an R interrupt and removes the work tree", {
  skip_on_os("windows")
  dir <- new_dir()
  n <- 60000; k <- 4
  grouped_graph(dir, n, k, seed = 10)
  work <- file.path(dir, "out.idx.reorder-work")
  job <- parallel::mcparallel(tryCatch(reorder_graph(dir, n, k, 50L, 1L),
                                       interrupt = function(e) "interrupted"))
  t0 <- Sys.time()
  while (!dir.exists(work) && Sys.time() - t0 < 20) Sys.sleep(0.001)
  tools::pskill(job$pid, tools::SIGINT)
  res <- parallel::mccollect(job, wait = TRUE)[[1]]
  expect_identical(res, "interrupted")
  expect_false(dir.exists(work))
  # Stopped in the distribution pass, no output exists; in the output pass,
  # the outputs hold the rows written before it.
  for (ext in c(".idx", ".dist")) {
    out <- file.path(dir, paste0("out", ext))
    if (file.exists(out)) {
      got <- read_bytes(out)
      expect_identical(got, read_bytes(file.path(dir, paste0("expect", ext)))[seq_along(got)])
    }
  }
})
