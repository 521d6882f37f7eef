// Availability and capability report of the FAISS CPU backend. Plain C++.
#pragma once

#include <string>

namespace vondrel {

// Always true: the FAISS CPU backend is part of every build.
bool faiss_is_available_impl();

// Which FAISS archive the package was linked against ("source-avx512",
// "debian-generic", ...), as the configure step recorded it.
const char* faiss_build_label();

// One-line JSON: availability, library, interface, build, the SIMD options the
// linked library was compiled with, its version, and the GPU and FastScan flags.
std::string faiss_info_json_impl();

}  // namespace vondrel
