// Compiled core of dorvel: plain functions over C-contiguous arrays.
//
// Arrays must come with the exact dtype, C-contiguous and aligned for their
// element type (no implicit conversion: callers in dorvel._kernels convert,
// copy or fall back to NumPy).  Every kernel checks its shapes, indices and
// alignment, releases the GIL for the arithmetic, starts no threads and
// reports what it cannot take as a Python exception (ValueError for shapes,
// orderings and alignment, IndexError for indices).  The build disables FMA
// contraction and fast-math, and every kernel performs the element-wise
// operations of its NumPy formulation in NumPy's order, so the results match
// NumPy bit for bit.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace nb = nanobind;

namespace {

using CMatrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Matrix = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using CVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CIndex = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Index = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CBytes = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Bytes = nb::ndarray<std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using CCube = nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Flags = nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

[[noreturn]] void fail(const char *kernel, const std::string &what) {
    throw nb::value_error((std::string(kernel) + ": " + what).c_str());
}

[[noreturn]] void fail_index(const char *kernel, const std::string &what) {
    throw nb::index_error((std::string(kernel) + ": " + what).c_str());
}

// NumPy hands out views that are not aligned for their element type (for
// instance np.frombuffer at an odd offset); reading through them is
// undefined behaviour, so every kernel refuses them.
template <class T>
void check_aligned(const char *kernel, const char *name, const T *p) {
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0) {
        fail(kernel, std::string(name) + " is not aligned for its element type");
    }
}

// The position of ``value`` among ``names`` (an option given as a string);
// any other value fails with the message ``what``.
int option_index(const char *kernel, const std::string &value, std::initializer_list<const char *> names,
                 const char *what) {
    int i = 0;
    for (const char *name : names) {
        if (value == name) {
            return i;
        }
        ++i;
    }
    fail(kernel, what);
}

// Checks that every entry of ``idx`` lies in [0, bound).
void check_indices(const char *kernel, const char *name, const std::int64_t *idx, std::size_t len,
                   std::int64_t bound) {
    for (std::size_t i = 0; i < len; ++i) {
        if (idx[i] < 0 || idx[i] >= bound) {
            fail_index(kernel, std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(idx[i]) +
                                   " is out of range for " + std::to_string(bound) + " rows");
        }
    }
}

// ``order`` of length 0 means the identity; otherwise it must have one entry
// per output row, each naming a row of the stacked block.
const std::int64_t *check_order(const char *kernel, const CIndex &order, std::size_t rows) {
    if (order.shape(0) == 0) {
        return nullptr;
    }
    if (order.shape(0) != rows) {
        fail(kernel, "order must be empty or have one entry per output row (" + std::to_string(rows) + "), got " +
                         std::to_string(order.shape(0)));
    }
    check_indices(kernel, "order", order.data(), rows, static_cast<std::int64_t>(rows));
    return order.data();
}

// ---------------------------------------------------------------------------
// Rows of fixed width.
//
// A row of ``w`` bytes is copied with a memcpy whose size the compiler knows
// for the narrow widths below (a single move for a one-column float64 target
// or a label) and with a memcpy of run-time size otherwise.  The width is
// dispatched once per call, outside the loops over rows.
template <std::size_t W>
struct Width {};

inline std::size_t width_of(std::size_t w) { return w; }
template <std::size_t W>
constexpr std::size_t width_of(Width<W>) {
    return W;
}

// Every width a narrow row (a target, a label) may have.
template <class F>
void with_narrow_width(std::size_t w, F &&f) {
    switch (w) {
        case 0: return f(Width<0>{});
        case 1: return f(Width<1>{});
        case 2: return f(Width<2>{});
        case 4: return f(Width<4>{});
        case 8: return f(Width<8>{});
        case 16: return f(Width<16>{});
        case 24: return f(Width<24>{});
        case 32: return f(Width<32>{});
        default: return f(w);
    }
}

// Feature rows: one or two float64 columns get a fixed size, wider rows are
// long enough for a run-time memcpy.
template <class F>
void with_wide_width(std::size_t w, F &&f) {
    switch (w) {
        case 8: return f(Width<8>{});
        case 16: return f(Width<16>{});
        default: return f(w);
    }
}

template <class W>
inline void copy_row(void *dst, const void *src, W w) {
    if (width_of(w) != 0) {
        std::memcpy(dst, src, width_of(w));
    }
}

// dst[c] = xb[c] + a * (xn[c] - xb[c]) for the row's float64 columns.
template <class W>
inline void interpolate_row(void *dst, const double *xb, const double *xn, double a, W w) {
    const std::size_t d = width_of(w) / sizeof(double);
    double *o = static_cast<double *>(dst);
    for (std::size_t c = 0; c < d; ++c) {
        const double diff = xn[c] - xb[c];
        const double step = a * diff;
        o[c] = xb[c] + step;
    }
}

// ---------------------------------------------------------------------------
// SMOTE synthesis.
//
// The stacked block S holds X (n rows) on top of the m synthetic rows
// X[base[j]] + alpha[j] * (X[neigh[j]] - X[base[j]]).  With ``X_out`` of
// n + m rows: X_out[i] = S[order[i]].  With ``X_out`` of m rows (and an empty
// ``order``): the synthetic rows alone.  The targets are written in the same
// pass into ``Y_out``: either interpolated with the same parents and factors
// (``smote_stack``, float64 targets) or, for labels, taken from the n input
// labels on top of m given labels (``smote_stack_labels``, rows of bytes).
// No temporaries.
struct SmoteParts {
    const double *x;
    std::size_t n, m, xw;  // rows of X, synthetic rows, bytes per X row
    const std::int64_t *b, *nn, *ord;
    const double *a;
    std::size_t rows, skip;  // output rows; offset of output row 0 in S
    std::uint8_t *xo;
};

