// The two input kinds of the one-shot ANN routes, so each route is written
// once: double matrices searched through the double driver, and matrix
// arguments (double or float32) through the float32 driver. R-facing.
#pragma once

#include <Rcpp.h>

#include <string>
#include <utility>

#include "faiss/faiss_input_adapter.h"
#include "faiss/faiss_result_list.h"
#include "faiss/faiss_search_driver.h"

namespace vondrel {

struct FaissDoubleRouteInput {
    const Rcpp::NumericMatrix& data;
    const Rcpp::NumericMatrix& points;

    static constexpr bool float32 = false;
    int rows() const { return data.nrow(); }
    int cols() const { return data.ncol(); }

    FaissResultList search(faiss::Index& index, int k, bool exclude_self, int n_threads,
                           const std::string& index_type, int mode, int nlist, int nprobe,
                           int graph_degree, int search_width) const {
        return faiss_knn_search_driver(index, data, points, k, exclude_self, n_threads, index_type,
                                       false, mode, nlist, nprobe, graph_degree, search_width);
    }
};

struct FaissFloat32RouteInput {
    SEXP data;
    SEXP points;
    const std::string& distance_storage;
    std::pair<int, int> dims;  // of data, read before anything else

    FaissFloat32RouteInput(SEXP data_, SEXP points_, const std::string& storage)
        : data(data_), points(points_), distance_storage(storage),
          dims(faiss_input_dims(data_, "data")) {
        // The index is built from these dimensions before the payload is read:
        // a payload that cannot hold them is refused first.
        faiss_check_payload_holds_dims(data_, dims, "data");
    }

    static constexpr bool float32 = true;
    int rows() const { return dims.first; }
    int cols() const { return dims.second; }

    FaissResultList search(faiss::Index& index, int k, bool exclude_self, int n_threads,
                           const std::string& index_type, int mode, int nlist, int nprobe,
                           int graph_degree, int search_width) const {
        return faiss_knn_search_driver_float32(index, data, points, k, exclude_self, n_threads,
                                               index_type, mode, distance_storage, nlist, nprobe,
                                               graph_degree, search_width);
    }
};

}  // namespace vondrel
