"""Row stages: SMOTE synthesis, row gathers and the Gaussian growth path."""

import math

import numpy as np

from ._base import _aligned, _is_f64, _native, _shares_memory, _Stage


def _index(idx):
    return _aligned(idx, np.int64)


def _order(order):
    if order is None:
        return np.empty(0, dtype=np.int64)
    return _index(order)


def _positions(*indices):
    """Whether every index array holds integers (positions, not masks).

    Positions must be non-negative: the kernels raise ``IndexError`` for a
    negative one, where NumPy would count it from the end.
    """
    for i in indices:
        if i is not None:
            i = i if isinstance(i, np.ndarray) else np.asarray(i)
            if i.dtype.kind not in "iu" or i.ndim != 1:
                return False
    return True


def _is_plain(*arrays):
    """Whether every array holds fixed-size elements that can move as bytes."""
    return all(
        isinstance(a, np.ndarray) and a.ndim >= 1 and not a.dtype.hasobject for a in arrays
    )


def _row_bytes(A):
    """The rows of C-contiguous ``A`` as a (n_rows, row width in bytes) uint8 view."""
    return A.reshape(A.shape[0], math.prod(A.shape[1:])).view(np.uint8)


def _no_rows(n_rows, dtype=np.float64):
    """A block of ``n_rows`` rows and no columns: a kernel's absent target."""
    return np.empty((n_rows, 0), dtype=dtype)


# ---------------------------------------------------------------------------
# SMOTE synthesis


def _numpy_smote_rows(X, base, neigh, alpha):
    base_rows = X[base]
    return base_rows + alpha[:, np.newaxis] * (X[neigh] - base_rows)


def _smote_parents_usable(X, base, neigh, alpha):
    return (
        _is_f64(X, alpha) and X.ndim == 2 and alpha.ndim == 1 and _positions(base, neigh)
    )


class _SmoteRows(_Stage):
    """The interpolated rows alone, written into ``out`` when given."""

    @staticmethod
    def is_usable_for(X, base, neigh, alpha, out=None):
        if not _smote_parents_usable(X, base, neigh, alpha):
            return False
        # The kernel writes each row as soon as it is computed: an ``out``
        # that shares memory with an input would change inputs still to be
        # read, where NumPy computes every row first.
        return out is None or (
            _is_f64(out)
            and out.flags.c_contiguous
            and out.flags.aligned
            and out.flags.writeable
            and not _shares_memory(out, X, base, neigh, alpha)
        )

    @staticmethod
    def compute(X, base, neigh, alpha, out=None):
        X, base = _aligned(X), _index(base)
        if out is None:
            out = np.empty((base.shape[0], X.shape[1]), dtype=np.float64)
        _native.smote_stack(
            X,
            _no_rows(X.shape[0]),
            base,
            _index(neigh),
            _aligned(alpha),
            _order(None),
            out,
            _no_rows(base.shape[0]),
        )
        return out

    @staticmethod
    def numpy(X, base, neigh, alpha, out=None):
        rows = _numpy_smote_rows(X, base, neigh, alpha)
        if out is None:
            return rows
        out[...] = rows
        return out


def smote_rows(X, base, neigh, alpha, out=None):
    """Interpolated rows ``X[base] + alpha[:, None] * (X[neigh] - X[base])``.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
    base, neigh : ndarray of shape (n_synthetic,)
    alpha : ndarray of shape (n_synthetic,)
    out : ndarray of shape (n_synthetic, n_columns), default=None
        Array to write the rows into; a new one is made when None.

    Returns
    -------
    ndarray of shape (n_synthetic, n_columns)
    """
    return _SmoteRows.run(np.asarray(X), base, neigh, np.asarray(alpha), out)