void check_smote(const char *k, const CMatrix &X, const CIndex &base, const CIndex &neigh,
                                const CVector &alpha, const CIndex &order, const Matrix &X_out, SmoteParts &p) {
    p.n = X.shape(0);
    const std::size_t d = X.shape(1);
    p.m = base.shape(0);
    p.xw = d * sizeof(double);
    if (neigh.shape(0) != p.m || alpha.shape(0) != p.m) {
        fail(k, "base, neigh and alpha must have one length");
    }
    const bool stacked = X_out.shape(0) == p.n + p.m;
    if (X_out.shape(1) != d || !(stacked || (X_out.shape(0) == p.m && order.shape(0) == 0))) {
        fail(k, "X_out must have shape (" + std::to_string(p.n + p.m) + ", " + std::to_string(d) + "), or (" +
                    std::to_string(p.m) + ", " + std::to_string(d) + ") without order");
    }
    check_aligned(k, "X", X.data());
    check_aligned(k, "base", base.data());
    check_aligned(k, "neigh", neigh.data());
    check_aligned(k, "alpha", alpha.data());
    check_aligned(k, "order", order.data());
    check_aligned(k, "X_out", X_out.data());
    p.x = X.data();
    p.b = base.data();
    p.nn = neigh.data();
    p.a = alpha.data();
    p.xo = reinterpret_cast<std::uint8_t *>(X_out.data());
    p.rows = stacked ? p.n + p.m : p.m;
    p.skip = stacked ? 0 : p.n;
}

void check_smote_indices(const char *k, const CIndex &order, SmoteParts &p) {
    check_indices(k, "base", p.b, p.m, static_cast<std::int64_t>(p.n));
    check_indices(k, "neigh", p.nn, p.m, static_cast<std::int64_t>(p.n));
    p.ord = check_order(k, order, p.rows);
}

// One pass over the output rows: the feature row of output row i from
// stacked row s, then ``target(i, s)`` writes its target row.
template <class Target>
void smote_pass(const SmoteParts &p, Target &&target) {
    with_wide_width(p.xw, [&](auto XW) {
        const std::size_t d = width_of(XW) / sizeof(double);
        for (std::size_t i = 0; i < p.rows; ++i) {
            const std::size_t s = p.ord ? static_cast<std::size_t>(p.ord[i]) : i + p.skip;
            std::uint8_t *row = p.xo + i * width_of(XW);
            if (s < p.n) {
                copy_row(row, p.x + s * d, XW);
            } else {
                const std::size_t j = s - p.n;
                const double *xb = p.x + static_cast<std::size_t>(p.b[j]) * d;
                const double *xn = p.x + static_cast<std::size_t>(p.nn[j]) * d;
                interpolate_row(row, xb, xn, p.a[j], XW);
            }
            target(i, s);
        }
    });
}

void smote_stack(CMatrix X, CMatrix Y, CIndex base, CIndex neigh, CVector alpha, CIndex order, Matrix X_out,
                 Matrix Y_out) {
    const char *k = "smote_stack";
    SmoteParts p;
    check_smote(k, X, base, neigh, alpha, order, X_out, p);
    const std::size_t q = Y.shape(1);
    if (Y.shape(0) != p.n || Y_out.shape(0) != p.rows || Y_out.shape(1) != q) {
        fail(k, "Y must have one row per row of X and Y_out one row per row of X_out, with Y's columns");
    }
    check_aligned(k, "Y", Y.data());
    check_aligned(k, "Y_out", Y_out.data());
    const double *y = Y.data();
    std::uint8_t *yo = reinterpret_cast<std::uint8_t *>(Y_out.data());
    nb::gil_scoped_release release;
    check_smote_indices(k, order, p);
    with_narrow_width(q * sizeof(double), [&](auto YW) {
        smote_pass(p, [&](std::size_t i, std::size_t s) {
            std::uint8_t *row = yo + i * width_of(YW);
            if (s < p.n) {
                copy_row(row, y + s * q, YW);
                return;
            }
            const std::size_t j = s - p.n;
            const double *yb = y + static_cast<std::size_t>(p.b[j]) * q;
            const double *yn = y + static_cast<std::size_t>(p.nn[j]) * q;
            interpolate_row(row, yb, yn, p.a[j], YW);
        });
    });
}

void smote_stack_labels(CMatrix X, CBytes labels, CBytes new_labels, CIndex base, CIndex neigh, CVector alpha,
                        CIndex order, Matrix X_out, Bytes labels_out) {
    const char *k = "smote_stack_labels";
    SmoteParts p;
    check_smote(k, X, base, neigh, alpha, order, X_out, p);
    const std::size_t w = labels.shape(1);
    if (p.rows != p.n + p.m || labels.shape(0) != p.n || new_labels.shape(0) != p.m || new_labels.shape(1) != w ||
        labels_out.shape(0) != p.rows || labels_out.shape(1) != w) {
        fail(k, "labels, new_labels and labels_out must have n, m and n + m rows of one width");
    }
    const std::uint8_t *l = labels.data();
    const std::uint8_t *ln = new_labels.data();
    std::uint8_t *lo = labels_out.data();
    nb::gil_scoped_release release;
    check_smote_indices(k, order, p);
    with_narrow_width(w, [&](auto LW) {
        smote_pass(p, [&](std::size_t i, std::size_t s) {
            const std::uint8_t *src = s < p.n ? l + s * width_of(LW) : ln + (s - p.n) * width_of(LW);
            copy_row(lo + i * width_of(LW), src, LW);
        });
    });
}

