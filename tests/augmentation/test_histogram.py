"""Tests of histogram augmentation: weights, histogram_augment and its wrappers."""

import re
import warnings

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from numpy.testing import assert_allclose, assert_array_equal
from sklearn import config_context
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils._param_validation import InvalidParameterError

from dorvel.augmentation import (
    HistogramAugmentedClassifier,
    HistogramAugmentedRegressor,
    histogram_augment,
)
from dorvel import _kernels
from dorvel.augmentation import _histogram_augmentation as hmod
from dorvel.augmentation._histogram_augmentation import (
    _aggregate_weights,
    _compute_histogram_weights_for_column,
    _ensure_1d_target,
    _validate_histogram_params,
)

MODULE_FILE = hmod.__file__


def exact(msg):
    """Pattern matching ``msg`` exactly."""
    return "^" + re.escape(msg) + "$"


# --------------------------------------------------------------------------
# Independent references
# --------------------------------------------------------------------------


def ref_bin_weights(values, bins, smoothing):
    """Weights from np.histogram counts, bins assigned by a plain loop."""
    values = np.asarray(values, dtype=float)
    hist, edges = np.histogram(values, bins)
    n_bins = len(hist)
    if n_bins == 0:
        return np.ones(len(values))
    out = []
    for v in values:
        i = 0
        while i < n_bins - 1 and v >= edges[i + 1]:
            i += 1
        out.append(1.0 / (hist[i] + smoothing))
    return np.array(out)


def ref_aggregate(vectors, agg):
    W = np.array(vectors, dtype=float)
    if agg == "mean":
        return W.sum(axis=0) / len(vectors)
    if agg == "max":
        return W.max(axis=0)
    return np.prod(np.maximum(W, 1e-12), axis=0) ** (1.0 / len(vectors))


def ref_probas(X, y, target="y", n_bins="auto", x_bins=None, y_bins=None,
               smoothing=1.0, agg="geometric"):
    X = np.asarray(X, dtype=float)
    y = np.asarray(y)
    n = X.shape[0]
    xb = n_bins if x_bins is None else x_bins
    yb = n_bins if y_bins is None else y_bins
    columns = []
    if "x" in target.lower():
        columns += [(X[:, j], xb) for j in range(X.shape[1])]
    if "y" in target.lower():
        if y.ndim == 1:
            columns.append((y, yb))
        else:
            columns += [(y[:, t], yb) for t in range(y.shape[1])]
    if not columns:
        return np.full(n, 1.0 / n)
    a = ref_aggregate([ref_bin_weights(c, b, smoothing) for c, b in columns], agg)
    total = a.sum()
    if not np.isfinite(total) or total <= 1e-12:
        return np.full(n, 1.0 / n)
    return a / total


def ref_passthrough_indices(n, n_target, p, seed, shuffle):
    """Row positions of the output, drawn from a fresh RandomState."""
    rs = np.random.RandomState(seed)
    if n_target == n:
        idx = np.arange(n)
        if shuffle:
            rs.shuffle(idx)
        return idx
    if n_target < n:
        idx = rs.choice(np.arange(n), size=n_target, replace=False, p=p)
        if shuffle:
            idx = idx[rs.permutation(n_target)]
        return idx
    drawn = rs.choice(np.arange(n), size=n_target - n, replace=True, p=p)
    idx = np.concatenate([np.arange(n), drawn])
    if shuffle:
        order = np.arange(n_target)
        rs.shuffle(order)
        idx = idx[order]
    return idx


def ref_generate(n, n_target, p, sw=None):
    w = 1.0 + (n_target - n) * p if n_target > n else n_target * p
    if sw is not None:
        w = w * np.asarray(sw, dtype=float)
    total = w.sum()
    if not np.isfinite(total) or total <= 1e-12:
        return np.full(n, n_target / n)
    return w * (n_target / total)


def make_data(n=12, n_features=2, seed=0, y_ndim=1):
    """X whose first column is the row id; skewed targets."""
    rs = np.random.RandomState(seed)
    X = np.column_stack([np.arange(n, dtype=float)]
                        + [rs.normal(size=n) for _ in range(n_features - 1)])
    y = rs.exponential(size=n)
    if y_ndim == 2:
        y = np.column_stack([y, rs.normal(size=n)])
    return X, y


# --------------------------------------------------------------------------
# Private numeric helpers
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "factor, coeff, message",
    [
        (0.0, 1.0, "factor must be > 0.0, got 0.0"),
        (-2, -1, "factor must be > 0.0, got -2"),
        (2, -1, "smoothing_coeff must be >= 0.0, got -1"),
    ],
)
def test_validate_histogram_params_errors(factor, coeff, message):
    with pytest.raises(ValueError, match=exact(message)):
        _validate_histogram_params("auto", factor, coeff)


@pytest.mark.parametrize("n_bins", ["auto", 7, [0.0, 1.0, 2.0]])
def test_validate_histogram_params_returns_same_objects(n_bins):
    out = _validate_histogram_params(n_bins, 2.0, 0.0)
    assert out[0] is n_bins and out[1:] == (2.0, 0.0)
    # NaN compares false and passes.
    assert np.isnan(_validate_histogram_params(n_bins, np.nan, np.nan)[1])


