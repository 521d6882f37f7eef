// Capture of FAISS console output. FAISS prints from any thread; R's console may
// only be written from R's main thread. Text printed to the capture streams is
// buffered (1 MiB between flushes) and written to R's console when the
// outermost ConsoleScope on the R thread ends. No R header here.
#pragma once

#include <cstdarg>
#include <cstdio>

extern "C" {
// The capture streams are the process's own stdout and stderr: a print call
// that escapes the redirection then reaches the terminal instead of crashing.
FILE* vondrel_console_stdout(void);
FILE* vondrel_console_stderr(void);
int vondrel_console_printf(const char* format, ...);
int vondrel_console_fprintf(FILE* stream, const char* format, ...);
int vondrel_console_puts(const char* text);
int vondrel_console_putchar(int c);
int vondrel_console_fputs(const char* text, FILE* stream);
int vondrel_console_fputc(int c, FILE* stream);
int vondrel_console_fflush(FILE* stream);
}

namespace vondrel {

// Open on R's main thread around every FAISS call; the outermost scope's end
// writes everything buffered (from all threads) to R's console.
class ConsoleScope {
public:
    ConsoleScope() noexcept;
    ~ConsoleScope() noexcept;
    ConsoleScope(const ConsoleScope&) = delete;
    ConsoleScope& operator=(const ConsoleScope&) = delete;
};

// The shared formatter behind every capture function and the link-time
// redirection: formats to the capture buffer when stream is stdout or stderr,
// else straight to the stream. Returns the full formatted length.
int console_capture_vprintf(FILE* stream, const char* format, va_list args) noexcept;

// Bytes that could not be kept because memory ran out (never reported to R).
unsigned long long console_dropped_bytes() noexcept;

}  // namespace vondrel
