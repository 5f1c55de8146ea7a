// Metric sums over blocks of rows: per-column sums of error terms and the
// running sums of squares of R², carried from block to block.

#include "core.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace dorvel {

namespace {

// ---------------------------------------------------------------------------
// Metric sums over blocks of rows.
//
// The metrics of dorvel.metrics walk their rows in blocks: NumPy takes the
// logarithms of a block, and one of the kernels below adds the block's sums
// into running ones.  Each column of a row-major block is summed exactly as
// NumPy's add.reduce sums that column laid out contiguously (0.0 plus
// numpy_pairwise_sum): the rows are split as NumPy splits the elements of a
// run, and every partial sum gets the same terms in the same order.  The
// eight partial sums of a leaf are kept for all columns at once, so the
// block is read in memory order.  Running sums go from block to block by
// Neumaier's compensated addition.
//
// A kernel commits a block only when the whole running state stays finite,
// and then returns the values of its running sums (sum plus correction) as
// floats; otherwise it leaves the state as it was and returns nothing, and
// the caller runs the NumPy formulation of the block (which ends in the same
// state and issues NumPy's own floating-point warnings).

constexpr std::size_t kPairwiseLeaf = 128;

// Levels of the pairwise split of n rows above the leaves (the right part
// of a split is never the smaller one).
std::size_t pairwise_depth(std::size_t n) {
    std::size_t depth = 0;
    while (n > kPairwiseLeaf) {
        std::size_t half = n / 2;
        half -= half % 8;
        n -= half;
        ++depth;
    }
    return depth;
}

// Doubles of workspace that column_sums needs for n rows of k columns: the
// leaves' partial sums and one row of sums per level.
std::size_t column_sums_workspace(std::size_t n, std::size_t k) { return k * (8 + pairwise_depth(n)); }

// Column sums of a term of every element of an (n, k) block.  ``Terms``
// provides add_groups(i, G, acc), which adds the terms of rows i .. i + 8G -
// 1, eight rows at a time in row order, into the partial sums acc[r * k + j]
// (r the row's offset in its group of eight), and add1(i, out), which adds
// the terms of row i into out[j].
template <class Terms>
class ColumnSums {
   public:
    ColumnSums(const Terms &terms, std::size_t k, double *workspace) : terms_(terms), k_(k), acc_(workspace) {}

    // out[j]: 0.0 plus the pairwise sum of the terms of column j over rows
    // 0 .. n - 1, as NumPy's add.reduce gives it.
    void run(std::size_t n, double *out) {
        sum(0, n, out, acc_ + 8 * k_);
        for (std::size_t j = 0; j < k_; ++j) {
            out[j] = 0.0 + out[j];
        }
    }

   private:
    // Leaves start from 0.0 where NumPy starts from -0.0 or the first term:
    // that changes the sign of a zero partial sum at most, which the final
    // 0.0 + sum erases.
    void sum(std::size_t i0, std::size_t n, double *out, double *work) {
        if (n <= kPairwiseLeaf) {
            leaf(i0, n, out);
            return;
        }
        std::size_t n2 = n / 2;
        n2 -= n2 % 8;
        sum(i0, n2, out, work + k_);
        sum(i0 + n2, n - n2, work, work + k_);
        for (std::size_t j = 0; j < k_; ++j) {
            out[j] = out[j] + work[j];
        }
    }

    void leaf(std::size_t i0, std::size_t n, double *out) {
        const std::size_t s = k_;
        std::fill(out, out + s, 0.0);
        if (n >= 8) {
            const double *a = acc_;
            std::fill(acc_, acc_ + 8 * s, 0.0);
            terms_.add_groups(i0, n / 8, acc_);
            for (std::size_t j = 0; j < s; ++j) {
                out[j] = ((a[j] + a[s + j]) + (a[2 * s + j] + a[3 * s + j])) +
                         ((a[4 * s + j] + a[5 * s + j]) + (a[6 * s + j] + a[7 * s + j]));
            }
        }
        for (std::size_t i = n - n % 8; i < n; ++i) {
            terms_.add1(i0 + i, out);
        }
    }