@pytest.mark.parametrize(
    "values, bins, coeff, expected",
    [
        ([0, 0, 0, 1], 2, 1.0, [0.25, 0.25, 0.25, 0.5]),
        ([0, 0, 0, 1], 2, 0.0, [1 / 3, 1 / 3, 1 / 3, 1.0]),
        ([-5, 0.5, 7], [0.0, 1.0, 2.0], 1.0, [0.5, 0.5, 1.0]),
        ([-5, 0.5, 7], [0.0], 1.0, [1.0, 1.0, 1.0]),
        ([3.0, 3.0, 3.0], 4, 1.0, [0.25, 0.25, 0.25]),
    ],
)
def test_column_weights_documented_cases(values, bins, coeff, expected):
    w = _compute_histogram_weights_for_column(values, bins, coeff)
    assert w.dtype == np.float64 and w.shape == (len(values),)
    assert_allclose(w, expected, rtol=1e-15)


def test_column_weights_zero_coeff_outside_edges_gives_infinity():
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        w = _compute_histogram_weights_for_column(
            np.array([-5, 0.5, 7]), [0.0, 1.0, 2.0], 0.0
        )
    assert_array_equal(w, [1.0, 1.0, np.inf])


@pytest.mark.parametrize("bins", ["auto", "sturges", 1, 3, 10, [-1.0, 0.0, 0.3, 2.0]])
@pytest.mark.parametrize("coeff", [0.5, 2.0])
def test_column_weights_match_reference(bins, coeff):
    rs = np.random.RandomState(3)
    values = np.concatenate([rs.normal(size=40), [0.0, 0.3, 2.0, 5.0]])
    values_before = values.copy()
    w = _compute_histogram_weights_for_column(values, bins, coeff)
    assert_allclose(w, ref_bin_weights(values, bins, coeff), rtol=1e-15)
    assert_array_equal(values, values_before)
    assert not np.shares_memory(w, values)


def test_column_weights_memory_fallback(monkeypatch):
    real = _kernels.histogram
    calls = []

    def fake(values, bins):
        calls.append(bins)
        if len(calls) == 1:
            raise np._core._exceptions._ArrayMemoryError((10**13,), np.dtype(float))
        return real(values, bins)

    monkeypatch.setattr(_kernels, "histogram", fake)
    values = np.random.RandomState(0).normal(size=500)
    with pytest.warns(RuntimeWarning) as record:
        w = _compute_histogram_weights_for_column(values, 10**12, 1.0)
    assert calls == [10**12, 100]
    assert len(record) == 1
    assert str(record[0].message) == (
        "bin calculation failed due to MemoryError. Falling back to 100 bins."
    )
    assert record[0].filename == MODULE_FILE
    monkeypatch.setattr(np, "histogram", real)
    assert_allclose(w, ref_bin_weights(values, 100, 1.0), rtol=1e-15)


def test_column_weights_second_failure_passes_through(monkeypatch):
    def fake(values, bins):
        if bins == 100:
            raise ValueError("second")
        raise MemoryError("first")

    monkeypatch.setattr(_kernels, "histogram", fake)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="second") as info:
            _compute_histogram_weights_for_column([1.0, 2.0], 5, 1.0)
    assert isinstance(info.value.__context__, MemoryError)


def test_column_weights_other_errors_pass_through():
    with pytest.raises(ValueError, match="finite"):
        _compute_histogram_weights_for_column([1.0, np.nan], "auto", 1.0)
    with pytest.raises((TypeError, ValueError)):
        _compute_histogram_weights_for_column(np.array(["a", "b"]), "auto", 1.0)


@pytest.mark.parametrize(
    "agg, expected",
    [("mean", [0.3125, 0.625]), ("max", [0.5, 1.0]), ("geometric", [0.25, 0.5])],
)
def test_aggregate_documented_cases(agg, expected):
    vectors = [np.array([0.5, 0.25]), np.array([0.125, 1.0])]
    before = [v.copy() for v in vectors]
    assert_allclose(_aggregate_weights(vectors, agg), expected, rtol=1e-14)
    for v, b in zip(vectors, before):
        assert_array_equal(v, b)


def test_aggregate_geometric_floor_and_single_vector():
    assert_allclose(
        _aggregate_weights([np.array([1e-20]), np.array([1.0])], "geometric"),
        [1e-6], rtol=1e-12,
    )
    v = np.array([0.5, 1e-30, 3.0])
    assert_array_equal(_aggregate_weights([v], "mean"), v)
    assert_array_equal(_aggregate_weights([v], "max"), v)
    assert_allclose(_aggregate_weights([v], "geometric"), [0.5, 1e-12, 3.0], rtol=1e-12)
    assert v[1] == 1e-30


@pytest.mark.parametrize("agg", ["mean", "max", "geometric"])
def test_aggregate_matches_reference(agg):
    rs = np.random.RandomState(1)
    vectors = [rs.uniform(1e-3, 1.0, size=30) for _ in range(5)]
    assert_allclose(_aggregate_weights(vectors, agg), ref_aggregate(vectors, agg),
                    rtol=1e-12)


@pytest.mark.parametrize("agg", ["Mean", " max", "geometric ", "GEOMETRIC", "sum"])
def test_aggregate_rejects_other_agg(agg):
    msg = f"Unsupported agg='{agg}'. Expected one of ['geometric','mean','max']"
    with pytest.raises(ValueError, match=exact(msg)):
        _aggregate_weights([np.ones(3)], agg)
    assert _aggregate_weights([], agg) is None


def test_aggregate_unequal_lengths_fail_before_agg_is_examined():
    with pytest.raises(ValueError, match="dimension"):
        _aggregate_weights([np.ones(2), np.ones(3)], "bogus")


@pytest.mark.parametrize(
    "y, shape", [(3.0, (1,)), (np.ones((4, 1)), (4,)), ([1, 2, 3], (3,))]
)
def test_ensure_1d_target(y, shape):
    assert _ensure_1d_target(y).shape == shape