// ---------------------------------------------------------------------------
// Gaussian growth path.
//
// out[i] = S[order[i]] where S stacks X on top of the rows X[source[j]] +
// noise[j] (float64).
void gaussian_stack(CMatrix X, CIndex source, CMatrix noise, CIndex order, Matrix out) {
    const char *k = "gaussian_stack";
    const std::size_t n = X.shape(0);
    const std::size_t d = X.shape(1);
    const std::size_t m = source.shape(0);
    if (noise.shape(0) != m || noise.shape(1) != d) {
        fail(k, "noise must have shape (" + std::to_string(m) + ", " + std::to_string(d) + ")");
    }
    if (out.shape(0) != n + m || out.shape(1) != d) {
        fail(k, "out must have shape (" + std::to_string(n + m) + ", " + std::to_string(d) + ")");
    }
    check_aligned(k, "X", X.data());
    check_aligned(k, "source", source.data());
    check_aligned(k, "noise", noise.data());
    check_aligned(k, "order", order.data());
    check_aligned(k, "out", out.data());
    const double *x = X.data();
    const std::int64_t *src = source.data();
    const double *z = noise.data();
    double *o = out.data();
    nb::gil_scoped_release release;
    check_indices(k, "source", src, m, static_cast<std::int64_t>(n));
    const std::int64_t *ord = check_order(k, order, n + m);
    with_wide_width(d * sizeof(double), [&](auto XW) {
        for (std::size_t i = 0; i < n + m; ++i) {
            const std::size_t s = ord ? static_cast<std::size_t>(ord[i]) : i;
            double *row = o + i * d;
            if (s < n) {
                copy_row(row, x + s * d, XW);
                continue;
            }
            const std::size_t j = s - n;
            const double *xs = x + static_cast<std::size_t>(src[j]) * d;
            const double *zj = z + j * d;
            for (std::size_t c = 0; c < d; ++c) {
                row[c] = xs[c] + zj[c];
            }
        }
    });
}

// ---------------------------------------------------------------------------
// Row gathers of any fixed-size element type, moved as bytes.
//
// The block S is X on top of X[source] (``keep`` true) or X[source] alone;
// out[i] = S[order[i]] (S itself when ``order`` is empty), and the same rows
// of Y go to Y_out (Y may have rows of width 0).
void gather_stack(CBytes X, CBytes Y, CIndex source, CIndex order, bool keep, Bytes X_out, Bytes Y_out) {
    const char *k = "gather_stack";
    const std::size_t n = X.shape(0);
    const std::size_t xw = X.shape(1);
    const std::size_t yw = Y.shape(1);
    const std::size_t m = source.shape(0);
    const std::size_t rows = keep ? n + m : m;
    if (Y.shape(0) != n) {
        fail(k, "X and Y must have one number of rows");
    }
    if (X_out.shape(0) != rows || X_out.shape(1) != xw || Y_out.shape(0) != rows || Y_out.shape(1) != yw) {
        fail(k, "X_out and Y_out must have " + std::to_string(rows) + " rows of the widths of X and Y");
    }
    check_aligned(k, "source", source.data());
    check_aligned(k, "order", order.data());
    const std::uint8_t *x = X.data();
    const std::uint8_t *y = Y.data();
    const std::int64_t *src = source.data();
    std::uint8_t *xo = X_out.data();
    std::uint8_t *yo = Y_out.data();
    nb::gil_scoped_release release;
    check_indices(k, "source", src, m, static_cast<std::int64_t>(n));
    const std::int64_t *ord = check_order(k, order, rows);
    const std::size_t n_kept = keep ? n : 0;
    const auto row_of = [&](std::size_t i) {
        const std::size_t s = ord ? static_cast<std::size_t>(ord[i]) : i;
        return s < n_kept ? s : static_cast<std::size_t>(src[s - n_kept]);
    };
    // The narrow Y rows in one pass, then the X rows in another: each pass
    // keeps one kind of scattered read in flight, and the short Y reads no
    // longer hold up the long X rows (about 5 % of the gather).
    with_narrow_width(yw, [&](auto YW) {
        for (std::size_t i = 0; i < rows; ++i) {
            copy_row(yo + i * width_of(YW), y + row_of(i) * width_of(YW), YW);
        }
    });
    with_wide_width(xw, [&](auto XW) {
        for (std::size_t i = 0; i < rows; ++i) {
            copy_row(xo + i * width_of(XW), x + row_of(i) * width_of(XW), XW);
        }
    });
}

// ---------------------------------------------------------------------------
// Draws by probability.
//
// out[i] = the position that the legacy generator's choice draws for u[i]
// with probabilities p: the number of entries of cdf that are <= u[i]
// (NumPy's searchsorted with side "right"), for the cdf that choice forms as
// ``cdf = p.cumsum(); cdf /= cdf[-1]`` (a running sum from the first entry,
// then an element-wise division by its last entry).  The kernel writes that
// cdf into ``cdf``.
//
// A table of the answers at the points t / B, B a power of two near n / 4
// (exact in binary), bounds every search to the entries between two such
// points.  The draws are uniform over [0, 1) and the points evenly spaced,
// so whatever p, a draw meets n / B entries on average; with weights of a
// long tail (many small ones between a few large), some meet tens.  They
// are compared kDrawScan at a time, up to kDrawRounds times, and only an
// answer beyond those is searched by bisection.  The table (n bytes) stays
// in cache; a draw costs one read of cdf from memory, requested ahead.
constexpr std::size_t kDrawScan = 8;    // entries of cdf compared at once (even)
constexpr std::size_t kDrawRounds = 4;  // comparisons of kDrawScan entries before a bisection
constexpr std::size_t kDrawAhead = 16;  // draws between the request of cdf and its use

using Pair = double __attribute__((vector_size(16)));
using PairCount = std::int64_t __attribute__((vector_size(16)));

// Number of the kDrawScan entries from c that are <= x.
std::size_t count_at_most(const double *c, double x) {
    const Pair xx = {x, x};
    PairCount below = {0, 0};
    for (std::size_t j = 0; j < kDrawScan; j += 2) {
        Pair pair;
        std::memcpy(&pair, c + j, sizeof pair);
        below -= (pair <= xx);  // true is -1 in every lane
    }
    return static_cast<std::size_t>(below[0] + below[1]);
}

// c[i] = w[0] + ... + w[i], summed from the first entry on (NumPy's cumsum).
// Returns the sum, or NaN when an entry is negative or NaN.
double running_sum(const double *w, std::size_t n, double *c) {
    bool refused = false;
    double sum = w[0];
    c[0] = sum;
    for (std::size_t i = 1; i < n; ++i) {
        refused |= !(w[i] >= 0.0);
        sum += w[i];
        c[i] = sum;
    }
    refused |= !(w[0] >= 0.0);
    return refused ? std::numeric_limits<double>::quiet_NaN() : sum;
}

