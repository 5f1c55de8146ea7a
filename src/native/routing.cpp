// Mixture-of-experts confidence routing: per sample, the experts of
// smallest key combined by one of the aggregation rules.

#include "core.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dorvel {

namespace {

// ---------------------------------------------------------------------------
// Mixture-of-experts confidence routing.

// Unsigned integers ordered like NumPy sorts doubles: -0.0 equal to 0.0 and
// every NaN after every number; kSentinel lies after all of them.
constexpr std::uint64_t kSentinel = ~std::uint64_t{0};

inline std::uint64_t sort_key(double x) {
    if (x != x) {
        return kSentinel - 1;
    }
    x = x + 0.0;  // -0.0 becomes 0.0
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}

}  // namespace

// For every sample i, the n_active experts with the smallest key[k, i] (NaN
// last, ties in expert order; every expert when n_active exceeds their
// number) are combined per output j by the rule "simple",
// "inverse_variance" or "mixture" (equal weights).  A key without rows
// stands for the mean of stds[k, i, :] over the outputs, summed as NumPy
// sums.  The chosen experts enter every sum in order of increasing key.
void moe_route(CCube means, CCube stds, CMatrix key, std::int64_t n_active, const std::string &method,
               double epsilon, Matrix out_mean, Matrix out_std) {
    const char *k = "moe_route";
    const std::size_t E = means.shape(0);
    const std::size_t n = means.shape(1);
    const std::size_t m = means.shape(2);
    if (stds.shape(0) != E || stds.shape(1) != n || stds.shape(2) != m) {
        fail(k, "means and stds must have one shape");
    }
    const bool own_key = key.shape(0) == 0;
    if (!own_key && (key.shape(0) != E || key.shape(1) != n)) {
        fail(k, "key must have shape (experts, samples) or no rows");
    }
    if (out_mean.shape(0) != n || out_mean.shape(1) != m || out_std.shape(0) != n || out_std.shape(1) != m) {
        fail(k, "outputs must have shape (samples, outputs)");
    }
    if (E == 0 || E > 0xFFFFFFFFu) {
        fail(k, "the number of experts must lie in [1, 2**32 - 1]");
    }
    if (n_active < 1) {
        fail(k, "n_active must be at least 1");
    }
    const int rule = option_index(k, method, {"simple", "inverse_variance", "mixture"}, "unknown aggregation method");
    check_aligned(k, "means", means.data());
    check_aligned(k, "stds", stds.data());
    check_aligned(k, "key", key.data());
    check_aligned(k, "out_mean", out_mean.data());
    check_aligned(k, "out_std", out_std.data());
    check_apart(k, {region("out_mean", out_mean), region("out_std", out_std)},
                {region("means", means), region("stds", stds), region("key", key)});
    const std::size_t K = std::min<std::size_t>(static_cast<std::size_t>(n_active), E);
    const double *mu = means.data();
    const double *sd = stds.data();
    const double *kk = key.data();
    double *om = out_mean.data();
    double *os = out_std.data();
    nb::gil_scoped_release release;
    // Samples are handled in blocks: the keys of a block are read row by row
    // (sequential memory per expert) and every sample keeps its own sorted
    // slots, so the work of different samples is independent.
    constexpr std::size_t kBlock = 256;
    std::vector<std::uint64_t> best(K * kBlock);
    std::vector<std::uint32_t> idx(K * kBlock);
    std::vector<double> u(K);
    const double Kd = static_cast<double>(K);
    const double w_eq = 1.0 / Kd;
    const std::size_t plane = n * m;
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::size_t nb = std::min(kBlock, n - i0);
        // The K first experts of every sample in the order "smaller key
        // first, NaN last, equal keys in expert order", kept sorted in K
        // slots.  Experts arrive in expert order, so a newcomer goes before
        // the first slot with a strictly larger key; from there on every
        // slot moves down by one (branch-free: once set, ``shift`` stays).
        std::fill(best.begin(), best.end(), kSentinel);
        std::fill(idx.begin(), idx.end(), 0u);
        for (std::size_t e = 0; e < E; ++e) {
            const double *krow = own_key ? nullptr : kk + e * n + i0;
            for (std::size_t t = 0; t < nb; ++t) {
                const double ke =
                    own_key ? numpy_pairwise_sum(sd + e * plane + (i0 + t) * m, m) / static_cast<double>(m) : krow[t];
                std::uint64_t x = sort_key(ke);
                std::uint32_t xi = static_cast<std::uint32_t>(e);
                std::uint64_t *bt = best.data() + t * K;
                std::uint32_t *it = idx.data() + t * K;
                bool shift = false;
                for (std::size_t q = 0; q < K; ++q) {
                    const std::uint64_t bq = bt[q];
                    const std::uint32_t iq = it[q];
                    shift = shift | (x < bq);
                    bt[q] = shift ? x : bq;
                    it[q] = shift ? xi : iq;
                    x = shift ? bq : x;
                    xi = shift ? iq : xi;
                }
            }
        }
        for (std::size_t t = 0; t < nb; ++t) {
            const std::uint32_t *sel = idx.data() + t * K;
            const std::size_t i = i0 + t;
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t off = i * m + j;
                double mean, var;
                // Every sum starts from +0.0 and adds the chosen experts in
                // order, as NumPy reduces over the expert axis: experts that
                // all answer -0.0 sum to +0.0.
                if (rule == 0) {
                    double s = 0.0;
                    double q = 0.0;
                    for (std::size_t c = 0; c < K; ++c) {
                        s = s + mu[sel[c] * plane + off];
                        const double sc = sd[sel[c] * plane + off];
                        q = q + sc * sc;
                    }
                    mean = s / Kd;
                    var = q / Kd;
                } else if (rule == 1) {
                    double total = 0.0;
                    for (std::size_t c = 0; c < K; ++c) {
                        const double sc = sd[sel[c] * plane + off];
                        const double v = sc * sc;
                        u[c] = 1.0 / (v + epsilon);
                        total = total + u[c];
                    }
                    mean = 0.0;
                    for (std::size_t c = 0; c < K; ++c) {
                        const double w = u[c] / total;
                        mean = mean + w * mu[sel[c] * plane + off];
                    }
                    var = 1.0 / total;
                } else {
                    // Equal weights; the variance of the mixture as the
                    // weighted sum of v + (m - mean)**2, floored at epsilon.
                    mean = 0.0;
                    for (std::size_t c = 0; c < K; ++c) {
                        mean = mean + w_eq * mu[sel[c] * plane + off];
                    }
                    var = 0.0;
                    for (std::size_t c = 0; c < K; ++c) {
                        const double sc = sd[sel[c] * plane + off];
                        const double dc = mu[sel[c] * plane + off] - mean;
                        var = var + w_eq * (sc * sc + dc * dc);
                    }
                    var = (var >= epsilon || var != var) ? var : epsilon;
                }
                om[off] = mean;
                os[off] = std::sqrt(var);
            }
        }
    }
}

}  // namespace dorvel
