# The examples of the README's "Calling it from R" section, taken from the
# README itself so that they stay true: the C code is built as the package
# "mypkg" it claims to be, then the R blocks run in order.

readme_blocks <- function(path, section) {
  lines <- readLines(path)
  start <- match(paste("##", section), lines)
  stopifnot(!is.na(start))
  end <- start + match(TRUE, startsWith(lines[-seq_len(start)], "## "), nomatch = length(lines) - start + 1)
  lines <- lines[start:(end - 1)]
  open <- grep("^```[a-z]+$", lines)
  close <- grep("^```$", lines)
  lapply(seq_along(open), function(i) {
    stop_at <- close[close > open[i]][1]
    list(lang = sub("^```", "", lines[open[i]]), code = lines[(open[i] + 1):(stop_at - 1)])
  })
}

test_that("the README's examples of calling the library from R run as written", {
  readme <- test_path("..", "..", "README.md")
  skip_if_not(file.exists(readme), "README.md is not at hand")
  blocks <- readme_blocks(readme, "Calling it from R")
  langs <- vapply(blocks, `[[`, "", "lang")
  expect_identical(langs, c("r", "r", "c"))
  dir <- tempfile("mypkg-")
  dir.create(dir)
  writeLines(blocks[[3]]$code, file.path(dir, "mypkg.c"))
  build_bridge("mypkg.c", folder = dir)
  expect_true(is.loaded("mypkg_hnsw_save", PACKAGE = "mypkg"))
  for (b in blocks[langs == "r"]) {
    env <- new.env(parent = globalenv())
    expect_no_error(capture.output(eval(parse(text = b$code), env)))
  }
  # The values the examples promise.
  expect_identical(dim(env$r1$indices), c(100L, 10L))
  expect_s3_class(env$h2, "Vondrel_faiss_hnsw_index")
  expect_identical(attr(env$h2, "input_layout"), "saved_faiss_index")
})
