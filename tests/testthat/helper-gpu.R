# The GPU routes' plain logic, reached through a test bridge.
gpu_bridge <- function() build_bridge("gpu_logic_bridge.cpp", needs = "gpu/gpu_stub_table.h")
gcall <- function(fn, ...) .Call(getNativeSymbolInfo(fn, gpu_bridge()), ...)

# The message of an error, or "no error".
error_text <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
