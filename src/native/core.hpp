// Compiled core of dorvel: plain functions over C-contiguous arrays.
//
// Arrays must come with the exact dtype, C-contiguous and aligned for their
// element type (no implicit conversion: callers in dorvel._kernels convert,
// copy or fall back to NumPy).  Every kernel checks its shapes, indices and
// alignment, releases the GIL for the arithmetic, starts no threads and
// reports what it cannot take as a Python exception (ValueError for shapes,
// orderings, alignment and shared memory, IndexError for indices).  With the
// GIL released another thread may rewrite the caller's arrays at any time:
// a value read from them that decides a memory access (an index, a bin
// edge) is used only as it was checked when read, or taken from a private
// copy, so such a thread can make a call fail or give other values, never
// read or write out of bounds.  No output may share memory with an input
// or with another output, but where a kernel's contract says otherwise (an
// array updated in place).  The build disables FMA
// contraction and fast-math, and every kernel performs the element-wise
// operations of its NumPy formulation in NumPy's order, so the results match
// NumPy bit for bit.
//
// This header holds what the sources share: the array types of the
// kernels' arguments, the errors and checks of several kernels, NumPy's
// pairwise summation, and the declarations of the kernels, which
// bindings.cpp exposes as dorvel._native.  Each concern's source (rows.cpp,
// random.cpp, histogram.cpp, metrics.cpp, routing.cpp) defines its kernels
// and keeps the helpers that only they use.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace dorvel {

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
using MtKey = nb::ndarray<std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Items = nb::ndarray<std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

[[noreturn]] inline void fail(const char *kernel, const std::string &what) {
    throw nb::value_error((std::string(kernel) + ": " + what).c_str());
}

