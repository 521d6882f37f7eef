# Posting build: file layouts, checkpoints and resumption, the completion
# table, refusals, stamps and progress lines.

posting_fixture <- function() {
  set.seed(42)
  m <- matrix(round(runif(23 * 3) * 10), 23, 3)
  # Row 5 lies at distance 75 from centres 3 and 5 (1-based): it goes to 3.
  m[5, ] <- c(5, 5, 5)
  centers <- rbind(c(0, 0, 0), c(10, 10, 10), c(0, 5, 10), c(100, 100, 100), c(10, 5, 0),
                   c(20, 0, 20))
  list(m = m, centers = centers)
}

test_that("a build writes the files of an R computation, byte for byte", {
  fx <- posting_fixture()
  expect_equal(nearest_labels(fx$m[5, , drop = FALSE], fx$centers[c(3, 5), ]), 1)
  spec <- write_f32_source(fx$m)
  prefix <- tempfile("post")
  out <- capture.output(r <- posting_build(spec, fx$centers, prefix, chunk_rows = 4L, workers = 2L))
  want <- expected_posting_files(fx$m, fx$centers)
  expect_identical(posting_bytes(prefix), want)
  lab <- nearest_labels(fx$m, fx$centers)
  expect_equal(lab[5], 3)
  expect_equal(r$counts, tabulate(lab, 6))
  expect_equal(r$counts[4], 0)  # an empty list: equal consecutive offsets
  expect_equal(r$offsets, c(0, cumsum(tabulate(lab, 6))))
  expect_identical(names(r), c("counts", "offsets", "provider", "backend_used", "method"))
  expect_false(any(file.exists(part_paths(prefix))))

  # A view of rows 11..20 of an fbin file numbers its rows 1..10.
  fbin <- tempfile(fileext = ".fbin")
  con <- file(fbin, "wb")
  writeBin(c(23L, 3L), con, size = 4)
  writeBin(as.vector(t(fx$m)), con, size = 4)
  close(con)
  view <- list(format = "view", first = 11L, nrow = 10L,
               source = list(format = "fbin", path = fbin, nrow = 23L, ncol = 3L, access = "stream"))
  vprefix <- tempfile("view")
  capture.output(posting_build(view, fx$centers, vprefix, chunk_rows = 3L))
  expect_identical(posting_bytes(vprefix), expected_posting_files(fx$m[11:20, ], fx$centers))
})

test_that("progress lines follow the ten-point rule on the output stream", {
  m <- matrix(as.double(seq_len(1000 * 2)), 1000, 2)
  spec <- write_f32_source(m)
  out <- capture.output(invisible(posting_build(spec, rbind(c(0, 0), c(2000, 2000)), tempfile("prog"),
                                                chunk_rows = 300L)))
  pct <- c("30%", "60%", "90%", "100%")
  expect_identical(out, c(paste0("  Posting count pass: ", pct), paste0("  Posting write pass: ", pct)))
  out <- capture.output(invisible(posting_build(spec, rbind(c(0, 0), c(2000, 2000)), tempfile("one"),
                                                chunk_rows = 5000L)))
  expect_identical(out, c("  Posting count pass: 100%", "  Posting write pass: 100%"))
})

# Runs a build that records every checkpoint and a copy of the partial files
# at that moment.
record_checkpoints <- function(spec, centers, prefix, chunk_rows, every) {
  states <- list()
  snapshots <- list()
  cb <- function(completed_rows, counts, positions) {
    states[[length(states) + 1L]] <<- list(completed_rows = completed_rows, counts = counts,
                                           positions = positions)
    snapshots[[length(snapshots) + 1L]] <<- lapply(part_paths(prefix)[1:2], read_bytes)
  }
  capture.output(posting_build(spec, centers, prefix, chunk_rows = chunk_rows, checkpoint_every = every,
                               checkpoint_callback = cb))
  list(states = states, snapshots = snapshots)
}

restore_parts <- function(prefix, snapshot) {
  for (i in 1:2) writeBin(snapshot[[i]], part_paths(prefix)[i])
}

