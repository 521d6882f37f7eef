# Compiles the test bridge once per session and links it against the loaded
# Vondrel library, so tests reach native callables through R_GetCCallable.
bridge_env <- new.env()

bridge <- function() {
  if (!is.null(bridge_env$dll)) return(bridge_env$dll)
  src <- test_path("bridge", "ccallable_bridge.cpp")
  vondrel_so <- getLoadedDLLs()[["Vondrel"]][["path"]]
  dir <- tempfile("vondrel-bridge-")
  dir.create(dir)
  file.copy(src, dir)
  out <- file.path(dir, "ccallable_bridge.so")
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(out), "ccallable_bridge.cpp", shQuote(vondrel_so)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(out)) stop("could not build the test bridge:\n", paste(log, collapse = "\n"))
  bridge_env$dll <- dyn.load(out)
  bridge_env$dll
}

bcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, bridge()), ...)

# Calls a native callable by its registered name.
ccall <- function(name, ...) bcall("bridge_call", name, list(...))

# Calls a .Call routine by implementation name.
vcall <- function(name, ...) .Call(paste0("_Vondrel_", name), ..., PACKAGE = "Vondrel")
