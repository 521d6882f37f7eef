// Applied parameters of the FAISS ANN indexes (one-shot routes and fitted
// handles): requests FAISS cannot take are clamped, not refused, and
// the caller reports both values. Plain C++: no FAISS, no R.
//
// Requests are signed 32-bit integers as the caller gave them; R's NA arrives
// as INT_MIN and so counts as "not positive" everywhere.
//
// Beyond the plain range rules, each clamp also keeps FAISS away from values
// on which it crashes, aborts, never returns or refuses to train (both 1.7.3
// and 1.11.0 unless said):
//   - HNSW: M of 1 makes the level generator return -1 (memory grows without
//     end), so M >= 2; a search width above n only allocates (a width of
//     2^31 - 1 asks each thread for 16 GiB), so it is capped at n.
//   - NSG: the build pool is degree + 32 and the search pool the search
//     width; a pool larger than the rows loops forever. The starting k-NN
//     graph cannot hold more than n - 1 neighbours. Small degrees fill every
//     reachable node, and the connectivity repair then searches forever for
//     a free slot (degrees up to 12 hung on uniform data): at least 16.
//   - NN-descent: the graph holds at most n - 1 neighbours; a search pool of
//     n divides by zero and one above n reads out of bounds, so it stays < n.
//   - IVF-PQ: 1.7.3's IndexIVFPQ takes at most 8 bits per code.
//   - FastScan: blocks wider than 160 rows (below).
#pragma once

#include <climits>

namespace vondrel {

constexpr int kNaRequest = INT_MIN;

// Inverted lists and probes of the IVF kinds: nlist' = min(nlist, n); below
// two lists one list and one probe, else nprobe limited to [1, nlist'].
struct IvfListParams {
    int nlist;
    int nprobe;
};
IvfListParams clamp_ivf_lists(int n, int nlist, int nprobe);

// Largest divisor of d that is at most `start` (clamped into [1, d]).
int pq_m_dividing(int start, int d);

// Most bits per code that IVF-PQ asks of FAISS: 12, or less where the linked
// IndexIVFPQ takes fewer (faiss_compat::kIvfpqMaxNbits).
constexpr int kIvfpqNbitsCeiling = 12;

// IVF-PQ: lists and probes as above; pq_m from pq_m (else 8), a divisor of
// d; pq_nbits 4 for requests of 4 or less, else min(request, 12) lowered
// while 2^bits > n (not below 4), then at most max_nbits. Fewer rows than
// codebook entries are left to FAISS's training, which refuses them.
struct IvfpqParams {
    IvfListParams lists;
    int pq_m;
    int pq_nbits;
    bool pq_adjusted;  // pq_m or pq_nbits changed
};
IvfpqParams clamp_ivfpq(int n, int d, int nlist, int nprobe, int pq_m, int pq_nbits, int max_nbits);

// Widest FastScan block that FAISS's heap collectors are instantiated for
// (5 x 32 rows); a wider one aborts the process in the search.
constexpr int kFastScanMaxBlock = 160;

// IVF-PQ FastScan: lists and probes as above; pq_m from pq_m (else
// min(32, d)), a divisor of d; 4-bit codes; bbs 32 for requests of 32 or
// less, else rounded down to a multiple of 32, at most kFastScanMaxBlock;
// refine factor the request when positive, else 1, with a refinement wrapper
// only for requests above 1 (the search bounds the candidates it asks for:
// fastscan_refine_k_factor).
struct FastScanParams {
    IvfListParams lists;
    int pq_m;
    int pq_nbits;  // always 4
    int bbs;
    int refine_factor;
    bool refine;
    bool pq_adjusted;  // pq_m changed (nothing else counts)
};
FastScanParams clamp_ivfpq_fastscan(int n, int d, int nlist, int nprobe, int pq_m,
                                    int refine_factor, int bbs);

// Re-ranking factor handed to FAISS for a search of k_search neighbours over
// n rows: the applied factor, but no more than covers every row (a larger
// one only asks FAISS for gigabytes of candidate buffers).
int fastscan_refine_k_factor(int refine_factor, int n, int k_search);

// FastScan search implementation to set on the index: the heap collectors
// (12 with blocks of 32, else 10). FAISS's default picks a reservoir
// collector above 20 neighbours, whose partition step fails an assertion on
// tied quantized distances (common with few sub-quantizers): Debian's 1.7.3
// aborts the process there, and 1.11.0 keeps the same step.
inline int fastscan_heap_implem(int bbs) { return bbs == 32 ? 12 : 10; }

// HNSW: M from m (else 32), at most n, at least 2; ef_construction at least
// M'; ef_search at least k and at most n (unless k exceeds n, which the
// search refuses).
struct HnswParams {
    int m;
    int ef_construction;
    int ef_search;
    bool adjusted;  // any of the three changed
};
HnswParams clamp_hnsw(int n, int k, int m, int ef_construction, int ef_search);

// FAISS's NSG build pool exceeds the degree by this much.
constexpr int kNsgBuildPoolExtra = 32;
constexpr int kNsgMinDegree = 16;

// NSG: degree r from r (else 32), at most n, at least 16, and at most
// n - 32 (the last bound wins on tiny inputs); search_l at
// least k and at most n; build_type 1 only when exactly 1, else 0; gk, the
// size of the starting k-NN graph, max(64, 2 max(r', k)) and at most n - 1.
struct NsgParams {
    int r;
    int search_l;
    int build_type;
    int gk;
    bool adjusted;  // r or search_l changed, or build_type neither 0 nor 1
};
NsgParams clamp_nsg(int n, int k, int r, int search_l, int build_type);

// NN-descent: graph_k at least k and at most n - 1; n_iter the request when
// positive, else 1; search_l at least k and at most n - 1.
struct NndescentParams {
    int graph_k;
    int n_iter;
    int search_l;
    bool adjusted;  // graph_k or search_l changed, or n_iter not positive
};
NndescentParams clamp_nndescent(int n, int k, int graph_k, int n_iter, int search_l);

}  // namespace vondrel
