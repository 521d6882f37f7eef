/*
 * Trains k-means centres on float rows, then labels the rows by searching an index that holds the
 * final centres. One thread scope spans both stages, and standard exceptions from either are
 * rethrown with a common prefix.
 */
#include "faiss/faiss_kmeans.h"

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

#include "faiss/faiss_call_scope.h"
#include "faiss/faiss_compat.h"

namespace vondrel {

int faiss_kmeans_max_points_per_centroid(std::int64_t n, int k) {
    // Ceiling division in 64 bits, capped to fit the int field. For n = 1000 and k = 3 it gives
    // 334, and 3 * 334 = 1002 covers all rows; for n = 100 and k = 10 it gives 10, raised to 256.
    const std::int64_t per = (n + k - 1) / k;
    const std::int64_t capped = std::min<std::int64_t>(per, std::numeric_limits<int>::max());
    return static_cast<int>(std::max<std::int64_t>(256, capped));
}

FaissKmeansFit faiss_kmeans_fit(const float* rows, std::int64_t n, int d,
                                const FaissKmeansSettings& settings) {
    faiss::ClusteringParameters cp;
    cp.niter = settings.niter;
    cp.nredo = settings.nredo;
    cp.verbose = false;
    cp.spherical = false;
    cp.int_centroids = false;
    cp.update_index = false;
    cp.frozen_centroids = false;
    cp.min_points_per_centroid = settings.min_points_per_centroid;
    cp.max_points_per_centroid = settings.max_points_per_centroid;
    cp.seed = settings.seed;
    cp.decode_block_size = 32768;
    // 1.7.3 has neither switch: it always checks for NaN, samples the slow way.
#ifndef VONDREL_FAISS_LEGACY_1_7
    cp.check_input_data_for_NaNs = true;
    cp.use_faster_subsampling = false;
#endif

    faiss::IndexFlatL2 train_index(d);
    FaissCallScope scope(settings.n_threads);
    FaissKmeansFit fit;
    try {
        faiss::Clustering clustering(d, settings.k, cp);
        clustering.train(n, rows, train_index);
        fit.centroids = clustering.centroids;
        fit.iterations = static_cast<int>(clustering.iteration_stats.size());

        // Holds exactly the returned centroids in order, so a label is directly a centroid row
        // number.
        faiss::IndexFlatL2 centres(d);
        centres.add(settings.k, fit.centroids.data());
        std::vector<float> distances(static_cast<std::size_t>(n));
        std::vector<faiss::idx_t> labels(static_cast<std::size_t>(n));
        centres.search(n, rows, 1, distances.data(), labels.data());
        fit.labels.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            // FAISS reports -1 when it finds no neighbour. Checking before the narrowing cast
            // protects callers that index by label.
            if (labels[i] < 0 || labels[i] >= settings.k) {
                throw std::runtime_error("FAISS k-means returned an invalid cluster label");
            }
            fit.labels[i] = static_cast<int>(labels[i]);
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("FAISS k-means failed: ") + e.what());
    }
    return fit;
}

}  // namespace vondrel
