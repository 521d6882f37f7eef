// What Debian 12's generic FAISS 1.7.3, the fallback archive, spells
// differently from the FAISS the package is built for (1.11.0). Everything
// else uses FAISS directly.
#pragma once

#include <faiss/Index.h>

#include <string>

#if FAISS_VERSION_MAJOR == 1 && FAISS_VERSION_MINOR < 8
#define VONDREL_FAISS_LEGACY_1_7 1
#else
#include <faiss/utils/utils.h>
#endif

#ifdef VONDREL_FAISS_LEGACY_1_7
namespace faiss {
// 1.7.3 has the index id type only as a member of Index.
using idx_t = Index::idx_t;
}  // namespace faiss
#endif

namespace vondrel {
namespace faiss_compat {

// Most bits per code that IndexIVFPQ takes: 1.7.3 refuses more than 8.
#ifdef VONDREL_FAISS_LEGACY_1_7
constexpr int kIvfpqMaxNbits = 8;
#else
constexpr int kIvfpqMaxNbits = 12;
#endif

// Version of the FAISS library linked, as "major.minor.patch": the library's
// own answer where it has one, else its headers' (the archive's own tree).
inline std::string linked_version() {
#ifdef VONDREL_FAISS_LEGACY_1_7
    return std::to_string(FAISS_VERSION_MAJOR) + "." + std::to_string(FAISS_VERSION_MINOR) + "." +
           std::to_string(FAISS_VERSION_PATCH);
#else
    return faiss::get_version();
#endif
}

}  // namespace faiss_compat
}  // namespace vondrel
