// HNSW on Fashion-MNIST against one FAISS archive: build time, queries per
// second and recall@10 against exact search. bench/faiss_hnsw_archive.sh
// compiles it once per archive (Debian's generic one, the AVX2 build).
// Usage: faiss_hnsw_archive LABEL DATA_DIR THREADS
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// An idx image file (gzip-compressed): rows x columns pixels as floats.
std::vector<float> read_images(const std::string& path, size_t& rows, size_t& cols) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) throw std::runtime_error("cannot open " + path);
    unsigned char head[16];
    // In the idx format the third byte gives the element type, 0x08 for unsigned bytes, and the
    // fourth the number of dimensions, 3 for a stack of images. A file shorter than the header
    // fails the same test.
    if (gzread(in, head, sizeof head) != static_cast<int>(sizeof head) || head[2] != 0x08 ||
        head[3] != 3) {
        gzclose(in);
        throw std::runtime_error(path + " is not an idx image file");
    }
    // Sizes are stored most significant byte first whatever the host order: bytes 0, 0, 234, 96
    // give 234 * 256 + 96 = 60000. Widening before the shift keeps a high top byte out of the sign
    // bit.
    auto be32 = [&](int at) {
        return (size_t(head[at]) << 24) | (size_t(head[at + 1]) << 16) | (size_t(head[at + 2]) << 8) |
               size_t(head[at + 3]);
    };
    rows = be32(4);
    // Each image becomes one flat row, so 28 x 28 pixels give 784 columns.
    cols = be32(8) * be32(12);
    std::vector<unsigned char> bytes(rows * cols);
    size_t done = 0;
    while (done < bytes.size()) {
        // gzread returns an int, so a piece is held to 2^30 bytes, which fits. A short read just
        // continues the loop; zero or a negative result ends it and the size test after it reports
        // the loss.
        const unsigned piece = unsigned(std::min<size_t>(bytes.size() - done, 1u << 30));
        const int got = gzread(in, bytes.data() + done, piece);
        if (got <= 0) break;
        done += size_t(got);
    }
    gzclose(in);
    if (done != bytes.size()) throw std::runtime_error(path + " is truncated");
    // Pixels keep their 0 to 255 range; nothing is scaled.
    return std::vector<float>(bytes.begin(), bytes.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LABEL DATA_DIR THREADS\n", argv[0]);
        return 2;
    }
    const std::string label = argv[1], dir = argv[2];
    const int threads = std::atoi(argv[3]);
    const int k = 10, m = 16, ef_construction = 200, ef_search = 40;
    // Set before any FAISS call so that the exact search, the build and the timed searches use the
    // same thread count.
    omp_set_num_threads(threads);

    size_t nb, d, nq, dq;
    const std::vector<float> xb = read_images(dir + "/train-images-idx3-ubyte.gz", nb, d);
    const std::vector<float> xq = read_images(dir + "/t10k-images-idx3-ubyte.gz", nq, dq);
    if (d != dq) throw std::runtime_error("train and test images differ in size");

    using idx_t = std::int64_t;  // FAISS index ids in every release
    std::vector<idx_t> exact(nq * k), approx(nq * k);
    std::vector<float> dist(nq * k);
    {
        // The inner block releases the flat index and its copy of the vectors before the timed
        // build. dist is overwritten by later searches, as recall compares labels only.
        faiss::IndexFlatL2 flat(static_cast<idx_t>(d));
        flat.add(idx_t(nb), xb.data());
        flat.search(idx_t(nq), xq.data(), k, dist.data(), exact.data());
    }

    faiss::IndexHNSWFlat hnsw(int(d), m);
    // Construction width must be in place before add, which builds the graph.
    hnsw.hnsw.efConstruction = ef_construction;
    auto start = Clock::now();
    hnsw.add(idx_t(nb), xb.data());
    const double build = seconds_since(start);

    hnsw.hnsw.efSearch = ef_search;
    std::vector<double> times;
    for (int rep = 0; rep < 3; ++rep) {
        start = Clock::now();
        hnsw.search(idx_t(nq), xq.data(), k, dist.data(), approx.data());
        times.push_back(seconds_since(start));
    }
    // Sorting the three timings puts the median at times[1].
    std::sort(times.begin(), times.end());

    size_t hits = 0;
    // Order within the k answers is ignored: an approximate id counts if it occurs anywhere in the
    // exact list of its query. The break limits each slot to one hit, so 98500 hits over 10000
    // queries of 10 print 0.9850.
    for (size_t q = 0; q < nq; ++q)
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < k; ++j)
                if (approx[q * k + i] == exact[q * k + j]) {
                    ++hits;
                    break;
                }
    std::printf("%-15s threads %2d  build %6.2f s  search %8.0f queries/s (median of 3)  recall@10 %.4f\n",
                label.c_str(), threads, build, double(nq) / times[1], double(hits) / double(nq * k));
    return 0;
}
