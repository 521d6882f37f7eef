/*
 * Assembles a one-line JSON capability report by plain string concatenation around fixed keys. The
 * build label comes from an optional generated header or the fallback below and, like the version,
 * goes in unescaped, so neither may hold quotes or backslashes; only the compile options are
 * filtered.
 */
#include "faiss/faiss_info.h"

#include <faiss/utils/utils.h>

#include "faiss/faiss_compat.h"

#if __has_include("faiss/faiss_build_config.h")
#include "faiss/faiss_build_config.h"
#endif
#ifndef VONDREL_FAISS_BUILD_LABEL
#define VONDREL_FAISS_BUILD_LABEL "debian-generic"
#endif

namespace vondrel {
namespace {

// Compile options as a JSON string value: printable ASCII, no quotes or
// backslashes, surrounding blanks trimmed.
std::string json_safe_options(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, bytes above 0x7f compare as negative and fail the first test;
        // where it is unsigned, they fail the second.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') out.push_back(c);
    }
    const std::size_t first = out.find_first_not_of(' ');
    // Empty or all-blank options give an empty JSON string.
    if (first == std::string::npos) return std::string();
    const std::size_t last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

}  // namespace

bool faiss_is_available_impl() { return true; }

const char* faiss_build_label() { return VONDREL_FAISS_BUILD_LABEL; }

std::string faiss_info_json_impl() {
    std::string json = "{\"available\":true,\"library\":\"faiss\",\"interface\":\"cpp\"";
    json += ",\"build\":\"";
    json += faiss_build_label();
    json += "\",\"compile_options\":\"";
    json += json_safe_options(faiss::get_compile_options());
    json += "\",\"version\":\"";
    json += faiss_compat::linked_version();
    json += "\",\"gpu\":false,\"gpu_cagra\":false,\"fastscan\":true}";
    return json;
}

}  // namespace vondrel
