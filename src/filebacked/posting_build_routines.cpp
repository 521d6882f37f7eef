// Native callable of the posting build: converts the settings list, opens the
// input and hands reading, printing, interrupt polls and checkpoint calls to
// the build as hooks.
#include <Rcpp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "filebacked/exact_counts.h"
#include "filebacked/posting_build.h"
#include "filebacked/posting_input.h"
#include "interface/named_list.h"
#include "interface/user_interrupt.h"

namespace {

// R has three callable types: closures, specials and builtins. Testing for closures alone would
// refuse primitives.
bool is_function(SEXP x) {
    const int t = TYPEOF(x);
    return t == CLOSXP || t == SPECIALSXP || t == BUILTINSXP;
}

// This runs when a checkpoint is due, not during argument conversion. Until then a callback that
// is not NULL counts as present, whatever its type.
void require_function(SEXP x) {
    if (!is_function(x))
        throw std::invalid_argument(std::string("Cannot convert object to a function: [type=") +
                                    Rf_type2char(TYPEOF(x)) + "; target=CLOSXP, SPECIALSXP, or BUILTINSXP].");
}

// R integers end at 2^31 - 1, while doubles hold integers exactly up to 2^53. Counts and offsets
// are bounded by the row limit of the build, so the conversion loses nothing.
SEXP as_doubles(const std::vector<std::uint64_t>& v) {
    Rcpp::NumericVector out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
    return out;
}

}  // namespace

// The R objects, the input and the hooks are locals here, and posting_build runs to its end within
// this call. That is why the hooks may capture them by reference.
SEXP Vondrel_posting_build_v1_body(SEXP args_in) {
    Rcpp::List args(args_in);
    // Integer controls: R's conversion, which truncates a double towards zero.
    const int checkpoint_every = Rcpp::as<int>(args["checkpoint_every"]);
    Rcpp::RObject callback(static_cast<SEXP>(args["checkpoint_callback"]));
    Rcpp::RObject resume_value(static_cast<SEXP>(args["resume_state"]));
    // Its elements are read by the build when it reaches them.
    Rcpp::List state = Rf_isNull(resume_value) ? Rcpp::List() : Rcpp::List(static_cast<SEXP>(resume_value));
    const int workers = Rcpp::as<int>(args["workers"]);
    const int chunk_rows = Rcpp::as<int>(args["chunk_rows"]);
    const std::string prefix = Rcpp::as<std::string>(args["prefix"]);
    Rcpp::NumericMatrix centers = Rcpp::as<Rcpp::NumericMatrix>(args["centers"]);
    Rcpp::RObject spec_value(static_cast<SEXP>(args["spec"]));
    Rcpp::List spec(static_cast<SEXP>(spec_value));

    vondrel::posting::PostingInput input;
    vondrel::posting::open_posting_input(spec, input);

    vondrel::posting::BuildRequest rq;
    rq.rows = input.source.nrow;
    rq.cols = input.source.ncol;
    // This pointer goes into the R matrix held by centers, which must stay alive until the build
    // returns.
    rq.centers = centers.begin();
    rq.center_rows = static_cast<std::uint64_t>(centers.nrow());
    rq.center_cols = static_cast<std::uint64_t>(centers.ncol());
    rq.prefix = prefix;
    rq.chunk_rows = chunk_rows;
    rq.workers = workers;
    rq.checkpoint_every = checkpoint_every;
    rq.has_callback = !Rf_isNull(callback);
    // Anything but NULL asks for resumption, even an empty list. Its missing elements then fail in
    // the hook that first reads them.
    rq.resumed = !Rf_isNull(resume_value);

    vondrel::posting::BuildHooks hooks;
    hooks.read_rows = [&](std::uint64_t start, std::uint64_t count, float* out) {
        vondrel::posting::read_posting_input_rows(input, start, count, out);
    };
    hooks.print = [](const std::string& line) { Rprintf("%s", line.c_str()); };
    hooks.poll_interrupt = [] { vondrel::poll_user_interrupt(); };
    hooks.resume_counts = [&] { return Rcpp::as<std::vector<double>>(state["counts"]); };
    hooks.resume_completed_rows = [&] { return Rcpp::as<double>(state["completed_rows"]); };
    hooks.resume_positions = [&] { return Rcpp::as<std::vector<double>>(state["positions"]); };
    hooks.exact_count = [](double value, const std::string& name) {
        return vondrel::exact_nonnegative_integer(value, name);
    };
    hooks.checkpoint = [&](std::uint64_t completed, bool first, const std::vector<std::uint64_t>& counts,
                           const std::vector<std::uint64_t>& positions) {
        require_function(callback);
        // The integer 0 marks the checkpoint before the write pass; later ones carry a double. The
        // callback can tell them apart by type.
        Rcpp::RObject done(first ? Rf_ScalarInteger(0) : Rf_ScalarReal(static_cast<double>(completed)));
        // Each new R object is held by an RObject, which protects it from garbage collection while
        // the next one is allocated.
        Rcpp::RObject c(as_doubles(counts));
        Rcpp::RObject p(as_doubles(positions));
        Rcpp::RObject call(Rf_lang4(callback, done, c, p));
        // An R error in the callback leaves as a C++ exception, so the destructors of the build's
        // open files run on the way out. The callback's return value is ignored.
        Rcpp::Rcpp_fast_eval(call, R_GlobalEnv);
    };

    const vondrel::posting::BuildResult result = vondrel::posting::posting_build(rq, hooks);
    return vondrel::NamedList()
        .add("counts", as_doubles(result.counts))
        .add("offsets", as_doubles(result.offsets))
        .add_string("provider", "Vondrel")
        .add_string("backend_used", "vondrel_cpu_posting_build")
        .add_string("method", "nearest_center_physical_postings")
        .build();
}
