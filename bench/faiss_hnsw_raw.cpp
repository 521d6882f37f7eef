// Raw FAISS HNSW on the rows the bench writes, for the route's overhead:
// the same archive the package links, the same parameters and threads.
// Build (from bench/faiss_hnsw_fashion_mnist.R):
//   g++ -O2 -fopenmp faiss_hnsw_raw.cpp <archive> -lopenblas -llapack
// Usage: faiss_hnsw_raw TRAIN TEST K THREADS M EF_CONSTRUCTION EF_SEARCH
// TRAIN and TEST: two uint32 (rows, columns) then float32 rows. Prints the
// add and search seconds (monotonic clock).
#include <faiss/IndexHNSW.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<float> read_rows(const char* path, std::uint32_t& rows, std::uint32_t& cols) {
    FILE* f = std::fopen(path, "rb");
    if (!f || std::fread(&rows, 4, 1, f) != 1 || std::fread(&cols, 4, 1, f) != 1) std::exit(2);
    std::vector<float> out(static_cast<std::size_t>(rows) * cols);
    if (std::fread(out.data(), 4, out.size(), f) != out.size()) std::exit(2);
    std::fclose(f);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) return 1;
    std::uint32_t n, d, nq, dq;
    const std::vector<float> xb = read_rows(argv[1], n, d);
    const std::vector<float> xq = read_rows(argv[2], nq, dq);
    const int k = std::atoi(argv[3]);
    omp_set_num_threads(std::atoi(argv[4]));
    faiss::IndexHNSWFlat index(static_cast<int>(d), std::atoi(argv[5]));
    index.hnsw.efConstruction = std::atoi(argv[6]);
    index.hnsw.efSearch = std::atoi(argv[7]);
    auto t0 = std::chrono::steady_clock::now();
    index.add(n, xb.data());
    const double add_s = seconds_since(t0);
    std::vector<float> dist(static_cast<std::size_t>(nq) * k);
    std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(nq) * k);
    t0 = std::chrono::steady_clock::now();
    index.search(nq, xq.data(), k, dist.data(), labels.data());
    const double search_s = seconds_since(t0);
    std::printf("raw_add_seconds %.4f\nraw_search_seconds %.4f\n", add_s, search_s);
    return 0;
}
