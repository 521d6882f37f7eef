// Random-projection window search: landmarks are projected onto up to 64
// directions and sorted per direction; a query's candidates are the
// landmarks within W positions of its own projection on any direction (all
// landmarks when fewer than k), re-ranked by float squared distance.
//
// Direction norm: a random direction's sum of squares is accumulated in
// double and each component is scaled by 1 / sqrt(sum) in double, then
// rounded to float once. Every component is then the float nearest to the
// exactly normalised value, independent of float rounding in a long sum;
// the sort order of a direction does not depend on its scale, so the norm's
// precision only moves projections by rounding, which can still change
// which landmarks fall inside a window near ties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vondrel {

struct ProjectionSearchSettings {
    std::size_t k = 1;
    std::size_t projections = 1;  // P, in [1, 64]
    std::size_t window = 1;       // W, in [1, nL]
    int seed = 0;
    int workers = 1;              // query phase
};

void check_projection_search_shape(std::size_t landmarks, std::size_t queries, std::size_t d,
                                   std::size_t query_columns, int k);
ProjectionSearchSettings clamp_projection_settings(std::size_t landmarks, int k, int n_projections, int window,
                                                   int seed, int workers);

// P x d row-major: coordinate axes first (at most 8), then normalised
// Gaussian directions drawn in column order.
std::vector<float> projection_directions(std::size_t d, std::size_t projections, int seed);

// Workers of the projection phase.
int projection_score_threads(const ProjectionSearchSettings& s, std::size_t landmarks, std::size_t queries,
                             std::size_t d);

// Row-major float inputs; fills column-major nq x k arrays.
void projection_window_search(const float* landmarks, std::size_t nl, const float* queries, std::size_t nq,
                              std::size_t d, const ProjectionSearchSettings& s, int score_threads,
                              std::int32_t* indices, double* distances);

}  // namespace vondrel
