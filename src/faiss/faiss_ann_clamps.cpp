/*
 * Turns requested index parameters into applied ones by integer arithmetic alone, with no state
 * kept between calls. The two PQ clamps build on the list clamp and on the divisor search.
 * Adjustment flags compare final values with the raw requests, so a default put in for a
 * non-positive pq_m, m or r also counts as a change.
 */
#include "faiss/faiss_ann_clamps.h"

#include <algorithm>

namespace vondrel {

namespace {

int positive_or(int request, int fallback) { return request > 0 ? request : fallback; }

// 2^bits > rows, for bits in [0, 30].
bool codebook_exceeds(int bits, int rows) { return (1LL << bits) > static_cast<long long>(rows); }

}  // namespace

IvfListParams clamp_ivf_lists(int n, int nlist, int nprobe) {
    IvfListParams out{std::min(nlist, n), 1};
    if (out.nlist < 2) {
        out.nlist = 1;
        return out;
    }
    out.nprobe = std::min(std::max(nprobe, 1), out.nlist);
    return out;
}

int pq_m_dividing(int start, int d) {
    if (d < 1) return 1;
    // With d = 10 and start = 8 the walk goes 8, 7, 6 and stops at 5. It ends at 1 at the latest,
    // which divides every d.
    int m = std::min(std::max(start, 1), d);
    while (d % m != 0) --m;
    return m;
}

IvfpqParams clamp_ivfpq(int n, int d, int nlist, int nprobe, int pq_m, int pq_nbits, int max_nbits) {
    IvfpqParams out{};
    out.lists = clamp_ivf_lists(n, nlist, nprobe);
    out.pq_m = pq_m_dividing(positive_or(pq_m, 8), d);
    int bits = 4;
    if (pq_nbits > 4) {
        // A request of 12 with n = 1000 steps down past 4096, 2048 and 1024 entries and stops at 9
        // bits (512).
        bits = std::min(pq_nbits, kIvfpqNbitsCeiling);
        while (bits > 4 && codebook_exceeds(bits, n)) --bits;
    }
    bits = std::min(bits, max_nbits);
    out.pq_nbits = bits;
    out.pq_adjusted = out.pq_m != pq_m || out.pq_nbits != pq_nbits;
    return out;
}

FastScanParams clamp_ivfpq_fastscan(int n, int d, int nlist, int nprobe, int pq_m,
                                    int refine_factor, int bbs) {
    FastScanParams out{};
    out.lists = clamp_ivf_lists(n, nlist, nprobe);
    out.pq_m = pq_m_dividing(positive_or(pq_m, std::min(32, d)), d);
    out.pq_nbits = 4;
    // Integer division rounds down, so 100 becomes 96.
    out.bbs = bbs <= 32 ? 32 : bbs / 32 * 32;
    // FAISS's search aborts the process on a block its collectors are not
    // built for.
    out.bbs = std::min(out.bbs, kFastScanMaxBlock);
    out.refine_factor = positive_or(refine_factor, 1);
    out.refine = refine_factor > 1;
    out.pq_adjusted = out.pq_m != pq_m;
    return out;
}

int fastscan_refine_k_factor(int refine_factor, int n, int k_search) {
    const long long per_query = std::max(k_search, 1);
    // Ceiling division: n = 1000 and k_search = 30 give 34, since 34 x 30 = 1020 covers every row.
    // 64-bit arithmetic keeps the sum from overflowing.
    const long long most = (std::max(n, 1) + per_query - 1) / per_query;
    return static_cast<int>(std::max(1LL, std::min(static_cast<long long>(refine_factor), most)));
}

HnswParams clamp_hnsw(int n, int k, int m, int ef_construction, int ef_search) {
    HnswParams out{};
    out.m = std::max(std::min(positive_or(m, 32), n), 2);
    out.ef_construction = std::max(ef_construction, out.m);
    // The maximum is taken last, so k wins over n.
    out.ef_search = std::max(std::min(ef_search, n), k);
    out.adjusted = out.m != m || out.ef_construction != ef_construction || out.ef_search != ef_search;
    return out;
}

NsgParams clamp_nsg(int n, int k, int r, int search_l, int build_type) {
    NsgParams out{};
    out.r = std::min(positive_or(r, 32), n);
    out.r = std::max(kNsgMinDegree, std::min(out.r, n - kNsgBuildPoolExtra));
    // For n = 40 the line above yields 16 and this one lowers it to 40 - 32 = 8.
    out.r = std::max(1, std::min(out.r, n - kNsgBuildPoolExtra));
    out.search_l = std::min(std::max(search_l, k), n);
    out.build_type = build_type == 1 ? 1 : 0;
    // Doubling in 64 bits cannot overflow for a large k.
    const long long gk = std::max(64LL, 2LL * std::max(out.r, k));
    out.gk = static_cast<int>(std::max(1LL, std::min(gk, static_cast<long long>(n) - 1)));
    out.adjusted = out.r != r || out.search_l != search_l || (build_type != 0 && build_type != 1);
    return out;
}

NndescentParams clamp_nndescent(int n, int k, int graph_k, int n_iter, int search_l) {
    NndescentParams out{};
    const int most = std::max(1, n - 1);
    out.graph_k = std::min(std::max(graph_k, k), most);
    out.n_iter = positive_or(n_iter, 1);
    out.search_l = std::min(std::max(search_l, k), most);
    out.adjusted = out.graph_k != graph_k || out.search_l != search_l || n_iter <= 0;
    return out;
}

}  // namespace vondrel