# Overwrites every slot that a checkpoint does not cover with 0xff bytes.
junk_after_checkpoint <- function(prefix, state, cols) {
  offsets <- c(0, cumsum(state$counts))
  paths <- part_paths(prefix)
  for (i in 1:2) {
    width <- if (i == 1) 4 * cols else 4
    con <- file(paths[i], "r+b")
    for (c in seq_along(state$counts)) {
      free <- offsets[c + 1] - state$positions[c]
      if (free <= 0) next
      seek(con, state$positions[c] * width, rw = "write")
      writeBin(rep(as.raw(0xff), free * width), con)
    }
    close(con)
  }
}

test_that("checkpoints come before the write pass, every few chunks and at the end", {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m[1:20, ])
  rec <- record_checkpoints(spec, fx$centers, tempfile("cp"), chunk_rows = 4L, every = 2L)
  done <- vapply(rec$states, function(s) s$completed_rows, 0)
  expect_identical(done, c(0, 8, 16, 20))
  expect_true(is.integer(rec$states[[1]]$completed_rows))
  expect_true(is.double(rec$states[[2]]$completed_rows))
  lab <- nearest_labels(fx$m[1:20, ], fx$centers)
  offsets <- c(0, cumsum(tabulate(lab, 6)))
  expect_identical(rec$states[[1]]$positions, offsets[1:6])
  expect_identical(rec$states[[4]]$positions, offsets[-1])
  expect_identical(rec$states[[2]]$counts, as.double(tabulate(lab, 6)))
  # Rows before completed_rows are in the partial files at their places.
  written <- rec$states[[2]]$positions - offsets[1:6]
  expect_equal(written, tabulate(lab[1:8], 6))
  # Resumed after chunk 2, chunk numbering continues: checkpoints after 4 and 5.
  prefix <- tempfile("cont")
  restore_parts(prefix, rec$snapshots[[2]])
  seen <- c()
  out <- capture.output(invisible(posting_build(
    spec, fx$centers, prefix, chunk_rows = 4L, checkpoint_every = 2L,
    checkpoint_callback = function(done, ...) seen <<- c(seen, done), resume_state = rec$states[[2]])))
  expect_identical(seen, c(16, 20))
  expect_identical(out, paste0("  Posting write pass: ", c(60, 80, 100), "%"))
})

test_that("resuming from every checkpoint gives the uninterrupted build's files", {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m)
  ref <- tempfile("ref")
  rec <- record_checkpoints(spec, fx$centers, ref, chunk_rows = 4L, every = 1L)
  want <- posting_bytes(ref)
  expect_identical(vapply(rec$states, function(s) s$completed_rows, 0), c(0, seq(4, 20, 4), 23))
  for (i in seq_along(rec$states)) {
    state <- rec$states[[i]]
    done <- state$completed_rows
    # Other chunk sizes that divide the completed rows, and other worker counts.
    sizes <- if (done == 0 || done == 23) c(4L, 7L) else c(4L, 2L, as.integer(done))
    for (size in sizes) for (workers in c(1L, 3L)) {
      prefix <- tempfile("resume")
      restore_parts(prefix, rec$snapshots[[i]])
      # Rows after the checkpoint hold junk from an unrecorded chunk.
      junk_after_checkpoint(prefix, state, ncol(fx$m))
      capture.output(r <- posting_build(spec, fx$centers, prefix, chunk_rows = size, workers = workers,
                                        checkpoint_every = 1L, checkpoint_callback = function(...) NULL,
                                        resume_state = state))
      expect_identical(posting_bytes(prefix), want, info = sprintf("checkpoint %d, chunk %d", i, size))
      expect_false(any(file.exists(part_paths(prefix))))
    }
  }
})

# A finished build and its last checkpoint.
finished_build <- function() {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m)
  prefix <- tempfile("done")
  rec <- record_checkpoints(spec, fx$centers, prefix, chunk_rows = 8L, every = 1L)
  list(fx = fx, spec = spec, prefix = prefix, state = rec$states[[length(rec$states)]],
       want = posting_bytes(prefix))
}

