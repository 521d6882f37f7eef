// Spellings that differ between the FAISS releases this backend builds
// against (Debian ships 1.7.3). Everything else uses FAISS directly.
#pragma once

#include <faiss/Index.h>
#include <faiss/index_io.h>

#include <string>

namespace vondrel {
namespace faiss_compat {

#if FAISS_VERSION_MAJOR == 1 && FAISS_VERSION_MINOR < 8
using idx_t = faiss::Index::idx_t;
#else
using idx_t = faiss::idx_t;
#endif

// Newer releases take an extra IO-flags argument; the two-argument form is
// the common one.
inline void write_index(const faiss::Index* index, const char* path) {
    faiss::write_index(index, path);
}

// Version of the FAISS library actually linked, as "major.minor.patch".
inline std::string linked_version() {
    return std::to_string(FAISS_VERSION_MAJOR) + "." + std::to_string(FAISS_VERSION_MINOR) + "." +
           std::to_string(FAISS_VERSION_PATCH);
}

}  // namespace faiss_compat
}  // namespace vondrel