@pytest.mark.parametrize(
    "y, message",
    [
        (np.ones((4, 2)), "Target y must be 1D or 2D with single column, got shape (4, 2)"),
        (np.ones((2, 2, 2)), "Target y must be 1D or 2D, got 3D"),
    ],
)
def test_ensure_1d_target_errors(y, message):
    with pytest.raises(ValueError, match=exact(message)):
        _ensure_1d_target(y)


# --------------------------------------------------------------------------
# histogram_augment: validation and the order in which errors win
# --------------------------------------------------------------------------

MODE_MSG = "sample_weight_mode must be one of {'passthrough','consume','generate'}"
CONSUME_MSG = "histogram_augment does not support sample_weight_mode='consume'"
TARGET_MSG = "target must be one of {'x','y','xy'}"
EMPTY_MSG = "Input data is empty. Returning empty arrays."
NO_WEIGHTS_MSG = "No weights computed; defaulting to uniform sampling."
BAD_SUM_MSG = "Sum of sampling weights is invalid or near zero. Defaulting to uniform sampling."

X4 = np.arange(8.0).reshape(4, 2)
Y4 = np.array([0.0, 1.0, 1.0, 5.0])


@pytest.mark.parametrize(
    "kwargs",
    [
        {"factor": 0},
        {"factor": -1.0},
        {"smoothing_coeff": -0.5},
        {"n_bins": 0},
        {"target": 3},
        {"agg": None},
        {"shuffle": "yes"},
        {"random_state": "seed"},
        {"x_bins": 0.5},
    ],
)
def test_declared_constraints_are_enforced(kwargs):
    with pytest.raises(InvalidParameterError):
        histogram_augment(X4, Y4, **kwargs)


def test_parameter_check_runs_before_empty_input():
    with pytest.raises(InvalidParameterError):
        histogram_augment([], [], factor=0)
    with config_context(skip_parameter_validation=True):
        with pytest.raises(ValueError, match=exact("factor must be > 0.0, got 0")):
            histogram_augment([], [], factor=0)
        with pytest.raises(ValueError, match=exact("factor must be > 0.0, got -1")):
            histogram_augment(X4, Y4, factor=-1, smoothing_coeff=-1)
        with pytest.raises(ValueError, match=exact("smoothing_coeff must be >= 0.0, got -1")):
            histogram_augment(X4, Y4, factor=2, smoothing_coeff=-1)


@pytest.mark.parametrize(
    "X, y, kwargs, message",
    [
        # X validation wins over y's dimensions.
        ([[np.nan, 1.0]] * 2, np.ones((2, 1, 1)), {}, "Input contains NaN"),
        # y's dimensions win over the row count.
        (X4, np.ones((3, 1, 1)), {}, "Target y must be 1D or 2D, got 3D"),
        # The row count wins over the mode.
        (X4, [1.0, 2.0, 3.0], {"sample_weight_mode": "bogus"},
         "X and y have inconsistent numbers of samples: X has 4 samples, y has 3 samples"),
        # The mode wins over the target.
        (X4, Y4, {"sample_weight_mode": "bogus", "target": "z"}, MODE_MSG),
        (X4, Y4, {"sample_weight_mode": None}, MODE_MSG),
        (X4, Y4, {"sample_weight_mode": "CoNsUmE", "target": "z"}, CONSUME_MSG),
        # The target wins over agg.
        (X4, Y4, {"factor": 2.0, "target": "z", "agg": "bogus"}, TARGET_MSG),
        (X4, Y4, {"factor": 2.0, "agg": "bogus"},
         "Unsupported agg='bogus'. Expected one of ['geometric','mean','max']"),
        # Generate mode: the shape of the weights is reported before their sign.
        (X4, Y4, {"factor": 2.0, "sample_weight_mode": "generate",
                  "sample_weight": [-1.0, 1.0, 1.0]},
         "sample_weight should have shape (4,), got (3,)"),
        (X4, Y4, {"factor": 2.0, "sample_weight_mode": "generate",
                  "sample_weight": np.ones((4, 1))},
         "sample_weight should have shape (4,), got (4, 1)"),
        (X4, Y4, {"factor": 0.5, "sample_weight_mode": "generate",
                  "sample_weight": [1.0, -1.0, 1.0, 1.0]},
         "sample_weight must be non-negative"),
    ],
)
def test_errors_and_their_order(X, y, kwargs, message):
    pattern = re.escape(message) if message.startswith("Input") else exact(message)
    with pytest.raises(ValueError, match=pattern) as info:
        histogram_augment(X, y, **kwargs)
    assert not isinstance(info.value, InvalidParameterError)


def test_mode_is_not_declared_but_checked_by_the_function():
    with pytest.raises(ValueError, match=exact(MODE_MSG)) as info:
        histogram_augment(X4, Y4, sample_weight_mode=5)
    assert type(info.value) is ValueError


@pytest.mark.parametrize("mode", ["PassThrough", "GENERATE", "generate"])
def test_mode_is_case_insensitive(mode):
    X_out, _, _ = histogram_augment(X4, Y4, factor=2.0, sample_weight_mode=mode,
                                    random_state=0)
    assert len(X_out) == (4 if mode.lower() == "generate" else 8)


def test_non_numeric_target_fails_only_when_binned():
    y = np.array(["a", "b", "a", "c"])
    with pytest.raises((TypeError, ValueError)):
        histogram_augment(X4, y, factor=2.0, target="y")
    _, y_out, _ = histogram_augment(X4, y, factor=2.0, target="x", random_state=0)
    assert y_out.dtype == y.dtype and len(y_out) == 8


