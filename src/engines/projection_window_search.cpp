/*
 * Finds approximate nearest landmarks in two passes, both split by run_row_blocks. The first works
 * per direction: it projects the rows, sorts the landmarks along that direction and stores the
 * query projections. The second works per query: it finds the query's place in each sorted line,
 * re-ranks the landmarks around it by full distance and writes one output row. The search relies
 * on the ranges set by clamp_projection_settings, which in turn expects input that
 * check_projection_search_shape has accepted.
 */
#include "engines/projection_window_search.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engines/float_keys.h"
#include "engines/neighbor_heap.h"
#include "engines/random_draws.h"
#include "engines/visited_stamps.h"
#include "engines/worker_runner.h"

namespace vondrel {

void check_projection_search_shape(std::size_t landmarks, std::size_t queries, std::size_t d,
                                   std::size_t query_columns, int k) {
    if (landmarks < 1) throw std::invalid_argument("landmarks must have at least one row");
    if (queries < 1) throw std::invalid_argument("queries must have at least one row");
    if (d < 1) throw std::invalid_argument("landmarks must have at least one column");
    if (query_columns != d) throw std::invalid_argument("landmarks and queries must have the same number of columns");
    // The k < 1 test comes first, so a negative k never reaches the unsigned cast, where it would
    // wrap to a huge value.
    if (k < 1 || static_cast<std::size_t>(k) > landmarks) throw std::invalid_argument("k must be in [1, nrow(landmarks)]");
}

ProjectionSearchSettings clamp_projection_settings(std::size_t landmarks, int k, int n_projections, int window,
                                                   int seed, int workers) {
    ProjectionSearchSettings s;
    s.k = static_cast<std::size_t>(k);
    s.projections = static_cast<std::size_t>(std::min(std::max(n_projections, 1), 64));
    // Values below 1 are handled before the cast for the same reason; with at least one landmark
    // the window stays in [1, landmarks].
    s.window = window < 1 ? 1 : std::min(static_cast<std::size_t>(window), landmarks);
    s.seed = seed;
    s.workers = std::max(workers, 1);
    return s;
}

std::vector<float> projection_directions(std::size_t d, std::size_t projections, int seed) {
    std::vector<float> dirs(projections * d, 0.0f);
    // With d = 3 and 10 projections, 3 are axes and 7 random; with d = 20, 8 are axes and 2
    // random. When the axes cover every projection, the seed has no effect.
    const std::size_t axes = std::min<std::size_t>(std::min(d, projections), 8);
    for (std::size_t j = 0; j < axes; ++j) dirs[j * d + j] = 1.0f;
    if (axes == projections) return dirs;
    RandomEngine engine(seed_bits(seed));
    // Shared by all the random directions: for odd d, the spare value of the last pair becomes the
    // first component of the next direction.
    PolarNormal normal;
    for (std::size_t j = axes; j < projections; ++j) {
        float* v = dirs.data() + j * d;
        double sum = 0.0;
        for (std::size_t c = 0; c < d; ++c) {
            v[c] = normal(engine);
            sum += static_cast<double>(v[c]) * static_cast<double>(v[c]);
        }
        // An all-zero draw stays a zero vector instead of being divided by zero.
        if (sum > 0.0) {
            const double scale = 1.0 / std::sqrt(sum);
            for (std::size_t c = 0; c < d; ++c) v[c] = static_cast<float>(static_cast<double>(v[c]) * scale);
        }
    }
    return dirs;
}

int projection_score_threads(const ProjectionSearchSettings& s, std::size_t landmarks, std::size_t queries,
                             std::size_t d) {
    // Multiplied in double so that large inputs cannot overflow. For example, 20 projections,
    // 10000 rows in total and d = 50 give exactly 1e7, enough for threads.
    const double work = static_cast<double>(s.projections) * (static_cast<double>(queries) + static_cast<double>(landmarks)) *
                        static_cast<double>(d);
    const int threads = static_cast<int>(std::min<std::size_t>(s.projections, static_cast<std::size_t>(s.workers)));
    return (work >= 1e7 && threads >= 2) ? threads : 1;
}

namespace {

float project(const float* x, const float* v, std::size_t d) {
    float s = 0.0f;
    for (std::size_t j = 0; j < d; ++j) s += x[j] * v[j];
    return s;
}

}  // namespace

void projection_window_search(const float* landmarks, std::size_t nl, const float* queries, std::size_t nq,
                              std::size_t d, const ProjectionSearchSettings& s, int score_threads,
                              std::int32_t* indices, double* distances) {
    const std::size_t P = s.projections, W = s.window, k = s.k;
    const std::vector<float> dirs = projection_directions(d, P, s.seed);
    // One line of nl entries per direction; the distance field holds the projection here, not a
    // distance.
    std::vector<Neighbor<float>> sorted(P * nl);
    std::vector<float> query_proj(P * nq);
    // Each worker writes only the lines and query slices of its own directions, so no locking is
    // needed. The second pass starts after this call has joined them all.
    run_row_blocks(P, score_threads, [&](int, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float* v = dirs.data() + i * d;
            Neighbor<float>* line = sorted.data() + i * nl;
            for (std::size_t r = 0; r < nl; ++r) line[r] = Neighbor<float>{project(landmarks + r * d, v, d), static_cast<std::int32_t>(r)};
            std::sort(line, line + nl, RanksBefore<float>());
            for (std::size_t q = 0; q < nq; ++q) query_proj[i * nq + q] = project(queries + q * d, v, d);
        }
    });

