// The plain parts of the CUDA IVF query pilot: input controls, the pilot row
// draw, the k-th boundary tie test, the probe-width schedule and the recall
// count. The driver that runs them around the GPU bodies is
// ivf_query_pilot_driver.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vondrel {
namespace gpu {

constexpr const char* kPilotInvalidMessage = "Invalid CUDA IVF query pilot dimensions or controls.";
constexpr const char* kPilotTiesMessage = "CUDA IVF query pilot has kth-boundary distance ties.";
constexpr const char* kPilotMissedMessage = "CUDA IVF query pilot missed recall at full probe width.";
constexpr int kPilotMaxRows = 128;
// Absolute width of the k-th boundary band, in distance units.
constexpr double kPilotTieTolerance = 1e-6;

struct PilotControls {
    std::int64_t data_rows;
    std::int64_t data_cols;
    std::int64_t query_rows;
    std::int64_t query_cols;
    int k;
    int nlist;
    int nprobe;
    double target_recall;
    std::string distance_storage;
};

// True when every input test passes.
bool pilot_controls_valid(const PilotControls& c);

// The 0-based query rows of the pilot, ascending: min(128, q) rows spread
// evenly from the first query row to the last.
std::vector<int> draw_pilot_rows(int query_rows);

// a and b are the k-th and (k + 1)-th exact distances of one pilot row. They
// tie when equal or at most 1e-6 apart, whatever the scale of the data.
bool kth_boundary_tie(double a, double b);

// The next probe width after p: doubled (at least p + 1), at most nlist.
int next_probe_width(int p, int nlist);

// Every width tried from `start` when no width reaches the target.
std::vector<int> probe_schedule(int start, int nlist);

// Approximate neighbours (m x k, column-major) found among the first k
// reference ids of the same row (reference m x ref_cols, column-major). An id
// below 1 (an empty slot, NA) is never a hit.
std::int64_t count_pilot_hits(const int* approx, const int* reference, int m, int k, int ref_cols);

}  // namespace gpu
}  // namespace vondrel
