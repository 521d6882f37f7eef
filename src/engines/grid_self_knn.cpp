/*
 * Sorts the rows into a uniform grid, then answers each row's query from the cells around it.
 * grid_self_knn builds one Grid that all blocks of rows read, while each block has its own
 * RowSearch and uses its worker's heap. A search visits rings of growing radius and offers their
 * rows to the heap, until a lower bound on the distance to unvisited cells exceeds the worst kept
 * row. Distances stay squared until the results are written.
 */
#include "engines/grid_self_knn.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "engines/neighbor_heap.h"
#include "engines/worker_runner.h"

namespace vondrel {

// The limit is tested after each factor, so the 64-bit product cannot overflow before it is
// caught. In 3-D, 1290 bins give 2146689000 cells, which fits, and 1291 give 2151685171, which
// returns -1. The + 1 leaves room for the closing entry of cell_start.
std::int64_t grid_cell_count(int bins_per_dim, int dims) {
    if (bins_per_dim < 1) return -1;
    std::int64_t cells = 1;
    for (int d = 0; d < dims; ++d) {
        cells *= bins_per_dim;
        if (cells + 1 > std::numeric_limits<std::int32_t>::max()) return -1;
    }
    return cells;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Axis {
    double origin = 0;
    double width = 1;
    double slack = 0;  // covers the rounding of cell numbers at cell edges
};

// The uniform grid: rows grouped by cell (counting sort, ascending rows
// within a cell), their coordinates stored in the same slot order so that a
// cell's points are contiguous.
struct Grid {
    int dims = 2;
    int bins = 1;
    Axis axis[3];
    std::vector<std::int32_t> cell_start;
    std::vector<std::int32_t> cell_rows;
    std::vector<double> slot_coord[3];
    std::vector<double> coord[3];  // by row

    // Clamped before the cast: a NaN coordinate (or a NaN quotient of an
    // overflowed range) lands in cell 0, an infinite one at the grid's edge.
    int cell_of(int d, double x) const {
        double t = std::trunc((x - axis[d].origin) / axis[d].width);
        if (!(t > 0)) t = 0;
        else if (!(t < bins - 1)) t = bins - 1;
        return static_cast<int>(t);
    }
    // The first axis varies fastest: with 10 bins, cell (3, 4, 5) gets 5 * 10 + 4 = 54, then 54 *
    // 10 + 3 = 543. The scan functions build the same numbers themselves, so both must change
    // together.
    std::int64_t cell_index(const int* c) const {
        std::int64_t id = c[dims - 1];
        for (int d = dims - 2; d >= 0; --d) id = id * bins + c[d];
        return id;
    }
};

template <typename T>
Grid build_grid(const GridSelfKnnRequest<T>& r, std::int64_t cells) {
    Grid g;
    g.dims = r.dims;
    g.bins = r.bins_per_dim;
    const std::int64_t n = r.n;
    for (int d = 0; d < r.dims; ++d) {
        const T* col = r.columns[d];
        // The extent of the finite values: rows with a NaN or infinite
        // coordinate admit no neighbour, so they need no cell of their own.
        bool any = false;
        T lo = 0, hi = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            if (!std::isfinite(col[i])) continue;
            if (!any || col[i] < lo) lo = col[i];
            if (!any || col[i] > hi) hi = col[i];
            any = true;
        }
        const double range = static_cast<double>(hi) - static_cast<double>(lo);
        Axis& a = g.axis[d];
        a.origin = static_cast<double>(lo);
        // The DBL_EPSILON floor keeps the width positive when a column is constant. The nudge
        // upward aims the largest value at the last cell, and cell_of clamps it where rounding
        // still reaches bins.
        a.width = std::nextafter(std::max(range, DBL_EPSILON), kInf) / g.bins;
        a.slack = 8 * DBL_EPSILON * (std::fabs(a.origin) + std::fabs(static_cast<double>(hi)) + a.width);
        g.coord[d].resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) g.coord[d][static_cast<std::size_t>(i)] = static_cast<double>(col[i]);
    }
    std::vector<std::int32_t> cell_of_row(static_cast<std::size_t>(n));
    g.cell_start.assign(static_cast<std::size_t>(cells + 1), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        int c[3] = {0, 0, 0};
        for (int d = 0; d < r.dims; ++d) c[d] = g.cell_of(d, g.coord[d][static_cast<std::size_t>(i)]);
        const std::int64_t id = g.cell_index(c);
        cell_of_row[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(id);
        // Counts go one entry to the right, so the running sum below turns cell_start[c] into the
        // number of rows in earlier cells. Counts of 2, 0 and 3 become 0, 2, 2, 5.
        ++g.cell_start[static_cast<std::size_t>(id + 1)];
    }
    for (std::int64_t c = 0; c < cells; ++c) g.cell_start[c + 1] += g.cell_start[c];
    // A copy, because filling advances the cursors while scan_cell still needs the original
    // starts.
    std::vector<std::int32_t> cursor(g.cell_start.begin(), g.cell_start.end() - 1);
    g.cell_rows.resize(static_cast<std::size_t>(n));
    for (int d = 0; d < r.dims; ++d) g.slot_coord[d].resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t slot = cursor[static_cast<std::size_t>(cell_of_row[static_cast<std::size_t>(i)])]++;
        g.cell_rows[slot] = static_cast<std::int32_t>(i);
        for (int d = 0; d < r.dims; ++d) g.slot_coord[d][slot] = g.coord[d][static_cast<std::size_t>(i)];
    }
    return g;
}