# --------------------------------------------------------------------------
# Empty input and malformed shapes
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "X, y, x_shape",
    [
        ([], [], (0, 1)),
        (np.empty((0, 4)), [], (0, 1)),
        (np.empty(0), [], (0, 1)),
        (np.empty((0, 4)), [1, 2], (0, 4)),
        ([], [1.0, 2.0], (0, 1)),
        (np.ones((5, 3)), [], (0, 3)),
        ([[1, 2, 3]] * 5, [], (0, 3)),
        (np.ones(5), np.empty((0, 2)), (0, 1)),
    ],
)
def test_empty_input(X, y, x_shape):
    with pytest.warns(UserWarning, match=exact(EMPTY_MSG)) as record:
        X_out, y_out, sw_out = histogram_augment(
            X, y, sample_weight_mode="bogus", target="bogus", agg="bogus"
        )
    assert record[0].filename == MODULE_FILE
    assert X_out.shape == x_shape and y_out.shape == (0,) and sw_out.shape == (0,)
    for a in (X_out, y_out, sw_out):
        assert a.dtype == np.float64


def test_empty_one_dimensional_X_with_targets_raises():
    with pytest.raises(ValueError, match=re.escape("X must be 2D")):
        histogram_augment(np.empty(0), [1.0, 2.0])


@pytest.mark.parametrize("y", [np.array(5.0), np.float64(5.0)])
def test_zero_dimensional_target_raises(y):
    msg = "Target y must be 1D or 2D, got 0D"
    with config_context(skip_parameter_validation=True):
        with pytest.raises(ValueError, match=exact(msg)):
            histogram_augment([[1.0]], y)
        with pytest.raises(ValueError, match=exact(msg)):
            histogram_augment([], y)
        with pytest.raises(ValueError, match=exact(msg)):
            histogram_augment(np.ones(3), 5.0)
    if isinstance(y, np.ndarray):
        with pytest.raises(ValueError, match=exact(msg)):
            histogram_augment([[1.0]], y)


# --------------------------------------------------------------------------
# Sizes, unchanged-size return
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, factor, n_target",
    [(5, 0.5, 2), (3, 0.5, 2), (10, 0.01, 1), (1, 1.4, 1), (1, 2.5, 2), (4, 2.375, 10)],
)
def test_output_size_rounds_half_to_even(n, factor, n_target):
    X = np.arange(n, dtype=float).reshape(-1, 1)
    X_out, y_out, _ = histogram_augment(X, np.arange(n, dtype=float), factor=factor,
                                        random_state=0, shuffle=False)
    assert X_out.shape == (n_target, 1) and y_out.shape == (n_target,)


