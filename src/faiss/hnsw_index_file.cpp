/*
 * Saves FAISS indexes and loads Euclidean HNSW ones back through two passes of checks. A load
 * opens the file once, walks its bytes with a bounded reader, rewinds the same stream for FAISS
 * and then inspects the graph in memory. The first pass compares types, counts and sizes; the
 * second covers the stored values a search uses as array positions. Saving writes and syncs a
 * temporary file before renaming it over the target.
 */
#include "faiss/hnsw_index_file.h"

#include <faiss/IndexFlat.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vondrel {

namespace {

// Returns the exception instead of throwing it, so the throw stays visible at the call. The
// argument names the section that failed.
std::runtime_error corrupt(const char* what) {
    return std::runtime_error(std::string(kCorruptSavedHnsw) + " (" + what + ")");
}

// For files that hold another kind of index, as opposed to a damaged one of the right kind.
std::runtime_error unsupported() { return std::runtime_error(kUnsupportedSavedHnsw); }

// The first character goes into the lowest byte. The unsigned char casts keep a character above
// 127 from spreading its sign bit over the others.
std::uint32_t four_cc(const char* text) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// Sequential reader that never reads or skips past the end of the file.
class BoundedFileReader {
public:
    // The reader does not own f. remaining_ equals the bytes between the stream position and the
    // end, provided that f starts at 0 and nothing else moves it.
    BoundedFileReader(std::FILE* f, std::uint64_t size) : f_(f), remaining_(size) {}

