// NN-descent and NSG indexes that FAISS (1.7.3 and 1.11.0 alike) can build on
// any row count the routes allow.
//
// FAISS's NN-descent build copies the first K entries of every node's
// candidate pool into the final graph without checking that the pool holds
// K entries. A pool only admits candidates nearer than its current worst, so
// on small data, after few iterations, or with K near the pool capacity some
// pools stay short: FAISS then reads uninitialised ids and aborts the process
// on its assertion (the NSG build on an NN-descent start graph goes the same
// way). These indexes run FAISS's own build steps and fill the slots of a
// short pool with its nearest entries repeated; full pools give FAISS's graph
// unchanged, and the searches skip repeated ids.
//
// FAISS's NSG build also never returns when a group of identical rows is
// larger than the graph degree (the group's rows fill each other's lists
// and its connectivity repair finds no node with a free slot), nor on more
// rows than the degree whose single-precision distances all vanish (distinct
// rows at scales around 1e-23 and below): the NSG index refuses such data,
// and drops the repeated edges that FAISS's parallel reverse-link step can
// leave in a row (they surface as a repeated neighbour in the answers).
#pragma once

#include <faiss/IndexNNDescent.h>
#include <faiss/IndexNSG.h>

#include "faiss/faiss_compat.h"

namespace vondrel {

// FAISS's NN-descent needs more rows than its 100 evaluation points.
constexpr int kNndescentMinRowsExclusive = 100;

class GuardedIndexNNDescentFlat : public faiss::IndexNNDescentFlat {
public:
    GuardedIndexNNDescentFlat(int d, int graph_k);
    // One build of n rows (L2 only); a second add is refused.
    void add(faiss::idx_t n, const float* x) override;
};

class GuardedIndexNSGFlat : public faiss::IndexNSGFlat {
public:
    GuardedIndexNSGFlat(int d, int degree);
    // build_type 1 starts from the guarded NN-descent graph; build_type 0
    // from the exact graph, each row's own id dropped wherever it ranks.
    void add(faiss::idx_t n, const float* x) override;
};

}  // namespace vondrel
