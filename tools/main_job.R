# The main job: loads the installed package and reports what it registers.
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(Vondrel)
reg <- getDLLRegisteredRoutines("Vondrel")
cat(sprintf("Vondrel %s loaded from %s\n", packageVersion("Vondrel"), find.package("Vondrel")))
cat(sprintf("%d .Call routines registered\n", length(reg$.Call)))
for (r in reg$.Call) cat(sprintf("  %-60s %2d args\n", r$name, r$numParameters))
rows <- utils::read.delim(system.file("routines.tsv", package = "Vondrel"), comment.char = "#")
cat(sprintf("%d native callables registered under \"Vondrel\"\n", sum(rows$kind == "callable")))
