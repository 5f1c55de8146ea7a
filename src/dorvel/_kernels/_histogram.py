"""Histogram weights: counts, bin weights and their combination into row weights."""

import numbers

import numpy as np

from ._base import _aligned, _is_count, _native, _Stage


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
    columns = [(np.asarray(values), None, hist, bin_edges)]
    return _HistogramRowWeights.run(columns, smoothing_coeff, "mean", True)


class _Histogram(_Stage):
    """``np.histogram(values, bins)``: the same counts and edges.

    For a number of bins or the name of a bin estimator NumPy's histogram
    spaces the bins evenly (``np.histogram_bin_edges`` gives their edges,
    and every error of NumPy's own) and counts the values with a formula of
    its own, not a search among the edges; the kernel counts with that same
    formula. It takes one-dimensional float64 values, copied first when
    they are not contiguous and aligned (as ``np.histogram`` flattens them
    into a copy); other values and arrays of edges go to ``np.histogram``
    itself.
    """

    @staticmethod
    def is_usable_for(values, bins):
        return (
            type(values) is np.ndarray
            and values.dtype == np.float64
            and values.ndim == 1
            and (isinstance(bins, str) or _is_count(bins))
        )

    @staticmethod
    def compute(values, bins):
        values = _aligned(values)
        edges = np.histogram_bin_edges(values, bins)
        span = edges[-1] - edges[0]
        if not (np.isfinite(span) and span > 0):
            return _Histogram.numpy(values, bins)
        hist = np.zeros(edges.shape[0] - 1, dtype=np.intp)
        _native.bin_counts(values, edges, hist)
        return hist, edges

    @staticmethod
    def numpy(values, bins):
        return np.histogram(values, bins=bins)


def histogram(values, bins):
    """``np.histogram(values, bins=bins)``, faster for evenly spaced bins.

    Parameters
    ----------
    values : array-like of shape (n_values,)
    bins : int, str or array-like
        As for :func:`numpy.histogram`.

    Returns
    -------
    hist : ndarray of shape (n_bins,)
    bin_edges : ndarray of shape (n_bins + 1,)
    """
    return _Histogram.run(values, bins)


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


def _edges_usable(values_dtype, hist, bin_edges):
    """Whether the kernel bins a column as NumPy's ``searchsorted`` does.

    Not when the edges are out of order or hold NaN: NumPy then decides
    where each value goes.
    """
    hist = np.asarray(hist)
    bin_edges = np.asarray(bin_edges)
    if hist.ndim != 1 or bin_edges.ndim != 1 or hist.dtype.kind not in "iuf":
        return False
    if len(hist) == 0:
        return True
    if bin_edges.shape[0] != hist.shape[0] + 1:
        return False
    if not _compares_as_float64(values_dtype, bin_edges.dtype):
        return False
    edges = bin_edges.astype(np.float64, copy=False)
    return bool((edges[1:] >= edges[:-1]).all())  # false for NaN too


def _native_table(hist, bin_edges, smoothing_coeff, agg):
    """Float64 edges and weight table of a column that the kernel bins."""
    hist = np.asarray(hist)
    if len(hist) == 0:
        table = np.ones(1, dtype=float)
        edges = np.zeros(2, dtype=np.float64)
    else:
        edges = _aligned(bin_edges, np.float64)
        table = _inverse_counts(hist, smoothing_coeff)
    if agg == "geometric":
        table = np.log(np.maximum(table, _GEOMETRIC_FLOOR))
    return edges, table


def _column_values(data, j):
    """The values of one listed column when the kernel can bin them, else None."""
    if not isinstance(data, np.ndarray) or data.dtype.kind not in "iuf":
        return None
    if j is None:
        return data if data.ndim == 1 else None
    if (
        data.ndim != 2
        or isinstance(j, (bool, np.bool_))
        or not isinstance(j, (numbers.Integral, np.integer))
        or not -data.shape[1] <= j < data.shape[1]
    ):
        return None
    return data[:, j]


class _HistogramRowWeights(_Stage):
    """Binning of every listed column and aggregation per row, in O(n_rows) memory.

    With ``single`` true the one listed column's weights are returned as
    they are (no aggregation).
    """

    @staticmethod
    def is_usable_for(columns, smoothing_coeff, agg, single=False):
        n_rows = None
        for data, j, hist, bin_edges in columns:
            values = _column_values(data, j)
            if values is None or not _edges_usable(data.dtype, hist, bin_edges):
                return False
            if n_rows is None:
                n_rows = values.shape[0]
            elif values.shape[0] != n_rows:
                return False
        # A single row is reduced by NumPy's pairwise summation: leave it to NumPy.
        return n_rows is not None and (n_rows >= 2 or len(columns) == 1)

    @staticmethod
    def compute(columns, smoothing_coeff, agg, single=False):
        # A float64 matrix in C order is read in place, column by column of
        # the list; any other column is copied to float64 on its own.
        groups = []
        for data, j, hist, bin_edges in columns:
            edges, table = _native_table(hist, bin_edges, smoothing_coeff, agg)
            if (
                j is not None
                and data.dtype == np.float64
                and data.flags.c_contiguous
                and data.flags.aligned
            ):
                matrix, col = data, int(j) % data.shape[1]
            else:
                values = _column_values(data, j)
                matrix, col = _aligned(values, np.float64).reshape(-1, 1), 0
            if not groups or groups[-1][0] is not matrix:
                groups.append((matrix, [], [], []))
            groups[-1][1].append(col)
            groups[-1][2].append(edges)
            groups[-1][3].append(table)
        acc = np.empty(groups[0][0].shape[0], dtype=np.float64)
        combine = "max" if agg == "max" else "sum"
        for g, (matrix, cols, edges, tables) in enumerate(groups):
            _native.histogram_accumulate(matrix, cols, edges, tables, combine, g > 0, acc)
        if single:
            return acc
        if agg in ("mean", "geometric"):
            np.true_divide(acc, len(columns), out=acc)
        if agg == "geometric":
            np.exp(acc, out=acc)
        return acc

    @staticmethod
    def numpy(columns, smoothing_coeff, agg, single=False):
        if single:
            data, j, hist, bin_edges = columns[0]
            values = data if j is None else data[:, j]
            return _numpy_bin_weights(values, hist, bin_edges, smoothing_coeff)
        return _numpy_histogram_row_weights(columns, smoothing_coeff, agg)


def histogram_row_weights(columns, smoothing_coeff, agg):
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
    return _HistogramRowWeights.run(columns, smoothing_coeff, agg)