// Finds the neighbours of one row at a time and leaves them in the borrowed heap for the caller to
// sort. The heap, q_ and p_ change with each search, so concurrent blocks need separate objects
// and heaps.
class RowSearch {
public:
    RowSearch(const Grid& g, BoundedHeap<double>& heap) : g_(g), heap_(heap) {}

    void search(std::int64_t q, int wanted) {
        // The reset comes before the finite check, so the early return leaves an empty heap rather
        // than the previous row's neighbours.
        heap_.reset(static_cast<std::size_t>(wanted));
        q_ = static_cast<std::int32_t>(q);
        int home[3] = {0, 0, 0};
        for (int d = 0; d < g_.dims; ++d) {
            p_[d] = g_.coord[d][static_cast<std::size_t>(q)];
            // Every distance from a non-finite point is NaN or infinite,
            // so no row can be admitted: the row stays empty.
            if (!std::isfinite(p_[d])) return;
            home[d] = g_.cell_of(d, p_[d]);
        }
        const int bins = g_.bins;
        for (int r = 0;; ++r) {
            scan_ring(home, r);
            bool covers = true;
            const double bound = lower_bound(home, r, covers);
            // Strictly less: at equality an unvisited row could tie with the worst kept one and
            // rank ahead by its lower row number.
            if (heap_.full() && heap_.worst().distance < bound) break;
            // The window covers the grid at radius bins - 1 at the latest, whatever the home cell,
            // so the loop ends even if the heap never fills.
            if (covers || r + 1 > bins) break;
        }
        // Too few rows were admitted. The heap is reset because this pass offers every slot again,
        // including those the rings already offered.
        if (!heap_.full()) {
            heap_.reset(static_cast<std::size_t>(wanted));
            for (std::size_t s = 0; s < g_.cell_rows.size(); ++s) offer_slot(s);
        }
    }

private:
    // Squared distance to the nearest face of the window of radius r that
    // lies inside the grid, less the rounding slack; +Inf when the window
    // covers the grid.
    double lower_bound(const int* home, int r, bool& covers) const {
        double best = kInf;
        covers = true;
        for (int d = 0; d < g_.dims; ++d) {
            // A row outside the window lies beyond at least one of its faces, so the smallest face
            // distance bounds them all. With origin 0, width 1, 10 bins, home 4, r = 1 and a point
            // at 4.3, the window is cells 3 to 5, its faces lie at 3 and 6, and this axis gives
            // 1.3 squared, about 1.69, before slack.
            const int a = std::max(home[d] - r, 0);
            const int b = std::min(home[d] + r, g_.bins - 1);
            const Axis& ax = g_.axis[d];
            if (a > 0) {
                covers = false;
                best = std::min(best, side_square(p_[d] - (ax.origin + a * ax.width) - ax.slack));
            }
            if (b + 1 < g_.bins) {
                covers = false;
                best = std::min(best, side_square((ax.origin + (b + 1) * ax.width) - p_[d] - ax.slack));
            }
        }
        return best;
    }

