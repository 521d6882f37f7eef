// The cases on which FAISS 1.7.3 crashed, aborted, hung or refused, run
// straight against one FAISS archive, without the package's guards: one
// case per process (bench/faiss_guard_cases.sh runs each under a time and
// memory limit). Prints "ok <detail>" or "error <FAISS's message>".
// Usage: faiss_guard_cases CASE
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexIVFPQFastScan.h>
#include <faiss/IndexNNDescent.h>
#include <faiss/IndexNSG.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using idx_t = std::int64_t;

// Rows lie one after another, n of them with d values each, all in [0, 1). The default seed makes
// a case see the same rows on each run with a given standard library, so a failure can be
// repeated.
std::vector<float> uniform_rows(int n, int d, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Widening n before the multiplication keeps n * d from overflowing int.
    std::vector<float> x(static_cast<std::size_t>(n) * d);
    for (float& v : x) v = u(gen);
    return x;
}

// Standard normal rows times `scale`, rounded to float.
std::vector<float> normal_rows(int n, int d, double scale, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<float> x(static_cast<std::size_t>(n) * d);
    // The product is formed in double and rounded once, so a scale such as 1e-40 still gives
    // nonzero subnormal floats. At 1e-23 the values survive, but their squares, near 1e-46, lie
    // below the smallest positive float (about 1.4e-45) and mostly round to zero.
    for (float& v : x) v = static_cast<float>(z(gen) * scale);
    return x;
}

// Searches nq rows of x and reports how many answers are missing or repeated.
std::string search_report(faiss::Index& index, const std::vector<float>& x, int nq, int k) {
    std::vector<float> dist(static_cast<std::size_t>(nq) * k);
    std::vector<idx_t> lab(static_cast<std::size_t>(nq) * k);
    // The queries are the first nq stored rows themselves, so nq must not exceed the number of
    // rows in x.
    index.search(nq, x.data(), k, dist.data(), lab.data());
    int missing = 0, repeated = 0;
    for (int i = 0; i < nq; ++i) {
        // The set starts empty for each query: the same id under two queries is normal, and only a
        // second appearance within one answer list counts as repeated.
        std::set<idx_t> seen;
        for (int j = 0; j < k; ++j) {
            const idx_t id = lab[static_cast<std::size_t>(i) * k + j];
            // FAISS marks a slot it could not fill with label -1. Missing and repeated count
            // slots, not queries: the answers 4, 4, 4, -1, -1 add two repeats and two missing.
            if (id < 0) ++missing;
            else if (!seen.insert(id).second) ++repeated;
        }
    }
    return "searched " + std::to_string(nq) + "x" + std::to_string(k) + ", missing " + std::to_string(missing) +
           ", repeated " + std::to_string(repeated);
}

// Both the query count and k are clipped to n, so the one-row case searches 1x1 and a missing
// answer there cannot come from asking for more rows than exist.
std::string hnsw(int n, int m, int ef_search) {
    auto x = uniform_rows(n, 8);
    faiss::IndexHNSWFlat index(8, m);
    index.add(n, x.data());
    index.hnsw.efSearch = ef_search;
    return search_report(index, x, std::min(n, 10), std::min(n, 5));
}

// Given rows replace the generated ones and must hold n * d values; the callers that pass them
// keep d at 8. The search is a fixed 10x10, so n must be at least 10.
std::string nsg(int n, int r, int gk, int build_type, int search_l, const std::vector<float>* rows = nullptr,
                bool count_repeats = false, int d = 8) {
    auto x = rows ? *rows : uniform_rows(n, d);
    faiss::IndexNSGFlat index(d, r);
    // GK and build_type steer the graph construction that runs inside add, so they must be set
    // before it. search_L only matters to the search and can follow.
    index.GK = gk;
    index.build_type = build_type;
    index.add(n, x.data());
    index.nsg.search_L = search_l;
    std::string out = search_report(index, x, 10, 10);
    if (count_repeats) {
        // The final graph exists only once add has built it. It is a table of N rows with K slots
        // each.
        const auto& g = *index.nsg.final_graph;
        int rows_with_repeats = 0;
        for (int i = 0; i < g.N; ++i) {
            std::set<int> seen;
            for (int j = 0; j < g.K; ++j) {
                const int v = g.at(i, j);
                // Negative entries are unused slots and must not count as repeats of one another.
                // Leaving at the first repeat counts rows rather than edges: 5, 7, 5, 5 adds one.
                if (v >= 0 && !seen.insert(v).second) {
                    ++rows_with_repeats;
                    break;
                }
            }
        }
        out += ", graph rows with a repeated edge " + std::to_string(rows_with_repeats);
    }
    return out;
}