    const Terms &terms_;
    std::size_t k_;
    double *acc_;  // the leaves' partial sums, then one row per level
};

template <class Terms>
void column_sums(const Terms &terms, std::size_t n, std::size_t k, double *workspace, double *out) {
    ColumnSums<Terms>(terms, k, workspace).run(n, out);
}

// Adds term(e, g * L) into acc[e] for the groups g = 0 .. G - 1 in order,
// e < L = 8k running over the elements of a group of eight rows.  Lanes of
// eight elements keep their partial sums in registers across all the
// groups; the additions and their order are those of adding the groups one
// after the other.
template <class Term>
void add_lanes(std::size_t L, std::size_t G, double *acc, Term &&term) {
    constexpr std::size_t B = 8;
    for (std::size_t e = 0; e < L; e += B) {  // L is a multiple of 8
        double a[B];
        for (std::size_t b = 0; b < B; ++b) {
            a[b] = acc[e + b];
        }
        for (std::size_t g = 0; g < G; ++g) {
            const std::size_t offset = g * L;
            for (std::size_t b = 0; b < B; ++b) {
                a[b] += term(e + b, offset);
            }
        }
        for (std::size_t b = 0; b < B; ++b) {
            acc[e + b] = a[b];
        }
    }
}

// Weighted partial sums: acc[e] += w[r] * term(r * k + j, e) with e = (r %
// 8) * k + j, for the rows r = 0 .. 8G - 1 in order, as NumPy multiplies the
// terms by the weights before summing.
template <class Term>
void add_weighted(const double *w, std::size_t k, std::size_t G, double *acc, Term &&term) {
    for (std::size_t r = 0; r < 8 * G; ++r) {
        const double wr = w[r];
        const std::size_t e = (r % 8) * k;
        for (std::size_t j = 0; j < k; ++j) {
            acc[e + j] += wr * term(r * k + j, e + j);
        }
    }
}

// Runs f(weighted, K) with the weighting as a compile-time bool and the
// column count as a compile-time 1 (one output: the leaf loops then run over
// eight contiguous values) or as a run-time value (K = 0).
template <class F>
void dispatch_block(bool weighted, std::size_t k, F &&f) {
    using One = std::integral_constant<std::size_t, 1>;
    using Any = std::integral_constant<std::size_t, 0>;
    if (weighted) {
        return k == 1 ? f(std::true_type{}, One{}) : f(std::true_type{}, Any{});
    }
    return k == 1 ? f(std::false_type{}, One{}) : f(std::false_type{}, Any{});
}

// One block of a metric: targets, predictions (n, k) and weights (none
// when ``w`` is null).
struct MetricBlock {
    const double *t, *p, *w;
    std::size_t n, k;
};

// The terms of one block for ColumnSums, weighted or not: ``term(t, p, e)``
// of an element at position e of its group of eight rows (e = r * k + j for
// row r of the group and column j).
template <bool Weighted, std::size_t K, class Term>
struct BlockTerms {
    const MetricBlock &b;
    Term term;

    std::size_t cols() const { return K ? K : b.k; }

    void add_groups(std::size_t i, std::size_t G, double *acc) const {
        const std::size_t c = cols();
        const double *t = b.t + i * c;
        const double *p = b.p + i * c;
        if constexpr (Weighted) {
            add_weighted(b.w + i, c, G, acc, [&](std::size_t x, std::size_t e) { return term(t[x], p[x], e); });
        } else {
            add_lanes(8 * c, G, acc, [&](std::size_t e, std::size_t o) { return term(t[o + e], p[o + e], e); });
        }
    }