test_that("a completed build is finished or refused by the state of its files", {
  b <- finished_build()
  final <- posting_paths(b$prefix)
  part <- part_paths(b$prefix)
  to_part <- function(i) file.rename(final[i], part[i])
  cases <- list(
    list(name = "finished", setup = function() NULL, error = NA),
    list(name = "nothing renamed", setup = function() for (i in 1:3) to_part(i), error = NA),
    list(name = "partly renamed", setup = function() for (i in 2:3) to_part(i), error = NA),
    list(name = "offsets missing", setup = function() { to_part(1); to_part(2); unlink(final[3]) }, error = NA),
    list(name = "offsets missing, data renamed", setup = function() unlink(final[3]), error = NA),
    # A write of the offsets cut off by a stop is completed; a partial
    # offsets file of any other content is not this build's.
    list(name = "torn partial offsets", error = NA, setup = function() {
      to_part(3); writeBin(read_bytes(part[3])[1:20], part[3]) }),
    list(name = "empty partial offsets", error = NA, setup = function() {
      to_part(3); writeBin(raw(0), part[3]) }),
    list(name = "foreign partial offsets", error = "Completed posting offsets disagree with checkpoint.",
         setup = function() { unlink(final[3]); writeBin(u64_bytes(c(0, cumsum(rev(b$state$counts)))), part[3]) }),
    list(name = "zeroed partial offsets", error = "Completed posting offsets disagree with checkpoint.",
         setup = function() { to_part(3); writeBin(raw(56), part[3]) }),
    list(name = "torn foreign partial offsets", error = "Completed posting output has an invalid byte count.",
         setup = function() { to_part(3); o <- read_bytes(part[3]); o[9] <- as.raw(7); writeBin(o[1:20], part[3]) }),
    list(name = "long partial offsets", error = "Completed posting output has an invalid byte count.",
         setup = function() { to_part(3); writeBin(c(read_bytes(part[3]), raw(8)), part[3]) }),
    list(name = "duplicate files", error = "Completed posting output has missing or duplicate files.",
         setup = function() file.copy(final[2], part[2])),
    list(name = "duplicate offsets", error = "Completed posting output has missing or duplicate files.",
         setup = function() file.copy(final[3], part[3])),
    list(name = "data file missing", error = "Completed posting output has missing or duplicate files.",
         setup = function() unlink(final[1])),
    list(name = "truncated ids", error = "Completed posting output has an invalid byte count.",
         setup = function() writeBin(read_bytes(final[2])[1:8], final[2])),
    list(name = "truncated offsets", error = "Completed posting output has an invalid byte count.",
         setup = function() writeBin(read_bytes(final[3])[1:20], final[3])),
    list(name = "other offsets", error = "Completed posting offsets disagree with checkpoint.",
         setup = function() { o <- read_bytes(final[3]); o[9] <- as.raw(1); writeBin(o, final[3]) }))
  for (case in cases) {
    unlink(c(final, part))
    for (i in 1:3) writeBin(b$want[[i]], final[i])
    case$setup()
    before <- lapply(c(final, part), function(p) if (file.exists(p)) read_bytes(p))
    run <- function() posting_build(b$spec, b$fx$centers, b$prefix, chunk_rows = 8L, checkpoint_every = 1L,
                                    checkpoint_callback = function(...) stop("not called"),
                                    resume_state = b$state)
    if (is.na(case$error)) {
      out <- capture.output(r <- run())
      expect_identical(out, character(), info = case$name)
      expect_identical(posting_bytes(b$prefix), b$want, info = case$name)
      expect_false(any(file.exists(part)), info = case$name)
      expect_equal(r$offsets, c(0, cumsum(b$state$counts)), info = case$name)
      # Finishing calls no callback, so one that is not a function is never checked.
      expect_silent(posting_build(b$spec, b$fx$centers, b$prefix, chunk_rows = 8L, checkpoint_every = 1L,
                                  checkpoint_callback = 1, resume_state = b$state))
      expect_identical(posting_bytes(b$prefix), b$want, info = case$name)
    } else {
      expect_error(run(), case$error, fixed = TRUE, info = case$name)
      after <- lapply(c(final, part), function(p) if (file.exists(p)) read_bytes(p))
      expect_identical(after, before, info = case$name)
    }
  }
})

