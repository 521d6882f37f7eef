# Saved HNSW index files: FAISS's own format, read and written by other FAISS
# users, and refused with the load message when truncated or corrupted.

python_faiss <- function() {
  py <- Sys.which("python3")
  for (candidate in c("/usr/bin/python3", py)) {
    if (nzchar(candidate) && file.exists(candidate) &&
        identical(suppressWarnings(system2(candidate, c("-c", shQuote("import faiss")), stdout = FALSE, stderr = FALSE)), 0L))
      return(candidate)
  }
  skip("python3-faiss is not installed")
}

run_python <- function(py, code) {
  script <- tempfile(fileext = ".py")
  writeLines(code, script)
  out <- system2(py, script, stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop(paste(out, collapse = "\n"))
  out
}

test_that("FAISS's Python module reads a saved file and finds the same neighbours", {
  py <- python_faiss()
  x <- handle_test_rows(400, 10, seed = 11)
  h <- hnsw_handle_build(x, m = 12L, ef_construction = 40L, ef_search = 16L)
  ours <- hnsw_handle_search(h, x[1:25, ], 8L, ef_search = 40L)
  path <- tempfile(fileext = ".faiss")
  hnsw_handle_save(h, path)
  out <- run_python(py, c(
    "import faiss, numpy as np",
    sprintf("index = faiss.read_index(%s)", deparse(path)),
    "index.hnsw.efSearch = 40",
    "q = np.vstack([index.reconstruct(i) for i in range(25)])",
    "D, I = index.search(q, 8)",
    "print(index.ntotal, index.d, index.hnsw.nb_neighbors(0), index.hnsw.efConstruction)",
    "for row in I: print(' '.join(str(v + 1) for v in row))"))
  expect_identical(out[1], "400 10 24 40")
  theirs <- do.call(rbind, lapply(strsplit(out[-1], " "), as.integer))
  expect_identical(theirs, ours$indices)
})

test_that("a file written by FAISS's Python module loads and searches here", {
  py <- python_faiss()
  dir <- tempfile()
  dir.create(dir)
  out <- run_python(py, c(
    "import faiss, numpy as np",
    "rs = np.random.RandomState(5)",
    "x = rs.randn(300, 8).astype('float32')",
    "index = faiss.IndexHNSWFlat(8, 12)",
    "index.hnsw.efConstruction = 30",
    "index.add(x)",
    sprintf("faiss.write_index(index, %s)", deparse(file.path(dir, "l2.faiss"))),
    "ip = faiss.IndexHNSWFlat(8, 12, faiss.METRIC_INNER_PRODUCT)",
    "ip.add(x)",
    sprintf("faiss.write_index(ip, %s)", deparse(file.path(dir, "ip.faiss"))),
    "flat = faiss.IndexFlatL2(8)",
    "flat.add(x)",
    sprintf("faiss.write_index(flat, %s)", deparse(file.path(dir, "flat.faiss"))),
    # 1.7.3 stores its upper_beam field, which FAISS writers leave at 1.
    "index.hnsw.upper_beam = 2",
    sprintf("faiss.write_index(index, %s)", deparse(file.path(dir, "beam2.faiss"))),
    "index.hnsw.upper_beam = 1",
    sprintf("np.savetxt(%s, x, fmt='%%.9g')", deparse(file.path(dir, "x.txt"))),
    "index.hnsw.efSearch = 50",
    "D, I = index.search(x[:20], 6)",
    "for row in I: print(' '.join(str(v + 1) for v in row))"))
  x <- as.matrix(utils::read.table(file.path(dir, "x.txt")))
  dimnames(x) <- NULL
  loaded <- hnsw_handle_load(file.path(dir, "l2.faiss"), 2L)
  expect_identical(attributes(loaded)[c("n", "p", "m", "ef_construction", "ef_search", "metric")],
                   list(n = 300L, p = 8L, m = 12L, ef_construction = 30L, ef_search = 16L, metric = "euclidean"))
  theirs <- do.call(rbind, lapply(strsplit(out, " "), as.integer))
  mine <- hnsw_handle_search(loaded, x[1:20, ], 6L, ef_search = 50L)
  expect_identical(mine$indices, theirs)
  expect_pair_distances(mine, x, x[1:20, ], "euclidean")
  for (other in c("ip.faiss", "flat.faiss"))
    expect_error(hnsw_handle_load(file.path(dir, other)),
                 "FAISS HNSW index load failed: Saved index is not a supported Euclidean FAISS HNSW index", fixed = TRUE)
  expect_error(hnsw_handle_load(file.path(dir, "beam2.faiss")), "FAISS HNSW index load failed: .*graph parameters")
})

test_that("truncated and corrupted files are refused with the load message, never a crash", {
  dir <- tempfile()
  dir.create(dir)
  child <- normalizePath(test_path("handles", "hnsw_file_fuzz_child.R"))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", shQuote(child), shQuote(handle_bridge()[["path"]]), shQuote(dir)),
                 stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  status <- attr(out, "status")
  expect_null(status, info = paste(out, collapse = "\n"))
  summary <- grep("^size=", out, value = TRUE)
  expect_length(summary, 1L)
  fields <- as.integer(sub(".*=", "", strsplit(summary, " ")[[1]]))
  names(fields) <- sub("=.*", "", strsplit(summary, " ")[[1]])
  expect_identical(fields[["cuts_refused"]], fields[["cuts"]])
  expect_identical(fields[["flips_refused"]] + fields[["flips_loaded"]], fields[["flips"]])
  expect_identical(fields[["other"]], 0L, info = paste(out, collapse = "\n"))
  # Every byte of the header and graph tables is checked: flips there are refused.
  expect_gt(fields[["flips_refused"]], 300L)
})