def test_unchanged_size_without_shuffle_copies_and_skips_later_checks():
    X, y = make_data(6)
    sw = np.arange(6.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        X_out, y_out, sw_out = histogram_augment(
            X, y, factor=1.0, shuffle=False, sample_weight=sw,
            target="bogus", agg="bogus", sample_weight_mode="generate",
        )
    assert_array_equal(X_out, X)
    assert_array_equal(y_out, y)
    assert X_out is not X and not np.shares_memory(X_out, X)
    assert not np.shares_memory(y_out, y)
    assert sw_out is sw
    _, _, sw_list = histogram_augment(X, y, factor=1.0, shuffle=False,
                                      sample_weight=[1, 2, 3, 4, 5, 6])
    assert isinstance(sw_list, np.ndarray) and sw_list.tolist() == [1, 2, 3, 4, 5, 6]
    assert histogram_augment(X, y, factor=1.0, shuffle=False)[2] is None


@pytest.mark.parametrize("mode", ["passthrough", "generate"])
@pytest.mark.parametrize("y_ndim", [1, 2])
def test_unchanged_size_with_shuffle_is_one_permutation(mode, y_ndim):
    X, y = make_data(9, y_ndim=y_ndim)
    sw = np.arange(9) + 100
    X_out, y_out, sw_out = histogram_augment(
        X, y, factor=1.0, random_state=7, sample_weight=sw, sample_weight_mode=mode
    )
    idx = ref_passthrough_indices(9, 9, None, 7, shuffle=True)
    assert_array_equal(X_out, X[idx])
    assert_array_equal(y_out, y[idx])
    assert_array_equal(sw_out, sw[idx])
    # Generate at an unchanged size generates nothing.
    assert histogram_augment(X, y, factor=1.0, sample_weight_mode=mode,
                             random_state=7)[2] is None


# --------------------------------------------------------------------------
# Draws per path against a fresh RandomState
# --------------------------------------------------------------------------


@pytest.mark.parametrize("factor", [0.5, 2.5])
@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize(
    "params",
    [
        {},
        {"target": "XY", "agg": "mean", "n_bins": 3},
        {"target": "x", "x_bins": 5, "agg": "max"},
        {"target": "xy", "y_bins": [0.0, 0.5, 1.0, 10.0], "smoothing_coeff": 0.25},
    ],
)
@pytest.mark.parametrize("y_ndim", [1, 2])
def test_passthrough_draws_match_reference(factor, shuffle, params, y_ndim):
    n = 12
    X, y = make_data(n, y_ndim=y_ndim)
    sw = np.arange(n) * 10
    X_out, y_out, sw_out = histogram_augment(
        X, y, factor=factor, shuffle=shuffle, random_state=11, sample_weight=sw, **params
    )
    kw = {k: v for k, v in params.items() if k != "smoothing_coeff"}
    p = ref_probas(X, y, smoothing=params.get("smoothing_coeff", 1.0), **kw)
    n_target = int(round(n * factor))
    idx = ref_passthrough_indices(n, n_target, p, 11, shuffle)
    assert_array_equal(X_out, X[idx])
    assert_array_equal(y_out, y[idx])
    assert_array_equal(sw_out, sw[idx])
    assert sw_out.dtype == sw.dtype
    if factor < 1:
        assert len(set(idx.tolist())) == n_target
    elif not shuffle:
        assert_array_equal(X_out[:n], X)


@pytest.mark.filterwarnings("ignore:Converting input from bool:RuntimeWarning")
@pytest.mark.parametrize("factor", [0.5, 2.5])
def test_boolean_target_is_binned_as_zeros_and_ones(factor):
    # NumPy bins booleans as 0 and 1; the rows keep their boolean targets.
    n = 10
    X, _ = make_data(n)
    y = np.arange(n) < 3
    p = ref_probas(X, y.astype(float), n_bins=2)
    n_target = int(round(n * factor))
    X_out, y_out, _ = histogram_augment(X, y, n_bins=2, factor=factor, random_state=3)
    idx = ref_passthrough_indices(n, n_target, p, 3, True)
    assert y_out.dtype == np.bool_
    assert_array_equal(y_out, y[idx])
    assert_array_equal(X_out, X[idx])
    _, y_gen, w = histogram_augment(X, y, n_bins=2, factor=factor,
                                    sample_weight_mode="generate")
    assert_array_equal(y_gen, y)
    assert_allclose(w, ref_generate(n, n_target, p), rtol=1e-12)


def test_passthrough_growing_keeps_single_column_target_two_dimensional():
    X, y = make_data(5)
    _, y_out, sw_out = histogram_augment(X, y.reshape(-1, 1), factor=2.0, random_state=0)
    assert y_out.shape == (10, 1) and sw_out is None


def test_draws_advance_a_given_generator_and_repeat_with_a_seed():
    X, y = make_data(10)
    rs = np.random.RandomState(4)
    first = histogram_augment(X, y, factor=3.0, random_state=rs)
    second = histogram_augment(X, y, factor=3.0, random_state=rs)
    assert not np.array_equal(first[0], second[0])
    a = histogram_augment(X, y, factor=0.6, random_state=4)
    b = histogram_augment(X, y, factor=0.6, random_state=4)
    assert_array_equal(a[0], b[0])
    assert_array_equal(a[1], b[1])


def test_target_y_without_columns_samples_uniformly():
    X = np.arange(6.0).reshape(-1, 1)
    y = np.empty((6, 0))
    with pytest.warns(UserWarning, match=exact(NO_WEIGHTS_MSG)) as record:
        X_out, y_out, _ = histogram_augment(X, y, factor=2.0, shuffle=False,
                                            random_state=2, agg="bogus")
    assert record[0].filename == MODULE_FILE
    idx = ref_passthrough_indices(6, 12, np.full(6, 1 / 6), 2, shuffle=False)
    assert_array_equal(X_out[:, 0], idx)
    assert y_out.shape == (12, 0)


def test_near_zero_weight_sum_samples_uniformly():
    X, y = make_data(5)
    with pytest.warns(UserWarning, match=exact(BAD_SUM_MSG)) as record:
        X_out, _, _ = histogram_augment(X, y, factor=0.6, smoothing_coeff=1e20,
                                        agg="mean", shuffle=False, random_state=3)
    assert record[0].filename == MODULE_FILE
    idx = ref_passthrough_indices(5, 3, np.full(5, 0.2), 3, shuffle=False)
    assert_array_equal(X_out[:, 0], idx)


# --------------------------------------------------------------------------
# Bins by name and by edges
# --------------------------------------------------------------------------


def _both_modes(X, y, x_bins, y_bins):
    """The draws ("passthrough") and the weights ("generate") of these bins."""
    kwargs = dict(x_bins=x_bins, y_bins=y_bins, target="xy", factor=2.5, random_state=0)
    return [
        *histogram_augment(X, y, **kwargs)[:2],
        histogram_augment(X, y, sample_weight_mode="generate", **kwargs)[2],
    ]


@pytest.mark.parametrize(
    "name", ["auto", "fd", "doane", "scott", "stone", "rice", "sturges", "sqrt"]
)
def test_every_numpy_bin_estimator_bins_as_its_numpy_edges(name):
    rs = np.random.RandomState(5)
    X, y = rs.normal(size=(60, 1)), rs.gamma(2.0, size=60)
    got = _both_modes(X, y, name, name)
    expected = _both_modes(
        X, y, np.histogram_bin_edges(X[:, 0], name), np.histogram_bin_edges(y, name)
    )
    for a, b in zip(got, expected):
        assert_array_equal(a, b, strict=True)


def test_equal_neighbouring_edges_make_an_empty_bin_as_numpy_does():
    rs = np.random.RandomState(5)
    X, y = rs.uniform(0.0, 2.0, size=(60, 1)), rs.uniform(0.0, 2.0, size=60)
    X[:5], y[:5] = 1.0, 1.0  # on the repeated edge
    edges = [0.0, 1.0, 1.0, 2.0]
    assert np.histogram(y, edges)[0][1] == 0
    # The bin between the equal edges holds nothing: every row weighs what
    # it weighs without that bin.
    got = _both_modes(X, y, edges, edges)
    expected = _both_modes(X, y, [0.0, 1.0, 2.0], [0.0, 1.0, 2.0])
    for a, b in zip(got, expected):
        assert_array_equal(a, b, strict=True)


# --------------------------------------------------------------------------
# Generate mode
# --------------------------------------------------------------------------


@pytest.mark.parametrize("factor", [2.0, 0.5])
@pytest.mark.parametrize("with_weights", [False, True])
@pytest.mark.parametrize("y_ndim", [1, 2])
def test_generate_weights_match_reference(factor, with_weights, y_ndim):
    n = 10
    X, y = make_data(n, y_ndim=y_ndim)
    sw = np.linspace(0.5, 2.0, n).tolist() if with_weights else None
    rs = np.random.RandomState(0)
    state = rs.get_state()
    X_out, y_out, w = histogram_augment(
        X, y, factor=factor, random_state=rs, sample_weight=sw,
        sample_weight_mode="generate", target="xy",
    )
    assert_array_equal(rs.get_state()[1], state[1])
    assert rs.get_state()[2] == state[2]
    n_target = int(round(n * factor))
    p = ref_probas(X, y, target="xy")
    assert_allclose(w, ref_generate(n, n_target, p, sw), rtol=1e-12)
    assert w.dtype == np.float64 and w.shape == (n,)
    assert_allclose(w.sum(), n_target)
    assert_array_equal(X_out, X)
    assert not np.shares_memory(X_out, X)
    assert_array_equal(y_out, y)
    assert y_out.ndim == y_ndim
    assert not np.shares_memory(y_out, y)


@pytest.mark.parametrize(
    "sw", [np.zeros(4), [1.0, np.nan, 1.0, 1.0], [1.0, np.inf, 1.0, 1.0]]
)
@pytest.mark.parametrize("factor", [2.0, 0.5])
def test_generate_silent_rescale_fallback(sw, factor):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, _, w = histogram_augment(X4, Y4, factor=factor, sample_weight=sw,
                                    sample_weight_mode="generate")
    assert_array_equal(w, np.full(4, int(round(4 * factor)) / 4))


def test_generate_ignores_shuffle():
    X, y = make_data(8)
    a = histogram_augment(X, y, factor=3.0, shuffle=True, random_state=0,
                          sample_weight_mode="generate")
    b = histogram_augment(X, y, factor=3.0, shuffle=False, random_state=1,
                          sample_weight_mode="generate")
    for u, v in zip(a, b):
        assert_array_equal(u, v)


# --------------------------------------------------------------------------
# Passthrough weights: unchecked values, checked length
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        {"factor": 2.0},
        {"factor": 0.5},
        {"factor": 1.0, "shuffle": True},
        {"factor": 1.0, "shuffle": False},
        {"factor": 1.0, "sample_weight_mode": "generate"},
    ],
)
@pytest.mark.parametrize(
    "sw", [np.ones(7), [1.0, 1.0, 1.0], np.array(2.0), np.ones((6, 1))]
)
def test_weights_handed_back_must_have_one_entry_per_row(kwargs, sw):
    X, y = make_data(6)
    rs = np.random.RandomState(0)
    state = rs.get_state()
    with pytest.raises(ValueError, match=re.escape("sample_weight should have shape (6,)")):
        histogram_augment(X, y, random_state=rs, sample_weight=sw, **kwargs)
    assert rs.get_state()[2] == state[2] and np.array_equal(rs.get_state()[1], state[1])