class _SmoteStack(_Stage):
    """``X`` (and ``y``) stacked on the synthetic rows, in ``order``, in one pass."""

    @staticmethod
    def is_usable_for(X, base, neigh, alpha, order=None, y=None, y_new=None):
        if not (_smote_parents_usable(X, base, neigh, alpha) and _positions(order)):
            return False
        if y is None:
            return True
        if y_new is None:  # targets interpolated like the features
            return _is_f64(y) and y.ndim == 2 and y.shape[0] == X.shape[0]
        return (
            _is_plain(y, y_new)
            and y.shape[0] == X.shape[0]
            and y.shape[1:] == y_new.shape[1:]
            and not np.result_type(y, y_new).hasobject
        )

    @staticmethod
    def compute(X, base, neigh, alpha, order=None, y=None, y_new=None):
        X, base, neigh = _aligned(X), _index(base), _index(neigh)
        alpha, order = _aligned(alpha), _order(order)
        n_rows = X.shape[0] + base.shape[0]
        X_out = np.empty((n_rows, X.shape[1]), dtype=np.float64)
        if y is not None and y_new is not None:
            dtype = np.result_type(y, y_new)
            y, y_new = _aligned(y, dtype), _aligned(y_new, dtype)
            y_out = np.empty((n_rows,) + y.shape[1:], dtype=dtype)
            _native.smote_stack_labels(
                X,
                _row_bytes(y),
                _row_bytes(y_new),
                base,
                neigh,
                alpha,
                order,
                X_out,
                _row_bytes(y_out),
            )
            return X_out, y_out
        if y is None:
            Y, Y_out = _no_rows(X.shape[0]), _no_rows(n_rows)
        else:
            Y = _aligned(y)
            Y_out = np.empty((n_rows, Y.shape[1]), dtype=np.float64)
        _native.smote_stack(X, Y, base, neigh, alpha, order, X_out, Y_out)
        return X_out if y is None else (X_out, Y_out)

    @staticmethod
    def numpy(X, base, neigh, alpha, order=None, y=None, y_new=None):
        def stacked(A, new_rows):
            out = np.concatenate([A, new_rows])
            return out if order is None else out[order]

        X_out = stacked(X, _numpy_smote_rows(X, base, neigh, alpha))
        if y is None:
            return X_out
        if y_new is None:
            y_new = _numpy_smote_rows(y, base, neigh, alpha)
        return X_out, stacked(y, y_new)


def smote_stack(X, base, neigh, alpha, order=None, *, y=None, y_new=None):
    """Stack ``X`` on its interpolated rows, optionally reordered, with its targets.

    The features are ``np.vstack([X, X[base] + alpha[:, None] * (X[neigh] -
    X[base])])`` taken in ``order`` (all rows when ``order`` is None). The
    targets, when ``y`` is given, are stacked the same way in the same pass:
    interpolated with the same parents and factors, or, when ``y_new`` is
    given, ``np.concatenate([y, y_new])`` (labels of any fixed-size dtype).

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
        Parent rows.
    base, neigh : ndarray of shape (n_synthetic,)
        Row positions of the two parents of every synthetic row.
    alpha : ndarray of shape (n_synthetic,)
        Interpolation factor of every synthetic row.
    order : ndarray of shape (n_samples + n_synthetic,), default=None
        Row order of the result.
    y : ndarray of shape (n_samples, n_outputs) or (n_samples,), default=None
        Targets of the parent rows; two-dimensional when they are
        interpolated.
    y_new : ndarray of shape (n_synthetic, ...), default=None
        Targets of the synthetic rows, when they are given rather than
        interpolated.

    Returns
    -------
    X_out : ndarray of shape (n_samples + n_synthetic, n_columns)
        Alone when ``y`` is None.
    y_out : ndarray of shape (n_samples + n_synthetic, ...)
    """
    return _SmoteStack.run(np.asarray(X), base, neigh, np.asarray(alpha), order, y, y_new)


# ---------------------------------------------------------------------------
# Row gathers (resampling, and growth without noise)


def _numpy_gather(A, source, order, keep):
    rows = A[source]
    if keep:
        rows = np.concatenate([A, rows])
    return rows if order is None else rows[order]


class _GatherStack(_Stage):
    """Rows of ``X`` (and ``y``) by position, as bytes, in one pass."""

    @staticmethod
    def is_usable_for(X, source, order=None, y=None, keep=True):
        # A copy of a non-contiguous X would double the peak memory: NumPy
        # gathers such an X itself. NumPy's concatenation (``keep``) gives
        # native byte order, which moving bytes cannot: such arrays go to
        # NumPy as well.
        return (
            _is_plain(X)
            and X.flags.c_contiguous
            and (not keep or X.dtype.isnative)
            and (
                y is None
                or (
                    _is_plain(y)
                    and y.shape[0] == X.shape[0]
                    and (not keep or y.dtype.isnative)
                )
            )
            and _positions(source, order)
        )

    @staticmethod
    def compute(X, source, order=None, y=None, keep=True):
        source = _index(source)
        n_rows = (X.shape[0] if keep else 0) + source.shape[0]
        X_out = np.empty((n_rows,) + X.shape[1:], dtype=X.dtype)
        if y is None:
            Y, Y_out = _no_rows(X.shape[0], np.uint8), _no_rows(n_rows, np.uint8)
        else:
            y = np.ascontiguousarray(y)
            y_out = np.empty((n_rows,) + y.shape[1:], dtype=y.dtype)
            Y, Y_out = _row_bytes(y), _row_bytes(y_out)
        _native.gather_stack(
            _row_bytes(X), Y, source, _order(order), keep, _row_bytes(X_out), Y_out
        )
        return X_out if y is None else (X_out, y_out)

    @staticmethod
    def numpy(X, source, order=None, y=None, keep=True):
        X_out = _numpy_gather(X, source, order, keep)
        return X_out if y is None else (X_out, _numpy_gather(y, source, order, keep))


