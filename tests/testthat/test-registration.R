routine_rows <- function() {
  path <- system.file("routines.tsv", package = "Vondrel")
  rows <- utils::read.delim(path, comment.char = "#", stringsAsFactors = FALSE,
                            colClasses = "character")
  rows$nargs <- vapply(rows$params, function(p)
    if (identical(p, "-")) 0L else length(strsplit(p, ",", fixed = TRUE)[[1]]), integer(1))
  rows
}

test_that("exactly the implemented .Call routines are registered, in table order", {
  reg <- getDLLRegisteredRoutines("Vondrel")
  rows <- routine_rows()
  calls <- rows[rows$kind == "call", ]
  got <- reg$.Call
  expect_identical(as.character(names(got)), sprintf("_Vondrel_%s", calls$name))
  expect_identical(unname(vapply(got, function(r) as.integer(r$numParameters), integer(1))), calls$nargs)
  expect_length(reg$.C, 0)
  expect_length(reg$.Fortran, 0)
  expect_length(reg$.External, 0)
})

test_that("unregistered symbols are not found", {
  expect_error(.Call("R_init_Vondrel", PACKAGE = "Vondrel"))
  expect_error(.Call("_Vondrel_no_such_routine", PACKAGE = "Vondrel"))
})

test_that("the API version callable returns 1 through R_GetCCallable", {
  expect_identical(bcall("bridge_api_version"), 1L)
})

test_that("every callable of the table is registered under \"Vondrel\"", {
  rows <- routine_rows()
  for (name in rows$name[rows$kind == "callable"]) {
    expect_true(bcall("bridge_fetch", name), info = name)
  }
  expect_error(bcall("bridge_fetch", "Vondrel_no_such_callable"))
})
