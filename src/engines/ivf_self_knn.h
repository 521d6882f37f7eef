// IVF self-KNN on a row-major single-precision matrix (squared Euclidean
// keys): nlist rows drawn at random are the centroids, every row joins the
// list of its nearest centroid and is compared with the rows of its nprobe
// nearest lists, with a bounded scan of all rows when those hold too few.
// Probing every list gives the exact result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vondrel {

struct IvfSettings {
    std::size_t k = 1;
    std::size_t lists = 1;   // L, applied nlist
    std::size_t probes = 1;  // Q, applied nprobe
    int seed = 0;
    int workers = 1;
};

// The applied nlist and nprobe for n rows.
IvfSettings clamp_ivf_settings(std::size_t n, int k, int nlist, int nprobe, int seed, int workers);

// Fills column-major n x k arrays of 1-based rows and Euclidean distances.
void ivf_self_knn(const float* data, std::size_t n, std::size_t d, const IvfSettings& s, std::int32_t* indices,
                  double* distances);

}  // namespace vondrel