def test_passthrough_weights_keep_their_values_and_dtype():
    X, y = make_data(6)
    sw = np.array([3, -1, 0, 7, 2, 5])
    _, _, sw_out = histogram_augment(X, y, factor=2.0, shuffle=False, sample_weight=sw,
                                     random_state=0)
    assert sw_out.dtype == sw.dtype
    assert_array_equal(sw_out[:6], sw)


# --------------------------------------------------------------------------
# Properties: alignment and no mutation
# --------------------------------------------------------------------------


@settings(max_examples=25, deadline=None)
@given(
    n=st.integers(1, 15),
    factor=st.sampled_from([0.3, 0.5, 1.0, 1.7, 3.0]),
    shuffle=st.booleans(),
    target=st.sampled_from(["x", "y", "xy"]),
    agg=st.sampled_from(["mean", "max", "geometric"]),
    y_ndim=st.sampled_from([1, 2]),
    seed=st.integers(0, 2**31 - 1),
)
# Documented sizes: 5 rows at 0.5 give 2 and 3 rows give 2 (ties to even);
# 1 row at 1.4 stays 1 row (only reordered); 1 row at 2.5 grows to 2.
@example(n=5, factor=0.5, shuffle=True, target="xy", agg="geometric", y_ndim=1, seed=0)
@example(n=3, factor=0.5, shuffle=False, target="y", agg="mean", y_ndim=2, seed=0)
@example(n=1, factor=1.4, shuffle=True, target="x", agg="max", y_ndim=1, seed=0)
@example(n=1, factor=2.5, shuffle=True, target="xy", agg="geometric", y_ndim=2, seed=0)
def test_property_passthrough_rows_stay_aligned(n, factor, shuffle, target, agg, y_ndim, seed):
    rs = np.random.RandomState(seed)
    X = np.column_stack([np.arange(n, dtype=float), rs.randint(0, 3, size=n)])
    ids = np.arange(n, dtype=float)
    y = ids * 10.0 if y_ndim == 1 else np.column_stack([ids * 10.0, -ids])
    sw = ids + 0.5
    copies = [a.copy() for a in (X, y, sw)]
    X_out, y_out, sw_out = histogram_augment(
        X, y, factor=factor, shuffle=shuffle, target=target, agg=agg,
        random_state=seed, sample_weight=sw,
    )
    n_target = max(1, int(round(n * factor)))
    assert len(X_out) == len(y_out) == len(sw_out) == n_target
    row = X_out[:, 0].astype(int)
    assert_array_equal(X_out, X[row])
    assert_array_equal(y_out, y[row])
    assert_array_equal(sw_out, sw[row])
    if n_target < n:
        assert len(set(row.tolist())) == n_target
    elif n_target > n:
        assert sorted(set(row.tolist())) == list(range(n))
    for a, c in zip((X, y, sw), copies):
        assert_array_equal(a, c)
    for out in (X_out, y_out, sw_out):
        assert not np.shares_memory(out, X) and not np.shares_memory(out, y)


