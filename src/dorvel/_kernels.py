"""Numeric stages shared between the NumPy formulation and the compiled core.

Each stage is one function. It runs the compiled kernel of
:mod:`dorvel._native` when the dtypes and shapes allow it and otherwise the
NumPy formulation of the same stage (the ``_numpy_*`` function next to it).
Both give the same results bit for bit: the kernels perform the same
element-wise IEEE operations in the same order as NumPy does, and whatever
they cannot reproduce exactly (other dtypes, NumPy's pairwise summation over
a single position, non-monotonic bin edges) is sent to NumPy.

Random draws never happen here: callers draw first, in their documented
order, and hand the draws to these functions.
"""

import numbers

import numpy as np

try:  # pragma: no cover - the compiled core is part of every build
    from . import _native
except ImportError:  # pragma: no cover
    _native = None

__all__ = []


def _as_index(idx):
    return np.ascontiguousarray(idx, dtype=np.int64)


def _as_order(order):
    if order is None:
        return np.empty(0, dtype=np.int64)
    return _as_index(order)


def _integer_indices(*indices):
    """Whether every index array holds integers (positions, not masks)."""
    return all(
        i is None or (np.asarray(i).dtype.kind in "iu" and np.ndim(i) == 1) for i in indices
    )


def _is_f64(*arrays):
    return all(isinstance(a, np.ndarray) and a.dtype == np.float64 for a in arrays)


# ---------------------------------------------------------------------------
# SMOTE synthesis


def _numpy_smote_rows(X, base, neigh, alpha):
    base_rows = X[base]
    return base_rows + alpha[:, np.newaxis] * (X[neigh] - base_rows)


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
    X = np.asarray(X)
    alpha = np.asarray(alpha)
    native = (
        _native is not None
        and X.ndim == 2
        and alpha.ndim == 1
        and _is_f64(X, alpha)
        and _integer_indices(base, neigh)
    )
    if native and out is not None:
        native = (
            _is_f64(out)
            and out.flags.c_contiguous
            and out.flags.writeable
            and not np.may_share_memory(out, X)
        )
    if not native:
        rows = _numpy_smote_rows(X, base, neigh, alpha)
        if out is None:
            return rows
        out[...] = rows
        return out
    base = _as_index(base)
    if out is None:
        out = np.empty((base.shape[0], X.shape[1]), dtype=np.float64)
    _native.smote_stack(
        np.ascontiguousarray(X),
        base,
        _as_index(neigh),
        np.ascontiguousarray(alpha),
        _as_order(None),
        out,
    )
    return out


def _numpy_smote_stack(X, base, neigh, alpha, order=None):
    stacked = np.vstack([X, _numpy_smote_rows(X, base, neigh, alpha)])
    if order is not None:
        stacked = stacked[order]
    return stacked


def smote_stack(X, base, neigh, alpha, order=None):
    """Stack ``X`` on its interpolated rows, optionally reordered.

    Returns ``np.vstack([X, X[base] + alpha[:, None] * (X[neigh] - X[base])])``
    taken in ``order`` (all rows when ``order`` is None).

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

    Returns
    -------
    ndarray of shape (n_samples + n_synthetic, n_columns)
    """
    X = np.asarray(X)
    alpha = np.asarray(alpha)
    if (
        _native is None
        or X.ndim != 2
        or alpha.ndim != 1
        or not _is_f64(X, alpha)
        or not _integer_indices(base, neigh, order)
    ):
        return _numpy_smote_stack(X, base, neigh, alpha, order)
    X = np.ascontiguousarray(X)
    base = _as_index(base)
    out = np.empty((X.shape[0] + base.shape[0], X.shape[1]), dtype=np.float64)
    _native.smote_stack(
        X, base, _as_index(neigh), np.ascontiguousarray(alpha), _as_order(order), out
    )
    return out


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


