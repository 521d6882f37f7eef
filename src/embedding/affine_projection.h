// Local affine projection of new points into a layout: per query row a
// ridge-regularised weighted linear map from data space to layout space is
// fitted on its neighbours (in the dual, neighbour-space form) and applied to
// the query, with an extrapolation cap and the kernel projection as fallback.
// The serial and the threaded forms compute every row the same way. Plain C++.
#pragma once

#include <cstdint>

#include "embedding/column_major.h"

namespace vondrel {

constexpr double kDefaultRidge = 0.001;
constexpr double kDefaultMaxExtrapolation = 2.5;
constexpr double kCholeskyPivotFloor = 1e-14;

// In place on a symmetric n x n row-major matrix: lower factor, upper half
// zeroed. False when a pivot is not finite or is <= the floor.
bool cholesky_factor(double* a, int n);

// Solves L L^T X = B for B of n rows and r columns, row-major, in place.
// False when a diagonal element is zero or not finite.
bool cholesky_solve(const double* l, int n, double* b, int r);

struct AffineProjectionRequest {
    DoubleMatrix reference_data;    // nref x p
    DoubleMatrix query_data;        // nq x p
    DoubleMatrix reference_layout;  // nref x d
    IndexMatrix indices;            // nq x k, 1-based reference rows
    DoubleMatrix distances;         // nq x k
    int max_neighbors = 3;
    double ridge = kDefaultRidge;
    double max_extrapolation = kDefaultMaxExtrapolation;
};

struct AffineProjectionOutput {
    double* layout = nullptr;        // nq x d, column-major
    double* confidence = nullptr;    // nq
    std::int32_t* used_neighbors = nullptr;
    std::int32_t* fallback = nullptr;
};

// Replaces unusable controls by the defaults; fills k_used.
struct AffineControls {
    int k_used = 0;
    double ridge = kDefaultRidge;
    double max_extrapolation = kDefaultMaxExtrapolation;
};
AffineControls resolve_affine_controls(const AffineProjectionRequest& request);

// Every check of the affine projection, in its order, neighbour entries last.
void validate_affine_projection(const AffineProjectionRequest& request);

// Thread count of the threaded form: one query row runs alone; a request
// below 1 means the hardware concurrency; never more than rows or the cap.
int affine_projection_workers(int requested, std::int64_t query_rows);

// Validates, then projects every query row over `workers` threads.
void project_embedding_affine(const AffineProjectionRequest& request, const AffineProjectionOutput& out,
                              int workers);

}  // namespace vondrel
