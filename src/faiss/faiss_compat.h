// Spellings that differ between the FAISS releases this backend builds
// against (Debian ships 1.7.3). Everything else uses FAISS directly.
#pragma once

#include <faiss/Index.h>
#include <faiss/index_io.h>

#include <string>
#include <type_traits>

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

// ClusteringParameters of newer releases have switches for the NaN check and
// a faster subsampling; 1.7.3 has neither, always checks for NaN and samples
// the slow way. Sets check on and fast subsampling off where they exist.
template <typename P, typename = void>
struct has_nan_check : std::false_type {};
template <typename P>
struct has_nan_check<P, std::void_t<decltype(std::declval<P&>().check_input_data_for_NaNs)>>
    : std::true_type {};
template <typename P, typename = void>
struct has_faster_subsampling : std::false_type {};
template <typename P>
struct has_faster_subsampling<P, std::void_t<decltype(std::declval<P&>().use_faster_subsampling)>>
    : std::true_type {};

template <typename P>
inline void set_clustering_input_checks(P& params) {
    if constexpr (has_nan_check<P>::value) params.check_input_data_for_NaNs = true;
    if constexpr (has_faster_subsampling<P>::value) params.use_faster_subsampling = false;
    (void)params;
}

// Version of the FAISS library actually linked, as "major.minor.patch".
inline std::string linked_version() {
    return std::to_string(FAISS_VERSION_MAJOR) + "." + std::to_string(FAISS_VERSION_MINOR) + "." +
           std::to_string(FAISS_VERSION_PATCH);
}

}  // namespace faiss_compat
}  // namespace vondrel
