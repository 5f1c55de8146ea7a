"""Histogram-weighted resampling of a training set.

Each selected column (features, target or both) is binned; a row weighs the
inverse of the smoothed count of its bin, the per-column weights are combined
into one weight per row, and rows are drawn with probabilities proportional
to those weights, so that rows with rare values are favoured.  Alternatively
the rows are kept and balancing weights are returned.
"""

import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.utils._param_validation import Interval, Real, StrOptions, validate_params
from sklearn.utils.validation import (
    _check_sample_weight,
    _num_samples,
    check_array,
    check_is_fitted,
    check_random_state,
    check_X_y,
)

from ._meta_estimator_mixins import UnwrapMetaEstimatorMixin
from ._base import (
    _as_count,
    _check_count,
    _check_finite,
    _check_n_features_fitted_with,
    _check_non_negative,
    _check_sample_weight_mode,
    _fit_augmented,
    _keeps_earlier_fit,
    _n_rows,
    _predict,
    _real,
    _row_count,
    _row_weights,
    _take,
)
from .. import _kernels
from .._validation import _RealInterval


class _BinCount(_RealInterval):
    """The interval of numbers of bins, reading a NumPy bool as an integer.

    Python's ``True`` is an integer, and one bin; NumPy's ``True`` is read
    the same way (and ``False``, as 0, falls outside), with the message of
    the interval itself.  A fraction is compared as it is.
    """

    def is_satisfied_by(self, val):
        return super().is_satisfied_by(_as_count(val))


def _validate_histogram_params(n_bins, factor, smoothing_coeff):
    """Check the size factor and the smoothing coefficient.

    Parameters
    ----------
    n_bins : object
        Returned unchanged; not examined.
    factor : float
        Ratio of output rows to input rows; must be > 0.
    smoothing_coeff : float
        Added to every bin count; must be >= 0.

    Returns
    -------
    n_bins, factor, smoothing_coeff : tuple
        The three arguments, unchanged.

    Raises
    ------
    ValueError
        If ``factor <= 0.0`` (tested first) or ``smoothing_coeff < 0.0``.
    """
    if factor <= 0.0:
        raise ValueError(f"factor must be > 0.0, got {factor}")
    if smoothing_coeff < 0.0:
        raise ValueError(f"smoothing_coeff must be >= 0.0, got {smoothing_coeff}")
    return n_bins, factor, smoothing_coeff


def _ensure_1d_target(y):
    """Reduce a target to one dimension.

    A scalar becomes one element, a single-column 2-D target is flattened,
    anything else of more than one dimension is rejected.
    """
    y = np.asarray(y)
    if y.ndim == 0:
        return y.reshape(1)
    if y.ndim == 2:
        if y.shape[1] == 1:
            return y.ravel()
        raise ValueError(
            f"Target y must be 1D or 2D with single column, got shape {y.shape}"
        )
    if y.ndim > 2:
        raise ValueError(f"Target y must be 1D or 2D, got {y.ndim}D")
    return y


def _compute_histogram_weights_for_column(values, bins, smoothing_coeff):
    """Weight every value by the inverse smoothed count of its histogram bin.

    Parameters
    ----------
    values : array-like of shape (n,)
        One column of values.
    bins : int, str or array-like
        Handed to :func:`numpy.histogram` as its ``bins`` argument.
    smoothing_coeff : float
        Added to every bin count before inversion.

    Returns
    -------
    weights : ndarray of shape (n,), dtype float64
        ``1 / (count of the value's bin + smoothing_coeff)``.  Values beyond
        explicit edges take the nearest end bin.  A histogram of no bins
        gives weight 1.0 everywhere.

    Warns
    -----
    RuntimeWarning
        When the requested binning runs out of memory and 100 bins are used
        instead.
    """
    values, hist, bin_edges = _column_histogram(values, bins)
    return _kernels.histogram_weights(values, hist, bin_edges, smoothing_coeff)


def _column_histogram(values, bins):
    """Histogram of one column, with the 100-bin fallback on MemoryError.

    Returns ``(values, hist, bin_edges)``, ``values`` as a NumPy array.
    """
    values = np.asarray(values)
    try:
        hist, bin_edges = _kernels.histogram(values, bins)
    except MemoryError:
        hist, bin_edges = _kernels.histogram(values, 100)
        warnings.warn(
            "bin calculation failed due to MemoryError. Falling back to 100 bins.",
            RuntimeWarning,
        )
    return values, hist, bin_edges