// The sum of p, or NaN when an entry is negative or NaN: the test of the
// probabilities of a weighted draw in one pass.  Eight running sums over
// blocks of 1024 entries, added up block by block, keep the error below
// (131 + n / 1024) units in the last place of the sum, well within the
// tolerance the caller allows for it.
double probability_sum(CVector p) {
    const char *k = "probability_sum";
    check_aligned(k, "p", p.data());
    const double *w = p.data();
    const std::size_t n = p.shape(0);
    nb::gil_scoped_release release;
    constexpr std::size_t kLanes = 8;
    constexpr std::size_t kBlock = 1024;
    double total = 0.0;
    double low = 0.0;  // the smallest entry, 0 when there are none below
    for (std::size_t s = 0; s < n; s += kBlock) {
        const std::size_t e = std::min(n, s + kBlock);
        double lane[kLanes] = {};
        double least[kLanes] = {};
        std::size_t i = s;
        for (; i + kLanes <= e; i += kLanes) {
            for (std::size_t j = 0; j < kLanes; ++j) {
                lane[j] += w[i + j];
                least[j] = w[i + j] < least[j] ? w[i + j] : least[j];
            }
        }
        for (; i < e; ++i) {
            lane[0] += w[i];
            least[0] = w[i] < least[0] ? w[i] : least[0];
        }
        total += ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
        for (std::size_t j = 0; j < kLanes; ++j) {
            low = least[j] < low ? least[j] : low;
        }
    }
    // A NaN entry makes the sum NaN.
    return low < 0.0 ? std::numeric_limits<double>::quiet_NaN() : total;
}

void weighted_draws(CVector p, CVector u, Vector cdf, Index out) {
    const char *k = "weighted_draws";
    const std::size_t n = p.shape(0);
    const std::size_t m = u.shape(0);
    if (out.shape(0) != m) {
        fail(k, "out must have one entry per draw");
    }
    if (n == 0 || n > 0xFFFFFFFFu) {
        fail(k, "p must have between 1 and 2**32 - 1 entries");
    }
    if (cdf.shape(0) != n) {
        fail(k, "cdf must have one entry per probability");
    }
    check_aligned(k, "p", p.data());
    check_aligned(k, "cdf", cdf.data());
    check_aligned(k, "u", u.data());
    check_aligned(k, "out", out.data());
    const double *w = p.data();
    const double *v = u.data();
    std::int64_t *o = out.data();
    nb::gil_scoped_release release;
    double *c = cdf.data();
    int bits = 0;
    while (bits < 28 && (std::size_t{4} << bits) < n) {
        ++bits;
    }
    const std::size_t B = std::size_t{1} << bits;
    const double scale = static_cast<double>(B);
    std::unique_ptr<std::uint32_t[]> first(new std::uint32_t[B + 1]());
    const double total = running_sum(w, n, c);
    if (!(total > 0.0 && total <= std::numeric_limits<double>::max())) {
        fail(k, "p must be non-negative with a positive finite sum");
    }
    // With p >= 0 the running sum never decreases, nor does its quotient by
    // the total: cdf is sorted within [0, 1] and its last entry is 1.
    // first[t] = number of entries <= t / B, for t = 0 .. B.  Entry i counts
    // from t = ceil(cdf[i] * B) on (the product is exact): each such point
    // records the last entry counted from it, and a running maximum fills
    // the points in between.  The division runs over a block at a time, so
    // that it is vectorised apart from the table's scattered writes.
    constexpr std::size_t kBlock = 512;
    for (std::size_t s = 0; s < n; s += kBlock) {
        const std::size_t e = std::min(n, s + kBlock);
        for (std::size_t i = s; i < e; ++i) {
            c[i] /= total;
        }
        for (std::size_t i = s; i < e; ++i) {
            const double x = c[i] * scale;
            const std::size_t below = static_cast<std::size_t>(x);
            first[below + (static_cast<double>(below) < x)] = static_cast<std::uint32_t>(i + 1);
        }
    }
    for (std::size_t t = 1; t <= B; ++t) {
        first[t] = std::max(first[t], first[t - 1]);
    }
    // A draw goes through three steps, kDrawAhead draws apart: its point t
    // (t / B <= u < (t + 1) / B exactly, both scalings being by a power of
    // two) and a request of its table entry; a request of the entries of
    // cdf that the table entry (in cache by then) points to; the count.
    // Each draw is read once, before the position of any later draw is
    // written, so out may share the memory of u.  A draw outside [0, 1)
    // takes point 0 and is reported after the loop.
    constexpr std::size_t kRing = 4 * kDrawAhead;
    double ring_u[kRing];
    std::uint32_t ring_t[kRing];
    bool outside = false;
    for (std::size_t i = 0; i < m + 2 * kDrawAhead; ++i) {
        if (i < m) {
            const double x = v[i];
            const bool inside = x >= 0.0 && x < 1.0;
            outside |= !inside;
            const auto t = static_cast<std::uint32_t>(inside ? x * scale : 0.0);
            ring_u[i % kRing] = x;
            ring_t[i % kRing] = t;
            __builtin_prefetch(first.get() + t);
        }
        if (i >= kDrawAhead && i - kDrawAhead < m) {
            const std::size_t lo = first[ring_t[(i - kDrawAhead) % kRing]];
            __builtin_prefetch(c + std::min(lo, n - 1));
            __builtin_prefetch(c + std::min(lo + kDrawScan - 1, n - 1));
        }
        if (i >= 2 * kDrawAhead) {
            const std::size_t j = i - 2 * kDrawAhead;
            const double x = ring_u[j % kRing];
            const std::size_t t = ring_t[j % kRing];
            // Entries before lo are <= t / B <= x, entries from hi on are
            // > (t + 1) / B > x: the answer lies between lo and hi.
            const std::size_t lo = first[t];
            std::size_t at = lo;
            bool found = false;
            for (std::size_t r = 0; r < kDrawRounds && !found && at + kDrawScan <= n; ++r) {
                const std::size_t below = count_at_most(c + at, x);
                at += below;
                found = below < kDrawScan;
            }
            if (!found) {
                at = static_cast<std::size_t>(std::upper_bound(c + at, c + first[t + 1], x) - c);
            }
            o[j] = static_cast<std::int64_t>(at);
        }
    }
    if (outside) {
        fail(k, "draws must lie in [0, 1)");
    }
}

