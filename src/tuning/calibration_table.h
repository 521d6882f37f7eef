// Calibration rows and tables, the row layouts of every route family, and the
// first-match lookup. The tables themselves are generated constant arrays
// (calibration_*.h, from tools/calibration/); nothing here allocates or runs
// at load time.
//
// Interface:
//   CalibrationRow<P>    device ("" in tables not keyed by device), shape_group,
//                        k_bucket, target_recall_code, params (a P), benchmark_basis
//   CalibrationTable<P>  name, device_keyed, rows, size; begin()/end()
//   find_calibration_row(table, device, group, k_bucket, code)  -> row or nullptr
//   find_calibration_row(table, group, k_bucket, code)          (tables without device)
//   P::visit(f)          calls f(name, value) for each tuned field in row order
//                        (used by the table validator)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace vondrel {
namespace tuning {

// cuVS HNSW built from a CAGRA graph.
struct CuvsHnswParams {
    int32_t graph_degree;
    int32_t intermediate_graph_degree;
    int32_t ef;
    template <class F> void visit(F&& f) const {
        f("graph_degree", graph_degree);
        f("intermediate_graph_degree", intermediate_graph_degree);
        f("ef", ef);
    }
};

struct FaissHnswParams {
    int32_t m;
    int32_t ef_construction;
    int32_t ef_search;
    template <class F> void visit(F&& f) const {
        f("m", m);
        f("ef_construction", ef_construction);
        f("ef_search", ef_search);
    }
};

struct CagraParams {
    std::string_view cagra_build_algo;
    int32_t graph_degree;
    int32_t intermediate_graph_degree;
    int32_t search_width;
    int32_t itopk_size;
    template <class F> void visit(F&& f) const {
        f("cagra_build_algo", cagra_build_algo);
        f("graph_degree", graph_degree);
        f("intermediate_graph_degree", intermediate_graph_degree);
        f("search_width", search_width);
        f("itopk_size", itopk_size);
    }
};

struct VamanaParams {
    int32_t r;
    int32_t search_l;
    double alpha;
    template <class F> void visit(F&& f) const {
        f("r", r);
        f("search_l", search_l);
        f("alpha", alpha);
    }
};

struct NsgParams {
    int32_t r;
    int32_t graph_k;
    template <class F> void visit(F&& f) const {
        f("r", r);
        f("graph_k", graph_k);
    }
};

struct CuvsNndescentParams {
    int32_t graph_degree;
    int32_t intermediate_graph_degree;
    int32_t max_iterations;
    template <class F> void visit(F&& f) const {
        f("graph_degree", graph_degree);
        f("intermediate_graph_degree", intermediate_graph_degree);
        f("max_iterations", max_iterations);
    }
};

struct CpuNndescentParams {
    int32_t pool_size;
    int32_t n_iters;
    int32_t max_candidates;
    int32_t n_random_projections;
    template <class F> void visit(F&& f) const {
        f("pool_size", pool_size);
        f("n_iters", n_iters);
        f("max_candidates", max_candidates);
        f("n_random_projections", n_random_projections);
    }
};

// cuVS IVF query batch size (rows carry no benchmark basis).
struct IvfBatchParams {
    int32_t cuvs_ivf_batch_size;
    template <class F> void visit(F&& f) const {
        f("cuvs_ivf_batch_size", cuvs_ivf_batch_size);
    }
};

struct IvfpqFastscanParams {
    int32_t nlist;
    int32_t nprobe;
    int32_t pq_m;
    int32_t pq_nbits;
    int32_t ivfpq_fastscan_refine_factor;  // 0: no exact refinement
    int32_t ivfpq_fastscan_bbs;            // 0: library default block size
    template <class F> void visit(F&& f) const {
        f("nlist", nlist);
        f("nprobe", nprobe);
        f("pq_m", pq_m);
        f("pq_nbits", pq_nbits);
        f("ivfpq_fastscan_refine_factor", ivfpq_fastscan_refine_factor);
        f("ivfpq_fastscan_bbs", ivfpq_fastscan_bbs);
    }
};

struct IvfpqParams {
    int32_t nlist;
    int32_t nprobe;
    int32_t pq_m;
    int32_t pq_nbits;
    template <class F> void visit(F&& f) const {
        f("nlist", nlist);
        f("nprobe", nprobe);
        f("pq_m", pq_m);
        f("pq_nbits", pq_nbits);
    }
};

struct IvfFlatParams {
    int32_t nlist;
    int32_t nprobe;
    template <class F> void visit(F&& f) const {
        f("nlist", nlist);
        f("nprobe", nprobe);
    }
};

// Exact, brute-force and flat search. query_batch_size is reported as
// faiss_query_batch_size (cpu) or faiss_gpu_query_batch_size (cuda); reuse as
// cache_fitted_indexes (cpu) or faiss_gpu_reuse_resources (cuda).
struct ExactSearchParams {
    int32_t recommended_n_threads;
    int32_t query_batch_size;
    uint8_t reuse;
    std::string_view recommended_output;
    std::string_view result_backend;
    std::string_view resolved_backend;
    std::string_view distance_type;
    std::string_view input_type;
    std::string_view input_layout;
    template <class F> void visit(F&& f) const {
        f("recommended_n_threads", recommended_n_threads);
        f("query_batch_size", query_batch_size);
        f("reuse", static_cast<int32_t>(reuse));
        f("recommended_output", recommended_output);
        f("result_backend", result_backend);
        f("resolved_backend", resolved_backend);
        f("distance_type", distance_type);
        f("input_type", input_type);
        f("input_layout", input_layout);
    }
};

template <typename P>
struct CalibrationRow {
    std::string_view device;  // "" in tables not keyed by device
    std::string_view shape_group;
    int32_t k_bucket;
    int32_t target_recall_code;
    P params;
    std::string_view benchmark_basis;  // "" in the cuVS IVF batch-size table
};

template <typename P>
struct CalibrationTable {
    std::string_view name;  // family and metric, e.g. "faiss_hnsw_euclidean"
    bool device_keyed;
    const CalibrationRow<P>* rows;
    std::size_t size;
    const CalibrationRow<P>* begin() const { return rows; }
    const CalibrationRow<P>* end() const { return rows + size; }
};

// Rows are literal types with trivial destructors, so every table is constant
// data in the library image: nothing is built or torn down at load and unload.
#define VONDREL_CONSTANT_ROW(P)                                                     \
    static_assert(std::is_trivially_destructible_v<CalibrationRow<P>> &&          \
                      std::is_trivially_copyable_v<CalibrationRow<P>>,            \
                  "calibration rows must be constant data")
VONDREL_CONSTANT_ROW(CuvsHnswParams);
VONDREL_CONSTANT_ROW(FaissHnswParams);
VONDREL_CONSTANT_ROW(CagraParams);
VONDREL_CONSTANT_ROW(VamanaParams);
VONDREL_CONSTANT_ROW(NsgParams);
VONDREL_CONSTANT_ROW(CuvsNndescentParams);
VONDREL_CONSTANT_ROW(CpuNndescentParams);
VONDREL_CONSTANT_ROW(IvfBatchParams);
VONDREL_CONSTANT_ROW(IvfpqFastscanParams);
VONDREL_CONSTANT_ROW(IvfpqParams);
VONDREL_CONSTANT_ROW(IvfFlatParams);
VONDREL_CONSTANT_ROW(ExactSearchParams);
#undef VONDREL_CONSTANT_ROW

// First row, in stored order, whose key equals the request; nullptr on a
// miss. string_view equality compares lengths before bytes. The device is
// compared only in device-keyed tables.
template <typename P>
const CalibrationRow<P>* find_calibration_row(const CalibrationTable<P>& table,
                                              std::string_view device,
                                              std::string_view shape_group,
                                              int32_t k_bucket, int32_t code) {
    for (const CalibrationRow<P>& row : table) {
        if (table.device_keyed && row.device != device) continue;
        if (row.shape_group != shape_group) continue;
        if (row.k_bucket != k_bucket) continue;
        if (row.target_recall_code != code) continue;
        return &row;
    }
    return nullptr;
}

template <typename P>
const CalibrationRow<P>* find_calibration_row(const CalibrationTable<P>& table,
                                              std::string_view shape_group,
                                              int32_t k_bucket, int32_t code) {
    return find_calibration_row(table, std::string_view(), shape_group, k_bucket, code);
}

}  // namespace tuning
}  // namespace vondrel
