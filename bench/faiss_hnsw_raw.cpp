// Raw FAISS HNSW on the rows the bench writes: the archive the package links
// (compiled with the headers of its own tree), the same parameters and
// threads. Builds once, then searches at each width (median of `reps`
// searches) and writes each width's labels for the recall.
// Build (from bench/faiss_hnsw_fashion_mnist.R):
//   g++ -O2 -fopenmp -I<include> faiss_hnsw_raw.cpp <archive> -lopenblas -llapack
// Usage: faiss_hnsw_raw TRAIN TEST K THREADS M EF_CONSTRUCTION EF1,EF2,... REPS OUTDIR
// TRAIN and TEST: two uint32 (rows, columns) then float32 rows. Prints
// "build SECONDS" and one "ef EF SECONDS" line per width (monotonic clock);
// OUTDIR/raw_EF.bin holds the int64 labels, query by query.
#include <faiss/IndexHNSW.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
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
    if (argc != 10) return 1;
    std::uint32_t n, d, nq, dq;
    const std::vector<float> xb = read_rows(argv[1], n, d);
    const std::vector<float> xq = read_rows(argv[2], nq, dq);
    const int k = std::atoi(argv[3]);
    omp_set_num_threads(std::atoi(argv[4]));
    const int reps = std::max(1, std::atoi(argv[8]));
    faiss::IndexHNSWFlat index(static_cast<int>(d), std::atoi(argv[5]));
    index.hnsw.efConstruction = std::atoi(argv[6]);
    auto t0 = std::chrono::steady_clock::now();
    index.add(n, xb.data());
    std::printf("build %.4f\n", seconds_since(t0));
    std::vector<float> dist(static_cast<std::size_t>(nq) * k);
    std::vector<std::int64_t> labels(static_cast<std::size_t>(nq) * k);
    std::stringstream efs(argv[7]);
    for (std::string item; std::getline(efs, item, ',');) {
        const int ef = std::atoi(item.c_str());
        index.hnsw.efSearch = std::max(ef, k);
        std::vector<double> times;
        for (int r = 0; r < reps; ++r) {
            t0 = std::chrono::steady_clock::now();
            index.search(nq, xq.data(), k, dist.data(), labels.data());
            times.push_back(seconds_since(t0));
        }
        std::sort(times.begin(), times.end());
        std::printf("ef %d %.5f\n", ef, times[times.size() / 2]);
        const std::string out = std::string(argv[9]) + "/raw_" + item + ".bin";
        FILE* f = std::fopen(out.c_str(), "wb");
        if (!f || std::fwrite(labels.data(), sizeof(std::int64_t), labels.size(), f) != labels.size()) return 3;
        std::fclose(f);
    }
    return 0;
}