// One round of the legacy generator's draw without replacement by
// probability.  The positions of a round's draws keep their first
// occurrences, in the order of those occurrences (what NumPy's unique with
// return_index, sorted back into draw order, keeps); the positions found
// by the earlier rounds have probability zero and are never drawn again.
// new_draws appends to found, from found[start] on, every entry of drawn
// that the bitmap ``seen`` (bit i of byte i / 8 for position i) does not
// hold, marks it there and zeroes its probability in p, for the next
// round.  Returns the number of positions found so far.
std::int64_t new_draws(CIndex drawn, Flags seen, Vector p, Index found, std::int64_t start) {
    const char *k = "new_draws";
    const std::size_t n = p.shape(0);
    const std::size_t m = drawn.shape(0);
    if (seen.shape(0) < (n + 7) / 8) {
        fail(k, "seen must hold one bit per probability");
    }
    if (start < 0 || static_cast<std::size_t>(start) > found.shape(0) ||
        m > found.shape(0) - static_cast<std::size_t>(start)) {
        fail(k, "found must have room for every draw after start");
    }
    check_aligned(k, "drawn", drawn.data());
    check_aligned(k, "p", p.data());
    check_aligned(k, "found", found.data());
    const std::int64_t *d = drawn.data();
    check_indices(k, "drawn", d, m, static_cast<std::int64_t>(n));
    std::uint8_t *bits = seen.data();
    double *w = p.data();
    std::int64_t *f = found.data();
    nb::gil_scoped_release release;
    std::size_t at = static_cast<std::size_t>(start);
    for (std::size_t i = 0; i < m; ++i) {
        const auto j = static_cast<std::size_t>(d[i]);
        const auto bit = static_cast<std::uint8_t>(1u << (j & 7));
        if ((bits[j >> 3] & bit) == 0) {
            bits[j >> 3] |= bit;
            w[j] = 0.0;
            f[at++] = d[i];
        }
    }
    return static_cast<std::int64_t>(at);
}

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