    void add1(std::size_t i, double *out) const {
        const std::size_t c = cols();
        for (std::size_t j = 0; j < c; ++j) {
            const double v = term(b.t[i * c + j], b.p[i * c + j], j);
            out[j] += Weighted ? b.w[i] * v : v;
        }
    }
};

// out[j] = the sums of term over the block's column j, weighted when the
// block has weights.
template <class Term>
void block_sums(const MetricBlock &b, Term term, double *workspace, double *out) {
    dispatch_block(b.w != nullptr, b.k, [&](auto weighted, auto K) {
        const BlockTerms<decltype(weighted)::value, decltype(K)::value, Term> terms{b, term};
        column_sums(terms, b.n, b.k, workspace, out);
    });
}

// Neumaier's compensated addition of x into sum, its correction in comp
// (the value is sum + comp).  A sum that is no longer finite keeps the
// correction it had, so that its value is what plain addition gives.
inline void compensated_add(double &sum, double &comp, double x) {
    const double t = sum + x;
    if (std::isfinite(t)) {
        comp = comp + (std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum);
    }
    sum = t;
}

bool all_finite(const double *v, std::size_t n) {
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        ok = ok & std::isfinite(v[i]);
    }
    return ok;
}

// ``W`` is None (an invalid handle) when the rows are not weighted.
MetricBlock check_metric_block(const char *kernel, const CMatrix &T, const CMatrix &P, const CVector &W,
                               const Matrix &state, std::size_t state_rows) {
    MetricBlock b{T.data(), P.data(), nullptr, T.shape(0), T.shape(1)};
    if (P.shape(0) != b.n || P.shape(1) != b.k) {
        fail(kernel, "T and P must have one shape");
    }
    if (W.is_valid() && W.shape(0) != b.n) {
        fail(kernel, "W must be None or have one entry per row");
    }
    if (state.shape(0) != state_rows || state.shape(1) != b.k + 1) {
        fail(kernel, "state must have shape (" + std::to_string(state_rows) + ", " + std::to_string(b.k + 1) + ")");
    }
    check_aligned(kernel, "T", T.data());
    check_aligned(kernel, "P", P.data());
    check_aligned(kernel, "state", state.data());
    check_apart(kernel, {region("state", state)}, {region("T", T), region("P", P), region("W", W)});
    if (W.is_valid()) {
        check_aligned(kernel, "W", W.data());
        b.w = W.data();
    }
    return b;
}

// Sum of the weights of a block (its row count without weights), as NumPy
// gives it.
double weight_sum(const MetricBlock &b) {
    return b.w ? 0.0 + numpy_pairwise_sum(b.w, b.n) : static_cast<double>(b.n);
}

// (t - p)**2, a term of both kinds of metric.
struct SquaredDifference {
    double operator()(double t, double p, std::size_t) const {
        const double d = t - p;
        return d * d;
    }
};

}  // namespace

// Error metrics.  Adds the block's sums per column of the term |t - p|
// ("abs"), (t - p)**2 ("sq") or |(t - p) / maximum(|t|, eps)| ("ape"),
// NumPy's elementwise operations in NumPy's order, and its weight sum, into
// ``state`` of shape (2, k + 1): running sums in row 0, their corrections in
// row 1, the weights in column k.  Returns the k + 1 running sums (the
// weight last) when it committed the block.
std::optional<std::vector<double>> error_sums(CMatrix T, CMatrix P, CVector W, const std::string &term, double eps,
                                              Matrix state) {
    const char *kn = "error_sums";
    const MetricBlock b = check_metric_block(kn, T, P, W, state, 2);
    const int code = option_index(kn, term, {"abs", "sq", "ape"}, "term must be 'abs', 'sq' or 'ape'");
    double *st = state.data();
    nb::gil_scoped_release release;
    const std::size_t k = b.k;
    // the new state, the block's sums, the workspace
    std::vector<double> buffer(2 * (k + 1) + (k + 1) + column_sums_workspace(b.n, k));
    double *next = buffer.data();
    double *x = next + 2 * (k + 1);
    double *workspace = x + (k + 1);
    if (code == 0) {
        block_sums(b, [](double t, double p, std::size_t) { return std::fabs(t - p); }, workspace, x);
    } else if (code == 1) {
        block_sums(b, SquaredDifference{}, workspace, x);
    } else {
        // np.maximum(|t|, eps) differs from the plain maximum below only when
        // t is NaN (the term is NaN either way) or in the sign of a zero (the
        // term is then infinite or NaN either way); the plain one lets the
        // loop use maxpd.
        block_sums(
            b,
            [eps](double t, double p, std::size_t) {
                const double a = std::fabs(t);
                return std::fabs((t - p) / (a > eps ? a : eps));
            },
            workspace, x);
    }
    x[k] = weight_sum(b);
    std::copy(st, st + 2 * (k + 1), next);
    for (std::size_t j = 0; j <= k; ++j) {
        compensated_add(next[j], next[k + 1 + j], x[j]);
    }
    if (!all_finite(next, 2 * (k + 1))) {
        return std::nullopt;
    }
    std::copy(next, next + 2 * (k + 1), st);
    std::vector<double> values(k + 1);
    for (std::size_t j = 0; j <= k; ++j) {
        values[j] = next[j] + next[k + 1 + j];
    }
    return values;
}

