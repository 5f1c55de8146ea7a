// Rows: SMOTE synthesis, the Gaussian growth path and row gathers of any
// fixed-size element type, each writing its stacked block in one pass.

#include "core.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace dorvel {

namespace {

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
    check_indices(kernel, "order", order.data(), rows, rows);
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
    const char *k;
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
    p.k = k;
    p.x = X.data();
    p.b = base.data();
    p.nn = neigh.data();
    p.a = alpha.data();
    p.xo = reinterpret_cast<std::uint8_t *>(X_out.data());
    p.rows = stacked ? p.n + p.m : p.m;
    p.skip = stacked ? 0 : p.n;
}

void check_smote_indices(const char *k, const CIndex &order, SmoteParts &p) {
    check_indices(k, "base", p.b, p.m, p.n);
    check_indices(k, "neigh", p.nn, p.m, p.n);
    p.ord = check_order(k, order, p.rows);
}

// One pass over the output rows: the feature row of output row i from
// stacked row s, then ``target(i, s, b, nn)`` writes its target row, for a
// synthetic row (s >= n) between the parents b and nn.  Each entry of
// order, base and neigh is read once, and checked as it is read.
template <class Target>
void smote_pass(const SmoteParts &p, Target &&target) {
    with_wide_width(p.xw, [&](auto XW) {
        const std::size_t d = width_of(XW) / sizeof(double);
        for (std::size_t i = 0; i < p.rows; ++i) {
            const std::size_t s = p.ord ? index_at(p.k, "order", p.ord, i, p.rows) : i + p.skip;
            std::uint8_t *row = p.xo + i * width_of(XW);
            std::size_t b = 0, nn = 0;
            if (s < p.n) {
                copy_row(row, p.x + s * d, XW);
            } else {
                const std::size_t j = s - p.n;
                b = index_at(p.k, "base", p.b, j, p.n);
                nn = index_at(p.k, "neigh", p.nn, j, p.n);
                interpolate_row(row, p.x + b * d, p.x + nn * d, p.a[j], XW);
            }
            target(i, s, b, nn);
        }
    });
}

}  // namespace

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
    check_apart(k, {region("X_out", X_out), region("Y_out", Y_out)},
                {region("X", X), region("Y", Y), region("base", base), region("neigh", neigh),
                 region("alpha", alpha), region("order", order)});
    const double *y = Y.data();
    std::uint8_t *yo = reinterpret_cast<std::uint8_t *>(Y_out.data());
    nb::gil_scoped_release release;
    check_smote_indices(k, order, p);
    with_narrow_width(q * sizeof(double), [&](auto YW) {
        smote_pass(p, [&](std::size_t i, std::size_t s, std::size_t b, std::size_t nn) {
            std::uint8_t *row = yo + i * width_of(YW);
            if (s < p.n) {
                copy_row(row, y + s * q, YW);
                return;
            }
            interpolate_row(row, y + b * q, y + nn * q, p.a[s - p.n], YW);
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
    check_apart(k, {region("X_out", X_out), region("labels_out", labels_out)},
                {region("X", X), region("labels", labels), region("new_labels", new_labels),
                 region("base", base), region("neigh", neigh), region("alpha", alpha), region("order", order)});
    const std::uint8_t *l = labels.data();
    const std::uint8_t *ln = new_labels.data();
    std::uint8_t *lo = labels_out.data();
    nb::gil_scoped_release release;
    check_smote_indices(k, order, p);
    with_narrow_width(w, [&](auto LW) {
        smote_pass(p, [&](std::size_t i, std::size_t s, std::size_t, std::size_t) {
            const std::uint8_t *src = s < p.n ? l + s * width_of(LW) : ln + (s - p.n) * width_of(LW);
            copy_row(lo + i * width_of(LW), src, LW);
        });
    });
}

// ---------------------------------------------------------------------------
// Gaussian growth path.
//
// out[i] = S[order[i]] where S stacks X on top of the rows X[source[j]] +
// noise[j] (float64).  Where both terms are NaN, the sum carries the NaN
// of the operand that the compiler puts first: which one is not fixed.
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
    check_apart(k, {region("out", out)},
                {region("X", X), region("source", source), region("noise", noise), region("order", order)});
    const double *x = X.data();
    const std::int64_t *src = source.data();
    const double *z = noise.data();
    double *o = out.data();
    nb::gil_scoped_release release;
    check_indices(k, "source", src, m, n);
    const std::int64_t *ord = check_order(k, order, n + m);
    // Each entry of order and source is read once, and checked as it is read.
    with_wide_width(d * sizeof(double), [&](auto XW) {
        for (std::size_t i = 0; i < n + m; ++i) {
            const std::size_t s = ord ? index_at(k, "order", ord, i, n + m) : i;
            double *row = o + i * d;
            if (s < n) {
                copy_row(row, x + s * d, XW);
                continue;
            }
            const std::size_t j = s - n;
            const double *xs = x + index_at(k, "source", src, j, n) * d;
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
    check_apart(k, {region("X_out", X_out), region("Y_out", Y_out)},
                {region("X", X), region("Y", Y), region("source", source), region("order", order)});
    const std::uint8_t *x = X.data();
    const std::uint8_t *y = Y.data();
    const std::int64_t *src = source.data();
    std::uint8_t *xo = X_out.data();
    std::uint8_t *yo = Y_out.data();
    nb::gil_scoped_release release;
    check_indices(k, "source", src, m, n);
    const std::int64_t *ord = check_order(k, order, rows);
    const std::size_t n_kept = keep ? n : 0;
    // Both passes read order and source: each entry is checked as it is read.
    const auto row_of = [&](std::size_t i) {
        const std::size_t s = ord ? index_at(k, "order", ord, i, rows) : i;
        return s < n_kept ? s : index_at(k, "source", src, s - n_kept, n);
    };
    // The narrow Y rows in one pass, then the X rows in another: each pass
    // keeps one kind of scattered read in flight, and the short Y reads no
    // longer hold up the long X rows (about 5 % of the gather).  Without Y
    // columns there is no Y pass.
    if (yw != 0) {
        with_narrow_width(yw, [&](auto YW) {
            for (std::size_t i = 0; i < rows; ++i) {
                copy_row(yo + i * width_of(YW), y + row_of(i) * width_of(YW), YW);
            }
        });
    }
    with_wide_width(xw, [&](auto XW) {
        for (std::size_t i = 0; i < rows; ++i) {
            copy_row(xo + i * width_of(XW), x + row_of(i) * width_of(XW), XW);
        }
    });
}

}  // namespace dorvel