// For each row i of ``data`` and each listed column c (in list order) the
// weight table_c[bin_c(data[i, c])] is combined into acc[i]: by addition
// (``combine`` "sum") or by NumPy's NaN-propagating maximum ("max").  When
// ``initialized`` is false the first listed column assigns instead.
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
    std::vector<Bins> bins(L);
    std::vector<std::size_t> cols(L);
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
        const double *e = edges[j].data();
        for (std::size_t b = 0; b <= B; ++b) {
            if (std::isnan(e[b]) || (b > 0 && e[b - 1] > e[b])) {
                fail(k, "edges of column " + std::to_string(j) + " must increase monotonically and hold no NaN");
            }
        }
        const double span = e[B] - e[0];
        bins[j] = Bins{e, tables[j].data(), B, e[0], e[B], static_cast<double>(B) / span};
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
                a = bins[0].table[bin_of(bins[0], row[cols[0]])];
                j = 1;
            }
            for (; j < L; ++j) {
                const double w = bins[j].table[bin_of(bins[j], row[cols[j]])];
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
// bin).  The same IEEE operations, in that order.
void bin_counts(CVector values, CVector edges, Index hist) {
    const char *k = "bin_counts";
    const std::size_t B = hist.shape(0);
    if (B == 0 || edges.shape(0) != B + 1) {
        fail(k, "hist needs B >= 1 entries and edges B + 1");
    }
    check_aligned(k, "values", values.data());
    check_aligned(k, "edges", edges.data());
    check_aligned(k, "hist", hist.data());
    // The edges are read while the counts are written: they must not share memory.
    const auto *h0 = reinterpret_cast<const std::uint8_t *>(hist.data());
    const auto *e0 = reinterpret_cast<const std::uint8_t *>(edges.data());
    if (h0 < e0 + (B + 1) * sizeof(double) && e0 < h0 + B * sizeof(std::int64_t)) {
        fail(k, "hist and edges must not overlap");
    }
    const double *e = edges.data();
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
        const double x = v[i];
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

// ---------------------------------------------------------------------------
// Shuffles with the draws of NumPy's legacy generator.
//
// RandomState.shuffle of a one-dimensional array is a Fisher-Yates loop:
// for i from n - 1 down to 1 it draws j uniformly in [0, i] and swaps items
// i and j.  Each j is drawn by rejection: the smallest all-ones bit mask
// >= i, then 32-bit outputs of MT19937, masked, until one is <= i (64-bit
// outputs, two 32-bit ones high word first, when i > 2**32 - 1).  The
// generator here is that MT19937 over the caller's copy of its state (the
// 624 words of the key and the position in it), which it leaves where
// NumPy's own shuffle leaves it.
class LegacyMt19937 {
   public:
    static constexpr std::size_t kWords = 624;

    LegacyMt19937(std::uint32_t *key, std::size_t pos) : key_(key), pos_(pos) { temper(pos); }

    std::size_t pos() const { return pos_; }

    // out[k] = a uniform draw in [0, top - k] for k < len, where
    // 1 <= top - len + 1 and top <= 2**32 - 1.  Without a branch on the
    // outputs: each one is taken or rejected by arithmetic, with the mask of
    // the bounds between two powers of two fixed.
    void intervals32(std::uint32_t top, std::size_t len, std::uint64_t *out) {
        std::size_t k = 0;
        while (k < len) {
            if (pos_ == kWords) {
                refill();
            }
            std::uint32_t i = top - static_cast<std::uint32_t>(k);  // >= 1
            const std::uint32_t mask = 0xffffffffU >> __builtin_clz(i);
            // the draws whose bound keeps this mask: i > mask / 2
            const std::size_t end = std::min<std::size_t>(len, top - (mask >> 1));
            std::size_t p = pos_;
            for (; k < end && p < kWords; ++p) {
                const std::uint32_t value = tempered_[p] & mask;
                const bool taken = value <= i;
                out[k] = value;
                k += taken;
                i -= taken;
            }
            pos_ = p;
        }
    }

    // A uniform draw in [0, max] for max > 2**32 - 1, from 64-bit outputs.
    std::uint64_t interval64(std::uint64_t max) {
        std::uint64_t mask = max;
        for (int shift = 1; shift < 64; shift *= 2) {
            mask |= mask >> shift;
        }
        std::uint64_t value;
        do {
            value = next64() & mask;
        } while (value > max);
        return value;
    }

    // out[k] = the legacy random_sample draw: (a >> 5) * 2**26 + (b >> 6),
    // divided by 2**53, for two successive outputs a, b.
    void doubles(std::size_t len, double *out) {
        std::size_t k = 0;
        while (k < len) {
            if (pos_ == kWords) {
                refill();
            }
            if (pos_ + 1 == kWords) {
                const std::uint32_t a = tempered_[pos_++] >> 5;
                refill();
                const std::uint32_t b = tempered_[pos_++] >> 6;
                out[k++] = (a * 67108864.0 + b) / 9007199254740992.0;
                continue;
            }
            const std::size_t m = std::min(len - k, (kWords - pos_) / 2);
            const std::uint32_t *t = tempered_ + pos_;
            for (std::size_t i = 0; i < m; ++i) {
                const std::int32_t a = static_cast<std::int32_t>(t[2 * i] >> 5);
                const std::int32_t b = static_cast<std::int32_t>(t[2 * i + 1] >> 6);
                out[k + i] = (a * 67108864.0 + b) / 9007199254740992.0;
            }
            k += m;
            pos_ += 2 * m;
        }
    }

   private:
    std::uint32_t next32() {
        if (pos_ == kWords) {
            refill();
        }
        return tempered_[pos_++];
    }

    std::uint64_t next64() {
        const std::uint64_t high = next32();
        return high << 32 | next32();
    }

    // The outputs of key[from:], tempered.
    void temper(std::size_t from) {
        for (std::size_t i = from; i < kWords; ++i) {
            std::uint32_t y = key_[i];
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680U;
            y ^= (y << 15) & 0xefc60000U;
            y ^= y >> 18;
            tempered_[i] = y;
        }
    }

    void refill() {
        constexpr std::size_t m = 397;
        constexpr std::uint32_t upper = 0x80000000U, lower = 0x7fffffffU;
        auto twist = [](std::uint32_t a, std::uint32_t b, std::uint32_t far) {
            const std::uint32_t y = (a & upper) | (b & lower);
            return far ^ (y >> 1) ^ ((0U - (y & 1U)) & 0x9908b0dfU);
        };
        std::size_t i = 0;
        for (; i < kWords - m; ++i) {
            key_[i] = twist(key_[i], key_[i + 1], key_[i + m]);
        }
        for (; i < kWords - 1; ++i) {
            key_[i] = twist(key_[i], key_[i + 1], key_[i + m - kWords]);
        }
        key_[kWords - 1] = twist(key_[kWords - 1], key_[0], key_[m - 1]);
        pos_ = 0;
        temper(0);
    }

    std::uint32_t *key_;
    std::size_t pos_;
    std::uint32_t tempered_[kWords];
};

// The draws of a shuffle for i = top, top - 1, ..., top - len + 1 (>= 1).
inline void legacy_draws(LegacyMt19937 &g, std::uint64_t top, std::size_t len, std::uint64_t *j) {
    std::size_t k = 0;
    for (; k < len && top - k > 0xffffffffU; ++k) {
        j[k] = g.interval64(top - k);
    }
    if (k < len) {
        g.intervals32(static_cast<std::uint32_t>(top - k), len - k, j + k);
    }
}

using MtKey = nb::ndarray<std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Items = nb::ndarray<std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Checks the generator state (key, pos) and returns the position.
std::size_t check_mt_state(const char *kernel, const MtKey &key, std::int64_t pos) {
    if (key.shape(0) != LegacyMt19937::kWords) {
        fail(kernel, "key must hold 624 words");
    }
    if (pos < 0 || pos > static_cast<std::int64_t>(LegacyMt19937::kWords)) {
        fail(kernel, "pos must lie in [0, 624]");
    }
    check_aligned(kernel, "key", key.data());
    return static_cast<std::size_t>(pos);
}

// Shuffles the 8-byte items of x in place as RandomState.shuffle does, with
// the generator state (key, pos); updates key in place and returns the new
// position.  The draws do not depend on the items: they are made a block
// ahead of the swaps, and the items they will touch are prefetched, so that
// the random reads of one block overlap the draws of the next.
std::int64_t legacy_shuffle(Items x, MtKey key, std::int64_t pos) {
    const char *k = "legacy_shuffle";
    LegacyMt19937 g(key.data(), check_mt_state(k, key, pos));
    check_aligned(k, "x", x.data());
    std::uint64_t *items = x.data();
    const std::size_t n = x.shape(0);
    nb::gil_scoped_release release;
    constexpr std::size_t block = 64;
    std::uint64_t j[2][block];
    // The draws still to make are those of i = top .. 1.
    auto draw = [&](std::uint64_t *out, std::size_t top) {
        const std::size_t len = std::min(block, top);
        legacy_draws(g, top, len, out);
        for (std::size_t b = 0; b < len; ++b) {
            __builtin_prefetch(items + out[b], 1);
        }
        return len;
    };
    std::size_t top = n == 0 ? 0 : n - 1;
    std::size_t len = draw(j[0], top);
    for (int cur = 0; len != 0; cur ^= 1) {
        const std::size_t next_top = top - len;
        const std::size_t next_len = draw(j[cur ^ 1], next_top);
        for (std::size_t b = 0; b < len; ++b) {
            std::swap(items[top - b], items[j[cur][b]]);
        }
        top = next_top;
        len = next_len;
    }
    return static_cast<std::int64_t>(g.pos());
}

// out[k] = the draw of a shuffle for i = top - k, with the generator state
// (key, pos) as legacy_shuffle draws them; updates key in place and returns
// the new position.
std::int64_t legacy_intervals(MtKey key, std::int64_t pos, std::uint64_t top, Items out) {
    const char *k = "legacy_intervals";
    LegacyMt19937 g(key.data(), check_mt_state(k, key, pos));
    check_aligned(k, "out", out.data());
    if (out.shape(0) > top) {
        fail(k, "out must have at most top entries");
    }
    legacy_draws(g, top, out.shape(0), out.data());
    return static_cast<std::int64_t>(g.pos());
}

// out[k] = the draws of the legacy random_sample from the state (key, pos);
// updates key in place and returns the new position.
std::int64_t legacy_random_sample(MtKey key, std::int64_t pos, Vector out) {
    const char *k = "legacy_random_sample";
    LegacyMt19937 g(key.data(), check_mt_state(k, key, pos));
    check_aligned(k, "out", out.data());
    double *o = out.data();
    const std::size_t n = out.shape(0);
    nb::gil_scoped_release release;
    g.doubles(n, o);
    return static_cast<std::int64_t>(g.pos());
}

// ---------------------------------------------------------------------------
// Mixture-of-experts confidence routing.
//
// NumPy's pairwise summation of a contiguous run, as its add.reduce performs
// it: a plain loop from -0.0 below 8 terms, eight interleaved partial sums up
// to 128 terms, and halves (multiples of 8) above.
double numpy_pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) {
            res += a[i];
        }
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) {
            r[k] = a[k];
        }
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t k = 0; k < 8; ++k) {
                r[k] += a[i + k];
            }
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) {
            res += a[i];
        }
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return numpy_pairwise_sum(a, n2) + numpy_pairwise_sum(a + n2, n - n2);
}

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