namespace {

// Sums of squares relative to a shift lose precision when the shift lies far
// from the values.  Two tests decide when a block is taken again around its
// own mean:
//
// - spread_at_risk: the rounding of a block's deviations from the shift
//   could move its spread by more than kFar * eps of the spread it merges
//   into.  That rounding is at most eps * |mu| * (sqrt(w * spread) + eps *
//   w * |mu|) for a block of weight w whose mean lies mu from the shift (the
//   second term bounds a spread that the rounding took to zero).
// - mean_beyond: a mean m from the shift, of weight w and spread M2, lies
//   more than a number of standard deviations from it (m * m * w > number**2
//   * M2).  The mean less the shift is rounded at the scale of that
//   distance, and every merge feeds that rounding into the spread: the
//   shift moves to the running mean when it lies more than one standard
//   deviation from it, and a block that outweighs everything merged so far
//   is re-centred when the merged mean would lie more than kFar of them
//   from the shift.
constexpr double kFar = 4.0;
constexpr double kEps = 2.220446049250313e-16;  // 2**-52
// Re-centrings of one block: each brings its shift to within about 2**-52
// of its distance from the block's mean, so a handful suffice for any
// finite values.
constexpr int kRecentreLimit = 64;

inline bool spread_at_risk(double mu, double spread, double w, double merged) {
    const double a = std::fabs(mu);
    // sqrt(w * spread), each factor's root apart when the product underflows
    const double product = w * spread;
    const double root = product >= std::numeric_limits<double>::min() ? std::sqrt(product)
                                                                      : std::sqrt(w) * std::sqrt(spread);
    return a * (root + kEps * w * a) > kFar * merged;
}

inline bool mean_beyond(double m, double w, double spread, double deviations) {
    return m * m * w > deviations * deviations * spread;
}

// The term of the squared difference of two means in a merge, delta**2 *
// w_total * w_block / w_new.  When the product of the weights would lose
// precision to underflow, the square takes the smaller weight and then the
// larger one's share of the total.
inline double merge_term(double delta, double w_total, double w_block, double w_new) {
    const double product = w_total * w_block;
    if (product >= std::numeric_limits<double>::min()) {
        return delta * delta * (product / w_new);
    }
    return delta * delta * std::min(w_total, w_block) * (std::max(w_total, w_block) / w_new);
}

}  // namespace