test_that("refusals come before any output file is made", {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m)
  C <- fx$centers
  fn <- function(...) NULL
  b <- finished_build()
  st <- b$state
  mid <- list(completed_rows = 8, counts = st$counts, positions = c(0, cumsum(st$counts))[1:6])
  cases <- list(
    list("one centre", list(centers = C[1, , drop = FALSE]), "Posting dimensions or controls are invalid."),
    list("65,537 centres", list(centers = matrix(0, 65537, 3)), "Posting dimensions or controls are invalid."),
    list("centre columns", list(centers = C[, 1:2]), "Posting dimensions or controls are invalid."),
    list("chunk_rows 0", list(chunk_rows = 0L), "Posting dimensions or controls are invalid."),
    list("workers 0", list(workers = 0L), "Posting dimensions or controls are invalid."),
    list("negative checkpoint_every", list(checkpoint_every = -1L), "Posting dimensions or controls are invalid."),
    list("callback without checkpoints", list(checkpoint_callback = fn), "Posting dimensions or controls are invalid."),
    list("resume without checkpoints", list(resume_state = mid), "Posting dimensions or controls are invalid."),
    list("checkpoints without callback", list(checkpoint_every = 1L), "Posting dimensions or controls are invalid."),
    list("centre 1e39", list(centers = rbind(C[1:5, ], c(1e39, 0, 0))), "Posting centers must be finite float32 values."),
    list("NaN centre", list(centers = rbind(C[1:5, ], c(NaN, 0, 0))), "Posting centers must be finite float32 values."),
    list("memory source", list(spec = list(format = "memory", data = fx$m, nrow = 23L, ncol = 3L)),
         "Posting construction requires file-backed input."),
    list("mmap access", list(spec = modifyList(spec, list(access = "mmap"))),
         "Posting mmap input is unavailable on this platform."),
    list("unknown access", list(spec = modifyList(spec, list(access = "Stream"))), "Unknown posting input access mode."),
    list("count length", list(checkpoint_every = 1L, checkpoint_callback = fn,
                              resume_state = modifyList(mid, list(counts = st$counts[-1]))),
         "Posting checkpoint count length is invalid."),
    list("fractional count", list(checkpoint_every = 1L, checkpoint_callback = fn,
                                  resume_state = modifyList(mid, list(counts = st$counts + 0.5))),
         "Posting count must be an exact nonnegative integer."),
    list("negative completed rows", list(checkpoint_every = 1L, checkpoint_callback = fn,
                                         resume_state = modifyList(mid, list(completed_rows = -1))),
         "Posting completed rows must be an exact nonnegative integer."),
    list("counts not covering", list(checkpoint_every = 1L, checkpoint_callback = fn,
                                     resume_state = modifyList(mid, list(counts = st$counts + 1))),
         "Posting counts do not cover the source."),
    list("no partial files", list(checkpoint_every = 1L, checkpoint_callback = fn, resume_state = mid),
         "Posting partial files disagree with checkpoint."),
    # Positions are read only after the partial files are checked.
    list("no positions, no partial files", list(checkpoint_every = 1L, checkpoint_callback = fn,
                                                resume_state = mid[c("completed_rows", "counts")]),
         "Posting partial files disagree with checkpoint."),
    list("no positions, short counts", list(checkpoint_every = 1L, checkpoint_callback = fn,
                                            resume_state = list(counts = st$counts[-1], completed_rows = 8)),
         "Posting checkpoint count length is invalid."),
    list("no counts", list(checkpoint_every = 1L, checkpoint_callback = fn, resume_state = mid[-2]),
         "Index out of bounds: [index='counts']."),
    list("no completed rows", list(checkpoint_every = 1L, checkpoint_callback = fn, resume_state = mid[-1]),
         "Index out of bounds: [index='completed_rows']."),
    # A state is not read when the controls refuse it.
    list("empty state without checkpoints", list(resume_state = list()),
         "Posting dimensions or controls are invalid."))
  for (case in cases) {
    prefix <- tempfile("refuse")
    a <- modifyList(list(spec = spec, centers = C, prefix = prefix, chunk_rows = 4L, workers = 1L,
                         checkpoint_every = 0L, checkpoint_callback = NULL, resume_state = NULL),
                    case[[2]])
    # modifyList drops NULL entries; put the controls back.
    for (nm in c("checkpoint_callback", "resume_state")) if (!nm %in% names(a)) a[nm] <- list(NULL)
    expect_error(capture.output(ccall("Vondrel_posting_build_v1", a)), case[[3]], fixed = TRUE, info = case[[1]])
    expect_length(Sys.glob(paste0(prefix, "*")), 0)
  }
  # The largest accepted centre count.
  many <- matrix(as.double(seq_len(65536 * 3)), 65536, 3)
  capture.output(r <- posting_build(spec, many, tempfile("many"), chunk_rows = 23L))
  expect_length(r$offsets, 65537)
  expect_error(ccall("Vondrel_posting_build_v1", list(spec = spec)), "Index out of bounds: [index='checkpoint_every'].",
               fixed = TRUE)
})