@settings(max_examples=25, deadline=None)
@given(
    n=st.integers(1, 15),
    factor=st.sampled_from([0.3, 0.5, 1.7, 3.0]),
    weights=st.booleans(),
    seed=st.integers(0, 2**31 - 1),
)
# Documented cases: 4 rows at 2.0 (weights 1 + 4 p_i, summing to 8) and 10
# rows at 0.5 (weights 5 p_i, summing to 5).
@example(n=4, factor=2.0, weights=False, seed=0)
@example(n=10, factor=0.5, weights=True, seed=0)
def test_property_generate_keeps_rows_and_sums_to_target(n, factor, weights, seed):
    rs = np.random.RandomState(seed)
    X = rs.normal(size=(n, 2))
    y = rs.exponential(size=n)
    sw = rs.uniform(0.0, 2.0, size=n) if weights else None
    copies = (X.copy(), y.copy(), None if sw is None else sw.copy())
    X_out, y_out, w = histogram_augment(X, y, factor=factor, target="xy",
                                        sample_weight=sw, sample_weight_mode="generate")
    n_target = max(1, int(round(n * factor)))
    if n_target == n:  # n == 1: the given weights (or None) come back
        assert w is None if sw is None else np.array_equal(w, sw)
    else:
        assert np.all(w >= 0) and np.isclose(w.sum(), n_target)
    assert_array_equal(X_out, X)
    assert_array_equal(y_out, y)
    assert_array_equal(X, copies[0])
    assert_array_equal(y, copies[1])
    if sw is not None:
        assert_array_equal(sw, copies[2])


# --------------------------------------------------------------------------
# Meta-estimators
# --------------------------------------------------------------------------


PARAMS = dict(
    n_bins="auto", random_state=None, factor=10.0, shuffle=True, smoothing_coeff=1.0,
    target="y", x_bins=None, y_bins=None, agg="geometric",
    sample_weight_mode="passthrough", store_augmented=False,
)
CLASSES = [HistogramAugmentedRegressor, HistogramAugmentedClassifier]


class Unclonable(RegressorMixin, BaseEstimator):
    def __sklearn_clone__(self):
        raise RuntimeError("cannot clone")


@pytest.fixture
def spy(monkeypatch):
    """Record the calls that the wrappers make to histogram_augment."""
    calls = []
    real = hmod.histogram_augment

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(hmod, "histogram_augment", wrapper)
    return calls


@pytest.mark.parametrize("cls", CLASSES)
def test_parameters_and_positional_construction(cls):
    est = LinearRegression()
    obj = cls(est)
    params = obj.get_params(deep=False)
    assert params == {"estimator": est, **PARAMS}
    assert list(cls._parameter_constraints) == ["estimator", *PARAMS]
    values = [est, 5, 0, 2.0, False, 0.5, "xy", 3, 4, "mean", "generate", True]
    assert cls(*values).get_params(deep=False) == dict(
        zip(["estimator", *PARAMS], values)
    )
    assert "estimator__fit_intercept" in obj.get_params(deep=True)


@pytest.mark.parametrize("cls", CLASSES)
def test_fit_hands_every_parameter_on(cls, spy, recorder, recorder_classifier):
    X, y = make_data(8)
    y = (y > 1).astype(int) if cls is HistogramAugmentedClassifier else y
    obj = cls(recorder_classifier() if cls is HistogramAugmentedClassifier else recorder(),
              random_state=3, factor=2.0, target="xy", x_bins=4, agg="max")
    obj.fit(X, y)
    (args, kwargs), = spy
    assert len(args) == 2
    assert list(kwargs) == ["n_bins", "random_state", "factor", "shuffle",
                            "smoothing_coeff", "target", "x_bins", "y_bins", "agg",
                            "sample_weight", "sample_weight_mode"]
    assert kwargs["random_state"] == 3 and kwargs["x_bins"] == 4
    assert obj.n_features_in_ == 2


@pytest.mark.parametrize(
    "y_shape, n_outputs, y_ndim_seen", [((10,), 1, 1), ((10, 3), 3, 2), ((10, 1), 1, 2)]
)
def test_regressor_n_outputs(spy, y_shape, n_outputs, y_ndim_seen):
    X = np.arange(20.0).reshape(10, 2)
    y = np.random.RandomState(0).normal(size=y_shape)
    reg = HistogramAugmentedRegressor(LinearRegression(), factor=2.0, random_state=0)
    assert reg.fit(X, y).n_outputs_ == n_outputs
    assert spy[0][0][1].ndim == y_ndim_seen
    assert not hasattr(HistogramAugmentedClassifier(DecisionTreeClassifier()).fit(
        X, (y.ravel()[:10] > 0).astype(int)), "n_outputs_")


def test_constraints_are_not_enforced_by_fit_but_the_augmenter_checks(recorder):
    X, y = make_data(6)
    for value in (0, -1.0):
        reg = HistogramAugmentedRegressor(LinearRegression(), factor=value)
        with pytest.raises(InvalidParameterError):
            reg.fit(X, y)
    reg = HistogramAugmentedRegressor(LinearRegression(), sample_weight_mode="consume")
    with pytest.raises(ValueError, match=exact(CONSUME_MSG)):
        reg.fit(X, y)
    reg = HistogramAugmentedRegressor(recorder(), sample_weight_mode="GENERATE",
                                      factor=2.0)
    assert reg.fit(X, y).estimator_.sample_weight_ is not None