[[noreturn]] inline void fail_index(const char *kernel, const std::string &what) {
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
inline int option_index(const char *kernel, const std::string &value, std::initializer_list<const char *> names,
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

// The bytes an array occupies, [begin, end) (none for an array without
// elements or an absent one), under the name its messages give it.
struct Region {
    const char *name;
    std::uintptr_t begin, end;
};

template <class T, class... Ts>
Region region(const char *name, const nb::ndarray<T, Ts...> &a) {
    if (!a.is_valid() || a.size() == 0) {
        return Region{name, 0, 0};
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(a.data());
    return Region{name, begin, begin + a.nbytes()};
}

inline bool shares_bytes(const Region &a, const Region &b) {
    return a.begin != a.end && b.begin != b.end && a.begin < b.end && b.begin < a.end;
}

// Refuses an output that shares a byte with an input or with another
// output: a kernel writes its outputs while it still reads its inputs.
// (Out of line: the kernels' own code stays as the compiler lays it out
// without the check.)
__attribute__((noinline)) inline void check_apart(const char *kernel, const Region *outputs, std::size_t n_outputs, const Region *inputs,
                        std::size_t n_inputs) {
    for (std::size_t o = 0; o < n_outputs; ++o) {
        const Region &out = outputs[o];
        for (std::size_t j = o + 1; j < n_outputs + n_inputs; ++j) {
            const Region &other = j < n_outputs ? outputs[j] : inputs[j - n_outputs];
            if (shares_bytes(out, other)) {
                fail(kernel, std::string(out.name) + " must not share memory with " + other.name);
            }
        }
    }
}

inline void check_apart(const char *kernel, std::initializer_list<Region> outputs,
                        std::initializer_list<Region> inputs = {}) {
    check_apart(kernel, outputs.begin(), outputs.size(), inputs.begin(), inputs.size());
}

// A value of the caller's memory, read exactly once: a plain read leaves
// the compiler free to read the memory again, where another thread may
// have changed it after the check.  (A relaxed atomic load is one plain
// load on the machines the core is built for.)
template <class T>
inline T read_once(const T *p) {
    T value;
    __atomic_load(p, &value, __ATOMIC_RELAXED);
    return value;
}

[[noreturn]] __attribute__((cold, noinline)) inline void index_out_of_range(const char *kernel, const char *name,
                                                                          std::size_t i, std::int64_t value,
                                                                          std::size_t bound) {
    fail_index(kernel, std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(value) +
                           " is out of range for " + std::to_string(bound) + " rows");
}

// Entry i of the index array ``idx``, checked to lie in [0, bound) as it is
// read.  The kernels check their index arrays whole before they write
// anything (check_indices); the value a kernel uses is checked again here,
// so that another thread rewriting the array in between makes the call
// fail instead of reading or writing out of bounds.
inline std::size_t index_at(const char *kernel, const char *name, const std::int64_t *idx, std::size_t i,
                            std::size_t bound) {
    const std::int64_t value = read_once(idx + i);
    if (__builtin_expect(static_cast<std::uint64_t>(value) >= bound, 0)) {
        index_out_of_range(kernel, name, i, value, bound);
    }
    return static_cast<std::size_t>(value);
}

// Checks that every entry of ``idx`` lies in [0, bound).
inline void check_indices(const char *kernel, const char *name, const std::int64_t *idx, std::size_t len,
                          std::size_t bound) {
    for (std::size_t i = 0; i < len; ++i) {
        index_at(kernel, name, idx, i, bound);
    }
}

// NumPy's pairwise summation of a contiguous run, as its add.reduce performs
// it: a plain loop from -0.0 below 8 terms, eight interleaved partial sums up
// to 128 terms, and halves (multiples of 8) above.
inline double numpy_pairwise_sum(const double *a, std::size_t n) {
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

// ---------------------------------------------------------------------------
// The kernels, by concern.

// Rows: SMOTE synthesis, Gaussian growth and row gathers (rows.cpp).
void smote_stack(CMatrix X, CMatrix Y, CIndex base, CIndex neigh, CVector alpha, CIndex order, Matrix X_out,
                 Matrix Y_out);
void smote_stack_labels(CMatrix X, CBytes labels, CBytes new_labels, CIndex base, CIndex neigh, CVector alpha,
                        CIndex order, Matrix X_out, Bytes labels_out);
void gaussian_stack(CMatrix X, CIndex source, CMatrix noise, CIndex order, Matrix out);
void gather_stack(CBytes X, CBytes Y, CIndex source, CIndex order, bool keep, Bytes X_out, Bytes Y_out);

// Random draws: by probability and with the legacy MT19937 state (random.cpp).
double probability_sum(CVector p);
void weighted_draws(CVector p, CVector u, Vector cdf, Index out);
std::int64_t new_draws(CIndex drawn, Flags seen, Vector p, Index found, std::int64_t start);
std::int64_t legacy_shuffle(Items x, MtKey key, std::int64_t pos);
std::int64_t legacy_intervals(MtKey key, std::int64_t pos, std::uint64_t top, Items out);
std::int64_t legacy_random_sample(MtKey key, std::int64_t pos, Vector out);

// Histogram weights (histogram.cpp).
void histogram_accumulate(CMatrix data, std::vector<std::int64_t> columns, std::vector<CVector> edges,
                          std::vector<CVector> tables, const std::string &combine, bool initialized, Vector acc);
void bin_counts(CVector values, CVector edges, Index hist);

// Metric sums over blocks of rows (metrics.cpp).
std::optional<std::vector<double>> error_sums(CMatrix T, CMatrix P, CVector W, const std::string &term, double eps,
                                              Matrix state);
std::optional<std::vector<double>> squares_sums(CMatrix T, CMatrix P, CVector W, Matrix state);

// Mixture-of-experts confidence routing (routing.cpp).
void moe_route(CCube means, CCube stds, CMatrix key, std::int64_t n_active, const std::string &method,
               double epsilon, Matrix out_mean, Matrix out_std);

}  // namespace dorvel