def _aggregate_weights(weight_vectors, agg):
    """Combine per-column weight vectors into one weight per row.

    Parameters
    ----------
    weight_vectors : sequence of ndarray of shape (n,)
        One vector per column.
    agg : {"mean", "max", "geometric"}
        Arithmetic mean, maximum, or geometric mean (every factor raised to
        at least 1e-12 first).  Compared exactly, case-sensitively.

    Returns
    -------
    weights : ndarray of shape (n,) or None
        None when ``weight_vectors`` is empty.

    Raises
    ------
    ValueError
        For any other ``agg`` (only when there is at least one vector).
    """
    return _kernels.aggregate_weight_vectors(weight_vectors, agg)


# The bin-width estimators of :func:`numpy.histogram`, by name.
_BIN_ESTIMATORS = ("auto", "doane", "fd", "rice", "scott", "sqrt", "stone", "sturges")


def _check_bins(name, bins):
    """Refuse bins that :func:`numpy.histogram` would reject or misread.

    A number of bins must be an integer, and no more than an array can
    hold; a bool, Python's or NumPy's, counts as the integer it stands for.
    A string must name one of NumPy's bin-width estimators (letter case
    counts).  An array of edges must be one-dimensional, hold real
    numbers that do not decrease, and hold no NaN (NumPy would accept it
    and bin nothing sensibly).  Each refusal names the parameter ``name``;
    None is left to the caller.

    Returns
    -------
    bins : object
        ``bins`` itself, or the plain int a bool stands for.
    """
    if bins is None:
        return bins
    if isinstance(bins, str):
        if bins not in _BIN_ESTIMATORS:
            raise ValueError(
                f"{name} must be a number of bins, one of the bin-width "
                f"estimators {_BIN_ESTIMATORS} or an array of bin edges, "
                f"got {bins!r}"
            )
        return bins
    if np.ndim(bins) == 0:
        bins = _as_count(bins)
        if not isinstance(bins, numbers.Integral):
            raise TypeError(
                f"{name} must be an integer, a string or an array of bin "
                f"edges, got {bins!r}"
            )
        _check_count(bins, name, bins, "bins")
        return bins
    edges = np.asarray(bins)
    if edges.ndim != 1:
        raise ValueError(
            f"{name} must be one-dimensional when it gives bin edges, got "
            f"an array of shape {edges.shape}"
        )
    if edges.dtype.kind in "fc" and np.isnan(edges).any():
        raise ValueError(f"{name} must not contain NaN, got {bins!r}")
    not_real = TypeError(f"{name} must hold real numbers as bin edges, got {bins!r}")
    if edges.dtype.kind in "cMSUV":  # complex, dates, text
        raise not_real
    try:
        decreasing = bool(np.any(edges[:-1] > edges[1:]))
    except TypeError:  # objects without an order
        raise not_real from None
    if decreasing:
        raise ValueError(f"{name} must increase monotonically, got {bins!r}")
    return bins


def _check_numeric_target(y):
    """Raise unless the target holds numbers that can be binned."""
    if y.dtype.kind in "biuf":
        return
    if y.dtype.kind == "O":
        try:
            y.astype(np.float64)
            return
        except (TypeError, ValueError):
            pass
    raise ValueError(
        "Histogram weighting of the target needs numeric y, got dtype "
        f"{y.dtype}; use target='x' to resample non-numeric labels"
    )


def _stacking_dtype(A):
    """``A`` in the dtype that stacking it with rows of its own gives.

    NumPy's ``vstack`` and ``concatenate`` return native byte order: an
    array of another byte order is converted (copied) first; any other
    array is returned as it is.
    """
    dtype = np.result_type(A.dtype)
    return A if A.dtype == dtype else A.astype(dtype)


def _is_zero_dim(y):
    """Whether ``y`` is a scalar-like value without a length."""
    if hasattr(y, "ndim"):
        return y.ndim == 0
    return not hasattr(y, "__len__")


def _n_columns(X):
    """Column count of a non-empty ``X`` (1 when it offers no second dimension)."""
    shape = getattr(X, "shape", None)
    if shape is None:
        try:
            shape = np.shape(X)
        except ValueError:
            shape = ()
    return shape[1] if len(shape) >= 2 else 1


