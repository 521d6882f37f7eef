// Availability and capability report of the FAISS CPU backend. Plain C++.
#pragma once

#include <string>

namespace vondrel {

// Always true: the FAISS CPU backend is part of every build.
bool faiss_is_available_impl();

// One-line JSON: availability, library, interface, the linked FAISS version,
// and the GPU and FastScan flags. Which archive was linked is recorded by
// configure in the installed faiss_archive file, not here.
std::string faiss_info_json_impl();

}  // namespace vondrel