def gaussian_stack(X, source, noise=None, order=None):
    """Stack ``X`` on copies of its rows ``source``, with optional noise.

    Returns ``np.vstack([X, X[source] (+ noise)])`` taken in ``order``. With
    noise the copied rows are cast to float64 before the noise is added, so
    the result is float64; without noise it keeps the dtype of ``X``.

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
    if _native is None or X.ndim != 2 or not _integer_indices(source, order):
        return _numpy_gaussian_stack(X, source, noise, order)
    source = _as_index(source)
    rows = X.shape[0] + source.shape[0]
    if noise is None:
        if X.dtype.hasobject or X.dtype.itemsize * X.shape[1] == 0:
            return _numpy_gaussian_stack(X, source, noise, order)
        X = np.ascontiguousarray(X)
        out = np.empty((rows, X.shape[1]), dtype=X.dtype)
        width = X.shape[1] * X.dtype.itemsize
        _native.gather_stack(
            X.view(np.uint8).reshape(X.shape[0], width),
            source,
            _as_order(order),
            out.view(np.uint8).reshape(rows, width),
        )
        return out
    noise = np.asarray(noise)
    if not _is_f64(X, noise) or noise.shape != (source.shape[0], X.shape[1]):
        return _numpy_gaussian_stack(X, source, noise, order)
    out = np.empty((rows, X.shape[1]), dtype=np.float64)
    _native.gaussian_stack(
        np.ascontiguousarray(X), source, np.ascontiguousarray(noise), _as_order(order), out
    )
    return out


def _numpy_noise_scale(X, source, std):
    return np.abs(X[source] * std)


def noise_scale(X, source, std):
    """Per-cell scale of relative noise: ``np.abs(X[source] * std)``.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
    source : ndarray of shape (n_new,)
    std : real scalar

    Returns
    -------
    ndarray of shape (n_new, n_columns)
    """
    X = np.asarray(X)
    if (
        _native is None
        or X.ndim != 2
        or not _is_f64(X)
        or not _integer_indices(source)
        or isinstance(std, (bool, np.bool_))
        or not isinstance(std, (numbers.Real, np.floating, np.integer))
        or isinstance(std, np.longdouble)
    ):
        return _numpy_noise_scale(X, source, std)
    source = _as_index(source)
    out = np.empty((source.shape[0], X.shape[1]), dtype=np.float64)
    _native.scaled_abs_rows(np.ascontiguousarray(X), source, float(std), out)
    return out


# ---------------------------------------------------------------------------
# Histogram weights

_GEOMETRIC_FLOOR = 1e-12


def _inverse_counts(hist, smoothing_coeff):
    smoothed_hist = hist.astype(float) + float(smoothing_coeff)
    return 1.0 / smoothed_hist


def _numpy_bin_weights(values, hist, bin_edges, smoothing_coeff):
    values = np.asarray(values)
    if len(hist) == 0:
        return np.ones(values.shape[0], dtype=float)
    bin_idx = np.searchsorted(bin_edges, values, side="right") - 1
    bin_idx = np.clip(bin_idx, 0, len(hist) - 1)
    return _inverse_counts(hist, smoothing_coeff)[bin_idx]


def histogram_weights(values, hist, bin_edges, smoothing_coeff):
    """Inverse smoothed count of the histogram bin of every value.

    The bin of a value is its insertion position among ``bin_edges`` (NumPy's
    ``searchsorted`` with ``side="right"``) minus one, clipped to the bins:
    the last bin is closed, values outside the edges go to the first or last
    bin and NaN goes to the last. Without bins every weight is 1.0.

    Parameters
    ----------
    values : array-like of shape (n_values,)
    hist : ndarray of shape (n_bins,)
        Bin counts.
    bin_edges : ndarray of shape (n_bins + 1,)
    smoothing_coeff : float
        Added to every count before inversion.

    Returns
    -------
    ndarray of shape (n_values,), float64
    """
    values = np.asarray(values)
    return histogram_row_weights(
        [(values, None, hist, bin_edges)], smoothing_coeff, "mean", _single=True
    )


def _check_agg(agg):
    if agg not in ("mean", "max", "geometric"):
        raise ValueError(f"Unsupported agg='{agg}'. Expected one of ['geometric','mean','max']")


def aggregate_weight_vectors(weight_vectors, agg):
    """Combine per-column weight vectors into one weight per row.

    Arithmetic mean ("mean"), maximum ("max") or geometric mean with a floor
    of 1e-12 under every factor ("geometric") of the stacked vectors. The
    floor and the logarithms are taken in place on the function's own stack,
    so no further (n_vectors, n_rows) temporaries are held.

    Parameters
    ----------
    weight_vectors : sequence of ndarray of shape (n_rows,)
    agg : {"mean", "max", "geometric"}

    Returns
    -------
    ndarray of shape (n_rows,) or None
        None when ``weight_vectors`` is empty (``agg`` is then not checked).
    """
    if len(weight_vectors) == 0:
        return None
    W = np.vstack(weight_vectors)
    _check_agg(agg)
    if agg == "mean":
        return np.mean(W, axis=0)
    if agg == "max":
        return np.max(W, axis=0)
    W = np.maximum(W, _GEOMETRIC_FLOOR, out=W if W.dtype.kind == "f" else None)
    np.log(W, out=W)
    return np.exp(np.mean(W, axis=0))


def _numpy_histogram_row_weights(columns, smoothing_coeff, agg):
    vectors = []
    for data, j, hist, bin_edges in columns:
        values = data if j is None else data[:, j]
        vectors.append(_numpy_bin_weights(values, hist, bin_edges, smoothing_coeff))
    return aggregate_weight_vectors(vectors, agg)


def _exact_in_float64(dtype):
    return (dtype.kind == "f" and dtype.itemsize <= 8) or (
        dtype.kind in "iu" and dtype.itemsize <= 4
    )


def _compares_as_float64(values_dtype, edges_dtype):
    """Whether searchsorted gives the same answers on float64 copies.

    True when NumPy itself compares in float64 (the common type of the two is
    float64) or when both convert to float64 exactly, which keeps every
    comparison as it was.
    """
    if values_dtype.kind not in "iuf" or edges_dtype.kind not in "iuf":
        return False
    if np.result_type(values_dtype, edges_dtype) == np.float64:
        return True
    return _exact_in_float64(values_dtype) and _exact_in_float64(edges_dtype)


def _native_table(values_dtype, hist, bin_edges, smoothing_coeff, agg):
    """Float64 edges and weight table of one column, or None for NumPy."""
    hist = np.asarray(hist)
    bin_edges = np.asarray(bin_edges)
    if hist.ndim != 1 or bin_edges.ndim != 1 or hist.dtype.kind not in "iuf":
        return None
    if len(hist) == 0:
        table = np.ones(1, dtype=float)
        edges = np.zeros(2, dtype=np.float64)
    else:
        if bin_edges.shape[0] != hist.shape[0] + 1:
            return None
        if not _compares_as_float64(values_dtype, bin_edges.dtype):
            return None
        # The kernel refuses edges that are not monotonic or hold NaN.
        edges = np.ascontiguousarray(bin_edges, dtype=np.float64)
        table = _inverse_counts(hist, smoothing_coeff)
        if table.dtype != np.float64:
            return None
    if agg == "geometric":
        table = np.log(np.maximum(table, _GEOMETRIC_FLOOR))
    return edges, np.ascontiguousarray(table)


def histogram_row_weights(columns, smoothing_coeff, agg, *, _single=False, _numpy=False):
    """Per-row histogram weights of several columns, aggregated.

    Every column contributes the inverse smoothed count of the bin of each of
    its values (see :func:`histogram_weights`); the per-column weights are
    combined per row by their arithmetic mean ("mean"), their maximum
    ("max") or their geometric mean with a floor of 1e-12 under every factor
    ("geometric"), column by column in list order. Memory stays O(n_rows).

    Parameters
    ----------
    columns : list of tuple (data, j, hist, bin_edges)
        ``data[:, j]`` (or ``data`` itself when ``j`` is None) are the values
        of the column, ``hist`` and ``bin_edges`` its histogram.
    smoothing_coeff : float
    agg : {"mean", "max", "geometric"}

    Returns
    -------
    ndarray of shape (n_rows,) or None
        None when ``columns`` is empty.
    """
    if len(columns) == 0:
        return None
    _check_agg(agg)
    plan = None if (_native is None or _numpy) else _native_plan(columns, smoothing_coeff, agg)
    if plan is None:
        if _single:
            data, j, hist, bin_edges = columns[0]
            return _numpy_bin_weights(
                data if j is None else data[:, j], hist, bin_edges, smoothing_coeff
            )
        return _numpy_histogram_row_weights(columns, smoothing_coeff, agg)
    n_rows, groups = plan
    acc = np.empty(n_rows, dtype=np.float64)
    combine = "max" if agg == "max" else "sum"
    initialized = False
    try:
        for matrix, cols, edges, tables in groups:
            _native.histogram_accumulate(matrix, cols, edges, tables, combine, initialized, acc)
            initialized = True
    except ValueError:  # edges out of order or NaN: NumPy's searchsorted decides
        return histogram_row_weights(columns, smoothing_coeff, agg, _single=_single, _numpy=True)
    if _single:
        return acc
    if agg == "mean":
        np.true_divide(acc, len(columns), out=acc)
    elif agg == "geometric":
        np.true_divide(acc, len(columns), out=acc)
        np.exp(acc, out=acc)
    return acc


def _native_plan(columns, smoothing_coeff, agg):
    """Group the columns into kernel calls, or None when NumPy must run.

    A float64 matrix in C order is read in place, column by column of the
    list; any other column is copied to float64 on its own (O(n_rows)).
    """
    n_rows = None
    groups = []
    for data, j, hist, bin_edges in columns:
        if not isinstance(data, np.ndarray) or data.dtype.kind not in "iuf":
            return None
        if j is None:
            if data.ndim != 1:
                return None
            values = data
        else:
            if data.ndim != 2 or isinstance(j, (bool, np.bool_)):
                return None
            if (
                not isinstance(j, (numbers.Integral, np.integer))
                or not -data.shape[1] <= j < data.shape[1]
            ):
                return None
            values = data[:, j]
        table = _native_table(data.dtype, hist, bin_edges, smoothing_coeff, agg)
        if table is None:
            return None
        if j is not None and data.dtype == np.float64 and data.flags.c_contiguous:
            matrix, col = data, int(j) % data.shape[1]
        else:
            matrix, col = np.ascontiguousarray(values, dtype=np.float64).reshape(-1, 1), 0
        if n_rows is None:
            n_rows = matrix.shape[0]
        elif matrix.shape[0] != n_rows:
            return None
        if groups and groups[-1][0] is matrix:
            group = groups[-1]
        else:
            group = (matrix, [], [], [])
            groups.append(group)
        group[1].append(col)
        group[2].append(table[0])
        group[3].append(table[1])
    # A single row is reduced by NumPy's pairwise summation: leave it to NumPy.
    if n_rows < 2 and len(columns) > 1:
        return None
    return n_rows, groups


# ---------------------------------------------------------------------------
# Mixture-of-experts confidence routing

_AGGREGATIONS = ("simple", "inverse_variance", "mixture")


def _numpy_moe_route(all_preds, all_stds, n_active, method, epsilon):
    if all_stds.ndim == 3:
        mean_stds = np.mean(all_stds, axis=2)
        active_indices = np.argsort(mean_stds, axis=0, kind="stable")[:n_active, :]
        gather_idx = active_indices[:, :, None]
        means = np.take_along_axis(all_preds, gather_idx, axis=0)
        stds = np.take_along_axis(all_stds, gather_idx, axis=0)
    else:
        active_indices = np.argsort(all_stds, axis=0, kind="stable")[:n_active, :]
        means = np.take_along_axis(all_preds, active_indices, axis=0)
        stds = np.take_along_axis(all_stds, active_indices, axis=0)
    if method == "simple":
        return simple_aggregation(means, stds)
    if method == "inverse_variance":
        return inverse_variance_aggregation(means, stds, epsilon)
    return mixture_aggregation(means, stds, epsilon)


def simple_aggregation(means, stds):
    """Mean of the means; root mean square of the standard deviations.

    ``means`` and ``stds`` have the expert axis first; the results drop it.
    """
    return np.mean(means, axis=0), np.sqrt(np.mean(stds**2, axis=0))


def inverse_variance_aggregation(means, stds, epsilon):
    """Means weighted by ``1 / (variance + epsilon)`` per position."""
    variances = stds**2
    inv_variances = 1.0 / (variances + epsilon)
    weights = inv_variances / np.sum(inv_variances, axis=0, keepdims=True)
    final_mean = np.sum(weights * means, axis=0)
    final_variance = 1.0 / np.sum(inv_variances, axis=0)
    return final_mean, np.sqrt(final_variance)


def mixture_aggregation(means, stds, epsilon, weights=None):
    """Mean and spread of the weighted mixture of the experts' answers.

    ``weights`` is None (equal weights) or one weight per expert, divided by
    their sum. The variance is ``sum_k w_k * (v_k + (m_k - mean)**2)``,
    floored at ``epsilon``.
    """
    variances = stds**2
    n_experts = means.shape[0]
    if weights is None:
        weights = np.ones(n_experts) / n_experts
    else:
        weights = np.asarray(weights)
        weights = weights / np.sum(weights)
    weights = weights.reshape((-1,) + (1,) * (means.ndim - 1))
    final_mean = np.sum(weights * means, axis=0)
    final_variance = np.sum(weights * (variances + (means - final_mean) ** 2), axis=0)
    final_variance = np.maximum(final_variance, epsilon)
    return final_mean, np.sqrt(final_variance)


def moe_route(all_preds, all_stds, n_active, method, epsilon):
    """Confidence routing: combine, per sample, the least uncertain experts.

    For every sample the ``n_active`` experts with the smallest standard
    deviation (averaged over the outputs for multi-output experts; NaN last,
    ties in expert order) are combined by ``method``: "simple" (mean and
    root mean square), "inverse_variance" (weights 1 / (s**2 + epsilon)) or
    "mixture" (equal weights; the mixture variance, the weighted sum of
    ``s**2 + (mean_k - mean)**2``, floored at ``epsilon``).

    Parameters
    ----------
    all_preds, all_stds : ndarray of shape (n_experts, n_samples[, n_outputs])
    n_active : int
    method : {"simple", "inverse_variance", "mixture"}
    epsilon : float

    Returns
    -------
    mean, std : ndarray of shape (n_samples[, n_outputs])
    """
    if method not in _AGGREGATIONS:
        raise ValueError(f"Unknown aggregation method: {method}")
    all_preds = np.asarray(all_preds)
    all_stds = np.asarray(all_stds)
    native = (
        _native is not None
        and _is_f64(all_preds, all_stds)
        and all_preds.shape == all_stds.shape
        and all_preds.ndim in (2, 3)
        and all_preds.shape[0] >= 1
        and isinstance(n_active, (numbers.Integral, np.integer))
        and not isinstance(n_active, (bool, np.bool_))
        and n_active >= 1
        and isinstance(epsilon, (numbers.Real, np.floating))
        and not isinstance(epsilon, (bool, np.bool_, np.longdouble))
        and np.prod(all_preds.shape[1:]) >= 2
    )
    if not native:
        return _numpy_moe_route(all_preds, all_stds, n_active, method, epsilon)
    if all_preds.ndim == 3:
        key = np.empty((0, 0), dtype=np.float64)  # the kernel averages the outputs
        means, stds = all_preds, all_stds
    else:
        key = all_stds
        means, stds = all_preds[:, :, None], all_stds[:, :, None]
    n_samples, n_outputs = means.shape[1], means.shape[2]
    out_mean = np.empty((n_samples, n_outputs), dtype=np.float64)
    out_std = np.empty((n_samples, n_outputs), dtype=np.float64)
    _native.moe_route(
        np.ascontiguousarray(means),
        np.ascontiguousarray(stds),
        np.ascontiguousarray(key),
        int(n_active),
        method,
        float(epsilon),
        out_mean,
        out_std,
    )
    if all_preds.ndim == 2:
        return out_mean.reshape(n_samples), out_std.reshape(n_samples)
    return out_mean, out_std