    // T must be a plain value type, since its bytes are copied from the file in the host's byte
    // order.
    template <typename T>
    T read(const char* what) {
        T value;
        if (remaining_ < sizeof(T) || std::fread(&value, sizeof(T), 1, f_) != 1) throw corrupt(what);
        remaining_ -= sizeof(T);
        return value;
    }
    // fseeko succeeds even past the end of a file, so the comparison with remaining_ is what
    // detects truncation. The LLONG_MAX test keeps the cast to off_t from turning negative.
    void skip(std::uint64_t bytes, const char* what) {
        if (bytes > remaining_ || bytes > static_cast<std::uint64_t>(LLONG_MAX) ||
            fseeko(f_, static_cast<off_t>(bytes), SEEK_CUR) != 0)
            throw corrupt(what);
        remaining_ -= bytes;
    }
    // A stored vector: element count, then the elements. Returns the count
    // after checking that the elements are all in the file.
    std::uint64_t vector(std::size_t element_size, const char* what) {
        const auto count = read<std::uint64_t>(what);
        // Division avoids a wrapping product: a count of 2^61 with 8-byte elements would multiply
        // to 0 and pass. With 100 bytes left, at most 12 such elements are accepted.
        if (count > remaining_ / element_size) throw corrupt(what);
        skip(count * element_size, what);
        return count;
    }
    std::uint64_t remaining() const { return remaining_; }

private:
    std::FILE* f_;
    std::uint64_t remaining_;
};

// Holds the header fields that are compared later; the others are read just to advance the
// position.
struct StoredIndexHeader {
    std::int32_t d = 0;
    std::int64_t ntotal = 0;
    std::int32_t metric = 0;
};

// FAISS's index header: d, ntotal, two unused counts, is_trained (one byte),
// metric type, and the metric argument for metrics past inner product and L2.
StoredIndexHeader read_index_header(BoundedFileReader& in) {
    StoredIndexHeader h;
    h.d = in.read<std::int32_t>("index header");
    h.ntotal = in.read<std::int64_t>("index header");
    in.read<std::int64_t>("index header");
    in.read<std::int64_t>("index header");
    const auto trained = in.read<std::uint8_t>("index header");
    // The byte stands for a bool, so values other than 0 and 1 mean damage.
    if (trained > 1) throw corrupt("index header");
    h.metric = in.read<std::int32_t>("index header");
    // Leaving out this conditional float would shift all later fields by four bytes.
    if (h.metric > 1) in.read<float>("index header");
    return h;
}

// The whole file must be one IndexHNSWFlat ("IHNf": header, graph, then an
// L2 flat storage "IxF2" with exactly ntotal x d floats) and nothing after it.
void check_hnsw_flat_file_layout(std::FILE* f, std::uint64_t size) {
    BoundedFileReader in(f, size);
    if (in.read<std::uint32_t>("index type") != four_cc("IHNf")) throw unsupported();
    const StoredIndexHeader top = read_index_header(in);
    // Metric 1 is L2. The row limit is INT_MAX because neighbour lists store row numbers as int.
    if (top.metric != 1 || top.d < 1 || top.ntotal < 1 || top.ntotal > INT_MAX) throw unsupported();
    const auto n = static_cast<std::uint64_t>(top.ntotal);

    in.vector(sizeof(double), "level probabilities");
    // The entries are running totals, so two are needed to delimit the list of level 0.
    if (in.vector(sizeof(int), "neighbours per level") < 2) throw corrupt("neighbours per level");
    if (in.vector(sizeof(int), "levels") != n) throw corrupt("levels");
    // Row i's links lie between offsets i and i + 1, hence one entry more than there are rows.
    if (in.vector(sizeof(std::size_t), "offsets") != n + 1) throw corrupt("offsets");
    // The right length here is the last offset, a value this pass skips. check_hnsw_flat_graph
    // compares the two after loading.
    in.vector(sizeof(int), "neighbours");
    // entry point, max level, efConstruction, efSearch, then upper_beam:
    // FAISS 1.7.3 has that field, later releases write 1 in its place; 1 is
    // the only value a FAISS writer produces.
    in.skip(4 * sizeof(std::int32_t), "graph parameters");
    if (in.read<std::int32_t>("graph parameters") != 1) throw corrupt("graph parameters");

    if (in.read<std::uint32_t>("storage type") != four_cc("IxF2")) throw unsupported();
    const StoredIndexHeader storage = read_index_header(in);
    if (storage.metric != 1 || storage.d != top.d || storage.ntotal != top.ntotal) throw corrupt("storage header");
    // The count is in floats: 10 rows of dimension 3 must give 30. Both factors are below 2^31, so
    // the product cannot wrap.
    if (in.vector(4, "stored vectors") != n * static_cast<std::uint64_t>(top.d)) throw corrupt("stored vectors");
    if (in.remaining() != 0) throw corrupt("trailing bytes");
}

// errno is read here, so a caller that cleans up first must save it and put it back.
void throw_errno(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

}  // namespace

// The order of the checks matters, as each group makes the indexing of later ones valid: table
// sizes first, then every row's level count and offsets, then the neighbour lists and the entry
// point.
void check_hnsw_flat_graph(const faiss::IndexHNSWFlat& index) {
    // The cast also gives null when the index has no storage at all.
    const auto* storage = dynamic_cast<const faiss::IndexFlatL2*>(index.storage);
    if (index.metric_type != faiss::METRIC_L2 || storage == nullptr || storage->metric_type != faiss::METRIC_L2)
        throw std::runtime_error(kUnsupportedSavedHnsw);
    if (index.ntotal < 1 || index.ntotal > INT_MAX || index.d < 1) throw std::runtime_error(kUnsupportedSavedHnsw);
    if (storage->ntotal != index.ntotal || storage->d != index.d) throw corrupt("storage rows");
    const auto n = static_cast<std::size_t>(index.ntotal);
    // codes holds bytes, so 10 rows of dimension 3 need 120.
    if (storage->codes.size() != n * static_cast<std::size_t>(index.d) * sizeof(float)) throw corrupt("stored vectors");

    const faiss::HNSW& g = index.hnsw;
    const std::vector<int>& cum = g.cum_nneighbor_per_level;
    if (cum.size() < 2 || cum[0] != 0) throw corrupt("neighbours per level");
    // Totals that never fall guarantee that no level's slice has a negative length.
    for (std::size_t l = 1; l < cum.size(); ++l)
        if (cum[l] < cum[l - 1]) throw corrupt("neighbours per level");
    if (g.nb_neighbors(0) < 1) throw std::runtime_error(kUnsupportedSavedHnsw);

    if (g.levels.size() != n || g.offsets.size() != n + 1 || g.offsets[0] != 0) throw corrupt("levels or offsets");
    // A table of {0, 32, 48} describes two levels, one fewer than its entries.
    const int top_levels = static_cast<int>(cum.size()) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const int levels = g.levels[i];
        // levels[i] is a count starting at 1, while max_level is numbered from 0, hence the - 1.
        if (levels < 1 || levels > top_levels || levels - 1 > g.max_level) throw corrupt("levels");
        // The offsets are unsigned, so a falling pair is caught before the subtraction could wrap.
        // With totals {0, 32, 48}, a row on two levels must own 48 slots.
        if (g.offsets[i + 1] < g.offsets[i] ||
            g.offsets[i + 1] - g.offsets[i] != static_cast<std::size_t>(cum[levels]))
            throw corrupt("offsets");
    }
    if (g.neighbors.size() != g.offsets[n]) throw corrupt("neighbours");
    // Every listed neighbour is a stored row, and one listed on an upper
    // level has that level itself (the search walks its list there).
    for (std::size_t i = 0; i < n; ++i) {
        // This is a second pass because it reads the level counts of other rows, which must all
        // have been checked by then.
        for (int l = 0; l < g.levels[i]; ++l) {
            // With offset 96 and totals {0, 32, 48}, level 1 covers slots 128 to 143.
            const std::size_t begin = g.offsets[i] + cum[l];
            const std::size_t end = g.offsets[i] + cum[l + 1];
            for (std::size_t j = begin; j < end; ++j) {
                const int v = g.neighbors[j];
                // -1 marks an empty slot and is the one negative value allowed.
                if (v < -1 || v >= index.ntotal) throw corrupt("neighbours");
                if (v >= 0 && g.levels[v] <= l) throw corrupt("neighbours");
            }
        }
    }
    // The range tests come first, so levels is not indexed with a bad entry point.
    if (g.entry_point < 0 || g.entry_point >= index.ntotal || g.max_level < 0 ||
        g.levels[g.entry_point] - 1 != g.max_level)
        throw corrupt("entry point");
    // Searches size their candidate lists from these.
    if (g.efConstruction < 1 || g.efSearch < 1) throw corrupt("graph parameters");
}

