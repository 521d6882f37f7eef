// Link-time redirection (-Wl,--wrap=SYMBOL, symbol list in
// inst/console_wrap_symbols) of the stdio calls made by the FAISS archive:
// text for stdout/stderr goes into the console capture, every other stream
// passes through to the platform's function. None of these may throw.
#include "interface/console_capture.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {

// The linker binds the __real_ names to the platform's functions. Calling plain fputs in this file
// would be redirected to __wrap_fputs again and recurse without end.
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* stream);
int __real_fputc(int c, FILE* stream);
int __real_fputs(const char* text, FILE* stream);

static bool is_console(FILE* stream) { return stream == stdout || stream == stderr; }

int __wrap_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vondrel::console_capture_vprintf(stdout, format, args);
    va_end(args);
    return n;
}

// Builds with _FORTIFY_SOURCE turn printf into this call. Its extra int flag is ignored, because
// the capture does its own formatting.
int __wrap___printf_chk(int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vondrel::console_capture_vprintf(stdout, format, args);
    va_end(args);
    return n;
}

int __wrap_fprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vondrel::console_capture_vprintf(stream, format, args);
    va_end(args);
    return n;
}

int __wrap___fprintf_chk(FILE* stream, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vondrel::console_capture_vprintf(stream, format, args);
    va_end(args);
    return n;
}

int __wrap_puts(const char* text) { return vondrel_console_puts(text); }

int __wrap_putchar(int c) { return vondrel_console_putchar(c); }

int __wrap_fputs(const char* text, FILE* stream) {
    // Other streams skip the capture's formatter, so the caller gets the platform function's own
    // return value.
    if (!is_console(stream)) return __real_fputs(text, stream);
    return vondrel_console_fputs(text, stream);
}

int __wrap_fputc(int c, FILE* stream) {
    if (!is_console(stream)) return __real_fputc(c, stream);
    return vondrel_console_fputc(c, stream);
}

size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    if (!is_console(stream)) return __real_fwrite(data, size, count, stream);
    // Nothing to write gives 0, as with the C library's fwrite.
    if (size == 0 || count == 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    size_t left = size * count;
    while (left > 0) {
        // The precision of %.*s is an int, so larger blocks go out in pieces: 3,000,000,000 bytes
        // become 2,147,483,647 and then 852,516,353. The precision also bounds the read, since the
        // data need not end in a terminator.
        const int piece = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        if (vondrel_console_fprintf(stream, "%.*s", piece, bytes) < 0) return 0;
        bytes += piece;
        left -= static_cast<size_t>(piece);
    }
    return count;
}

int __wrap_fflush(FILE* stream) { return vondrel_console_fflush(stream); }

void __wrap_perror(const char* text) {
    // Saved first and restored last, because strerror and the printing may change errno while the
    // caller may still want to read it.
    const int saved = errno;
    const char* reason = std::strerror(saved);
    if (text != nullptr && *text != '\0') vondrel_console_fprintf(stderr, "%s: %s\n", text, reason);
    else vondrel_console_fprintf(stderr, "%s\n", reason);
    errno = saved;
}

}  // extern "C"