// For every sample i, the n_active experts with the smallest key[k, i] (NaN
// last, ties in expert order) are combined per output j by the rule "simple",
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
                if (rule == 0) {
                    double s = mu[sel[0] * plane + off];
                    const double s0 = sd[sel[0] * plane + off];
                    double q = s0 * s0;
                    for (std::size_t c = 1; c < K; ++c) {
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
                        total = c == 0 ? u[c] : total + u[c];
                    }
                    mean = 0.0;
                    for (std::size_t c = 0; c < K; ++c) {
                        const double w = u[c] / total;
                        const double p = w * mu[sel[c] * plane + off];
                        mean = c == 0 ? p : mean + p;
                    }
                    var = 1.0 / total;
                } else {
                    // Equal weights; the variance of the mixture as the
                    // weighted sum of v + (m - mean)**2, floored at epsilon.
                    mean = 0.0;
                    for (std::size_t c = 0; c < K; ++c) {
                        const double p = w_eq * mu[sel[c] * plane + off];
                        mean = c == 0 ? p : mean + p;
                    }
                    var = 0.0;
                    for (std::size_t c = 0; c < K; ++c) {
                        const double sc = sd[sel[c] * plane + off];
                        const double dc = mu[sel[c] * plane + off] - mean;
                        const double r = w_eq * (sc * sc + dc * dc);
                        var = c == 0 ? r : var + r;
                    }
                    var = (var >= epsilon || var != var) ? var : epsilon;
                }
                om[off] = mean;
                os[off] = std::sqrt(var);
            }
        }
    }
}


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

// R² and the fraction of variance unexplained.  ``state`` (5, k + 1) holds
// per column j < k the running residual sum of squares and its correction
// (rows 0 and 1), the running weighted mean of the targets (row 2) and
// their spread, the sum of weighted squared deviations from that mean, with
// its correction (rows 3 and 4); column k holds the running weight (row 0)
// and 1.0 once a block carried weight (row 1).  The block's mean and spread
// are taken around the running mean (around its first row of non-zero
// weight when there is none yet) and merged into the running ones; a block
// of zero weight adds to the residuals only.  Returns, when it committed the
// block, the k running residual sums of squares, the k spreads and the
// running weight.
//
// The terms, summed column by column: w * (t - p)**2, w * (t - shift) and
// w * ((t - shift) - mu)**2.  ``shift`` and ``mu`` repeat their k values
// for eight rows, so that the unweighted lanes, which pass the position e
// within a group of eight rows, read them in step with the block.
std::optional<std::vector<double>> squares_sums(CMatrix T, CMatrix P, CVector W, Matrix state) {
    const char *kn = "squares_sums";
    const MetricBlock b = check_metric_block(kn, T, P, W, state, 5);
    double *st = state.data();
    nb::gil_scoped_release release;
    const std::size_t k = b.k;
    const std::size_t s = k + 1;  // row stride of the state
    // the new state, shift and mu (8 rows each), the block's sums, the workspace
    std::vector<double> buffer(5 * s + 16 * k + 3 * k + column_sums_workspace(b.n, k));
    double *next = buffer.data();
    double *shift = next + 5 * s;
    double *mu = shift + 8 * k;
    double *residual = mu + 8 * k;
    double *deviation = residual + k;
    double *spread = deviation + k;
    double *workspace = spread + k;
    std::copy(st, st + 5 * s, next);
    const double w_block = weight_sum(b);
    const bool started = next[s + k] != 0.0;
    // The shift: the running mean, or the first row of non-zero weight.
    std::size_t first = 0;
    while (b.w && first < b.n && b.w[first] == 0.0) {
        ++first;
    }
    for (std::size_t j = 0; j < k; ++j) {
        shift[j] = started ? next[2 * s + j] : (first < b.n ? b.t[first * k + j] : 0.0);
    }
    for (std::size_t r = 1; r < 8; ++r) {
        std::copy(shift, shift + k, shift + r * k);
    }
    block_sums(b, SquaredDifference{}, workspace, residual);
    for (std::size_t j = 0; j < k; ++j) {
        compensated_add(next[j], next[s + j], residual[j]);
    }
    if (w_block != 0.0) {  // else nothing here carries weight
        block_sums(
            b, [shift](double t, double, std::size_t e) { return t - shift[e]; }, workspace,
            deviation);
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
        if (!started) {
            for (std::size_t j = 0; j < k; ++j) {
                next[2 * s + j] = shift[j] + mu[j];
                next[3 * s + j] = spread[j];
                next[4 * s + j] = 0.0;
            }
            next[k] = w_block;
            next[s + k] = 1.0;
        } else {
            const double w_total = next[k];
            const double w_new = w_total + w_block;
            const double share = w_block / w_new;
            const double scale = w_total * w_block / w_new;
            for (std::size_t j = 0; j < k; ++j) {
                next[2 * s + j] = shift[j] + mu[j] * share;
                compensated_add(next[3 * s + j], next[4 * s + j], spread[j] + mu[j] * mu[j] * scale);
            }
            next[k] = w_new;
        }
    }
    if (!all_finite(next, 5 * s)) {
        return std::nullopt;
    }
    std::copy(next, next + 5 * s, st);
    std::vector<double> values(2 * k + 1);
    for (std::size_t j = 0; j < k; ++j) {
        values[j] = next[j] + next[s + j];
        values[k + j] = next[3 * s + j] + next[4 * s + j];
    }
    values[2 * k] = next[k];
    return values;
}

}  // namespace

