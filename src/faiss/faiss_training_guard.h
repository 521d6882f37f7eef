// FAISS's clustering (the IVF quantizer, PQ codebooks, k-means) measures
// squared L2 distances in single precision, partly as |x|^2 + |c|^2 - 2 x.c.
// When those overflow, every distance of a row is infinite, its assignment
// stays -1 and FAISS's cluster-size count indexes out of bounds: the process
// dies (1.7.3 and 1.11.0 alike). Such data is refused before training.
#pragma once

#include <faiss/Index.h>

#include <cstdint>

namespace vondrel {

// True when the n x d row-major rows keep FAISS's clustering in range: twice
// the largest squared row norm (the sum of two norms) and the squared
// diagonal of the rows' bounding box (at least every squared distance
// between rows) are at most FLT_MAX, both computed in double.
bool faiss_clustering_fits_float(const float* x, std::int64_t n, int d);

// Refuses rows that fail the test above with kClusteringOverflowMessage.
void faiss_require_clustering_fits_float(const float* x, std::int64_t n, int d);

// Whether training `index` clusters in L2: an IVF index on the L2 metric, or
// any IVF-PQ or FastScan index (their codebooks are L2 k-means on residuals),
// also inside a refinement wrapper. Inner-product IVF-Flat clusters by inner
// products alone, which FAISS takes to infinity without failing.
bool faiss_training_clusters_in_l2(const faiss::Index& index);

// The check before `index` trains on the rows: only an untrained index that
// clusters in L2.
void faiss_require_trainable_rows(const faiss::Index& index, const float* x, std::int64_t n);

extern const char* const kClusteringOverflowMessage;

}  // namespace vondrel