test_that("resume states that disagree with the files or the build are refused", {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m)
  ref <- tempfile("ref")
  rec <- record_checkpoints(spec, fx$centers, ref, chunk_rows = 4L, every = 1L)
  st <- rec$states[[3]]  # 8 rows done
  resume <- function(state, chunk = 4L, centers = fx$centers, setup = NULL) {
    prefix <- tempfile("bad")
    restore_parts(prefix, rec$snapshots[[3]])
    if (!is.null(setup)) setup(prefix)
    before <- lapply(part_paths(prefix)[1:2], read_bytes)
    err <- tryCatch({
      capture.output(posting_build(spec, centers, prefix, chunk_rows = chunk, checkpoint_every = 1L,
                                   checkpoint_callback = function(...) NULL, resume_state = state))
      NULL
    }, error = conditionMessage)
    # Rows the checkpoint covers are never overwritten.
    offsets <- c(0, cumsum(st$counts))
    after <- lapply(part_paths(prefix)[1:2], function(p) if (file.exists(p)) read_bytes(p))
    for (i in 1:2) {
      w <- if (i == 1) 12 else 4
      for (c in seq_along(st$counts)) {
        n <- st$positions[c] - offsets[c]
        if (n > 0 && length(after[[i]])) {
          idx <- offsets[c] * w + seq_len(n * w)
          expect_identical(after[[i]][idx], before[[i]][idx])
        }
      }
    }
    err
  }
  p <- st$positions
  expect_identical(resume(st, chunk = 3L), "Posting checkpoint position is invalid.")
  expect_identical(resume(modifyList(st, list(positions = p[-1]))), "Posting checkpoint position is invalid.")
  expect_identical(resume(modifyList(st, list(completed_rows = 24))), "Posting checkpoint position is invalid.")
  q <- p; q[which.max(st$counts)] <- q[which.max(st$counts)] + max(st$counts) + 1
  expect_identical(resume(modifyList(st, list(positions = q))), "Posting checkpoint position is invalid.")
  q <- p; q[3] <- q[3] + 1
  expect_identical(resume(modifyList(st, list(positions = q))),
                   "Posting checkpoint positions disagree with completed rows.")
  expect_identical(resume(st, setup = function(prefix) writeBin(raw(4), part_paths(prefix)[2])),
                   "Posting partial files disagree with checkpoint.")
  # With the partial files in place, a state without positions fails where they are read.
  expect_identical(resume(st[c("completed_rows", "counts")]), "Index out of bounds: [index='positions'].")
  # A partial file reached through a symbolic link is not used.
  expect_identical(resume(st, setup = function(prefix) {
    f <- part_paths(prefix)[1]
    file.rename(f, paste0(f, ".real"))
    file.symlink(paste0(f, ".real"), f)
  }), "Posting partial files disagree with checkpoint.")
  # Other centres: a list receives more rows than its count before any write.
  expect_identical(resume(st, centers = fx$centers[c(2, 1, 3:6), ]), "Posting write counts do not match offsets.")
  # A fresh build over partial or final files is refused.
  prefix <- tempfile("again")
  restore_parts(prefix, rec$snapshots[[3]])
  expect_error(posting_build(spec, fx$centers, prefix), "Posting output or partial file already exists.", fixed = TRUE)
  expect_error(posting_build(spec, fx$centers, ref), "Posting output or partial file already exists.", fixed = TRUE)
  # A dangling link under a partial name counts as existing.
  prefix <- tempfile("link")
  file.symlink(tempfile("nowhere"), part_paths(prefix)[3])
  expect_error(posting_build(spec, fx$centers, prefix), "Posting output or partial file already exists.", fixed = TRUE)
})

