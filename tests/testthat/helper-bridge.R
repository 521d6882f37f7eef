# Test bridges: small libraries compiled at test time and linked against the
# loaded Vondrel library, so tests reach native callables through
# R_GetCCallable and internals through the package headers.
bridge_cache <- new.env()

# Compiles tests/testthat/<folder>/<file> (C++ or C; an absolute folder is
# taken as it is) once per session with the package sources' headers and
# those of the FAISS archive that the package links on the include path, and
# links it against the loaded Vondrel library. `needs` names a source header
# the bridge includes; the calling test skips when the sources are not at
# hand.
build_bridge <- function(file, folder = "bridge", needs = NULL) {
  key <- file.path(folder, file)
  if (!is.null(bridge_cache[[key]])) return(bridge_cache[[key]])
  from <- if (startsWith(folder, "/")) key else test_path(folder, file)
  src_dir <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  if (!is.null(needs) && !file.exists(file.path(src_dir, needs)))
    skip("package sources are not available for the test bridges")
  vondrel_so <- getLoadedDLLs()[["Vondrel"]][["path"]]
  dir <- tempfile("vondrel-bridge-")
  dir.create(dir)
  file.copy(from, dir)
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I'%s' %s -I'%s'", src_dir, linked_faiss_include_flag(),
                       system.file("include", package = "Rcpp")),
               "PKG_CXXFLAGS = $(SHLIB_OPENMP_CXXFLAGS) -ffp-contract=off",
               "PKG_LIBS = $(SHLIB_OPENMP_CXXFLAGS)"),
             file.path(dir, "Makevars"))
  out <- file.path(dir, sub("[.](cpp|c)$", ".so", file))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(out), file, shQuote(vondrel_so)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop("could not build ", key, ":\n", paste(log, collapse = "\n"))
  bridge_cache[[key]] <- dyn.load(out)
  bridge_cache[[key]]
}

# The FAISS archive that configure linked, as it recorded it at install time
# (Label, Archive, Include; Include empty for the system's headers).
linked_faiss <- function() {
  path <- system.file("faiss_archive", package = "Vondrel")
  if (!nzchar(path)) return(NULL)
  as.list(read.dcf(path)[1, ])
}

linked_faiss_include_flag <- function() {
  include <- linked_faiss()$Include
  if (is.null(include) || is.na(include) || !nzchar(include)) "" else sprintf("-I'%s'", include)
}

bridge <- function() build_bridge("ccallable_bridge.cpp", needs = "interface/console_capture.h")

# Code lines for a child R process: load the callable bridge and define
# ccall(name, ...), which calls a native callable through it.
bridge_child_lines <- function() {
  c(sprintf("dll <- dyn.load(%s)", deparse(bridge()[["path"]])),
    "ccall <- function(name, ...) .Call(getNativeSymbolInfo('bridge_call', dll), name, list(...))")
}

bcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, bridge()), ...)

# Calls a native callable by its registered name.
ccall <- function(name, ...) bcall("bridge_call", name, list(...))

# Calls a .Call routine by implementation name.
vcall <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
