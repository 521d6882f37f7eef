// k-means settings and backend policy (see kmeans_policy.h).
#include "tuning/kmeans_policy.h"

#include <cmath>
#include <cstdio>

#include "tuning/tuner_common.h"

namespace vondrel {
namespace tuning {

namespace {

// Both figures are doubles because the product of the three counts can exceed 32 bits: n 100000, p
// 1000 and 50 centres already give 5e9.
struct Shape {
    int32_t n, p, c;  // sanitised
    double work, n_per_center;
};

// A count that is NA, zero or negative becomes 1, so the division below never meets a zero and the
// work is at least 1.
Shape sanitised_shape(int32_t n, int32_t p, int32_t centers) {
    Shape s;
    s.n = count_or_one(n);
    s.p = count_or_one(p);
    s.c = count_or_one(centers);
    s.work = static_cast<double>(s.n) * static_cast<double>(s.p) * static_cast<double>(s.c);
    s.n_per_center = static_cast<double>(s.n) / static_cast<double>(s.c);
    return s;
}

// Each shape that passes here also passes medium_work, so callers must test this one first. With n
// 80000, p 20 and 30 centres the work is 4.8e7, but n is over 50000, so only medium_work holds.
bool small_low_work(int32_t n, int32_t c, double w) { return n <= 50000 && c <= 20 && w <= 2e8; }
bool medium_work(int32_t n, int32_t c, double w) { return n <= 100000 && c <= 50 && w <= 5e8; }

}  // namespace

// The first match wins. Within kmeans_auto_params the one-centre and n-centre cases have returned
// earlier, so the first two tests matter only to direct callers; with c and n both 1 the
// single-cluster label is the one given.
std::string kmeans_auto_rule_label_cpp(int32_t n, int32_t c, bool large_n, bool high_dim,
                                       bool many_centers, bool small_many_centers,
                                       bool few_points_many_centers, double w) {
    if (c == 1) return "single_cluster_exact_mean";
    if (c == n) return "singleton_exact_identity";
    if (large_n || w >= 5e9) return "large_fast_convergence";
    if (small_many_centers) return "small_many_centers_multistart";
    if (few_points_many_centers) return "few_points_many_centers_multistart";
    if (small_low_work(n, c, w)) return "small_low_work_multistart";
    if (medium_work(n, c, w)) return "medium_multistart";
    if (high_dim || many_centers) return "medium_single_start";
    // For shapes from kmeans_auto_params this is reached with 51 to 99 centres or work over 5e8.
    // For example n 20000, p 10 and 60 centres give 1.2e7, hence small_single_start.
    if (w < 5e8) return "small_single_start";
    return "medium_single_start";
}

std::string kmeans_rule_detail_cpp(int32_t n, int32_t p, int32_t c, double n_per_center,
                                   double w) {
    // Both conversions have a bounded width well under 64 characters. %g keeps six significant
    // digits, so 1000 points on 3 centres print as 333.333.
    char per[64];
    char work[64];
    std::snprintf(per, sizeof per, "%g", n_per_center);
    std::snprintf(work, sizeof work, "%.6e", w);
    return "n=" + std::to_string(n) + ";p=" + std::to_string(p) + ";centers=" +
           std::to_string(c) + ";n_per_center=" + per + ";work=" + work;
}

// The shape figures, flags and rule_detail are filled before the policy is looked at, so each
// return path reports them.
KmeansParams kmeans_auto_params(int32_t n, int32_t p, int32_t centers, const std::string& policy) {
    const Shape s = sanitised_shape(n, p, centers);
    KmeansParams r;
    r.work = s.work;
    r.n_per_center = s.n_per_center;
    r.high_dim = !is_na(p) && p >= 256;
    r.large_n = !is_na(n) && n >= 100000;
    r.many_centers = !is_na(centers) && centers >= 100;
    // The pool splits at 20 points per centre: with 100 centres, n 3000 gives 30 and
    // small_many_centers, n 1500 gives 15 and few_points_many_centers. At most one of the two
    // flags is set here.
    const bool small_pool = r.many_centers && s.n <= 50000 && s.work <= 2e8;
    r.small_many_centers = small_pool && s.n_per_center >= 20;
    r.few_points_many_centers = small_pool && s.n_per_center < 20;
    r.rule_detail = kmeans_rule_detail_cpp(s.n, s.p, s.c, s.n_per_center, s.work);

    if (policy != "auto") {
        r.policy = policy;
        r.max_iter = 100;
        r.n_init = 1;
        r.tol = 1e-4;
        r.rule = "fixed_defaults";
        return r;
    }
    r.policy = "auto";
    // The mean of one cluster is exact after one pass, so more iterations or restarts gain
    // nothing. This stands before the n == centers test so that one point with one centre counts
    // as a single cluster.
    if (is_na(centers) || centers <= 1) {
        r.max_iter = 1;
        r.n_init = 1;
        r.tol = 0;
        r.rule = "single_cluster_exact_mean";
        return r;
    }
    // Each point is its own centre. The flags are set by hand because the 100-centre limit would
    // miss small cases such as 5 points on 5 centres.
    if (s.n == s.c) {
        r.max_iter = 1;
        r.n_init = 1;
        r.tol = 0;
        r.rule = "singleton_exact_identity";
        r.many_centers = true;
        r.small_many_centers = false;
        r.few_points_many_centers = true;
        return r;
    }
    const bool fast = r.large_n || s.work >= 5e9;
    const bool multistart_many = r.small_many_centers || r.few_points_many_centers;
    // The order decides overlaps: a large shape gets 50 even when it is also high-dimensional.
    // With n 20000, p 300 and 10 centres (work 6e7) the cap is 75 from high_dim, while the
    // restarts below still come to 5.
    if (fast) r.max_iter = 50;
    else if (r.high_dim) r.max_iter = 75;
    else if (r.many_centers) r.max_iter = multistart_many ? 100 : 75;
    else if (s.work >= 5e8) r.max_iter = 75;
    else r.max_iter = 100;

    // At 100 centres or more neither work test below can pass (they stop at 20 and 50 centres), so
    // without this branch these shapes would get a single start.
    if (multistart_many) r.n_init = 3;
    else if (small_low_work(s.n, s.c, s.work)) r.n_init = 5;
    else if (medium_work(s.n, s.c, s.work)) r.n_init = 3;
    else r.n_init = 1;

    r.tol = fast ? 1e-3 : 1e-4;
    r.rule = kmeans_auto_rule_label_cpp(s.n, s.c, r.large_n, r.high_dim, r.many_centers,
                                        r.small_many_centers, r.few_points_many_centers, s.work);
    return r;
}

KmeansThresholds kmeans_thresholds(double work, double nbytes, int32_t large_n, int32_t large_p,
                                   double min_n_per_center) {
    KmeansThresholds t;
    // NaN fails the comparison by itself; the isfinite test is what turns an infinite threshold
    // back into the default.
    t.work = (std::isfinite(work) && work >= 1) ? work : 1e8;
    t.nbytes = (std::isfinite(nbytes) && nbytes >= 1) ? nbytes : 268435456.0;
    t.large_n = (!is_na(large_n) && large_n > 0) ? large_n : 50000;
    t.large_p = (!is_na(large_p) && large_p > 0) ? large_p : 128;
    t.min_n_per_center =
        (std::isfinite(min_n_per_center) && min_n_per_center >= 1) ? min_n_per_center : 20;
    return t;
}

KmeansBackendPolicy kmeans_auto_backend_policy(int32_t n, int32_t p, int32_t centers,
                                               const KmeansThresholds& requested) {
    KmeansBackendPolicy r;
    r.thresholds = kmeans_thresholds(requested.work, requested.nbytes, requested.large_n,
                                     requested.large_p, requested.min_n_per_center);
    const KmeansThresholds& t = r.thresholds;
    // The zeros are placeholders, so read shape_known before using the figures. The thresholds are
    // already filled in at this point.
    if (is_na(n) || is_na(p) || is_na(centers)) {
        r.prefer_cuda = true;
        r.reason = "unknown_shape";
        r.shape_known = false;
        r.work = r.input_nbytes = r.gpu_transfer_nbytes = r.n_per_center = 0;
        return r;
    }
    const Shape s = sanitised_shape(n, p, centers);
    r.shape_known = true;
    r.work = s.work;
    // The input is counted at 8 bytes a value and the transfer at 4: n 1000000 with p 100 gives
    // 8e8 and 4e8 bytes.
    r.input_nbytes = 8.0 * static_cast<double>(s.n) * static_cast<double>(s.p);
    r.gpu_transfer_nbytes = r.input_nbytes / 2;
    r.n_per_center = s.n_per_center;
    const double transfer = r.gpu_transfer_nbytes;
    // The reason texts name the default thresholds whatever was applied.
    if (centers <= 1) {
        r.prefer_cuda = false;
        r.reason = "single_cluster_exact_mean";
    } else if (s.c == s.n) {
        r.prefer_cuda = false;
        r.reason = "singleton_exact_identity";
    } else if (s.n_per_center < t.min_n_per_center && transfer < t.nbytes) {
        // This comes before the work test and overrides it: n 1000, p 2000 and 100 centres have
        // work 2e8, but 10 points per centre and a transfer of 8e6 bytes keep them on the CPU.
        r.prefer_cuda = false;
        r.reason = "few_points_per_center_cpu_preferred";
    } else if (s.work >= t.work) {
        r.prefer_cuda = true;
        r.reason = "work_at_least_1e8";
    } else if (transfer >= t.nbytes) {
        // With the default thresholds 256 MiB means 67108864 values, and two centres already bring
        // the work above 1e8, so this branch decides only when the caller raises the work
        // threshold or lowers the byte threshold.
        r.prefer_cuda = true;
        r.reason = "input_at_least_256MiB";
    } else if (s.n < t.large_n || s.p < t.large_p) {
        r.prefer_cuda = false;
        r.reason = "small_cpu_preferred";
    } else {
        // Both n and p have reached their limits although the work has not: n 50000, p 128 and 10
        // centres give 6.4e7.
        r.prefer_cuda = true;
        r.reason = "large_high_dimensional_input";
    }
    return r;
}

}  // namespace tuning
}  // namespace vondrel
