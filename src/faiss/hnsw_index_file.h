// Saved HNSW index files: FAISS's own index format, nothing added. Saving is
// atomic (temporary file next to the target, checked write, rename); loading
// checks the file's layout before FAISS reads it and the graph after, so a
// truncated or corrupted file is refused with a message instead of reaching
// FAISS's reader (which trusts every stored size) or a search (which trusts
// every stored neighbour). Plain C++; failures throw std::runtime_error.
#pragma once

#include <faiss/IndexHNSW.h>

#include <memory>
#include <string>

namespace vondrel {

inline constexpr const char* kUnsupportedSavedHnsw = "Saved index is not a supported Euclidean FAISS HNSW index";
inline constexpr const char* kCorruptSavedHnsw = "Saved index file is truncated or corrupted";

// Writes index to path through a temporary file in the same directory; an
// existing file at path is replaced only after the write completed. On
// failure the temporary file is removed and path is left as it was.
void save_faiss_index_atomically(const faiss::Index& index, const std::string& path);

// Reads an IndexHNSWFlat over Euclidean flat storage, every part checked.
std::unique_ptr<faiss::IndexHNSWFlat> load_checked_hnsw_flat_index(const std::string& path);

// The graph checks of the load, for an index already in memory: levels,
// offsets and neighbour lists consistent with the stored rows, entry point and
// top level in range, storage rows and dimension equal to the index's.
void check_hnsw_flat_graph(const faiss::IndexHNSWFlat& index);

}  // namespace vondrel