test_that("stamps are compared before every read", {
  fx <- posting_fixture()
  path <- tempfile(fileext = ".f32")
  write_f32_source(fx$m, path)
  secs <- 1700000000
  Sys.setFileTime(path, as.POSIXct(secs, origin = "1970-01-01", tz = "UTC"))
  stamp <- paste0(format(secs - 6437664000, scientific = FALSE), "000000000")
  spec <- list(format = "f32", path = path, nrow = 23L, ncol = 3L, access = "stream", stamp = stamp)
  prefix <- tempfile("stamp")
  capture.output(posting_build(spec, fx$centers, prefix))
  expect_identical(posting_bytes(prefix), expected_posting_files(fx$m, fx$centers))
  view <- list(format = "view", first = 2L, nrow = 5L, source = spec, stamp = "ignored")
  expect_silent(capture.output(posting_build(view, fx$centers, tempfile("vstamp"))))
  for (bad in c(paste0(format(secs + 1 - 6437664000, scientific = FALSE), "000000000"), "0", " ")) {
    prefix <- tempfile("stale")
    expect_error(posting_build(modifyList(spec, list(stamp = bad)), fx$centers, prefix),
                 "Posting input changed after descriptor creation.", fixed = TRUE)
    expect_length(Sys.glob(paste0(prefix, "*")), 0)
  }
  Sys.setFileTime(path, Sys.time())
  expect_silent(capture.output(posting_build(modifyList(spec, list(stamp = "")), fx$centers, tempfile("empty"))))
})

test_that("a nonfinite source value fails the build when its chunk is read", {
  fx <- posting_fixture()
  m <- fx$m
  m[20, 2] <- NaN
  prefix <- tempfile("nan")
  expect_error(capture.output(posting_build(write_f32_source(m), fx$centers, prefix, chunk_rows = 4L)),
               "Posting input contains nonfinite float32 values.", fixed = TRUE)
  expect_length(Sys.glob(paste0(prefix, "*")), 0)
})