    // A side distance that is NaN (a range that overflowed to an infinite
    // width) bounds nothing: it counts as 0, so the search goes on.
    static double side_square(double side) { return side > 0 ? side * side : 0.0; }

    inline void offer_slot(std::size_t s) {
        const std::int32_t row = g_.cell_rows[s];
        // Self is skipped by row number, not by distance, so another row at the same point is
        // still offered with distance 0.
        if (row == q_) return;
        const double dx = g_.slot_coord[0][s] - p_[0];
        const double dy = g_.slot_coord[1][s] - p_[1];
        double d2 = dx * dx + dy * dy;
        if (g_.dims == 3) {
            const double dz = g_.slot_coord[2][s] - p_[2];
            d2 = d2 + dz * dz;
        }
        if (!(d2 < kInf)) return;  // NaN and infinite distances are never kept
        // A tie goes on to push, because rank also depends on the row number. search is called
        // only with wanted above 0, so a full heap has a worst element to read.
        if (heap_.full() && !(d2 <= heap_.worst().distance)) return;
        heap_.push(d2, row);
    }

    void scan_cell(std::int64_t cell) {
        const std::int32_t end = g_.cell_start[static_cast<std::size_t>(cell + 1)];
        for (std::int32_t s = g_.cell_start[static_cast<std::size_t>(cell)]; s < end; ++s)
            offer_slot(static_cast<std::size_t>(s));
    }

    // Cells (x, y) of plane z at Chebyshev distance exactly r from home in x/y
    // (r = 0: the home column), clipped to the grid.
    void scan_square_ring(const int* home, int r, std::int64_t plane) {
        const int B = g_.bins;
        const std::int64_t base = plane * B * B;
        if (r == 0) {
            scan_cell(base + home[0] + static_cast<std::int64_t>(B) * home[1]);
            return;
        }
        const int x0 = home[0] - r, x1 = home[0] + r, y0 = home[1] - r, y1 = home[1] + r;
        const int xa = std::max(x0, 0), xb = std::min(x1, B - 1);
        if (y0 >= 0)
            for (int x = xa; x <= xb; ++x) scan_cell(base + x + static_cast<std::int64_t>(B) * y0);
        if (y1 < B)
            for (int x = xa; x <= xb; ++x) scan_cell(base + x + static_cast<std::int64_t>(B) * y1);
        // The corners belong to the two rows above, so the columns stop one cell short at both
        // ends and no cell is scanned twice. Away from the edges r = 1 gives 3 + 3 + 1 + 1 = 8
        // cells.
        const int ya = std::max(y0 + 1, 0), yb = std::min(y1 - 1, B - 1);
        if (x0 >= 0)
            for (int y = ya; y <= yb; ++y) scan_cell(base + x0 + static_cast<std::int64_t>(B) * y);
        if (x1 < B)
            for (int y = ya; y <= yb; ++y) scan_cell(base + x1 + static_cast<std::int64_t>(B) * y);
    }