def test_regressor_validates_weights_before_augmenting(spy, recorder):
    X, y = make_data(6)
    reg = HistogramAugmentedRegressor(recorder(), factor=1.0, shuffle=False)
    with pytest.raises(ValueError):
        reg.fit(X, y, sample_weight=[1.0, 2.0])
    assert spy == []
    reg.fit(X, y, sample_weight=[1, 2, 3, 4, 5, 6])
    sw_in = spy[0][1]["sample_weight"]
    assert isinstance(sw_in, np.ndarray) and sw_in.dtype == np.float64


def test_classifier_hands_weights_on_untouched(spy, recorder_classifier):
    X, y = make_data(6)
    y = np.array([0, 1, 0, 1, 1, 0])
    sw = [1, 2, 3, 4, 5, 6]
    clf = HistogramAugmentedClassifier(recorder_classifier(), factor=2.0, random_state=0)
    clf.fit(X, y, sample_weight=sw)
    assert spy[0][1]["sample_weight"] is sw
    assert clf.estimator_.sample_weight_.dtype.kind == "i"
    with pytest.raises(ValueError, match=r"should have shape \(6,\), got \(4,\)"):
        clf.fit(X, y, sample_weight=sw[:4])


def test_inner_fit_receives_weights_only_when_there_are_some(recorder):
    X, y = make_data(8)
    reg = HistogramAugmentedRegressor(recorder(), factor=2.0, random_state=0)
    assert reg.fit(X, y).estimator_.sample_weight_ is None
    reg.set_params(sample_weight_mode="generate")
    _, _, expected = histogram_augment(X, y, factor=2.0, sample_weight_mode="generate")
    assert_array_equal(reg.fit(X, y).estimator_.sample_weight_, expected)


def test_type_error_retry(no_weights, always_type_error, fit_calls):
    X, y = make_data(8)
    reg = HistogramAugmentedRegressor(no_weights(), factor=2.0, sample_weight_mode="generate")
    assert len(reg.fit(X, y).estimator_.X_) == 8
    for mode, weighted in [("passthrough", False), ("generate", True)]:
        fit_calls.clear()
        reg = HistogramAugmentedRegressor(always_type_error(), factor=2.0,
                                          sample_weight_mode=mode)
        with pytest.raises(TypeError, match="call 2") as info:
            reg.fit(X, y)
        assert [c["sample_weight"] is not None for c in fit_calls] == [weighted, False]
        assert str(info.value.__context__) == "call 1"
        assert not hasattr(reg, "estimator_") and reg.n_features_in_ == 2


def test_classifier_labels_and_classes():
    X = np.arange(12.0).reshape(6, 2)
    y_text = np.array(["b", "a", "b", "c", "a", "b"])
    with pytest.raises((TypeError, ValueError)):
        HistogramAugmentedClassifier(DecisionTreeClassifier(), factor=2.0).fit(X, y_text)
    clf = HistogramAugmentedClassifier(DecisionTreeClassifier(random_state=0), factor=2.0,
                                       target="x", random_state=0, store_augmented=True)
    clf.fit(X, y_text)
    assert_array_equal(clf.classes_, ["a", "b", "c"])
    assert clf.augmented_y_.shape == (12,)
    assert clf.score(X, y_text) == 1.0


def test_store_augmented_and_reproducibility():
    X, y = make_data(8)
    reg = HistogramAugmentedRegressor(LinearRegression(), factor=1.5, random_state=5,
                                      store_augmented=True)
    first = reg.fit(X, y).augmented_X_, reg.augmented_y_
    second = reg.fit(X, y).augmented_X_, reg.augmented_y_
    assert_array_equal(first[0], second[0])
    assert_array_equal(first[1], second[1])
    assert first[0].shape == (12, 2)
    reg.set_params(store_augmented=False, factor=2.0).fit(X, y)
    assert reg.augmented_X_.shape == (12, 2)


def test_clone_failure_happens_after_storing():
    X, y = make_data(6)
    reg = HistogramAugmentedRegressor(Unclonable(), factor=2.0, store_augmented=True,
                                      random_state=0)
    with pytest.raises(RuntimeError, match="cannot clone"):
        reg.fit(X, y)
    assert reg.augmented_X_.shape == (12, 2)


@pytest.mark.parametrize("cls", CLASSES)
def test_predict(cls, recorder, recorder_classifier):
    X = np.arange(24.0).reshape(6, 4)
    y = np.array([0, 1, 0, 1, 0, 1])
    obj = cls(recorder_classifier() if cls is HistogramAugmentedClassifier else recorder(),
              factor=2.0, random_state=0)
    with pytest.raises(NotFittedError):
        obj.predict(X)
    obj.fit(X, y)
    assert_array_equal(obj.predict(X.tolist()), np.zeros(6))
    assert isinstance(obj.estimator_.predict_X_, np.ndarray)
    assert_array_equal(obj.estimator_.predict_X_, X)
    msg = "X has 3 features, but this estimator was fitted with 4 features"
    with pytest.raises(ValueError, match=exact(msg)):
        obj.predict(X[:, :3])


def test_unwrap():
    X, y = make_data(6)
    inner = HistogramAugmentedRegressor(LinearRegression(), factor=1.0)
    outer = HistogramAugmentedRegressor(inner, factor=1.0).fit(X, y)
    assert outer.unwrap() is outer.estimator_.estimator_
    assert isinstance(outer.unwrap(), LinearRegression)
    assert outer.unwrap(deep=False) is outer.estimator_
