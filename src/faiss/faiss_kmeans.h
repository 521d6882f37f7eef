// FAISS k-means on row-major float rows: Clustering trained on an
// IndexFlatL2, then every row assigned to its nearest final centre by an
// exact L2 search. Plain C++ with FAISS; runs inside FaissCallScope.
#pragma once

#include <cstdint>
#include <vector>

namespace vondrel {

struct FaissKmeansSettings {
    int k = 1;
    int niter = 1;
    int nredo = 1;
    int seed = 1234;
    int max_points_per_centroid = 256;
    // FAISS warns (on its console) when there are fewer than k times this
    // many rows; the k-means route uses 1, so it never subsamples or warns.
    int min_points_per_centroid = 1;
    int n_threads = 0;
};

struct FaissKmeansFit {
    std::vector<float> centroids;    // k x d, row-major
    std::vector<int> labels;         // per row, 0-based, checked in [0, k)
    int iterations = 0;              // per-iteration records of all runs
};

// max(256, ceil(n / k)): k times it never falls below n, so every row trains.
int faiss_kmeans_max_points_per_centroid(std::int64_t n, int k);

// Failures inside the FAISS work are raised as "FAISS k-means failed: <what>".
FaissKmeansFit faiss_kmeans_fit(const float* rows, std::int64_t n, int d,
                                const FaissKmeansSettings& settings);

}  // namespace vondrel
