/*
 * Formats printed text into a shared list of entries and later replays it through R's print
 * routines in the order it was captured. The printing functions all end in
 * console_capture_vprintf, which appends under the mutex on whichever thread calls it and touches
 * no R function. ConsoleScope counts its nesting per thread. When a thread's count returns to
 * zero, the destructor detaches the whole list and prints it, so only a thread that may call R can
 * open a scope.
 */
#include "interface/console_capture.h"

#include <R.h>
#include <Rinternals.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

extern "C" {
// The platform's functions behind the link-time redirection.
int __real_fflush(FILE* stream);
}

namespace {

constexpr std::uint64_t kBudget = 1048576;  // 1 MiB of kept text between flushes

// Keeps the target with each print call's text, so output to the two streams is replayed in its
// original interleaving.
struct Entry {
    bool to_stderr;
    std::string text;
};

std::mutex console_mutex;                 // the only lock of the capture
// Null until the first kept text and again after each flush, which takes ownership of the vector.
std::vector<Entry>* console_entries = nullptr;
std::uint64_t console_total = 0;
std::uint64_t console_dropped = 0;
thread_local std::int32_t scope_depth = 0;

void free_console_buffer() {
    std::lock_guard<std::mutex> lock(console_mutex);
    delete console_entries;
    console_entries = nullptr;
    console_total = 0;
}

// Text left in the buffer when the library unloads is discarded unprinted.
[[maybe_unused]] const int exit_handler_registered = std::atexit(free_console_buffer);

}  // namespace

int vondrel::console_capture_vprintf(FILE* stream, const char* format, va_list args) noexcept {
    if (stream != stdout && stream != stderr) return std::vfprintf(stream, format, args);
    const bool to_stderr = stream == stderr;

    // A va_list can be walked only once, so the measuring pass and the writing pass each get their
    // own copy.
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0) return n;

    std::lock_guard<std::mutex> lock(console_mutex);
    // With the budget used up the text is discarded, but n is still returned so the printing code
    // sees a normal result.
    if (console_total >= kBudget) return n;
    // Keeps the part that still fits: with 1048570 bytes buffered, a 20-byte text keeps its first
    // 6.
    const std::uint64_t keep = std::min<std::uint64_t>(static_cast<std::uint64_t>(n),
                                                       kBudget - console_total);
    // Never throw into FAISS (it prints from OpenMP threads): drop on failure.
    try {
        if (console_entries == nullptr) console_entries = new std::vector<Entry>();
        // One byte more than keep, because vsnprintf also writes a terminator, which the resize
        // below cuts off.
        std::string text(keep + 1, '\0');
        va_list again;
        va_copy(again, args);
        std::vsnprintf(&text[0], keep + 1, format, again);
        va_end(again);
        text.resize(keep);
        console_entries->push_back(Entry{to_stderr, std::move(text)});
        console_total += keep;
    } catch (...) {
        // Counts only text lost to a failed allocation, not text over the budget, and is not reset
        // by a flush.
        console_dropped += keep;
    }
    return n;
}

namespace {

struct FlushBatch {
    std::vector<Entry>* entries;
    bool truncated;
};

void print_batch(void* data) {
    const FlushBatch* batch = static_cast<const FlushBatch*>(data);
    if (batch->entries != nullptr) {
        for (const Entry& e : *batch->entries) {
            if (e.to_stderr) REprintf("%s", e.text.c_str());
            else Rprintf("%s", e.text.c_str());
        }
    }
    if (batch->truncated) REprintf("FAISS diagnostic output truncated after 1 MiB.\n");
}

void flush_console() {
    FlushBatch batch{nullptr, false};
    {
        // The lock covers only the hand-over, so other threads can go on capturing into a new list
        // while this one prints.
        std::lock_guard<std::mutex> lock(console_mutex);
        batch.entries = console_entries;
        batch.truncated = console_total >= kBudget;
        console_entries = nullptr;
        console_total = 0;
    }
    if (batch.entries != nullptr || batch.truncated) {
        // A top-level context keeps any R error in the print routines from
        // unwinding through this destructor.
        R_ToplevelExec(print_batch, &batch);
    }
    // Reached even if printing raised an R error, since R_ToplevelExec returns instead of jumping
    // past this frame.
    delete batch.entries;
}

}  // namespace

extern "C" {

FILE* vondrel_console_stdout(void) { return stdout; }
FILE* vondrel_console_stderr(void) { return stderr; }

int vondrel_console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vondrel::console_capture_vprintf(stdout, format, args);
    va_end(args);
    return n;
}

int vondrel_console_fprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vondrel::console_capture_vprintf(stream, format, args);
    va_end(args);
    return n;
}

int vondrel_console_puts(const char* text) { return vondrel_console_printf("%s\n", text); }

int vondrel_console_putchar(int c) {
    // Going through unsigned char, as stdio does, makes byte 0xFF return 255 rather than a
    // negative value that looks like EOF.
    return vondrel_console_printf("%c", c) < 0 ? EOF : static_cast<unsigned char>(c);
}

int vondrel_console_fputs(const char* text, FILE* stream) {
    return vondrel_console_fprintf(stream, "%s", text);
}

int vondrel_console_fputc(int c, FILE* stream) {
    return vondrel_console_fprintf(stream, "%c", c) < 0 ? EOF : static_cast<unsigned char>(c);
}

int vondrel_console_fflush(FILE* stream) {
    // Captured text waits for the scope to end, so flushing a console stream just reports success.
    if (stream == stdout || stream == stderr) return 0;
    return __real_fflush(stream);
}

}  // extern "C"

namespace vondrel {

ConsoleScope::ConsoleScope() noexcept { ++scope_depth; }

ConsoleScope::~ConsoleScope() noexcept {
    if (--scope_depth != 0) return;
    try {
        flush_console();
    } catch (...) {
    }
}

unsigned long long console_dropped_bytes() noexcept {
    std::lock_guard<std::mutex> lock(console_mutex);
    return console_dropped;
}

}  // namespace vondrel