    // Serves the two end planes of a 3-D shell, where every x/y offset up to r counts because z
    // alone is already r away.
    void scan_full_square(const int* home, int r, std::int64_t plane) {
        const int B = g_.bins;
        const std::int64_t base = plane * B * B;
        const int xa = std::max(home[0] - r, 0), xb = std::min(home[0] + r, B - 1);
        const int ya = std::max(home[1] - r, 0), yb = std::min(home[1] + r, B - 1);
        for (int y = ya; y <= yb; ++y)
            for (int x = xa; x <= xb; ++x) scan_cell(base + x + static_cast<std::int64_t>(B) * y);
    }

    void scan_ring(const int* home, int r) {
        if (g_.dims == 2) {
            scan_square_ring(home, r, 0);
            return;
        }
        const int za = std::max(home[2] - r, 0), zb = std::min(home[2] + r, g_.bins - 1);
        for (int z = za; z <= zb; ++z) {
            if (z == home[2] - r || z == home[2] + r) scan_full_square(home, r, z);
            else scan_square_ring(home, r, z);
        }
    }

    const Grid& g_;
    BoundedHeap<double>& heap_;
    std::int32_t q_ = 0;
    double p_[3] = {0, 0, 0};
};

}  // namespace

// bins_per_dim must be a value grid_cell_count accepts, because the result sizes the cell table
// without a further check. Each row writes only its own entries at row + column * n, so blocks
// never share one: with n = 5 and k = 3, 0-based row 2 fills 2, 7 and 12.
template <typename T>
void grid_self_knn(const GridSelfKnnRequest<T>& r, std::int32_t* indices, double* distances) {
    const std::int64_t cells = grid_cell_count(r.bins_per_dim, r.dims);
    const Grid grid = build_grid(r, cells);
    // The self column takes one of the k places, so k = 1 with include_self leaves wanted at 0 and
    // no search runs.
    const int wanted = r.include_self ? r.k - 1 : r.k;
    const int first_col = r.include_self ? 1 : 0;
    const int workers = std::max(1, r.workers);
    std::vector<BoundedHeap<double>> heaps;
    heaps.reserve(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w) heaps.emplace_back(static_cast<std::size_t>(std::max(wanted, 0)));
    const std::int64_t n = r.n;
    run_row_blocks(static_cast<std::size_t>(n), workers, [&](int w, std::size_t begin, std::size_t end) {
        BoundedHeap<double>& heap = heaps[static_cast<std::size_t>(w)];
        RowSearch search(grid, heap);
        std::vector<Neighbor<double>> sorted;
        sorted.reserve(static_cast<std::size_t>(std::max(wanted, 0)));
        for (std::size_t qi = begin; qi < end; ++qi) {
            const auto q = static_cast<std::int64_t>(qi);
            if (r.include_self) {
                indices[q] = static_cast<std::int32_t>(q + 1);
                distances[q] = 0.0;
            }
            std::size_t filled = 0;
            if (wanted > 0) {
                search.search(q, wanted);
                sorted.assign(heap.items().begin(), heap.items().end());
                std::sort(sorted.begin(), sorted.end(), RanksBefore<double>());
                filled = sorted.size();
                for (std::size_t c = 0; c < filled; ++c) {
                    const std::int64_t at = q + static_cast<std::int64_t>(first_col + c) * n;
                    indices[at] = sorted[c].row + 1;
                    const double d2 = sorted[c].distance;
                    distances[at] = std::sqrt(d2 < 0 ? 0.0 : d2);
                }
            }
            for (std::size_t c = filled; c < static_cast<std::size_t>(std::max(wanted, 0)); ++c) {
                const std::int64_t at = q + static_cast<std::int64_t>(first_col + c) * n;
                indices[at] = 0;
                distances[at] = 0.0;
            }
        }
    });
}

// The template body is defined in this source file, so other files can link against just these two
// element types.
template void grid_self_knn<double>(const GridSelfKnnRequest<double>&, std::int32_t*, double*);
template void grid_self_knn<float>(const GridSelfKnnRequest<float>&, std::int32_t*, double*);

}  // namespace vondrel