@validate_params(
    {
        "X": ["array-like"],
        "y": ["array-like"],
        "n_bins": [_BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "random_state": ["random_state"],
        "factor": [_RealInterval(Real, 0.0, None, closed="neither")],
        "shuffle": ["boolean"],
        "smoothing_coeff": [_RealInterval(Real, 0.0, None, closed="left")],
        "target": [str],
        "x_bins": [None, _BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "y_bins": [None, _BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "agg": [str],
    },
    prefer_skip_nested_validation=True,
)
def histogram_augment(
    X,
    y,
    n_bins="auto",
    random_state=None,
    factor=10.0,
    shuffle=True,
    smoothing_coeff=1.0,
    target="y",
    x_bins=None,
    y_bins=None,
    agg="geometric",
    *,
    sample_weight=None,
    sample_weight_mode="passthrough",
):
    """Resize a training set by drawing rows that fall in sparse histogram bins.

    Every column selected by ``target`` is binned; a row weighs
    ``1 / (count of its bin + smoothing_coeff)`` in that column.  The
    per-column weights are combined with ``agg`` and normalised into draw
    probabilities.  In "passthrough" mode the output holds
    ``round(n_samples * factor)`` rows (at least one): when shrinking, that
    many distinct rows drawn with these probabilities; when growing, all
    original rows followed by rows drawn with replacement.  In "generate"
    mode the rows are kept and per-row weights summing to the output size
    are returned instead.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        Training rows.
    y : array-like of shape (n_samples,) or (n_samples, n_outputs)
        Targets, without NaN, infinite or complex values whatever
        ``target`` says.  They are binned as given, so they must be numeric
        when ``target`` includes "y"; other labels (text, say) are resampled
        with ``target="x"``.
    n_bins : int, str or array-like, default="auto"
        Bins of every column whose side has no bins of its own: a number of
        bins (an integer, no more than an array can hold; a bool counts as
        the integer it stands for), the name of one of
        :func:`numpy.histogram`'s bin-width estimators, or increasing bin
        edges without NaN.
    random_state : int, RandomState instance or None, default=None
        Source of all draws of the call.
    factor : float, default=10.0
        Ratio of output rows to input rows (rounded half to even); positive
        and finite, asking for no more rows than an array can hold.
    shuffle : bool, default=True
        Whether the output rows are permuted.
    smoothing_coeff : float, default=1.0
        Added to every bin count before inversion; non-negative and finite.
    target : {"x", "y", "xy"}, default="y"
        Which columns are binned (case-insensitive).
    x_bins, y_bins : int, str, array-like or None, default=None
        Bins of the feature columns and of the target columns; None uses
        ``n_bins``.
    agg : {"geometric", "mean", "max"}, default="geometric"
        How the weights of several columns are combined (case-sensitive).
    sample_weight : array-like of shape (n_samples,), default=None
        Weights of the input rows, one real number per row.
    sample_weight_mode : {"passthrough", "generate"}, default="passthrough"
        "passthrough": given weights follow their rows (None stays None).
        "generate": rows are kept and weights ``1 + k * p_i`` (growing by
        ``k`` rows) or ``n_target * p_i`` (shrinking) are returned,
        multiplied by any given weights and rescaled to sum to the output
        size; when that sum is not finite or at most 1e-12 every row weighs
        ``n_target / n_samples``.  Case-insensitive.

    Returns
    -------
    X_out : ndarray of shape (n_out, n_features)
    y_out : ndarray of shape (n_out,) or (n_out, n_outputs)
        One-dimensional when ``y`` was.
    sample_weight_out : ndarray of shape (n_out,) or None
        Weights of the output rows.

    Notes
    -----
    When the output size equals the input size the rows come back (permuted
    when ``shuffle`` is true) with the given weights or None, in every mode:
    no weights are generated and no histogram is computed.  Empty input
    returns empty arrays with a ``UserWarning``.

    Examples
    --------
    >>> import numpy as np
    >>> from dorvel.augmentation import histogram_augment
    >>> X = np.arange(8.0).reshape(-1, 1)
    >>> y = np.array([0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 5.0])
    >>> X_aug, y_aug, sw = histogram_augment(X, y, n_bins=2, factor=2.0,
    ...                                      random_state=0)
    >>> X_aug.shape, y_aug.shape, sw is None
    ((16, 1), (16,), True)
    >>> _, _, w = histogram_augment(X, y, n_bins=2, factor=2.0,
    ...                             sample_weight_mode="generate")
    >>> w.round(3)
    array([1.727, 1.727, 1.727, 1.727, 1.727, 1.727, 1.727, 3.909])
    """
    n_bins, factor, smoothing_coeff = _validate_histogram_params(
        n_bins, factor, smoothing_coeff
    )
    _check_finite("smoothing_coeff", smoothing_coeff)
    n_bins, x_bins, y_bins = (
        _check_bins(name, bins)
        for name, bins in (("n_bins", n_bins), ("x_bins", x_bins), ("y_bins", y_bins))
    )

    # A scalar target has no rows to pair with X.
    if _is_zero_dim(y):
        raise ValueError("Target y must be 1D or 2D, got 0D")

    x_is_empty = _n_rows(X) == 0
    if x_is_empty or len(y) == 0:
        y_is_empty = len(y) == 0 if x_is_empty else True
        if x_is_empty and not y_is_empty and hasattr(X, "shape"):
            if len(X.shape) < 2:
                raise ValueError(
                    f"X must be 2D, got an empty array of shape {X.shape} "
                    f"while y has {len(y)} samples"
                )
        warnings.warn("Input data is empty. Returning empty arrays.", UserWarning)
        if x_is_empty and y_is_empty:
            X_empty = np.array([]).reshape(0, 1)
        elif x_is_empty:
            n_columns = X.shape[1] if hasattr(X, "shape") else 1
            X_empty = np.array([]).reshape(0, n_columns)
        else:
            X_empty = np.empty((0, _n_columns(X)))
        y_empty = np.array([])
        sw_empty = np.array([])
        return X_empty, y_empty, sw_empty

    X = check_array(X, accept_sparse=False, ensure_2d=True)

    y_arr = np.asarray(y)
    if y_arr.ndim == 0:
        y_arr = y_arr.reshape(1)
    elif y_arr.ndim > 2:
        raise ValueError(f"Target y must be 1D or 2D, got {y_arr.ndim}D")

    n_samples = _num_samples(X)
    y_len = y_arr.shape[0]
    if n_samples != y_len:
        raise ValueError(
            "X and y have inconsistent numbers of samples: "
            f"X has {n_samples} samples, y has {y_len} samples"
        )

    # The target is checked like the features (no NaN, infinity or complex
    # values) whether or not it is binned.
    check_array(
        y_arr, ensure_2d=False, dtype=None, ensure_min_features=0, input_name="y"
    )

    mode = _check_sample_weight_mode(
        sample_weight_mode, ("passthrough", "consume", "generate")
    )
    if mode == "consume":
        raise ValueError(
            "histogram_augment does not support sample_weight_mode='consume'"
        )

    n_rows = n_samples * _real("factor", factor)
    n_target = max(1, _row_count(n_rows, "factor", factor))
    rng = check_random_state(random_state)

    if n_target == n_samples:
        # Given weights come back with their rows, in every mode.
        sw = None if sample_weight is None else _row_weights(sample_weight, n_samples)
        if shuffle:
            combined_indices = _kernels.permutation(rng, n_samples)
            X_out = X[combined_indices]
            y_out = y_arr[combined_indices]
            return X_out, y_out, _take(sw, combined_indices)
        return X.copy(), y_arr.copy(), sw

    target_lower = str(target).lower()
    if target_lower not in ("x", "y", "xy"):
        raise ValueError("target must be one of {'x','y','xy'}")

    if target_lower in ("y", "xy"):
        _check_numeric_target(y_arr)

    x_bins_eff = n_bins if x_bins is None else x_bins
    y_bins_eff = n_bins if y_bins is None else y_bins

    # Every weighted column's histogram first, in column order; then the
    # per-row weights of all columns are combined in one streaming pass
    # (the same values as stacking the per-column weight vectors and
    # reducing them with ``_aggregate_weights``, in O(n_samples) memory).
    columns = []
    if target_lower in ("x", "xy"):
        for j in range(X.shape[1]):
            _, hist, bin_edges = _column_histogram(X[:, j], x_bins_eff)
            columns.append((X, j, hist, bin_edges))
    if target_lower in ("y", "xy"):
        if y_arr.ndim == 1:
            _, hist, bin_edges = _column_histogram(y_arr, y_bins_eff)
            columns.append((y_arr, None, hist, bin_edges))
        else:
            for t in range(y_arr.shape[1]):
                _, hist, bin_edges = _column_histogram(y_arr[:, t], y_bins_eff)
                columns.append((y_arr, t, hist, bin_edges))

    aggregated_weights = _kernels.histogram_row_weights(columns, smoothing_coeff, agg)

    if aggregated_weights is None:
        warnings.warn(
            "No weights computed; defaulting to uniform sampling.", UserWarning
        )
        sampling_probas = np.ones(n_samples, dtype=float) / float(n_samples)
    else:
        total = float(np.sum(aggregated_weights))
        if not np.isfinite(total) or total <= 1e-12:
            warnings.warn(
                "Sum of sampling weights is invalid or near zero. "
                "Defaulting to uniform sampling.",
                UserWarning,
            )
            sampling_probas = np.ones(n_samples, dtype=float) / float(n_samples)
        else:
            aggregated_weights /= total
            sampling_probas = aggregated_weights

    if mode == "generate":
        if n_target > n_samples:
            k = n_target - n_samples
            w = np.ones(n_samples, dtype=float) + k * sampling_probas
        else:
            w = float(n_target) * sampling_probas
        if sample_weight is not None:
            # NaN and infinite weights are multiplied in; the rescale below
            # then falls back to uniform weights.
            sw = _check_non_negative(_row_weights(sample_weight, n_samples))
            w = w * sw
        total_w = float(np.sum(w))
        if not np.isfinite(total_w) or total_w <= 1e-12:
            w = np.ones(n_samples, dtype=float) * (float(n_target) / float(n_samples))
        else:
            scale = float(n_target) / total_w
            w = scale * w
        return X.copy(), y_arr.copy(), w

    # "passthrough": given weights travel with their rows.
    sw = None if sample_weight is None else _row_weights(sample_weight, n_samples)

    if n_target < n_samples:
        # Drawn from range(n_samples): the draws and positions of a draw
        # from np.arange(n_samples), without indexing that array by them.
        indices = _kernels.choice_without_replacement(
            rng, n_samples, n_target, sampling_probas
        )
        order = _kernels.permutation(rng, n_target) if shuffle else None
        # Each output row is written once, straight into its (permuted) place.
        X_sub, y_sub = _kernels.gather_stack(X, indices, order, y=y_arr, keep=False)
        return X_sub, y_sub, _take(sw, indices[order] if shuffle else indices)

    # The source row of every output row: the original rows, then the drawn
    # ones, shuffled as a whole.  A shuffle moves entries whatever their
    # values, so this is the stacked block's order after the same draws, and
    # each output row is written once, straight from its source row.
    rows = np.empty(n_target, dtype=np.int64)
    # Drawn from range(n_samples): the draws and positions of a draw from
    # np.arange(n_samples), without indexing that array by them.  The
    # probabilities are this function's own: the draw may use their memory.
    _kernels.weighted_choice(
        rng,
        n_samples,
        n_target - n_samples,
        sampling_probas,
        out=rows[n_samples:],
        overwrite_p=True,
    )
    # Working memory goes before the output is made.
    del sampling_probas, aggregated_weights
    rows[:n_samples] = np.arange(n_samples)
    if shuffle:
        _kernels.shuffle(rng, rows)
    # The rows of the stacked block, in the dtypes of NumPy's stacking.
    X_combined, y_combined = _kernels.gather_stack(
        _stacking_dtype(X), rows, y=_stacking_dtype(y_arr), keep=False
    )
    return X_combined, y_combined, _take(sw, rows)


def _augment(meta, X, y, sample_weight):
    """``histogram_augment`` with the parameters of the meta-estimator ``meta``."""
    return histogram_augment(
        X,
        y,
        n_bins=meta.n_bins,
        random_state=meta.random_state,
        factor=meta.factor,
        shuffle=meta.shuffle,
        smoothing_coeff=meta.smoothing_coeff,
        target=meta.target,
        x_bins=meta.x_bins,
        y_bins=meta.y_bins,
        agg=meta.agg,
        sample_weight=sample_weight,
        sample_weight_mode=meta.sample_weight_mode,
    )


class HistogramAugmentedRegressor(RegressorMixin, UnwrapMetaEstimatorMixin, BaseEstimator):
    """Regressor fitted on a histogram-augmented copy of its training set.

    ``fit`` validates the data, resizes or reweights it with
    :func:`histogram_augment` and fits a clone of ``estimator`` on the
    result; ``predict`` delegates to that clone.

    Parameters
    ----------
    estimator : estimator object
        The regressor to clone and fit on the augmented data.
    n_bins : int, str or array-like, default="auto"
        Bins of every column whose side has no bins of its own.
    random_state : int, RandomState instance or None, default=None
        Handed to :func:`histogram_augment` unchanged, so an integer gives
        the same augmentation on every fit.
    factor : float, default=10.0
        Ratio of augmented rows to training rows.
    shuffle : bool, default=True
        Whether the augmented rows are permuted.
    smoothing_coeff : float, default=1.0
        Added to every bin count before inversion.
    target : {"x", "y", "xy"}, default="y"
        Which columns are binned.
    x_bins, y_bins : int, str, array-like or None, default=None
        Bins of the feature and target columns; None uses ``n_bins``.
    agg : {"geometric", "mean", "max"}, default="geometric"
        How the weights of several columns are combined.
    sample_weight_mode : {"passthrough", "generate"}, default="passthrough"
        "passthrough" resamples rows; "generate" keeps them and fits the
        clone with generated balancing weights.
    store_augmented : bool, default=False
        Whether to keep the augmented data as ``augmented_X_`` and
        ``augmented_y_``.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of ``estimator``.
    n_features_in_ : int
        Number of features seen during fit.
    n_outputs_ : int
        Number of target columns seen during fit.
    augmented_X_ : ndarray of shape (n_augmented, n_features)
        Augmented training rows (only when ``store_augmented`` is true).
    augmented_y_ : ndarray of shape (n_augmented,) or (n_augmented, n_outputs)
        Augmented targets (only when ``store_augmented`` is true).

    See Also
    --------
    histogram_augment : The augmentation applied in ``fit``.
    HistogramAugmentedClassifier : The classifier counterpart.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.linear_model import LinearRegression
    >>> from dorvel.augmentation import HistogramAugmentedRegressor
    >>> X = np.arange(10.0).reshape(-1, 1)
    >>> y = 2.0 * X.ravel() + 1.0
    >>> reg = HistogramAugmentedRegressor(LinearRegression(), factor=3.0,
    ...                                   random_state=0, store_augmented=True)
    >>> reg.fit(X, y).augmented_X_.shape
    (30, 1)
    >>> reg.predict([[20.0]]).round(6)
    array([41.])
    """

    _parameter_constraints = {
        "estimator": [BaseEstimator],
        "n_bins": [_BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "random_state": ["random_state"],
        "factor": [_RealInterval(Real, 0.0, None, closed="neither")],
        "shuffle": ["boolean"],
        "smoothing_coeff": [_RealInterval(Real, 0.0, None, closed="left")],
        "target": [str],
        "x_bins": [None, _BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "y_bins": [None, _BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "agg": [str],
        "sample_weight_mode": [StrOptions({"passthrough", "generate"})],
        "store_augmented": ["boolean"],
    }

    def __init__(
        self,
        estimator,
        n_bins="auto",
        random_state=None,
        factor=10.0,
        shuffle=True,
        smoothing_coeff=1.0,
        target="y",
        x_bins=None,
        y_bins=None,
        agg="geometric",
        sample_weight_mode="passthrough",
        store_augmented=False,
    ):
        self.estimator = estimator
        self.n_bins = n_bins
        self.random_state = random_state
        self.factor = factor
        self.shuffle = shuffle
        self.smoothing_coeff = smoothing_coeff
        self.target = target
        self.x_bins = x_bins
        self.y_bins = y_bins
        self.agg = agg
        self.sample_weight_mode = sample_weight_mode
        self.store_augmented = store_augmented

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Augment the training set and fit a clone of ``estimator`` on it.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training rows.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Numeric targets.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the training rows, validated before augmentation.

        Returns
        -------
        self : object
            The fitted regressor.
        """
        return _fit_augmented(
            self, X, y, sample_weight, _augment,
            validate_sample_weight=True, multi_output=True, y_numeric=True,
        )

    def predict(self, X):
        """Predict with the fitted clone of ``estimator``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to predict.

        Returns
        -------
        y_pred : ndarray
            Whatever ``estimator_.predict`` returns.
        """
        return _predict(self, X, _check_n_features_fitted_with)


class HistogramAugmentedClassifier(ClassifierMixin, UnwrapMetaEstimatorMixin, BaseEstimator):
    """Classifier fitted on a histogram-augmented copy of its training set.

    ``fit`` validates the data, resizes or reweights it with
    :func:`histogram_augment` and fits a clone of ``estimator`` on the
    result; ``predict`` delegates to that clone.  With ``target`` "y" or
    "xy" the class labels themselves are binned, so they must be numeric.

    Parameters
    ----------
    estimator : estimator object
        The classifier to clone and fit on the augmented data.
    n_bins : int, str or array-like, default="auto"
        Bins of every column whose side has no bins of its own.
    random_state : int, RandomState instance or None, default=None
        Handed to :func:`histogram_augment` unchanged.
    factor : float, default=10.0
        Ratio of augmented rows to training rows.
    shuffle : bool, default=True
        Whether the augmented rows are permuted.
    smoothing_coeff : float, default=1.0
        Added to every bin count before inversion.
    target : {"x", "y", "xy"}, default="y"
        Which columns are binned.
    x_bins, y_bins : int, str, array-like or None, default=None
        Bins of the feature and label columns; None uses ``n_bins``.
    agg : {"geometric", "mean", "max"}, default="geometric"
        How the weights of several columns are combined.
    sample_weight_mode : {"passthrough", "generate"}, default="passthrough"
        "passthrough" resamples rows; "generate" keeps them and fits the
        clone with generated balancing weights.
    store_augmented : bool, default=False
        Whether to keep the augmented data as ``augmented_X_`` and
        ``augmented_y_``.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of ``estimator``.
    classes_ : ndarray of shape (n_classes,)
        Sorted unique training labels.
    n_features_in_ : int
        Number of features seen during fit.
    augmented_X_ : ndarray of shape (n_augmented, n_features)
        Augmented training rows (only when ``store_augmented`` is true).
    augmented_y_ : ndarray of shape (n_augmented,)
        Augmented labels (only when ``store_augmented`` is true).

    See Also
    --------
    histogram_augment : The augmentation applied in ``fit``.
    HistogramAugmentedRegressor : The regressor counterpart.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.tree import DecisionTreeClassifier
    >>> from dorvel.augmentation import HistogramAugmentedClassifier
    >>> X = np.array([[0.0], [1.0], [2.0], [3.0], [10.0], [11.0]])
    >>> y = np.array([0, 0, 0, 0, 1, 1])
    >>> clf = HistogramAugmentedClassifier(DecisionTreeClassifier(random_state=0),
    ...                                    factor=2.0, random_state=0)
    >>> clf.fit(X, y).classes_
    array([0, 1])
    >>> clf.predict([[0.5], [10.5]])
    array([0, 1])
    """

    _parameter_constraints = {
        "estimator": [BaseEstimator],
        "n_bins": [_BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "random_state": ["random_state"],
        "factor": [_RealInterval(Real, 0.0, None, closed="neither")],
        "shuffle": ["boolean"],
        "smoothing_coeff": [_RealInterval(Real, 0.0, None, closed="left")],
        "target": [str],
        "x_bins": [None, _BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "y_bins": [None, _BinCount(Real, 1, None, closed="left"), str, "array-like"],
        "agg": [str],
        "sample_weight_mode": [StrOptions({"passthrough", "generate"})],
        "store_augmented": ["boolean"],
    }

    def __init__(
        self,
        estimator,
        n_bins="auto",
        random_state=None,
        factor=10.0,
        shuffle=True,
        smoothing_coeff=1.0,
        target="y",
        x_bins=None,
        y_bins=None,
        agg="geometric",
        sample_weight_mode="passthrough",
        store_augmented=False,
    ):
        self.estimator = estimator
        self.n_bins = n_bins
        self.random_state = random_state
        self.factor = factor
        self.shuffle = shuffle
        self.smoothing_coeff = smoothing_coeff
        self.target = target
        self.x_bins = x_bins
        self.y_bins = y_bins
        self.agg = agg
        self.sample_weight_mode = sample_weight_mode
        self.store_augmented = store_augmented

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Augment the training set and fit a clone of ``estimator`` on it.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training rows.
        y : array-like of shape (n_samples,)
            Class labels (numeric when ``target`` includes "y").
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the training rows, handed to the augmentation as
            given.

        Returns
        -------
        self : object
            The fitted classifier.
        """
        return _fit_augmented(self, X, y, sample_weight, _augment, multi_output=False)

    def predict(self, X):
        """Predict with the fitted clone of ``estimator``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to predict.

        Returns
        -------
        y_pred : ndarray
            Whatever ``estimator_.predict`` returns.
        """
        return _predict(self, X, _check_n_features_fitted_with)
