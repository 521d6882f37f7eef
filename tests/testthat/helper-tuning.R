# Shared by the tuner tests.
NAi <- NA_integer_

# Element names, R types and lengths of a tuner list, in order. layout is a
# named character vector of type codes: d double, i integer, c character,
# l logical.
expect_list_layout <- function(x, layout) {
  types <- c(d = "double", i = "integer", c = "character", l = "logical")
  expect_type(x, "list")
  expect_identical(names(x), names(layout))
  expect_identical(unname(vapply(x, typeof, "")), unname(types[layout]))
  expect_true(all(lengths(x) == 1L))
  expect_identical(names(attributes(x)), "names")
}

# "name:code name:code ..." -> named vector of type codes, order kept.
layout <- function(text) {
  tokens <- strsplit(trimws(text), "[[:space:]]+")[[1]]
  parts <- strsplit(tokens, ":", fixed = TRUE)
  setNames(vapply(parts, `[`, "", 2L), vapply(parts, `[`, "", 1L))
}

# Checks a subset of elements by name, reporting the case in failures.
expect_fields <- function(x, expected, info = NULL) {
  for (nm in names(expected)) {
    expect_identical(x[[nm]], expected[[nm]], info = paste(info, nm))
  }
}