// Ten queries are searched whatever n is, while k is the caller's. With same_rows the random
// values are overwritten, so all distances are zero and no neighbour is nearer than another.
std::string nndescent(int n, int graph_k, int iter, int search_l, int d = 8, int k = 10, bool same_rows = false) {
    auto x = uniform_rows(n, d);
    if (same_rows) std::fill(x.begin(), x.end(), 0.5f);
    faiss::IndexNNDescentFlat index(d, graph_k);
    // The iteration count is used while add builds the graph, so setting it later would have no
    // effect on this index.
    index.nndescent.iter = iter;
    index.add(n, x.data());
    index.nndescent.search_L = search_l;
    return search_report(index, x, 10, k);
}

std::string ivfpq(int n, int d, int pq_m, int nbits) {
    auto x = uniform_rows(n, d);
    // The index keeps a pointer to the quantizer. Declaring the quantizer first means it is
    // destroyed after the index.
    faiss::IndexFlatL2 quantizer(d);
    // A single inverted list holds all rows, so the coarse step cannot hide an answer. d must be a
    // multiple of pq_m. Each sub-quantizer has 2^nbits centroids: 10 bits need 1024 from 5000
    // rows, while 4 bits ask for 16 from only 10.
    faiss::IndexIVFPQ index(&quantizer, d, 1, pq_m, nbits);
    index.verbose = false;
    index.train(n, x.data());
    index.add(n, x.data());
    // The bit count is read back from the index, so the output shows what was really used and not
    // what was asked for.
    return "pq nbits " + std::to_string(index.pq.nbits) + ", " + search_report(index, x, std::min(n, 10), 1);
}

// ties: 0 none, 1 two values per column, 2 every row the same.
std::string fastscan(int n, int k, int ties, int implem, int d = 8, int pq_m = 2) {
    auto x = uniform_rows(n, d);
    // Thresholding leaves at most 2^d distinct rows: 256 for 8 columns, but only 4 for 2 columns,
    // so 1000 rows then hold about 250 copies of each.
    if (ties == 1)
        for (float& v : x) v = v < 0.5f ? 0.0f : 1.0f;  // a few distinct rows: quantized distances tie
    if (ties == 2)
        for (float& v : x) v = 0.5f;
    faiss::IndexFlatL2 quantizer(d);
    // Four bits give 16 centroids per sub-quantizer, one more than the rows of the 15-row case.
    // Codes are packed in blocks of 32.
    faiss::IndexIVFPQFastScan index(&quantizer, d, 1, pq_m, 4, faiss::METRIC_L2, 32);
    index.train(n, x.data());
    index.add(n, x.data());
    // A negative implem leaves FAISS's own choice of collector in place; the heap collector cases
    // pass 12.
    if (implem >= 0) index.implem = implem;
    return search_report(index, x, std::min(n, 100), k);
}

std::vector<float> with_identical_rows(int n, int group) {
    // Rows 0 .. group - 1 are copies of row 0.
    auto x = uniform_rows(n, 8);
    // Starting at 1 avoids copying row 0 onto itself. The stride of 8 matches the column count
    // above, and group must not exceed n.
    for (int i = 1; i < group; ++i) std::memcpy(&x[i * 8], &x[0], 8 * sizeof(float));
    return x;
}

}  // namespace