    struct Scratch {
        Scratch(std::size_t rows, std::size_t k) : stamps(make_uint16_stamps(rows)), heap(k) {}
        VisitedStamps<std::uint16_t> stamps;
        BoundedHeap<float> heap;
    };
    std::vector<Scratch> scratch;
    scratch.reserve(static_cast<std::size_t>(s.workers));
    // run_row_blocks passes worker numbers below s.workers, so each worker finds its own scratch
    // here.
    for (int w = 0; w < s.workers; ++w) scratch.emplace_back(nl, k);

    run_row_blocks(nq, s.workers, [&](int worker, std::size_t begin, std::size_t end) {
        Scratch& sc = scratch[static_cast<std::size_t>(worker)];
        for (std::size_t q = begin; q < end; ++q) {
            const float* xq = queries + q * d;
            // Must precede the first offer, or marks left by the previous query would hide
            // landmarks from this one.
            sc.stamps.next_query();
            sc.heap.reset(k);
            const auto offer = [&](std::size_t r) {
                // A landmark often falls in the windows of several directions; the stamp keeps it
                // from entering the heap twice and spares the repeated distance.
                if (sc.stamps.visit(r))
                    sc.heap.push(squared_euclidean_key(landmarks + r * d, xq, d), static_cast<std::int32_t>(r));
            };
            for (std::size_t i = 0; i < P; ++i) {
                const Neighbor<float>* line = sorted.data() + i * nl;
                const float value = query_proj[i * nq + q];
                const Neighbor<float>* at = std::lower_bound(
                    line, line + nl, value, [](const Neighbor<float>& e, float v) { return e.distance < v; });
                const std::size_t g = static_cast<std::size_t>(at - line);
                // g runs from 0 to nl, and nl means the query lies beyond every landmark. With nl
                // = 100 and W = 5, g = 2 gives positions 0 to 7 and g = 100 gives 95 to 99. As W
                // is at least 1, the range is never empty.
                const std::size_t first = g > W ? g - W : 0;
                const std::size_t last = std::min(g + W, nl - 1);
                for (std::size_t pos = first; pos <= last; ++pos) offer(static_cast<std::size_t>(line[pos].row));
            }
            // Narrow windows can yield too few candidates: one direction with W = 1 gives at most
            // 3. The stamps are still valid, so this scan adds only the landmarks not yet offered.
            if (sc.heap.size() < k)
                for (std::size_t r = 0; r < nl; ++r) offer(r);
            const std::vector<Neighbor<float>> best = sc.heap.take_sorted();
            for (std::size_t c = 0; c < best.size() && c < k; ++c) {
                // Output rows are 1-based. With nq = 100, the third neighbour of query 3 goes to
                // cell 3 + 2 * 100 = 203.
                indices[q + c * nq] = best[c].row + 1;
                const double key = static_cast<double>(best[c].distance);
                distances[q + c * nq] = key < 0.0 ? 0.0 : std::sqrt(key);
            }
        }
    });
}

}  // namespace vondrel