test_that("a build killed at random points and resumed from its last checkpoint ends byte-identical", {
  skip_on_os("windows")
  set.seed(7)
  n <- 1200L
  m <- matrix(round(rnorm(n * 4) * 100) / 8, n, 4)
  centers <- m[sample(n, 8), ]
  spec <- write_f32_source(m)
  # The caller's side: every checkpoint is stored atomically.
  storing <- function(state_path) function(completed_rows, counts, positions) {
    tmp <- paste0(state_path, ".tmp")
    saveRDS(list(completed_rows = completed_rows, counts = counts, positions = positions), tmp)
    file.rename(tmp, state_path)
  }
  build <- function(prefix, state_path) {
    state <- if (file.exists(state_path)) readRDS(state_path)
    # Killed before the first checkpoint: no checkpoint names the partial files.
    if (is.null(state)) unlink(part_paths(prefix))
    capture.output(posting_build(spec, centers, prefix, chunk_rows = 100L, checkpoint_every = 2L,
                                 checkpoint_callback = storing(state_path), resume_state = state))
  }
  ref <- tempfile("ref")
  took <- system.time(build(ref, tempfile("state")))[["elapsed"]]
  want <- posting_bytes(ref)
  # Only kills that land after the first checkpoint count: the build has
  # partial files and a stored state to resume from.
  killed <- 0L
  mid_write <- 0L
  for (trial in 1:100) {
    prefix <- tempfile("killed")
    state_path <- tempfile("state")
    finished <- tempfile("finished")
    job <- parallel::mcparallel({ build(prefix, state_path); file.create(finished) }, silent = TRUE)
    waited <- 0
    while (!file.exists(state_path) && !file.exists(finished) && waited < 30) {
      Sys.sleep(0.002)
      waited <- waited + 0.002
    }
    Sys.sleep(runif(1, 0, 0.8 * took))
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
    if (file.exists(state_path) && !file.exists(finished)) {
      killed <- killed + 1L
      done <- readRDS(state_path)$completed_rows
      mid_write <- mid_write + (done > 0 && done < n)
    }
    build(prefix, state_path)
    expect_identical(posting_bytes(prefix), want, info = sprintf("trial %d", trial))
    expect_false(any(file.exists(part_paths(prefix))))
    if (killed >= 20L) break
  }
  expect_gte(killed, 20L)
  # Some of them stopped the write pass between two checkpoints.
  expect_gt(mid_write, 0)
})

test_that("count settings convert as integers: a double is truncated towards zero", {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m)
  invalid <- "Posting dimensions or controls are invalid."
  # Runs a build with checkpoints after every `every` chunks and records the
  # files, the progress lines and the checkpoints' completed rows.
  run <- function(chunk_rows = 4L, workers = 2L, checkpoint_every = 1L) {
    prefix <- tempfile("count")
    done <- c()
    out <- capture.output(ccall("Vondrel_posting_build_v1", list(
      spec = spec, centers = fx$centers, prefix = prefix, chunk_rows = chunk_rows, workers = workers,
      checkpoint_every = checkpoint_every, checkpoint_callback = function(d, ...) done <<- c(done, d),
      resume_state = NULL)))
    list(files = posting_bytes(prefix), progress = out, checkpoints = done)
  }
  # Value given and the integer it runs as, or the refusal: NA and values
  # the conversion cannot hold fail the bounds, as do values truncated below them.
  outcomes <- list(
    list(3L, 3L), list(3, 3L), list(TRUE, 1L), list(2.5, 2L), list(3.99, 3L), list(1 + 2^-30, 1L),
    list(0L, invalid), list(-1, invalid), list(-2.5, invalid), list(0.5, invalid), list(1e-300, invalid),
    list(NA_integer_, invalid), list(NA_real_, invalid), list(Inf, invalid), list(2^31, invalid))
  for (key in c("chunk_rows", "workers", "checkpoint_every")) for (cs in outcomes) {
    info <- paste(key, deparse(cs[[1]]))
    given <- setNames(list(cs[[1]]), key)
    if (is.integer(cs[[2]])) {
      want <- do.call(run, setNames(list(cs[[2]]), key))
      expect_identical(do.call(run, given), want, info = info)
    } else {
      prefix <- tempfile("count")
      args <- list(spec = spec, centers = fx$centers, prefix = prefix, chunk_rows = 4L, workers = 2L,
                   checkpoint_every = 1L, checkpoint_callback = function(...) NULL, resume_state = NULL)
      args[key] <- given
      # R's conversion warns of the NA it makes of Inf and 2^31.
      expect_error(suppressWarnings(ccall("Vondrel_posting_build_v1", args)), invalid, fixed = TRUE, info = info)
      expect_length(Sys.glob(paste0(prefix, "*")), 0)
    }
  }
  # chunk_rows 2.5 is chunk_rows 2, not 3: other progress lines and checkpoints.
  expect_identical(run(chunk_rows = 2.5)$checkpoints, c(0, seq(2, 22, 2), 23))
  expect_false(identical(run(chunk_rows = 2.5)$progress, run(chunk_rows = 3L)$progress))
})