// A FAISS exception still exits with 0, so callers must read the ok or error prefix. Status 2
// means a missing or unknown case name; a crash or abort ends the process before either prefix is
// printed.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: faiss_guard_cases CASE\n");
        return 2;
    }
    // One case captures this by reference, so it must outlive the table.
    const auto identical = with_identical_rows(200, 40);
    // Filling the table runs nothing: each entry is a callable, and only the one looked up below
    // is invoked. The map also sorts the names for the listing.
    const std::map<std::string, std::function<std::string()>> cases = {
        {"hnsw_m1", [] { return hnsw(1000, 1, 16); }},
        {"hnsw_m1_one_row", [] { return hnsw(1, 1, 16); }},
        {"hnsw_ef_search_int_max", [] { return hnsw(1000, 16, INT_MAX); }},
        {"nsg_degree_80_on_101_rows", [] { return nsg(101, 80, 100, 0, 40); }},
        {"nsg_gk_128_on_101_rows", [] { return nsg(101, 32, 128, 0, 40); }},
        {"nsg_search_l_500_on_101_rows", [] { return nsg(101, 32, 64, 0, 500); }},
        {"nsg_degree_1_on_300x16", [] { return nsg(300, 1, 64, 0, 40, nullptr, false, 16); }},
        {"nsg_degree_4_on_300x16", [] { return nsg(300, 4, 64, 0, 40, nullptr, false, 16); }},
        {"nsg_degree_12_on_300x16", [] { return nsg(300, 12, 64, 0, 40, nullptr, false, 16); }},
        {"nsg_degree_15_on_300x16", [] { return nsg(300, 15, 64, 0, 40, nullptr, false, 16); }},
        {"nsg_40_identical_of_200_rows_degree_32", [&] { return nsg(200, 32, 64, 0, 40, &identical); }},
        {"nsg_40_identical_of_1000_rows_degree_32", [] {
             // The rows are local to the callable, and passing their address is fine because nsg
             // copies them before it returns.
             auto x = with_identical_rows(1000, 40);
             return nsg(1000, 32, 64, 0, 40, &x);
         }},
        {"nsg_150_identical_rows_degree_32", [] {
             std::vector<float> x(150 * 8, 0.5f);
             return nsg(150, 32, 64, 0, 40, &x);
         }},
        {"nsg_150_identical_rows_degree_32_nndescent_start", [] {
             std::vector<float> x(150 * 8, 0.5f);
             return nsg(150, 32, 64, 1, 40, &x);
         }},
        // Distinct rows whose single-precision squared distances all (nearly)
        // vanish. FAISS's own brute-force start refuses them; from the exact
        // start graph the routes build, the NSG build never returned.
        {"nsg_300x8_normals_times_1e-23", [] { auto x = normal_rows(300, 8, 1e-23); return nsg(300, 32, 64, 0, 40, &x); }},
        {"nsg_300x8_normals_times_5e-24", [] { auto x = normal_rows(300, 8, 5e-24); return nsg(300, 32, 64, 0, 40, &x); }},
        {"nsg_300x8_normals_times_3e-24", [] { auto x = normal_rows(300, 8, 3e-24); return nsg(300, 32, 64, 0, 40, &x); }},
        {"nsg_300x8_normals_times_2e-24", [] { auto x = normal_rows(300, 8, 2e-24); return nsg(300, 32, 64, 0, 40, &x); }},
        {"nsg_300x8_normals_times_1e-24", [] { auto x = normal_rows(300, 8, 1e-24); return nsg(300, 32, 64, 0, 40, &x); }},
        {"nsg_300x8_normals_times_1e-30", [] { auto x = normal_rows(300, 8, 1e-30); return nsg(300, 32, 64, 0, 40, &x); }},
        {"nsg_300x8_normals_times_1e-40", [] { auto x = normal_rows(300, 8, 1e-40); return nsg(300, 32, 64, 0, 40, &x); }},
        {"nsg_repeated_edges", [] { return nsg(20000, 32, 64, 0, 40, nullptr, true); }},
        {"nsg_nndescent_start_150_rows", [] { return nsg(150, 32, 64, 1, 40); }},
        {"nndescent_graph_k_500_on_101_rows", [] { return nndescent(101, 500, 10, 40); }},
        {"nndescent_search_l_n", [] { return nndescent(101, 32, 10, 101); }},
        {"nndescent_search_l_above_n", [] { return nndescent(101, 32, 10, 150); }},
        {"nndescent_short_pools_1_iter", [] { return nndescent(150, 90, 1, 100); }},
        {"nndescent_150_identical_rows", [] { return nndescent(150, 10, 3, 40, 8, 10, true); }},
        {"nndescent_k118_on_120x4", [] { return nndescent(120, 118, 3, 118, 4, 118); }},
        {"nndescent_k100_on_120x4", [] { return nndescent(120, 100, 3, 100, 4, 100); }},
        {"ivfpq_10_bits", [] { return ivfpq(5000, 16, 4, 10); }},
        {"ivfpq_12_bits", [] { return ivfpq(20000, 8, 2, 12); }},
        {"ivfpq_4_bits_on_10_rows", [] { return ivfpq(10, 16, 4, 4); }},
        {"ivfpq_1_bit_on_1_row", [] { return ivfpq(1, 16, 4, 1); }},
        {"fastscan_15_rows", [] { return fastscan(15, 5, 0, -1); }},
        {"fastscan_ties_k50_default_collector", [] { return fastscan(2000, 50, 1, -1); }},
        {"fastscan_ties_k50_heap_collector", [] { return fastscan(2000, 50, 1, 12); }},
        {"fastscan_same_rows_k50_default_collector", [] { return fastscan(1000, 50, 2, -1); }},
        {"fastscan_same_rows_k50_heap_collector", [] { return fastscan(1000, 50, 2, 12); }},
        {"fastscan_2_columns_k30_default_collector", [] { return fastscan(1000, 30, 1, -1, 2, 1); }},
        {"fastscan_2_columns_300_rows_k50_default_collector", [] { return fastscan(300, 50, 1, -1, 2, 1); }},
        {"fastscan_2_columns_300_rows_k50_heap_collector", [] { return fastscan(300, 50, 1, 12, 2, 1); }},
    };
    const std::string name = argv[1];
    // This name is taken before the lookup, so a case called list could never be run.
    if (name == "list") {
        for (const auto& c : cases) std::printf("%s\n", c.first.c_str());
        return 0;
    }
    auto it = cases.find(name);
    if (it == cases.end()) {
        std::fprintf(stderr, "unknown case %s\n", name.c_str());
        return 2;
    }
    try {
        // The case runs while the arguments are evaluated, so a throw leaves no partial ok line
        // behind.
        std::printf("ok %s\n", it->second().c_str());
    } catch (const std::exception& e) {
        std::string msg = e.what();
        // Newlines in the message become spaces to keep the result on one line.
        for (char& c : msg) if (c == '\n') c = ' ';
        std::printf("error %s\n", msg.c_str());
    }
    return 0;
}
