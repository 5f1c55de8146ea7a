// Histogram weights: the binned table values of data columns combined
// into row weights, and NumPy's histogram counts over equal-width bins.

#include "core.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace dorvel {

namespace {

// ---------------------------------------------------------------------------
// Histogram weights.
//
// Bin of a value for B bins with edges e[0] <= ... <= e[B] (no NaN): the
// number of edges <= v (NumPy's searchsorted with side "right"; NaN sorts
// after everything) minus one, clipped to [0, B - 1].
struct Bins {
    const double *e;
    const double *table;
    std::size_t B;
    double lo, hi, scale;
};

inline std::size_t bin_of(const Bins &h, double v) {
    const std::size_t B = h.B;
    if (B == 1) {
        return 0;
    }
    if (!(v >= h.lo)) {
        return (v != v) ? B - 1 : 0;
    }
    if (v >= h.hi) {
        return B - 1;
    }
    // Here e[0] <= v < e[B]: the answer is the g in [0, B - 1] with
    // e[g] <= v < e[g + 1].  Guess it for evenly spaced edges, then correct.
    const double t = (v - h.lo) * h.scale;
    std::size_t g = 0;
    if (t >= 0.0 && t < static_cast<double>(B)) {
        g = static_cast<std::size_t>(t);
    } else if (t >= static_cast<double>(B)) {
        g = B - 1;
    }
    const double *e = h.e;
    if (e[g] > v) {
        if (g > 0 && e[g - 1] <= v) {
            return g - 1;
        }
        // First edge in [0, g] above v; e[0] <= v, so it is at least 1.
        const double *p = std::upper_bound(e, e + g + 1, v);
        return static_cast<std::size_t>(p - e) - 1;
    }
    if (e[g + 1] <= v) {
        if (g + 2 <= B && e[g + 2] > v) {
            return g + 1;
        }
        // First edge in [g + 1, B] above v; e[B] > v, so it exists.
        const double *p = std::upper_bound(e + g + 1, e + B + 1, v);
        return static_cast<std::size_t>(p - e) - 1;
    }
    return g;
}

// NumPy's maximum of two doubles: ``a`` when a >= w or ``a`` is NaN, else
// ``w``, so the first NaN met propagates.  Which side wins depends on the
// data, so a branch on it would be mispredicted about every other time: the
// result is a select of the two bit patterns instead.
inline double nan_max(double a, double w) {
    const std::uint64_t keep = ~std::uint64_t{0} * static_cast<std::uint64_t>((a >= w) | (a != a));
    std::uint64_t ba, bw;
    std::memcpy(&ba, &a, sizeof ba);
    std::memcpy(&bw, &w, sizeof bw);
    const std::uint64_t r = (ba & keep) | (bw & ~keep);
    double out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

}  // namespace

// For each row i of ``data`` and each listed column c (in list order) the
// weight table_c[bin_c(data[i, c])] is combined into acc[i]: by addition
// (``combine`` "sum") or by NumPy's NaN-propagating maximum ("max").  When
// ``initialized`` is false the first listed column assigns instead.  The
// edges are checked and used as a private copy, each value is read once:
// the bins are those of the values and edges read, whatever another thread
// writes meanwhile.
void histogram_accumulate(CMatrix data, std::vector<std::int64_t> columns, std::vector<CVector> edges,
                          std::vector<CVector> tables, const std::string &combine, bool initialized, Vector acc) {
    const char *k = "histogram_accumulate";
    const std::size_t n = data.shape(0);
    const std::size_t ncol = data.shape(1);
    const std::size_t L = columns.size();
    if (edges.size() != L || tables.size() != L) {
        fail(k, "columns, edges and tables must have one length");
    }
    if (acc.shape(0) != n) {
        fail(k, "acc must have one entry per row of data (" + std::to_string(n) + ")");
    }
    bool use_max;
    if (combine == "sum") {
        use_max = false;
    } else if (combine == "max") {
        use_max = true;
    } else {
        fail(k, "combine must be 'sum' or 'max'");
    }
    check_aligned(k, "data", data.data());
    check_aligned(k, "acc", acc.data());
    std::vector<Region> inputs{region("data", data)};
    std::size_t n_edges = 0;
    for (std::size_t j = 0; j < L; ++j) {
        inputs.push_back(region("edges", edges[j]));
        inputs.push_back(region("tables", tables[j]));
        n_edges += edges[j].shape(0);
    }
    const Region acc_bytes = region("acc", acc);
    check_apart(k, &acc_bytes, 1, inputs.data(), inputs.size());
    std::vector<Bins> bins(L);
    std::vector<std::size_t> cols(L);
    std::vector<double> edge_copy(n_edges);
    double *e = edge_copy.data();
    for (std::size_t j = 0; j < L; ++j) {
        check_aligned(k, "edges", edges[j].data());
        check_aligned(k, "tables", tables[j].data());
        if (columns[j] < 0 || static_cast<std::size_t>(columns[j]) >= ncol) {
            fail_index(k, "column " + std::to_string(columns[j]) + " is out of range for " +
                              std::to_string(ncol) + " columns");
        }
        cols[j] = static_cast<std::size_t>(columns[j]);
        const std::size_t B = tables[j].shape(0);
        if (B == 0 || edges[j].shape(0) != B + 1) {
            fail(k, "column " + std::to_string(j) + " needs B >= 1 table entries and B + 1 edges");
        }
        std::copy(edges[j].data(), edges[j].data() + B + 1, e);
        for (std::size_t b = 0; b <= B; ++b) {
            if (std::isnan(e[b]) || (b > 0 && e[b - 1] > e[b])) {
                fail(k, "edges of column " + std::to_string(j) + " must increase monotonically and hold no NaN");
            }
        }
        const double span = e[B] - e[0];
        bins[j] = Bins{e, tables[j].data(), B, e[0], e[B], static_cast<double>(B) / span};
        e += B + 1;
    }
    if (L == 0) {
        return;
    }
    const double *x = data.data();
    double *out = acc.data();
    nb::gil_scoped_release release;
    const auto accumulate = [&](auto max_tag) {
        constexpr bool use_max = decltype(max_tag)::value;
        for (std::size_t i = 0; i < n; ++i) {
            const double *row = x + i * ncol;
            std::size_t j = 0;
            double a;
            if (initialized) {
                a = out[i];
            } else {
                a = bins[0].table[bin_of(bins[0], read_once(row + cols[0]))];
                j = 1;
            }
            for (; j < L; ++j) {
                const double w = bins[j].table[bin_of(bins[j], read_once(row + cols[j]))];
                a = use_max ? nan_max(a, w) : a + w;
            }
            out[i] = a;
        }
    };
    if (use_max) {
        accumulate(std::true_type{});
    } else {
        accumulate(std::false_type{});
    }
}


// Adds to ``hist`` the counts of NumPy's histogram of ``values`` over the
// equal-width bins of ``edges`` (as np.linspace makes them for a number of
// bins or a bin estimator).  NumPy counts the values between the first and
// the last edge; it places each one at the truncation of
// ((v - first) / (last - first)) * n_bins, moves a value on the last edge
// into the last bin, then one bin down when the value lies below that bin's
// left edge and one bin up when it reaches the next edge (not from the last
// bin).  The same IEEE operations, in that order.  The edges are checked
// and used as a private copy, each value is read once.
void bin_counts(CVector values, CVector edges, Index hist) {
    const char *k = "bin_counts";
    const std::size_t B = hist.shape(0);
    if (B == 0 || edges.shape(0) != B + 1) {
        fail(k, "hist needs B >= 1 entries and edges B + 1");
    }
    check_aligned(k, "values", values.data());
    check_aligned(k, "edges", edges.data());
    check_aligned(k, "hist", hist.data());
    check_apart(k, {region("hist", hist)}, {region("values", values), region("edges", edges)});
    const std::vector<double> edge_copy(edges.data(), edges.data() + B + 1);
    const double *e = edge_copy.data();
    const double first = e[0], last = e[B];
    const double span = last - first;
    if (!(span > 0.0 && span <= std::numeric_limits<double>::max())) {
        fail(k, "the edges must span a positive finite width");
    }
    for (std::size_t b = 1; b <= B; ++b) {
        if (!(e[b - 1] < e[b])) {
            fail(k, "edges must increase strictly");
        }
    }
    const double *v = values.data();
    const std::size_t n = values.shape(0);
    const double scale = static_cast<double>(B);
    const std::int64_t top = static_cast<std::int64_t>(B);
    std::int64_t *h = hist.data();
    nb::gil_scoped_release release;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = read_once(v + i);
        if (!(x >= first && x <= last)) {
            continue;
        }
        std::int64_t b = static_cast<std::int64_t>(((x - first) / span) * scale);
        b -= b == top;
        b -= x < e[b];
        b += (x >= e[b + 1]) & (b != top - 1);
        ++h[b];
    }
}

}  // namespace dorvel