test_that("the callback is checked when its first call is due", {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m)
  type_msg <- "Cannot convert object to a function: [type=%s; target=CLOSXP, SPECIALSXP, or BUILTINSXP]."
  # A fresh build fails before its write pass, after its data partial files
  # exist at full size; nothing is removed.
  for (cb in list(1, "f", 1L, list(1), new.env())) {
    prefix <- tempfile("callback")
    out <- capture.output(msg <- tryCatch(posting_build(spec, fx$centers, prefix, chunk_rows = 23L,
                                                        checkpoint_every = 1L, checkpoint_callback = cb),
                                          error = conditionMessage))
    expect_identical(msg, sprintf(type_msg, typeof(cb)))
    expect_identical(out, "  Posting count pass: 100%")
    expect_identical(Sys.glob(paste0(prefix, "*")), sort(part_paths(prefix)[1:2]))
    expect_identical(file.size(part_paths(prefix)[1:2]), c(23 * 3 * 4, 23 * 4))
  }
  # A resumed build writes chunks until a checkpoint is due: chunk 4 of 4 rows.
  rec <- record_checkpoints(spec, fx$centers, tempfile("ref"), chunk_rows = 4L, every = 1L)
  prefix <- tempfile("resumed")
  restore_parts(prefix, rec$snapshots[[3]])
  out <- capture.output(msg <- tryCatch(
    posting_build(spec, fx$centers, prefix, chunk_rows = 4L, checkpoint_every = 2L, checkpoint_callback = "f",
                  resume_state = rec$states[[3]]), error = conditionMessage))
  expect_identical(msg, sprintf(type_msg, "character"))
  expect_identical(out, paste0("  Posting write pass: ", c(52, 69), "%"))
  # The files now hold what the checkpoint after chunk 4 describes.
  expect_identical(lapply(part_paths(prefix)[1:2], read_bytes), rec$snapshots[[5]])
})

test_that("odd settings end in an error or a build, never a crash or a stray file", {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m)
  odd <- list(NULL, NA, NA_integer_, NaN, Inf, -1L, 0L, .Machine$integer.max, 2.5, "a", c(1L, 2L),
              list(), identity, matrix(1, 2, 2))
  base <- list(spec = spec, centers = fx$centers, prefix = NULL, chunk_rows = 4L, workers = 2L,
               checkpoint_every = 0L, checkpoint_callback = NULL, resume_state = NULL)
  for (key in names(base)) for (value in odd) {
    dir <- tempfile("odd")
    dir.create(dir)
    a <- base
    a["prefix"] <- list(file.path(dir, "p"))
    # A prefix text names files under the test's own directory only.
    a[key] <- list(if (key == "prefix" && is.character(value)) file.path(dir, value) else value)
    res <- tryCatch({ capture.output(suppressWarnings(ccall("Vondrel_posting_build_v1", a))); "ok" },
                    error = function(e) "error")
    left <- list.files(dir)
    if (res == "error") expect_length(left, 0)
    else expect_length(left, 3)
  }
})

test_that("a condition raised by the callback reaches the caller and the partial files stay", {
  fx <- posting_fixture()
  spec <- write_f32_source(fx$m)
  prefix <- tempfile("cond")
  calls <- 0L
  cb <- function(completed_rows, counts, positions) {
    calls <<- calls + 1L
    if (calls == 3L) stop(structure(class = c("posting_stop", "error", "condition"),
                                    list(message = "stored elsewhere", call = NULL)))
  }
  err <- tryCatch(capture.output(posting_build(spec, fx$centers, prefix, checkpoint_every = 1L,
                                               checkpoint_callback = cb)),
                  posting_stop = function(e) e)
  expect_s3_class(err, "posting_stop")
  expect_true(all(file.exists(part_paths(prefix)[1:2])))
  expect_false(any(file.exists(c(posting_paths(prefix), part_paths(prefix)[3]))))
})