// R² and the fraction of variance unexplained.  ``state`` (6, k + 1) holds
// per column j < k the running residual sum of squares and its correction
// (rows 0 and 1), the running weighted mean of the targets less the
// column's shift (row 2), their spread, the sum of weighted squared
// deviations from that mean, with its correction (rows 3 and 4), and the
// shift (row 5); column k holds the running weight (row 0) and 1.0 once a
// block carried weight (row 1).
//
// Each block that carries weight is taken around the running shift (the
// first such block around its first row of non-zero weight): its mean less
// the shift, mu, and its spread around its own mean.  A block is taken
// again around its own mean, rounded, until it is not far from it, when
// the rounding of its deviations puts its spread at risk, or when it
// outweighs everything merged so far and the merged mean would lie far
// from the shift.  The first block's mean, rounded, becomes the shift, its
// rounding error carried exactly in row 2.  Later blocks merge by the
// difference of the means (Chan, Golub and LeVeque's pairwise update), the
// difference of their shifts carried exactly; the shift moves to a
// re-centred block that outweighs everything merged so far, and to the
// running mean (exactly) when that lies more than one standard deviation
// from the shift, so that the running mean keeps the precision of the
// values' spread.  When a block outweighs everything merged so far, lies
// more than kFar (merged) standard deviations from the running mean, and the
// running mean lies as far from the shift, the new mean is taken from the
// block's side, so that it is rounded at the scale of the block's mean, not
// of the running one.  A block of zero weight adds to the residuals only.
// Returns, when it committed the block, the k running residual sums of
// squares, the k spreads and the running weight.
//
// The terms, summed column by column: w * (t - p)**2, w * (t - shift) and
// w * ((t - shift) - mu)**2.  ``shift`` and ``mu`` repeat their k values
// for eight rows, so that the unweighted lanes, which pass the position e
// within a group of eight rows, read them in step with the block.
std::optional<std::vector<double>> squares_sums(CMatrix T, CMatrix P, CVector W, Matrix state) {
    const char *kn = "squares_sums";
    const MetricBlock b = check_metric_block(kn, T, P, W, state, 6);
    double *st = state.data();
    nb::gil_scoped_release release;
    const std::size_t k = b.k;
    const std::size_t s = k + 1;  // row stride of the state
    // the new state, shift and mu (8 rows each), the block's sums, the
    // workspace; the columns still being re-centred
    std::vector<double> buffer(6 * s + 16 * k + 3 * k + column_sums_workspace(b.n, k));
    std::vector<char> again(k, 0);
    double *next = buffer.data();
    double *shift = next + 6 * s;
    double *mu = shift + 8 * k;
    double *residual = mu + 8 * k;
    double *deviation = residual + k;
    double *spread = deviation + k;
    double *workspace = spread + k;
    std::copy(st, st + 6 * s, next);
    const double w_block = weight_sum(b);
    const bool started = next[s + k] != 0.0;
    block_sums(b, SquaredDifference{}, workspace, residual);
    for (std::size_t j = 0; j < k; ++j) {
        compensated_add(next[j], next[s + j], residual[j]);
    }
    if (w_block != 0.0) {  // else nothing here carries weight
        // The shift: the running one, or the first row of non-zero weight.
        std::size_t first = 0;
        while (b.w && first < b.n && b.w[first] == 0.0) {
            ++first;
        }
        for (std::size_t j = 0; j < k; ++j) {
            shift[j] = started ? next[5 * s + j] : (first < b.n ? b.t[first * k + j] : 0.0);
        }
        // mu and spread of every column around shift[0 .. k - 1]
        const auto moments = [&] {
            for (std::size_t r = 1; r < 8; ++r) {
                std::copy(shift, shift + k, shift + r * k);
            }
            block_sums(
                b, [shift](double t, double, std::size_t e) { return t - shift[e]; }, workspace, deviation);
            for (std::size_t j = 0; j < k; ++j) {
                mu[j] = deviation[j] / w_block;
            }
            for (std::size_t r = 1; r < 8; ++r) {
                std::copy(mu, mu + k, mu + r * k);
            }
            block_sums(
                b,
                [shift, mu](double t, double, std::size_t e) {
                    const double d = (t - shift[e]) - mu[e];
                    return d * d;
                },
                workspace, spread);
        };
        moments();
        const double w_total = next[k];
        const double w_new = w_total + w_block;
        const double share = w_block / w_new;
        const bool outweighs = w_block > w_total;
        bool any = false;
        for (std::size_t j = 0; j < k; ++j) {
            if (!started) {
                again[j] = spread_at_risk(mu[j], spread[j], w_block, spread[j]);
            } else {
                const double m = next[2 * s + j];
                const double delta = mu[j] - m;
                const double merged = (next[3 * s + j] + next[4 * s + j]) +
                                      (spread[j] + merge_term(delta, w_total, w_block, w_new));
                again[j] = spread_at_risk(mu[j], spread[j], w_block, merged) ||
                           (outweighs && mean_beyond(m + delta * share, w_new, merged, kFar));
            }
            any = any || again[j];
        }
        // Re-centre those columns around their own means.
        for (int round = 0; any && round < kRecentreLimit; ++round) {
            any = false;
            for (std::size_t j = 0; j < k; ++j) {
                if (again[j]) {
                    const double moved = shift[j] + mu[j];
                    again[j] = moved != shift[j];
                    shift[j] = moved;
                    any = any || again[j];
                }
            }
            if (!any) {
                break;
            }
            moments();
            any = false;
            for (std::size_t j = 0; j < k; ++j) {
                again[j] = again[j] && spread_at_risk(mu[j], spread[j], w_block, spread[j]);
                any = any || again[j];
            }
        }
        if (!started) {
            for (std::size_t j = 0; j < k; ++j) {
                // The shift: the block's mean, rounded; the mean less the
                // shift is the rounding error of that sum (exact).
                next[5 * s + j] = shift[j];
                next[2 * s + j] = 0.0;
                compensated_add(next[5 * s + j], next[2 * s + j], mu[j]);
                next[3 * s + j] = spread[j];
                next[4 * s + j] = 0.0;
            }
            next[k] = w_block;
            next[s + k] = 1.0;
        } else {
            for (std::size_t j = 0; j < k; ++j) {
                const double m = next[2 * s + j];
                const double c = next[5 * s + j];
                double delta = mu[j] - m;
                bool moved = false;
                if (shift[j] != c) {
                    // A re-centred block: the difference of the shifts, its
                    // rounding error carried exactly.
                    double hi = shift[j], lo = 0.0;
                    compensated_add(hi, lo, -c);
                    delta = hi + ((mu[j] - m) + lo);
                    moved = outweighs;
                }
                compensated_add(next[3 * s + j], next[4 * s + j],
                                spread[j] + merge_term(delta, w_total, w_block, w_new));
                if (moved) {
                    // The running mean, relative to the heavier block's shift.
                    next[5 * s + j] = shift[j];
                    next[2 * s + j] = mu[j] - delta * (w_total / w_new);
                } else {
                    double m_new = m + delta * share;
                    const double merged = next[3 * s + j] + next[4 * s + j];
                    if (outweighs && mean_beyond(m, w_new, merged, kFar) &&
                        mean_beyond(delta, w_new, merged, kFar)) {
                        // A heavier block, far from a running mean that lies
                        // far from the shift: the new mean is taken from the
                        // block's side, rounded at the scale of the block's
                        // mean rather than of the running one.
                        m_new = mu[j] - delta * (w_total / w_new);
                    }
                    next[2 * s + j] = m_new;
                    if (mean_beyond(m_new, w_new, merged, 1.0)) {
                        // The shift moves to the running mean, which keeps its
                        // value: the rounding error of the sum stays in row 2.
                        next[2 * s + j] = 0.0;
                        compensated_add(next[5 * s + j], next[2 * s + j], m_new);
                    }
                }
            }
            next[k] = w_new;
        }
    }
    if (!all_finite(next, 6 * s)) {
        return std::nullopt;
    }
    std::copy(next, next + 6 * s, st);
    std::vector<double> values(2 * k + 1);
    for (std::size_t j = 0; j < k; ++j) {
        values[j] = next[j] + next[s + j];
        values[k + j] = next[3 * s + j] + next[4 * s + j];
    }
    values[2 * k] = next[k];
    return values;
}

}  // namespace dorvel
