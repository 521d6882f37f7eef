// .Call glue of the IVF and PQ tuners.
#include <Rcpp.h>

#include <string>

#include "interface/named_list.h"
#include "tuning/ivf_tuner.h"
#include "tuning/pq_tuner.h"
#include "tuning/tuner_result_fields.h"

using namespace vondrel::tuning;

namespace {

// Shared by the FAISS and CUDA IVF routines, so both lists open with the same four elements. The
// requested values may exceed the row count or the list count; nlist and nprobe have already been
// clamped by clamp_ivf_counts.
void add_ivf_counts(vondrel::NamedList& out, const IvfCounts& c) {
    out.add_int("nlist", c.nlist)
        .add_int("nprobe", c.nprobe)
        .add_int("requested_nlist", c.requested_nlist)
        .add_int("requested_nprobe", c.requested_nprobe);
}

}  // namespace

// ivf_kind selects the route inside tune_faiss_ivf: "ivfpq_fastscan" and "ivfpq" have their own
// tables, and other kinds are handled as flat IVF.
SEXP nn_tune_faiss_ivf_cpp(int n, int p, int k, std::string metric, double target_recall,
                           std::string device, std::string ivf_kind, int nlist, int nprobe,
                           bool manual) {
    const FaissIvfTuning t = tune_faiss_ivf(n, p, k, metric, target_recall, device, ivf_kind,
                                            nlist, nprobe, manual);
    vondrel::NamedList out;
    add_ivf_counts(out, t.counts);
    // These five stay NA unless a table row supplies them. A flat IVF request, for example,
    // returns NA for each, so R code must test for NA before using one.
    out.add_int("pq_m", t.pq_m)
        .add_int("pq_nbits", t.pq_nbits)
        .add_int("ivfpq_fastscan_refine_factor", t.ivfpq_fastscan_refine_factor)
        .add_int("ivfpq_fastscan_bbs", t.ivfpq_fastscan_bbs)
        .add_int("cuvs_ivf_batch_size", t.cuvs_ivf_batch_size);
    TunerListLayout layout;
    // The layout has to be complete before the next call. backend_method goes with the
    // tuning_backend and tuning_method values that tune_faiss_ivf fills in.
    layout.metric_aware = layout.backend_method = true;
    add_tuner_result_fields(out, t.fields, layout);
    out.add_bool("tuning_large_n", t.tuning_large_n)
        .add_bool("tuning_small_k", t.tuning_small_k)
        .add_bool("tuning_large_k", t.tuning_large_k)
        .add_string("tuning_source", "cpp");
    return out.build();
}

// No device or kind is passed, since tune_cuda_ivf looks up its rows under "cuda" only.
SEXP nn_tune_cuda_ivf_cpp(int n, int p, int k, std::string metric, double target_recall,
                          int nlist, int nprobe, bool manual) {
    const CudaIvfTuning t =
        tune_cuda_ivf(n, p, k, metric, target_recall, nlist, nprobe, manual);
    vondrel::NamedList out;
    add_ivf_counts(out, t.counts);
    TunerListLayout layout;
    // tune_cuda_ivf writes its own rule basis and shape group over the common fields, and these
    // switches select the matching list layout.
    layout.rule_basis = layout.metric_aware = layout.cuda_shape_group = true;
    add_tuner_result_fields(out, t.fields, layout);
    out.add_string("tuning_source", "cpp");
    return out.build();
}

// Tunes the codebook alone, so it depends on the dimension and the number of training rows, not on
// k or a recall target.
SEXP nn_tune_faiss_pq_cpp(int p, int training_rows, int m, int nbits, bool manual,
                          bool force_8bit) {
    const FaissPqTuning t = tune_faiss_pq(p, training_rows, m, nbits, manual, force_8bit);
    vondrel::NamedList out;
    // The two minimum row counts are compile-time constants, returned so that R can explain a
    // reduced codebook without keeping its own copy of the limits.
    out.add_int("m", t.m)
        .add_int("nbits", t.nbits)
        .add_string("tuning_policy", t.tuning_policy)
        .add_string("tuning_rule", t.tuning_rule)
        .add_bool("tuning_high_dim", t.tuning_high_dim)
        .add_bool("tuning_small_training", t.tuning_small_training)
        .add_bool("tuning_reduced_codebook_training", t.tuning_reduced_codebook_training)
        .add_int("min_training_rows", kMinTrainingRows)
        .add_int("min_training_rows_8bit", kMinTrainingRows8bit)
        .add_string("tuning_source", "cpp");
    return out.build();
}

// pq_dim may be changed for alignment. pq_alignment_adjusted and pq_alignment_rule report that,
// while requested_pq_dim keeps the value from before.
SEXP nn_tune_cuvs_ivfpq_cpp(int p, int training_rows, int pq_dim, int pq_bits, bool manual) {
    const CuvsIvfpqTuning t = tune_cuvs_ivfpq(p, training_rows, pq_dim, pq_bits, manual);
    vondrel::NamedList out;
    out.add_int("pq_dim", t.pq_dim)
        .add_int("pq_bits", t.pq_bits)
        .add_int("requested_pq_dim", t.requested_pq_dim)
        .add_int("requested_pq_bits", t.requested_pq_bits)
        .add_bool("pq_alignment_adjusted", t.pq_alignment_adjusted)
        .add_string("pq_alignment_rule", t.pq_alignment_rule)
        .add_string("tuning_policy", t.tuning_policy)
        .add_string("tuning_rule", t.tuning_rule)
        .add_bool("tuning_high_dim", t.tuning_high_dim)
        .add_bool("tuning_reduced_codebook_training", t.tuning_reduced_codebook_training)
        .add_int("min_training_rows_8bit", kMinTrainingRows8bit)
        .add_string("tuning_source", "cpp");
    return out.build();
}