def gather_stack(X, source, order=None, *, y=None, keep=True):
    """Rows of ``X`` (and of ``y``) by position, in one pass.

    Returns ``np.concatenate([X, X[source]])[order]`` when ``keep`` is true,
    ``X[source][order]`` otherwise (without ``[order]`` when ``order`` is
    None), and the same rows of ``y`` when it is given: the values and dtype
    of NumPy's own indexing, each output row written once.

    Parameters
    ----------
    X : ndarray of shape (n_samples, ...)
    source : ndarray of shape (n_drawn,)
        Row positions of the drawn rows.
    order : ndarray of int, default=None
        Row order of the result: a permutation of its rows.
    y : ndarray of shape (n_samples, ...), default=None
        Targets gathered with the same rows.
    keep : bool, default=True
        Whether the result starts with all rows of ``X``.

    Returns
    -------
    X_out : ndarray
        Alone when ``y`` is None.
    y_out : ndarray
    """
    return _GatherStack.run(np.asarray(X), source, order, y, keep)


# ---------------------------------------------------------------------------
# Gaussian growth path


def _numpy_gaussian_stack(X, source, noise=None, order=None):
    new_rows = X[source].copy()
    if noise is not None:
        new_rows = new_rows.astype(np.float64)
        new_rows += noise
    stacked = np.vstack([X, new_rows])
    if order is not None:
        stacked = stacked[order]
    return stacked


class _GaussianStack(_Stage):
    """``X`` stacked on noisy copies of its rows, in ``order``, in one pass."""

    @staticmethod
    def is_usable_for(X, source, noise=None, order=None):
        if X.ndim != 2 or not _positions(source, order):
            return False
        if noise is None:
            return _GatherStack.is_usable_for(X, source, order)
        return _is_f64(X, noise) and noise.shape == (np.shape(source)[0], X.shape[1])

    @staticmethod
    def compute(X, source, noise=None, order=None):
        if noise is None:
            return _GatherStack.compute(X, source, order)
        X, source = _aligned(X), _index(source)
        out = np.empty((X.shape[0] + source.shape[0], X.shape[1]), dtype=np.float64)
        _native.gaussian_stack(X, source, _aligned(noise), _order(order), out)
        return out

    numpy = staticmethod(_numpy_gaussian_stack)


def gaussian_stack(X, source, noise=None, order=None):
    """Stack ``X`` on copies of its rows ``source``, with optional noise.

    Returns ``np.vstack([X, X[source] (+ noise)])`` taken in ``order``. With
    noise the copied rows are cast to float64 before the noise is added, so
    the result is float64; without noise it keeps the dtype of ``X``.

    The result is NumPy's, bit for bit, with one exception: where a copied
    value and its noise are both NaN, the sum is NaN but its bits may be
    those of either operand (made quiet). x86 keeps the NaN of the
    first operand, and which one comes first is the compiler's choice in the
    compiled pass; NumPy's own addition keeps that of ``X`` in its
    vectorised loop and that of the noise in the last cells of its pass.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
    source : ndarray of shape (n_new,)
        Row positions of the copied rows.
    noise : ndarray of shape (n_new, n_columns), default=None
        Noise added to the copied rows.
    order : ndarray of shape (n_samples + n_new,), default=None
        Row order of the result.

    Returns
    -------
    ndarray of shape (n_samples + n_new, n_columns)
    """
    X = np.asarray(X)
    return _GaussianStack.run(X, source, None if noise is None else np.asarray(noise), order)


def noise_scale(X, source, std):
    """Per-cell scale of relative noise: ``np.abs(X[source] * std)``.

    Plain NumPy (a compiled pass was not worth its upkeep): the product and
    the absolute value are taken in place on the gathered rows whenever the
    product keeps their dtype, so the result is the only array made.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
    source : ndarray of shape (n_new,)
    std : real scalar

    Returns
    -------
    ndarray of shape (n_new, n_columns)
    """
    rows = np.asarray(X)[source]
    if np.result_type(rows, std) != rows.dtype:
        return np.abs(rows * std)
    np.multiply(rows, std, out=rows)
    return np.abs(rows, out=rows)
