library(testthat)
library(Vondrel)
test_check("Vondrel")