std::unique_ptr<faiss::IndexHNSWFlat> load_checked_hnsw_flat_index(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw_errno("could not open", path);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, std::fclose);
    struct stat st;
    // The size is taken from the open stream, not the path, so it belongs to the file being read
    // even if the path is replaced meanwhile.
    if (fstat(fileno(f), &st) != 0) throw_errno("could not read", path);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("'" + path + "' is not a regular file");

    check_hnsw_flat_file_layout(f, static_cast<std::uint64_t>(st.st_size));
    // The layout pass left the stream at its end, and FAISS must start at the first byte.
    if (fseeko(f, 0, SEEK_SET) != 0) throw_errno("could not read", path);

    // The same open file is read again, so what FAISS reads is what was checked.
    faiss::FileIOReader reader(f);
    std::unique_ptr<faiss::Index> loaded(faiss::read_index(&reader, 0));
    // The cast comes before the release, so an index of another type is still freed by loaded when
    // this throws.
    auto* hnsw = dynamic_cast<faiss::IndexHNSWFlat*>(loaded.get());
    if (hnsw == nullptr) throw std::runtime_error(kUnsupportedSavedHnsw);
    loaded.release();
    std::unique_ptr<faiss::IndexHNSWFlat> index(hnsw);
    check_hnsw_flat_graph(*index);
    return index;
}

void save_faiss_index_atomically(const faiss::Index& index, const std::string& path) {
    std::vector<char> temp_name(path.begin(), path.end());
    // mkstemp replaces the six X characters with a unique ending. Appending to the full path keeps
    // the file in the target's directory, so the rename stays within one file system.
    const char suffix[] = ".tmp-XXXXXX";
    temp_name.insert(temp_name.end(), suffix, suffix + sizeof suffix);  // with the terminating 0
    const int fd = mkstemp(temp_name.data());
    if (fd < 0) throw_errno("could not create a temporary file next to", path);
    const std::string temp(temp_name.data());

    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        // close and unlink may change errno, which throw_errno still has to report.
        const int saved = errno;
        close(fd);
        unlink(temp.c_str());
        errno = saved;
        throw_errno("could not open a temporary file next to", path);
    }
    try {
        // umask can be read only by setting it, so it is restored at once. mkstemp creates private
        // files, and this applies the usual mode: a mask of 022 gives 0644.
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) throw_errno("could not set the permissions of", temp);
        {
            faiss::FileIOWriter writer(f);
            faiss::write_index(&index, &writer);
        }
        // The flush hands stdio's buffer to the system and fsync then pushes it to the disk. Both
        // must precede the rename, or the target's name could refer to incomplete data after a
        // crash.
        if (std::fflush(f) != 0 || std::ferror(f)) throw_errno("could not write", temp);
        if (fsync(fd) != 0) throw_errno("could not write", temp);
    } catch (...) {
        // fclose also closes fd, so there is no separate close.
        std::fclose(f);
        unlink(temp.c_str());
        throw;
    }
    // The stream is gone even when fclose fails, so just the file is left to remove.
    if (std::fclose(f) != 0) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        throw_errno("could not write", temp);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        throw_errno("could not replace", path);
    }
}

}  // namespace vondrel
