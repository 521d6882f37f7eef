#include "faiss/faiss_guarded_graph_indexes.h"

#include <faiss/IndexFlat.h>
#include <faiss/impl/DistanceComputer.h>
#include <faiss/impl/FaissAssert.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "faiss/row_extent.h"

namespace vondrel {

namespace {

// FAISS's final-graph step, with short pools padded by their nearest entries.
void fill_final_graph(faiss::NNDescent& nnd, int n) {
    const int K = nnd.K;
    nnd.final_graph.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(K), 0);
    for (int i = 0; i < n; ++i) {
        auto& pool = nnd.graph[static_cast<std::size_t>(i)].pool;
        std::sort(pool.begin(), pool.end());
        int* row = nnd.final_graph.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(K);
        const int have = static_cast<int>(pool.size());
        for (int j = 0; j < K; ++j) {
            int id = have > 0 ? pool[static_cast<std::size_t>(j % have)].id : (i + 1) % n;
            if (id < 0 || id >= n) id = (i + 1) % n;
            row[j] = id;
        }
    }
    std::vector<faiss::nndescent::Nhood>().swap(nnd.graph);
    nnd.has_built = true;
}

// Size of the largest group of identical rows.
int largest_identical_row_group(const float* x, faiss::idx_t n, int d) {
    std::vector<faiss::idx_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    auto row = [&](faiss::idx_t i) { return x + static_cast<std::size_t>(i) * static_cast<std::size_t>(d); };
    auto less = [&](faiss::idx_t a, faiss::idx_t b) {
        return std::lexicographical_compare(row(a), row(a) + d, row(b), row(b) + d);
    };
    std::sort(order.begin(), order.end(), less);
    int best = n > 0 ? 1 : 0;
    int run = 1;
    for (std::size_t i = 1; i < order.size(); ++i) {
        run = std::equal(row(order[i]), row(order[i]) + d, row(order[i - 1])) ? run + 1 : 1;
        best = std::max(best, run);
    }
    return best;
}

// Below this every single-precision squared distance between the rows is a
// subnormal of at most 9 significant bits, or 0: FAISS cannot tell the rows
// apart (300 x 8 normal rows scaled by 8e-24 and below never finished; the
// bound keeps a margin above that).
constexpr double kNsgUnresolvedSquaredDiagonal = 0x1p-140;

// FAISS's multi-threaded reverse-link step can write one edge twice into a
// row; a repeated edge in the entry point's row reaches the answers as a
// repeated neighbour. Keeps each row's first copies, compacted, the rest
// empty (-1, which the search skips).
void drop_repeated_edges(faiss::nsg::Graph<int>& graph) {
    std::vector<int> seen;
    for (int i = 0; i < graph.N; ++i) {
        int* row = graph.data + static_cast<std::size_t>(i) * static_cast<std::size_t>(graph.K);
        seen.clear();
        int kept = 0;
        for (int j = 0; j < graph.K; ++j) {
            const int id = row[j];
            if (id < 0 || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(id);
            row[kept++] = id;
        }
        std::fill(row + kept, row + graph.K, -1);
    }
}

// The exact GK-neighbour graph that the NSG build starts from, each row's
// own id left out. FAISS's brute-force start drops the first of GK + 1
// answers as the row itself; among near-duplicate rows the float distances
// often rank a twin first, so the row's own id stays in its list and FAISS
// refuses the graph as invalid. Here the own id is dropped wherever it is
// (the last answer when it is absent).
std::vector<faiss::idx_t> brute_force_start_graph(faiss::idx_t n, const float* x, int d, int gk) {
    using idx_t = faiss::idx_t;
    const std::size_t width = static_cast<std::size_t>(gk) + 1;
    faiss::IndexFlatL2 flat(d);
    flat.add(n, x);
    std::vector<idx_t> found(static_cast<std::size_t>(n) * width);
    std::vector<float> distances(found.size());
    flat.search(n, x, static_cast<idx_t>(width), distances.data(), found.data());
    std::vector<idx_t> graph(static_cast<std::size_t>(n) * static_cast<std::size_t>(gk));
    for (idx_t i = 0; i < n; ++i) {
        const idx_t* row = found.data() + static_cast<std::size_t>(i) * width;
        idx_t* out = graph.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(gk);
        std::size_t kept = 0;
        bool skipped = false;
        for (std::size_t j = 0; j < width && kept < static_cast<std::size_t>(gk); ++j) {
            if (!skipped && row[j] == i) {
                skipped = true;
                continue;
            }
            out[kept++] = row[j];
        }
    }
    return graph;
}

}  // namespace

GuardedIndexNNDescentFlat::GuardedIndexNNDescentFlat(int d, int graph_k)
    : faiss::IndexNNDescentFlat(d, graph_k, faiss::METRIC_L2) {}

void GuardedIndexNNDescentFlat::add(faiss::idx_t n, const float* x) {
    FAISS_THROW_IF_NOT_MSG(ntotal == 0 && !nndescent.has_built, "NN-descent index is already built");
    FAISS_THROW_IF_NOT_MSG(metric_type == faiss::METRIC_L2, "NN-descent index supports L2 only");
    FAISS_THROW_IF_NOT_MSG(n > kNndescentMinRowsExclusive && n <= INT32_MAX,
                           "NN-descent needs more than 100 rows");
    FAISS_THROW_IF_NOT_MSG(nndescent.L >= nndescent.K, "NN-descent pool must hold the graph");
    storage->add(n, x);
    ntotal = storage->ntotal;
    std::unique_ptr<faiss::DistanceComputer> dis(storage->get_distance_computer());
    nndescent.ntotal = static_cast<int>(n);
    nndescent.init_graph(*dis);
    nndescent.nndescent(*dis, verbose);
    fill_final_graph(nndescent, static_cast<int>(n));
}

GuardedIndexNSGFlat::GuardedIndexNSGFlat(int d, int degree)
    : faiss::IndexNSGFlat(d, degree, faiss::METRIC_L2) {}

void GuardedIndexNSGFlat::add(faiss::idx_t n, const float* x) {
    // Identical rows fill each other's whole neighbour list (distance 0 is
    // never pruned); a group larger than the degree can leave FAISS's
    // connectivity repair searching forever for a node with a free slot.
    const int group = largest_identical_row_group(x, n, d);
    if (group > nsg.R) {
        throw std::invalid_argument("NSG cannot link " + std::to_string(group) +
                                    " identical rows with graph degree " + std::to_string(nsg.R) +
                                    " (at most the degree may coincide)");
    }
    // Rows whose distances all vanish in single precision look identical too.
    if (n > nsg.R && squared_bounding_diagonal(x, n, d) < kNsgUnresolvedSquaredDiagonal) {
        throw std::invalid_argument("NSG cannot link " + std::to_string(n) +
                                    " rows whose single-precision distances are all (nearly) zero with graph "
                                    "degree " + std::to_string(nsg.R) + " (at most the degree may coincide)");
    }
    FAISS_THROW_IF_NOT_MSG(!is_built && ntotal == 0, "NSG index is already built");
    if (build_type != 1) {
        std::vector<faiss::idx_t> knn_graph = brute_force_start_graph(n, x, d, GK);
        build(n, x, knn_graph.data(), GK);
        drop_repeated_edges(*nsg.final_graph);
        return;
    }
    GuardedIndexNNDescentFlat start(d, GK);
    start.nndescent.S = nndescent_S;
    start.nndescent.R = nndescent_R;
    start.nndescent.L = std::max(nndescent_L, GK + 50);
    start.nndescent.iter = nndescent_iter;
    start.verbose = verbose;
    start.add(n, x);
    std::vector<faiss::idx_t> knn_graph(start.nndescent.final_graph.begin(), start.nndescent.final_graph.end());
    build(n, x, knn_graph.data(), GK);
    drop_repeated_edges(*nsg.final_graph);
}

}  // namespace vondrel
