// Compiled core of dorvel: plain functions over C-contiguous arrays.
//
// Every kernel releases the GIL, starts no threads and reports shapes it
// cannot take as Python exceptions.  The build disables FMA contraction and
// fast-math so results match NumPy's element-wise arithmetic bit for bit.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace {

using CMatrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Matrix = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using CVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CIndex = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// out[dest[i], :] = X[base[i], :] + alpha[i] * (X[neigh[i], :] - X[base[i], :])
// Row ``dest[i]`` of ``out`` receives synthetic row i; indices are checked.
void interpolate_rows(CMatrix X, CIndex base, CIndex neigh, CVector alpha, CIndex dest, Matrix out) {
    const std::int64_t n = static_cast<std::int64_t>(X.shape(0));
    const std::size_t d = X.shape(1);
    const std::size_t m = base.shape(0);
    const std::int64_t n_out = static_cast<std::int64_t>(out.shape(0));
    if (neigh.shape(0) != m || alpha.shape(0) != m || dest.shape(0) != m) {
        throw std::invalid_argument("interpolate_rows: base, neigh, alpha and dest must have one length");
    }
    if (out.shape(1) != d) {
        throw std::invalid_argument("interpolate_rows: out must have as many columns as X");
    }
    const double *x = X.data();
    const std::int64_t *b = base.data();
    const std::int64_t *nn = neigh.data();
    const std::int64_t *t = dest.data();
    const double *a = alpha.data();
    double *o = out.data();
    for (std::size_t i = 0; i < m; ++i) {
        if (b[i] < 0 || b[i] >= n || nn[i] < 0 || nn[i] >= n || t[i] < 0 || t[i] >= n_out) {
            throw std::out_of_range("interpolate_rows: index " + std::to_string(i) + " out of range");
        }
    }
    nb::gil_scoped_release release;
    for (std::size_t i = 0; i < m; ++i) {
        const double *xb = x + static_cast<std::size_t>(b[i]) * d;
        const double *xn = x + static_cast<std::size_t>(nn[i]) * d;
        double *row = o + static_cast<std::size_t>(t[i]) * d;
        const double ai = a[i];
        for (std::size_t j = 0; j < d; ++j) {
            const double diff = xn[j] - xb[j];
            const double step = ai * diff;
            row[j] = xb[j] + step;
        }
    }
}

}  // namespace

NB_MODULE(_native, m) {
    m.doc() = "Compiled numeric kernels of dorvel.";
    m.def("interpolate_rows", &interpolate_rows, nb::arg("X"), nb::arg("base"), nb::arg("neigh"),
          nb::arg("alpha"), nb::arg("dest"), nb::arg("out"),
          "Write X[base] + alpha * (X[neigh] - X[base]) into rows dest of out.");
}