NB_MODULE(_native, m) {
    m.doc() = "Compiled numeric kernels of dorvel (see dorvel._kernels for the dispatching functions).";
    m.def("smote_stack", &smote_stack, nb::arg("X").noconvert(), nb::arg("Y").noconvert(),
          nb::arg("base").noconvert(), nb::arg("neigh").noconvert(), nb::arg("alpha").noconvert(),
          nb::arg("order").noconvert(), nb::arg("X_out").noconvert(), nb::arg("Y_out").noconvert(),
          "Write X and Y stacked on their rows interpolated between base and neigh into X_out and Y_out.");
    m.def("smote_stack_labels", &smote_stack_labels, nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
          nb::arg("new_labels").noconvert(), nb::arg("base").noconvert(), nb::arg("neigh").noconvert(),
          nb::arg("alpha").noconvert(), nb::arg("order").noconvert(), nb::arg("X_out").noconvert(),
          nb::arg("labels_out").noconvert(),
          "Write X stacked on its interpolated rows into X_out and the labels of those rows into labels_out.");
    m.def("gaussian_stack", &gaussian_stack, nb::arg("X").noconvert(), nb::arg("source").noconvert(),
          nb::arg("noise").noconvert(), nb::arg("order").noconvert(), nb::arg("out").noconvert(),
          "Write X stacked on X[source] + noise into out, rows taken in ``order``.");
    m.def("gather_stack", &gather_stack, nb::arg("X").noconvert(), nb::arg("Y").noconvert(),
          nb::arg("source").noconvert(), nb::arg("order").noconvert(), nb::arg("keep"),
          nb::arg("X_out").noconvert(), nb::arg("Y_out").noconvert(),
          "Write the byte rows of X (on top of) X[source], and the same rows of Y, in ``order``.");
    m.def("weighted_draws", &weighted_draws, nb::arg("p").noconvert(), nb::arg("u").noconvert(),
          nb::arg("cdf").noconvert(), nb::arg("out").noconvert(),
          "Write into out[i] the position that the legacy choice draws for u[i] with probabilities p.");
    m.def("new_draws", &new_draws, nb::arg("drawn").noconvert(), nb::arg("seen").noconvert(),
          nb::arg("p").noconvert(), nb::arg("found").noconvert(), nb::arg("start"),
          "Append the positions of drawn not yet in the bitmap seen to found from start on, mark them and "
          "zero their probabilities; return the number found.");
    m.def("probability_sum", &probability_sum, nb::arg("p").noconvert(),
          "The sum of p, or NaN when an entry is negative or NaN.");
    m.def("histogram_accumulate", &histogram_accumulate, nb::arg("data").noconvert(), nb::arg("columns"),
          nb::arg("edges").noconvert(), nb::arg("tables").noconvert(), nb::arg("combine"), nb::arg("initialized"),
          nb::arg("acc").noconvert(), "Combine the binned table values of the listed columns of data into acc.");
    m.def("bin_counts", &bin_counts, nb::arg("values").noconvert(), nb::arg("edges").noconvert(),
          nb::arg("hist").noconvert(),
          "Add to hist NumPy's histogram counts of values over the equal-width bins of edges.");
    m.def("legacy_shuffle", &legacy_shuffle, nb::arg("x").noconvert(), nb::arg("key").noconvert(), nb::arg("pos"),
          "Shuffle the 8-byte items of x in place as RandomState.shuffle does with the MT19937 state (key, pos); "
          "update key and return the new pos.");
    m.def("legacy_intervals", &legacy_intervals, nb::arg("key").noconvert(), nb::arg("pos"), nb::arg("top"),
          nb::arg("out").noconvert(),
          "Write the draws of a shuffle for i = top, top - 1, ... into out; update key and return the new pos.");
    m.def("legacy_random_sample", &legacy_random_sample, nb::arg("key").noconvert(), nb::arg("pos"),
          nb::arg("out").noconvert(),
          "Write the draws of RandomState.random_sample with the MT19937 state (key, pos) into out; update key "
          "and return the new pos.");
    m.def("error_sums", &error_sums, nb::arg("T").noconvert(), nb::arg("P").noconvert(),
          nb::arg("W").noconvert().none(), nb::arg("term"), nb::arg("eps"), nb::arg("state").noconvert(),
          "Add the block's per-column sums of an error term, and its weight, into state.");
    m.def("squares_sums", &squares_sums, nb::arg("T").noconvert(), nb::arg("P").noconvert(),
          nb::arg("W").noconvert().none(), nb::arg("state").noconvert(),
          "Merge the block's residual sums of squares, weight, mean and spread into state.");
    m.def("moe_route", &moe_route, nb::arg("means").noconvert(), nb::arg("stds").noconvert(),
          nb::arg("key").noconvert(), nb::arg("n_active"), nb::arg("method"), nb::arg("epsilon"),
          nb::arg("out_mean").noconvert(), nb::arg("out_std").noconvert(),
          "Aggregate, per sample, the n_active experts with the smallest key.");
}
