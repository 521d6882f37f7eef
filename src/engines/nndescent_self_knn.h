// NN-descent self-KNN on a row-major single-precision matrix: pools seeded
// from random one-dimensional projections and random rows, then refined by
// joining each row with its neighbours' neighbours and the rows that list it.
// The result depends on the arguments and seed only, never on the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vondrel {

// Arguments after the clamps.
struct NndescentSettings {
    std::size_t k = 1;
    std::size_t pool = 1;         // P
    int iterations = 0;           // I
    std::size_t max_candidates = 1;  // M
    int projections = 1;          // J
    int seed = 0;
    int metric = 0;               // 0 euclidean, 3 inner product
    int workers = 1;
};

// The checks shared by the self-KNN engines, in their order.
void check_self_knn_shape(std::size_t n, int k);
// Refuses every metric code but 0 and 3 with the NN-descent message.
void check_nndescent_metric(int metric_code);

NndescentSettings clamp_nndescent_settings(std::size_t n, int k, int pool_size, int n_iters, int max_candidates,
                                           int n_random_projections, int seed, int metric, int workers);

// Pool arrays, row-major n x P.
struct NndescentPools {
    std::size_t rows = 0;
    std::size_t pool = 0;
    std::vector<std::int32_t> indices;
    std::vector<float> keys;
};

NndescentPools nndescent_build(const float* data, std::size_t n, std::size_t d, const NndescentSettings& s);

// Writes the first k pool entries of every row as 1-based indices and
// reported distances into column-major n x k arrays.
void nndescent_write_result(const NndescentPools& pools, std::size_t k, int metric, std::int32_t* indices,
                            double* distances);

}  // namespace vondrel
