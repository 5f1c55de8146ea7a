import copy
import importlib
import math
import subprocess
import sys
import tracemalloc
import warnings
from fractions import Fraction
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from sklearn import metrics as skm
from sklearn.exceptions import UndefinedMetricWarning

import dorvel.metrics as dm
from dorvel import _native
from dorvel._kernels import _metrics
from dorvel.metrics import _log_metrics as lm

LOG1P_ERRORS = [
    dm.mean_absolute_log_error,
    dm.mean_squared_log_error,
    dm.root_mean_squared_log_error,
    dm.mean_absolute_percentage_log_error,
]
LOG10_ERRORS = [
    dm.mean_absolute_log10_error,
    dm.mean_squared_log10_error,
    dm.root_mean_squared_log10_error,
    dm.mean_absolute_percentage_log10_error,
]
FVU = [
    dm.fraction_of_variance_unexplained,
    dm.log_fraction_of_variance_unexplained,
    dm.log10_fraction_of_variance_unexplained,
]
LOG1P_ALL = LOG1P_ERRORS + [dm.log_r2_score, dm.log_fraction_of_variance_unexplained]
LOG10_ALL = LOG10_ERRORS + [dm.log10_r2_score, dm.log10_fraction_of_variance_unexplained]
# the metrics with a NaN policy: all but the linear fraction of variance unexplained
ALL_LOG = LOG1P_ALL + LOG10_ALL
ALL_METRICS = ALL_LOG + [dm.fraction_of_variance_unexplained]


R2_AND_FVU = [dm.log_r2_score, dm.log10_r2_score] + FVU


def _identity(a):
    return a


def _fvu_raw(t, p, sample_weight, multioutput):
    return 1.0 - skm.r2_score(t, p, sample_weight=sample_weight, multioutput=multioutput)


def _rmse_raw(t, p, sample_weight, multioutput):
    return np.sqrt(skm.mean_squared_error(t, p, sample_weight=sample_weight,
                                          multioutput=multioutput))


# each metric: the transform of its space and scikit-learn's function that
# gives its per-output values there (a fraction of variance unexplained is
# one minus R², a root mean squared error is rooted per output)
SKLEARN = {
    dm.mean_absolute_log_error: (np.log1p, skm.mean_absolute_error),
    dm.mean_squared_log_error: (np.log1p, skm.mean_squared_error),
    dm.root_mean_squared_log_error: (np.log1p, _rmse_raw),
    dm.mean_absolute_percentage_log_error: (np.log1p, skm.mean_absolute_percentage_error),
    dm.log_r2_score: (np.log1p, skm.r2_score),
    dm.mean_absolute_log10_error: (np.log10, skm.mean_absolute_error),
    dm.mean_squared_log10_error: (np.log10, skm.mean_squared_error),
    dm.root_mean_squared_log10_error: (np.log10, _rmse_raw),
    dm.mean_absolute_percentage_log10_error: (np.log10, skm.mean_absolute_percentage_error),
    dm.log10_r2_score: (np.log10, skm.r2_score),
    dm.fraction_of_variance_unexplained: (_identity, _fvu_raw),
    dm.log_fraction_of_variance_unexplained: (np.log1p, _fvu_raw),
    dm.log10_fraction_of_variance_unexplained: (np.log10, _fvu_raw),
}


def _expected(func, y_true, y_pred, sample_weight=None, multioutput="uniform_average"):
    """``func`` computed independently: scikit-learn on the transformed values.

    The per-output values are aggregated as documented: their plain mean,
    or their mean weighted by the output weights.
    """
    transform, per_output = SKLEARN[func]
    raw = np.atleast_1d(per_output(transform(np.asarray(y_true, dtype=float)),
                                   transform(np.asarray(y_pred, dtype=float)),
                                   sample_weight=sample_weight, multioutput="raw_values"))
    if isinstance(multioutput, str):
        return raw if multioutput == "raw_values" else float(np.mean(raw))
    return float(np.average(raw, weights=multioutput))


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    y_true = rng.uniform(0.1, 50.0, size=(40, 3))
    y_pred = y_true * rng.uniform(0.3, 2.0, size=(40, 3))
    w = rng.uniform(0.0, 3.0, size=40)
    return y_true, y_pred, w


@pytest.mark.parametrize("func", ALL_METRICS)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("multioutput", ["raw_values", "uniform_average", [0.2, 1.0, 3.0]])
def test_matches_sklearn_on_transformed_inputs(data, func, weighted, multioutput):
    y_true, y_pred, w = data
    sw = w if weighted else None
    got = func(y_true, y_pred, sample_weight=sw, multioutput=multioutput)
    np.testing.assert_allclose(got, _expected(func, y_true, y_pred, sw, multioutput), rtol=1e-10)
    if multioutput == "raw_values":
        assert isinstance(got, np.ndarray) and got.shape == (3,)
    else:
        assert type(got) is float


@pytest.mark.parametrize("weighted", [False, True])
def test_msle_and_rmsle_match_sklearn_directly(data, weighted):
    y_true, y_pred, w = data
    sw = w if weighted else None
    for mo in ("raw_values", "uniform_average"):
        np.testing.assert_allclose(
            dm.mean_squared_log_error(y_true, y_pred, sample_weight=sw, multioutput=mo),
            skm.mean_squared_log_error(y_true, y_pred, sample_weight=sw, multioutput=mo),
            rtol=1e-10,
        )
        np.testing.assert_allclose(
            dm.root_mean_squared_log_error(y_true, y_pred, sample_weight=sw, multioutput=mo),
            skm.root_mean_squared_log_error(y_true, y_pred, sample_weight=sw, multioutput=mo),
            rtol=1e-10,
        )


def test_large_input_spanning_several_blocks_matches_sklearn():
    # more rows than one internal block, multi-output, weighted and with drops
    rng = np.random.RandomState(1)
    n = 3 * lm._block_rows(2) + 17
    y_true = rng.uniform(0.5, 20.0, size=(n, 2))
    y_pred = rng.uniform(0.5, 20.0, size=(n, 2))
    w = rng.uniform(0.0, 2.0, size=n)
    y_true[[5, n - 3], 1] = np.nan
    y_pred[[7, n // 2], 0] = -5.0
    keep = np.isfinite(y_true).all(1) & (y_pred > -1).all(1)
    lt, lp = np.log1p(y_true[keep]), np.log1p(y_pred[keep])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got_mse = dm.mean_squared_log_error(y_true, y_pred, sample_weight=w, nan_policy="drop",
                                            multioutput="raw_values")
        got_r2 = dm.log_r2_score(y_true, y_pred, sample_weight=w, nan_policy="drop",
                                 multioutput="raw_values")
        got_mape = dm.mean_absolute_percentage_log_error(y_true, y_pred, nan_policy="drop")
    np.testing.assert_allclose(
        got_mse, skm.mean_squared_error(lt, lp, sample_weight=w[keep], multioutput="raw_values"),
        rtol=1e-10)
    np.testing.assert_allclose(
        got_r2, skm.r2_score(lt, lp, sample_weight=w[keep], multioutput="raw_values"), rtol=1e-10)
    np.testing.assert_allclose(got_mape, skm.mean_absolute_percentage_error(lt, lp), rtol=1e-10)


# --------------------------------------------------------------------------
# worked values
# --------------------------------------------------------------------------


@pytest.mark.parametrize("func, expected, expected_w", [
    (dm.mean_absolute_log10_error, 1.0, 1.0),
    (dm.mean_squared_log10_error, 1.0, 1.0),
    (dm.root_mean_squared_log10_error, 1.0, 1.0),
    (dm.mean_absolute_percentage_log10_error, 0.75, 0.875),
])
def test_base10_worked_values(func, expected, expected_w):
    assert func([10, 100], [1, 10]) == pytest.approx(expected)
    assert func([10, 100], [1, 10], sample_weight=[3, 1]) == pytest.approx(expected_w)


@pytest.mark.parametrize("func, expected", [
    (dm.mean_absolute_log_error, np.log(2)),
    (dm.root_mean_squared_log_error, np.log(2)),
    (dm.mean_squared_log_error, np.log(2) ** 2),
    (dm.mean_absolute_percentage_log_error, 0.75),
])
def test_log1p_worked_values(func, expected):
    assert func([1, 3], [0, 1]) == pytest.approx(expected)


def test_rmse_roots_per_output_before_averaging():
    t, p = [[10, 10], [10, 10]], [[100, 10], [1, 100]]
    raw = dm.root_mean_squared_log10_error(t, p, multioutput="raw_values")
    np.testing.assert_allclose(raw, [1.0, 0.7071067811865476])
    assert dm.root_mean_squared_log10_error(t, p) == pytest.approx(0.8535533905932737)


def test_mape_eps_floor():
    assert dm.mean_absolute_percentage_log_error([0], [1]) == pytest.approx(np.log(2) / 2.220446049250313e-16)
    assert dm.mean_absolute_percentage_log_error([0, 0], [0, 0]) == 0.0
    assert dm.mean_absolute_percentage_log_error([0], [1], eps=0.5) == pytest.approx(np.log(2) / 0.5)


@pytest.mark.parametrize("func", ALL_LOG)
@pytest.mark.parametrize("policy", ["raise", "drop"])
def test_identical_inputs(func, policy):
    y = [[1.0, 2.0], [3.0, 4.0], [5.0, 9.0]]
    expected = 1.0 if func in (dm.log_r2_score, dm.log10_r2_score) else 0.0
    assert func(y, y, nan_policy=policy) == expected


@pytest.mark.parametrize("func", ALL_METRICS)
def test_one_dimensional_gives_one_output(func):
    raw = func([1.0, 2.0, 5.0], [1.5, 2.0, 4.0], multioutput="raw_values")
    assert isinstance(raw, np.ndarray) and raw.shape == (1,)
    assert type(func([1.0, 2.0, 5.0], [1.5, 2.0, 4.0])) is float
    assert func([1.0, 2.0, 5.0], [[1.5], [2.0], [4.0]]) == raw[0]


@pytest.mark.parametrize("func", [dm.mean_squared_log_error, dm.log_r2_score])
def test_inputs_are_not_modified(func):
    y_true = np.array([[1.0, 2.0], [3.0, np.nan], [5.0, 9.0], [0.5, 0.2]])
    y_pred = np.array([[1.5, 2.0], [3.0, 4.0], [-3.0, 9.0], [0.5, 0.7]])
    w = np.array([1.0, 2.0, 3.0, 4.0])
    copies = y_true.copy(), y_pred.copy(), w.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        func(y_true, y_pred, sample_weight=w, nan_policy="drop")
    for a, b in zip((y_true, y_pred, w), copies):
        np.testing.assert_array_equal(a, b)


# --------------------------------------------------------------------------
# input check and its order
# --------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, y_pred, message", [
    ({}, [[1.0, 2.0], [1.0, 2.0], [1.0, 2.0]],
     r"y_true and y_pred have different shapes: \(3, 1\) vs \(3, 2\)"),
    ({"sample_weight": [1.0, 2.0]}, [1.0, 2.0, 3.0],
     "sample_weight must be 1D with length equal to n_samples"),
    ({"sample_weight": [[1.0, 2.0, 3.0]]}, [1.0, 2.0, 3.0],
     "sample_weight must be 1D with length equal to n_samples"),
    ({"sample_weight": 2.0}, [1.0, 2.0, 3.0],
     "sample_weight must be 1D with length equal to n_samples"),
    ({"sample_weight": [1.0, -1.0, 1.0]}, [1.0, 2.0, 3.0], "sample_weight must be non-negative"),
    ({"multioutput": "variance_weighted"}, [1.0, 2.0, 3.0],
     "multioutput must be 'raw_values' or 'uniform_average' when a string"),
    ({"multioutput": [1.0, 2.0]}, [1.0, 2.0, 3.0],
     "multioutput weights must be 1D with length equal to n_outputs"),
    ({"multioutput": [[1.0]]}, [1.0, 2.0, 3.0],
     "multioutput weights must be 1D with length equal to n_outputs"),
    ({"multioutput": None}, [1.0, 2.0, 3.0], "multioutput must be"),
    ({"nan_policy": "Raise"}, [1.0, 2.0, 3.0], r"nan_policy must be one of \{'raise','drop'\}"),
    # integers beyond the float range
    ({}, [1.0, 10**309, 3.0], "^y_pred holds a number too large for a float$"),
    ({"sample_weight": [1, -10**309, 1]}, [1.0, 2.0, 3.0],
     "^sample_weight holds a number too large for a float$"),
    ({"multioutput": [10**309]}, [1.0, 2.0, 3.0],
     "^multioutput holds a number too large for a float$"),
])
@pytest.mark.parametrize("func", ALL_METRICS)
def test_input_errors(func, kwargs, y_pred, message):
    if "nan_policy" in kwargs and func is dm.fraction_of_variance_unexplained:
        with pytest.raises(TypeError):  # the linear fraction has no NaN policy
            func([1.0, 2.0, 3.0], y_pred, **kwargs)
        return
    with pytest.raises(ValueError, match=message):
        func([1.0, 2.0, 3.0], y_pred, **kwargs)


@pytest.mark.parametrize("func", ALL_LOG)
def test_length_mismatch_reported_first(func):
    # different lengths win over NaN, weights, multioutput and policy faults
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        func([1.0, np.nan, 3.0], [1.0, 2.0, 3.0, 4.0], sample_weight=[-1],
             multioutput="bad", nan_policy="bad")


def test_check_order_details():
    # shapes before weights, weights shape before sign, weights before multioutput
    with pytest.raises(ValueError, match="different shapes"):
        dm.mean_squared_log_error([1, 2], [[1, 2], [1, 2]], sample_weight=[-1])
    with pytest.raises(ValueError, match="1D with length"):
        dm.mean_squared_log_error([1, 2], [1, 2], sample_weight=[-1])
    with pytest.raises(ValueError, match="non-negative"):
        dm.mean_squared_log_error([1, 2], [1, 2], sample_weight=[-1, 1], multioutput="x")
    with pytest.raises(TypeError):
        dm.mean_squared_log_error([1, 2], [1, 2], multioutput=0.5)
    # invalid policy: the input check runs as for "raise" first
    with pytest.raises(ValueError, match="NaN"):
        dm.mean_squared_log_error([1, np.nan], [1, 2], nan_policy="omit")
    with pytest.raises(ValueError, match="nan_policy must be one of"):
        dm.mean_squared_log_error([1, 2], [1, 2], nan_policy="omit")
    # the policy is validated before the domain rule
    with pytest.raises(ValueError, match="nan_policy must be one of"):
        dm.mean_squared_log10_error([0, 2], [1, 2], nan_policy="omit")


@pytest.mark.parametrize("policy", ["raise", "omit", "dro", "d", "", "drop ", "Drop"])
@pytest.mark.parametrize("func", ALL_LOG)
def test_only_the_whole_string_drop_admits_nan(func, policy):
    # a policy is compared as a whole string: any other value, a part of
    # "drop" among them, has NaN data refused by the input check as "raise" has
    y_true, y_pred = [1.0, np.nan, 3.0], [1.0, 2.0, 4.0]
    with pytest.raises(ValueError, match=r"^Input contains NaN\.$"):
        func(y_true, y_pred, nan_policy=policy)
    assert func(y_true, y_pred, nan_policy="drop") == func([1.0, 3.0], [1.0, 4.0])


@pytest.mark.parametrize("func", ALL_LOG)
def test_infinite_input_refused_under_both_policies(func):
    for policy in ("raise", "drop"):
        with pytest.raises(ValueError, match="infinity"):
            func([1.0, np.inf], [1.0, 2.0], nan_policy=policy)


@pytest.mark.parametrize("func", LOG1P_ALL)
def test_log1p_domain(func):
    with pytest.raises(ValueError, match=r"log1p-space metrics must be >= -1\."):
        func([1.0, 2.0], [-1.5, 2.0])
    with pytest.raises(ValueError, match=r"log1p-space metrics must be >= -1\."):
        # the domain error wins over an exact -1 elsewhere
        func([-1.0, 2.0], [-1.5, 2.0])
    with pytest.raises(ValueError, match=r"^Non-finite values encountered after log transform\.$"):
        func([-1.0, 2.0], [1.0, 2.0])
    with pytest.raises(ValueError, match="Non-finite values"):
        func([1.0, 2.0], [1.0, -1.0])
    assert np.isfinite(func([-0.999, 2.0], [1.0, 2.0]))


@pytest.mark.parametrize("func", LOG1P_ALL)
def test_domain_error_anywhere_wins_over_an_earlier_minus_one(func):
    y_true = np.full(40, 2.0)
    y_pred = np.full(40, 3.0)
    y_true[1] = -1.0
    y_pred[37] = -3.0
    with mock.patch.object(lm, "_BLOCK_ELEMENTS", 4):
        with pytest.raises(ValueError, match=">= -1"):
            func(y_true, y_pred)
        y_pred[37] = 3.0
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(ValueError, match="Non-finite"):
                func(y_true, y_pred)


@pytest.mark.parametrize("func", LOG10_ALL)
def test_log10_domain(func):
    with pytest.raises(ValueError, match=r"log10-space metrics must be strictly positive\."):
        func([0.0, 2.0], [1.0, 2.0])
    with pytest.raises(ValueError, match="strictly positive"):
        func([1.0, 2.0], [1.0, -3.0])
    tiny = np.nextafter(0, 1)
    assert np.isfinite(func([tiny, 2.0], [1.0, 2.0]))


def test_mape_bad_eps_reported_after_data_errors():
    with pytest.raises(ValueError, match="strictly positive"):
        dm.mean_absolute_percentage_log10_error([0.0, 1.0], [1.0, 1.0], eps="x")
    with pytest.raises(ValueError, match="All samples were dropped"):
        dm.mean_absolute_percentage_log_error([np.nan], [1.0], eps="x", nan_policy="drop")
    # an eps that is no real number is refused by name, of the type of the
    # conversion's own error
    for eps, error in [("x", ValueError), (None, TypeError), ([1.0], TypeError),
                       (np.array([1.0]), TypeError), (1j, TypeError)]:
        with pytest.raises(error, match=r"^eps must be a real number, got "):
            dm.mean_absolute_percentage_log_error([1.0], [1.0], eps=eps)


# --------------------------------------------------------------------------
# nan_policy="drop"
# --------------------------------------------------------------------------


@pytest.mark.parametrize("func", ALL_LOG)
def test_drop_removes_rows_with_their_weights(func):
    y_true = np.array([1.0, np.nan, 3.0, 4.0])
    y_pred = np.array([2.0, 2.0, 1.0, 4.0])
    w = np.array([1.0, 2.0, 3.0, 4.0])
    got = func(y_true, y_pred, sample_weight=w, nan_policy="drop")
    keep = [0, 2, 3]
    assert got == pytest.approx(_expected(func, y_true[keep], y_pred[keep], w[keep]), rel=1e-12)


@pytest.mark.parametrize("func, bad", [(f, -1.0) for f in LOG1P_ALL] + [(f, 0.0) for f in LOG10_ALL])
def test_drop_removes_out_of_domain_rows(func, bad):
    y_true = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [2.0, 8.0]])
    y_pred = np.array([[1.5, 2.0], [3.0, bad], [4.0, 6.0], [2.5, 7.0]])
    with pytest.warns(RuntimeWarning):
        got = func(y_true, y_pred, nan_policy="drop", multioutput="raw_values")
    keep = [0, 2, 3]
    np.testing.assert_allclose(
        got, _expected(func, y_true[keep], y_pred[keep], multioutput="raw_values"), rtol=1e-12)


@pytest.mark.parametrize("func", ALL_LOG)
def test_all_rows_dropped(func):
    with pytest.raises(ValueError, match=r"^All samples were dropped by nan_policy='drop'\.$"):
        func([np.nan, 1.0], [1.0, np.nan], nan_policy="drop")


@pytest.mark.parametrize("func", ALL_METRICS)
def test_weights_summing_to_zero_raise(func):
    # an undefined weighted mean (or R², or fraction) is an error in every
    # metric, never a perfect score or a NaN
    message = "^Weights sum to zero, can't be normalized$"
    with pytest.raises(ZeroDivisionError, match=message):
        func([[1.0, 2.0], [3.0, 4.0]], [[2.0, 2.0], [1.0, 1.0]], sample_weight=[0.0, 0.0])
    if func is not dm.fraction_of_variance_unexplained:
        # after dropping, the weights of the rows left may all be zero
        with pytest.raises(ZeroDivisionError, match=message):
            func([1.0, np.nan, 2.0], [1.0, 3.0, 3.0], sample_weight=[0.0, 1.0, 0.0],
                 nan_policy="drop")
    # a NaN weight passes the checks and makes the result NaN
    assert np.isnan(func([1.0, 3.0, 4.0], [2.0, 1.0, 4.0], sample_weight=[1.0, np.nan, 1.0]))


# four rows, two outputs, far apart in both log spaces: the squared (and
# relative) log errors reach 100 and more
Y_TRUE = np.array([[1e-5, 2.0], [1e5, 3.0], [3.0, 50.0], [7.0, 8.0]])
Y_PRED = np.array([[1e5, 2.5], [1e-5, 1.0], [3.5, 40.0], [6.0, 9.0]])
_HUGE = 2.0**1023  # two of them sum to infinity
_SUBNORMAL = 2.0**-1074  # the smallest positive float


def _times(weights, scale):
    return (np.array(weights) * scale).tolist()


# (weights, the ordinary weights of the same ratios, the rows the oracle
# sees): only the ratios of the weights count, whatever their magnitude
WEIGHT_MAGNITUDES = {
    "equal, their sum overflows": (
        {"sample_weight": [_HUGE] * 4}, {}, slice(None)),
    "unequal, their sum overflows": (
        {"sample_weight": _times([3, 2, 1, 1], 2.0**1022)},
        {"sample_weight": [3, 2, 1, 1]}, slice(None)),
    "their sum finite, weighted terms overflow": (
        {"sample_weight": _times([3, 2, 1, 1], 2.0**1016)},
        {"sample_weight": [3, 2, 1, 1]}, slice(None)),
    "a zero among huge ones": (
        {"sample_weight": _times([0, 1, 2, 1], _HUGE / 2)},
        {"sample_weight": [0, 1, 2, 1]}, slice(None)),
    "equal subnormal": ({"sample_weight": [_SUBNORMAL] * 4}, {}, slice(None)),
    "unequal subnormal, their products underflow": (
        {"sample_weight": _times([3, 2, 1, 1], _SUBNORMAL)},
        {"sample_weight": [3, 2, 1, 1]}, slice(None)),
    "output weights, their sum overflows": (
        {"multioutput": [_HUGE, _HUGE]}, {"multioutput": [1, 1]}, slice(None)),
    "output weights subnormal": (
        {"multioutput": [2 * _SUBNORMAL, _SUBNORMAL]}, {"multioutput": [2, 1]}, slice(None)),
    "the dropped row holds the largest weight": (
        {"sample_weight": _times([3, 2, 1], _SUBNORMAL) + [_HUGE], "nan_policy": "drop"},
        {"sample_weight": [3, 2, 1]}, slice(3)),
    "the dropped row holds an ordinary weight, the kept ones are subnormal": (
        {"sample_weight": _times([3, 2, 1], _SUBNORMAL) + [1.0], "nan_policy": "drop"},
        {"sample_weight": [3, 2, 1]}, slice(3)),
}


@pytest.mark.parametrize("func, case", [
    (func, case) for func in ALL_METRICS for case in WEIGHT_MAGNITUDES
    if func in ALL_LOG or "nan_policy" not in WEIGHT_MAGNITUDES[case][0]
])
def test_weights_of_any_magnitude(func, case):
    kwargs, ordinary, rows = WEIGHT_MAGNITUDES[case]
    y_true = Y_TRUE.copy()
    y_true[rows.stop or 4:] = np.nan  # rows the oracle does not see are dropped
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # and no overflow on the way
        got = func(y_true, Y_PRED, **{"multioutput": "raw_values", **kwargs})
    expected = _expected(func, Y_TRUE[rows], Y_PRED[rows],
                         **{"multioutput": "raw_values", **ordinary})
    np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize("func", [dm.mean_squared_log_error, dm.root_mean_squared_log_error])
def test_weights_below_the_range_are_scaled_on_the_fast_path_too(func):
    # weights of 2**-65 times squared errors near 2**-1000 are subnormal
    # products: the weights must be scaled first, also on the fast path,
    # which declines such weights from their sum alone
    y_true, y_pred = np.array([1.1, 1.3]) * 2.0**-500, np.zeros(2)
    assert func(y_true, y_pred, sample_weight=[2.0**-65] * 2) == func(y_true, y_pred)


@pytest.mark.parametrize("func", ALL_METRICS)
@pytest.mark.parametrize("weight", [np.nan, np.inf])
def test_a_weight_that_is_not_finite_gives_nan(func, weight):
    # among huge weights too: no scaling makes the weighted mean defined
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.isnan(func(Y_TRUE, Y_PRED, sample_weight=[weight, _HUGE, _HUGE, 1.0]))


@given(
    arrays=st.integers(1, 12).flatmap(lambda n: st.tuples(
        hnp.arrays(float, (n, 2), elements=st.one_of(
            st.floats(-0.99, 50.0), st.just(np.nan), st.just(-1.0))),
        hnp.arrays(float, (n, 2), elements=st.one_of(st.floats(-0.99, 50.0), st.just(np.nan))),
        hnp.arrays(float, n, elements=st.floats(0.1, 5.0)),
    ))
)
@settings(max_examples=25, deadline=None)
def test_drop_matches_reference_pipeline(arrays):
    y_true, y_pred, w = arrays
    keep = (np.isfinite(y_true) & (y_true > -1)).all(1) & np.isfinite(y_pred).all(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        if not keep.any():
            with pytest.raises(ValueError, match="All samples were dropped"):
                dm.mean_absolute_log_error(y_true, y_pred, sample_weight=w, nan_policy="drop")
            return
        got = dm.mean_absolute_log_error(y_true, y_pred, sample_weight=w, nan_policy="drop",
                                         multioutput="raw_values")
    expected = np.average(np.abs(np.log1p(y_true[keep]) - np.log1p(y_pred[keep])), axis=0,
                          weights=w[keep])
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)


# --------------------------------------------------------------------------
# R² and the fraction of variance unexplained
# --------------------------------------------------------------------------


@pytest.mark.parametrize("func", R2_AND_FVU)
@pytest.mark.parametrize("multioutput", ["raw_values", "uniform_average", [1.0]])
def test_fewer_than_two_samples(func, multioutput):
    with pytest.warns(UndefinedMetricWarning) as rec:
        got = func([2.0], [3.0], multioutput=multioutput)
    assert [str(r.message) for r in rec] == [
        "R^2 score is not well-defined with less than two samples."]
    assert type(got) is float and np.isnan(got)


_ONE_SAMPLE_OF_WEIGHT_ZERO = {
    "one output": ([2.0], [3.0], [0.0], {}),
    "two outputs": ([[2.0, 5.0]], [[3.0, 4.0]], [0.0], {"multioutput": "raw_values"}),
    # the drop policy leaves one sample, of weight zero
    "left after drop": ([np.nan, 2.0], [1.0, 3.0], [1.0, 0.0], {"nan_policy": "drop"}),
}


@pytest.mark.parametrize("func, case", [
    (func, case) for func in R2_AND_FVU for case in _ONE_SAMPLE_OF_WEIGHT_ZERO
    if func in ALL_LOG or case != "left after drop"])
def test_one_sample_of_weight_zero_is_too_few_samples(func, case):
    # fewer than two samples is checked before the weights' sum: a warning
    # and NaN, not the ZeroDivisionError of weights that sum to zero
    y_true, y_pred, sample_weight, kwargs = _ONE_SAMPLE_OF_WEIGHT_ZERO[case]
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        got = func(y_true, y_pred, sample_weight=sample_weight, **kwargs)
    assert [(r.category, str(r.message)) for r in rec] == [
        (UndefinedMetricWarning, "R^2 score is not well-defined with less than two samples.")]
    assert type(got) is float and np.isnan(got)


@pytest.mark.parametrize("func", [f for f in R2_AND_FVU if f in ALL_LOG])
def test_one_sample_left_after_drop_and_two_samples(func):
    with pytest.warns(UndefinedMetricWarning):
        assert np.isnan(func([1.0, np.nan], [1.0, 2.0], nan_policy="drop"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # a zero weight still counts as a sample
        assert np.isfinite(func([1.0, 2.0], [1.5, 2.0], sample_weight=[1.0, 0.0]))


@pytest.mark.parametrize("func", R2_AND_FVU)
def test_bad_multioutput_string_with_one_sample_raises_without_warning(func):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="when a string"):
            func([1.0], [1.0], multioutput="variance_weighted")


# (y_true, y_pred, keyword arguments, R²): an output whose targets (of
# non-zero weight) are all equal has a total sum of squares of exactly 0,
# in every space, and then scores 0.0 (fraction 1.0) when some residual is
# not zero and 1.0 (fraction 0.0) when none is
ZERO_SUMS_OF_SQUARES = [
    ([3.0, 3.0, 3.0], [3.0, 3.0, 4.0], {}, 0.0),
    ([3.0, 3.0], [3.0, 3.0], {}, 1.0),
    ([1.0, 2.0, 4.0, 8.0], [1.0, 2.0, 4.0, 8.0], {}, 1.0),  # a perfect prediction
    # the mean of equal values that is not exact left a residue in ss_tot
    ([0.1] * 5, [0.15] + [0.1] * 4, {}, 0.0),
    ([0.1] * 13, [0.15] + [0.1] * 12, {}, 0.0),
    ([0.1] * 100, [0.15] + [0.1] * 99, {}, 0.0),
    ([1e-5] * 5, [1.5e-5] + [1e-5] * 4, {}, 0.0),
    ([0.3] * 7, [0.3] * 7, {}, 1.0),
    ([0.3] * 7, [0.3] * 6 + [0.4], {"sample_weight": [2.5] * 7}, 0.0),
    # a row of weight zero takes no part, whatever its target
    ([0.1, 0.1, 0.1, 9.0], [0.2, 0.1, 0.1, 0.1], {"sample_weight": [2.5, 0.7, 1.1, 0.0]}, 0.0),
    ([0.1, 7.0], [0.3, 0.1], {"sample_weight": [0.3, 0.0]}, 0.0),
    # ... and so do rows dropped by the policy
    ([0.1, np.nan, 0.1, 0.1], [0.1, 0.5, 0.2, 0.1], {"nan_policy": "drop"}, 0.0),
    # one output constant with a residual, the other perfect
    ([[5.0, 1.0], [5.0, 3.0]], [[5.0, 1.0], [4.0, 3.0]], {"multioutput": "raw_values"},
     np.array([0.0, 1.0])),
]


@pytest.mark.parametrize("func, y_true, y_pred, kwargs, r2", [
    (func, *case) for func in R2_AND_FVU for case in ZERO_SUMS_OF_SQUARES
    # the linear fraction has no NaN policy
    if func in ALL_LOG or "nan_policy" not in case[2]
])
def test_zero_sums_of_squares(func, y_true, y_pred, kwargs, r2):
    expected = r2 if func in (dm.log_r2_score, dm.log10_r2_score) else 1.0 - r2
    np.testing.assert_array_equal(func(y_true, y_pred, **kwargs), expected)


def test_linear_fraction_takes_any_finite_value_and_refuses_nan():
    y_true, y_pred = [-5.0, 0.0, 2.0], [-4.0, 1.0, 2.0]
    assert dm.fraction_of_variance_unexplained(y_true, y_pred) == pytest.approx(
        _expected(dm.fraction_of_variance_unexplained, y_true, y_pred), rel=1e-12)
    with pytest.raises(ValueError, match="NaN"):
        dm.fraction_of_variance_unexplained([1.0, np.nan, 2.0], [1.0, 2.0, 3.0])


# --------------------------------------------------------------------------
# pipeline pieces
# --------------------------------------------------------------------------


@pytest.mark.parametrize("func", ALL_METRICS)
def test_average_of_eight_outputs_is_numpys_mean(func):
    # NumPy sums eight or more values in eight interleaved partial sums: the
    # average over eight outputs must be the mean of the per-output values
    # as NumPy takes it, not a running sum (which rounds differently on one
    # of these two 5 x 8 inputs)
    differs = False
    for seed in (1, 6):
        rng = np.random.RandomState(seed)
        y_true = rng.uniform(0.5, 50.0, size=(5, 8))
        y_pred = y_true * rng.uniform(0.3, 3.0, size=(5, 8))
        raw = func(y_true, y_pred, multioutput="raw_values")
        assert func(y_true, y_pred) == float(np.mean(raw))
        running = -0.0
        for value in raw.tolist():
            running += value
        differs |= (0.0 + running) / 8 != float(np.mean(raw))
    assert differs


def test_aggregate_multioutput():
    per = np.array([1.0, 3.0])
    assert lm._aggregate_multioutput(per, "raw_values") is per
    assert lm._aggregate_multioutput(per, "uniform_average") == 2.0
    assert lm._aggregate_multioutput(per, np.array([1.0, 3.0])) == 2.5
    assert lm._aggregate_multioutput(per, np.array([-1.0, 2.0])) == 5.0
    with pytest.raises(ZeroDivisionError):
        lm._aggregate_multioutput(per, np.array([0.0, 0.0]))


def test_check_returns_documented_forms():
    y = np.array([1.0, 2.0, 3.0])
    t, p, w, mo = lm._check_y_true_pred_sample_weight(y, [[1], [2], [3]], [1, 2, 3], [2])
    assert t.shape == p.shape == (3, 1) and t.dtype == p.dtype == w.dtype == np.float64
    assert np.shares_memory(t, y)
    np.testing.assert_array_equal(mo, [2.0])
    assert lm._check_y_true_pred_sample_weight(y, y, None, "raw_values")[2:] == (None, "raw_values")


def test_prepare_logs_contract():
    y_true = np.array([[1.0], [np.nan], [3.0], [4.0]])
    y_pred = np.array([[1.0], [2.0], [3.0], [4.0]])
    w = np.array([1.0, 2.0, 3.0, 4.0])
    lt, lp, sw, mo = lm._prepare_logs(y_true, y_pred, w, "raw_values", transform=np.log1p,
                                      family="log1p", nan_policy="drop")
    np.testing.assert_array_equal(sw, [1.0, 3.0, 4.0])
    np.testing.assert_allclose(lt[:, 0], np.log1p([1.0, 3.0, 4.0]))
    assert mo == "raw_values"
    clean = np.array([[1.0], [2.0]])
    w2 = w[:2]
    lt, lp, sw, mo = lm._prepare_logs(clean, clean, w2, "uniform_average", transform=np.log10,
                                      family="log10", nan_policy="raise")
    assert sw is w2 and mo == "uniform_average"
    with pytest.raises(ValueError, match="Non-finite"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        lm._prepare_logs(np.array([[-1.0]]), clean[:1], None, "raw_values", transform=np.log1p,
                         family="log1p", nan_policy="raise")


def test_weighted_mean_per_output():
    v = np.array([[1.0, 2.0], [3.0, 6.0]])
    np.testing.assert_array_equal(lm._weighted_mean_per_output(v, None), [2.0, 4.0])
    np.testing.assert_array_equal(lm._weighted_mean_per_output(v, np.array([1.0, 3.0])), [2.5, 5.0])


# --------------------------------------------------------------------------
# package interface
# --------------------------------------------------------------------------


EXPECTED_ALL = [
    "mean_absolute_log_error",
    "mean_squared_log_error",
    "mean_absolute_percentage_log_error",
    "log_r2_score",
    "root_mean_squared_log_error",
    "mean_absolute_log10_error",
    "mean_squared_log10_error",
    "mean_absolute_percentage_log10_error",
    "log10_r2_score",
    "root_mean_squared_log10_error",
    "fraction_of_variance_unexplained",
    "log_fraction_of_variance_unexplained",
    "log10_fraction_of_variance_unexplained",
    "make_categorical_balanced_scorer",
]


def test_package_all_and_star_import():
    assert dm.__all__ == EXPECTED_ALL
    assert lm.__all__ == EXPECTED_ALL[:10]
    namespace = {}
    exec("from dorvel.metrics import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(EXPECTED_ALL)


def test_importing_metrics_loads_augmentation():
    code = (
        "import sys, dorvel.metrics; "
        "mods = ['dorvel.augmentation', 'dorvel.augmentation._category_balance_augmentation', "
        "'dorvel.augmentation._smote_augmentation', 'dorvel.augmentation._gaussian_augmentation']; "
        "assert all(m in sys.modules for m in mods), [m for m in mods if m not in sys.modules]"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_signatures():
    import inspect

    sig = inspect.signature(dm.mean_absolute_percentage_log_error)
    assert list(sig.parameters) == ["y_true", "y_pred", "sample_weight", "multioutput", "eps",
                                    "nan_policy"]
    assert sig.parameters["eps"].default == 2.220446049250313e-16
    assert sig.parameters["sample_weight"].kind is inspect.Parameter.KEYWORD_ONLY
    sig = inspect.signature(dm.log10_r2_score)
    assert list(sig.parameters) == ["y_true", "y_pred", "sample_weight", "multioutput",
                                    "nan_policy"]
    assert importlib.import_module("dorvel.metrics._fvu").log_fraction_of_variance_unexplained


# --------------------------------------------------------------------------
# the fused kernels against the step-by-step pipeline
# --------------------------------------------------------------------------
KINDS = {
    dm.mean_absolute_log_error: ("log1p", "abs"),
    dm.mean_squared_log_error: ("log1p", "sq"),
    dm.root_mean_squared_log_error: ("log1p", "rsq"),
    dm.mean_absolute_percentage_log_error: ("log1p", "ape"),
    dm.log_r2_score: ("log1p", "r2"),
    dm.mean_absolute_log10_error: ("log10", "abs"),
    dm.mean_squared_log10_error: ("log10", "sq"),
    dm.root_mean_squared_log10_error: ("log10", "rsq"),
    dm.mean_absolute_percentage_log10_error: ("log10", "ape"),
    dm.log10_r2_score: ("log10", "r2"),
    dm.log_fraction_of_variance_unexplained: ("log1p", "fvu"),
    dm.log10_fraction_of_variance_unexplained: ("log10", "fvu"),
    dm.fraction_of_variance_unexplained: (None, "fvu"),
}


def _aggregate(per_output, multioutput):
    if isinstance(multioutput, str):
        return per_output if multioutput == "raw_values" else float(np.mean(per_output))
    return float(np.average(per_output, weights=multioutput))


def _reference(func, y_true, y_pred, sw, mo, policy):
    """The metric computed literally, step by step: the documented input
    check and log preparation, then NumPy."""
    family, kind = KINDS[func]
    t, p, sw, mo = lm._check_y_true_pred_sample_weight(
        y_true, y_pred, sw, mo, allow_nan=(family is not None and policy == "drop"))
    if family is not None:
        t, p, sw, mo = lm._prepare_logs(t, p, sw, mo, transform=lm._TRANSFORMS[family],
                                        family=family, nan_policy=policy)
    if kind in ("abs", "sq", "rsq", "ape"):
        d = t - p
        term = {"abs": np.abs(d), "sq": d ** 2, "rsq": d ** 2,
                "ape": np.abs(d / np.maximum(np.abs(t), float(lm._EPS)))}[kind]
        per = np.average(term, axis=0, weights=sw)
        return _aggregate(np.sqrt(per) if kind == "rsq" else per, mo)
    if t.shape[0] < 2:
        return float("nan")
    w = np.ones(t.shape[0]) if sw is None else sw
    w_sum = np.sum(w)
    if w_sum == 0:
        raise ZeroDivisionError("Weights sum to zero, can't be normalized")
    w = w.reshape(-1, 1)
    ss_res = np.sum(w * (t - p) ** 2, axis=0)
    ss_tot = np.sum(w * (t - np.sum(w * t, axis=0) / w_sum) ** 2, axis=0)
    # an output whose targets of non-zero weight are all equal: exactly 0
    carried = t[w[:, 0] != 0]
    ss_tot[(carried == carried[:1]).all(axis=0)] = 0.0
    # the rules for zero sums (NaN counts as non-zero)
    if kind == "r2":
        per = np.where(ss_res == 0, 1.0, np.where(ss_tot == 0, 0.0, 1.0 - ss_res / ss_tot))
    else:
        per = np.where(ss_tot == 0, np.where(ss_res == 0, 0.0, 1.0), ss_res / ss_tot)
    return _aggregate(per, mo)


@st.composite
def _cases(draw):
    n = draw(st.integers(1, 9))
    k = draw(st.integers(1, 3))
    distinct = draw(hnp.arrays(float, (2, n, k), unique=True,
                               elements=st.integers(1, 400).map(float)))
    special = st.sampled_from([np.nan, -1.0, -3.0, 0.0])
    arrays = []
    for a in distinct:
        mask = draw(hnp.arrays(bool, (n, k), elements=st.sampled_from([False, False, False, True])))
        a = a.copy()
        a[mask] = [draw(special) for _ in range(int(mask.sum()))]
        arrays.append(a)
    sw = draw(st.one_of(st.none(), hnp.arrays(float, n, elements=st.sampled_from(
        [0.0, 0.5, 1.0, 2.5]))))
    mo = draw(st.sampled_from(["raw_values", "uniform_average", list(range(1, k + 1))]))
    return arrays[0], arrays[1], sw, mo


def _outcome(call):
    try:
        return "ok", call()
    except (ValueError, ZeroDivisionError) as exc:
        return type(exc), str(exc)


@pytest.mark.parametrize("func", list(KINDS))
@given(case=_cases(), policy=st.sampled_from(["raise", "drop"]))
@settings(max_examples=25, deadline=None)
def test_fused_kernels_match_pipeline(func, case, policy):
    y_true, y_pred, sw, mo = case
    kwargs = {} if KINDS[func][0] is None else {"nan_policy": policy}
    with warnings.catch_warnings(), mock.patch.object(lm, "_BLOCK_ELEMENTS", 3):
        warnings.simplefilter("ignore")
        got = _outcome(lambda: func(y_true, y_pred, sample_weight=sw, multioutput=mo, **kwargs))
        expected = _outcome(lambda: _reference(func, y_true, y_pred, sw, mo, policy))
    assert got[0] == expected[0], (got, expected)
    if got[0] == "ok":
        np.testing.assert_allclose(got[1], expected[1], rtol=1e-9, atol=1e-12)
        assert type(got[1]) is type(expected[1])
    else:
        assert got[1] == expected[1]


# --------------------------------------------------------------------------
# total sum of squares: constant targets and the one-pass merge
# --------------------------------------------------------------------------

# (R² or fraction function, transform, whether it is an R²)
SUMS_OF_SQUARES = [
    (dm.log_r2_score, np.log1p, True),
    (dm.log10_r2_score, np.log10, True),
    (dm.fraction_of_variance_unexplained, lambda a: a, False),
    (dm.log_fraction_of_variance_unexplained, np.log1p, False),
    (dm.log10_fraction_of_variance_unexplained, np.log10, False),
]


@st.composite
def _constant_cases(draw):
    n = draw(st.integers(2, 40))
    constant = draw(st.one_of(
        st.sampled_from([0.1, 1e-5, 0.3, 7.7, 1e-300, 123456.789]),
        st.floats(1e-6, 1e6),
    ))
    # predictions: the constant itself or a nearby value, row by row
    y_pred = np.array(draw(st.lists(
        st.sampled_from([constant, constant * 1.5, constant * 0.999999, constant + 1.0]),
        min_size=n, max_size=n)))
    weights = draw(st.one_of(st.none(), hnp.arrays(float, n, elements=st.one_of(
        st.just(0.0), st.floats(1e-3, 10.0)))).filter(lambda w: w is None or w.any()))
    y_true = np.full(n, constant)
    if weights is not None:
        # rows of weight zero may hold any target
        y_true[weights == 0] = draw(st.floats(1e-3, 1e3))
    block = draw(st.sampled_from([None, 2, 5]))
    return y_true, y_pred, weights, block


@pytest.mark.parametrize("func, transform, is_r2", SUMS_OF_SQUARES)
@given(case=_constant_cases())
# a constant far from zero, over blocks of one row: the merged means are
# relative to the first block's mean and stay exactly 0
@example(case=(np.full(9, 1e12 + 0.5), np.full(9, 1e12 + 0.5) + np.arange(9) % 2, None, 2))
@example(case=(np.full(9, 1e12 + 0.5), np.full(9, 1e12 + 1.5), np.arange(9.0), 2))
# a tiny constant whose residual squares to zero unless it is scaled first
@example(case=(np.full(2, 1e-300), np.array([1e-300, 1.5e-300]), None, None))
@settings(max_examples=60, deadline=None)
def test_constant_target_property(func, transform, is_r2, case):
    y_true, y_pred, weights, block = case
    # a second, non-constant output keeps its value to rounding
    other_true = np.linspace(1.0, 2.0, y_true.shape[0])
    other_pred = other_true[::-1].copy()
    t2 = np.column_stack([y_true, other_true])
    p2 = np.column_stack([y_pred, other_pred])
    w = np.ones(y_true.shape[0]) if weights is None else weights
    # (compared, not squared: the squares of tiny residuals underflow)
    zero_residual = not (w * (transform(y_true) != transform(y_pred))).any()
    expected_constant = (1.0 if zero_residual else 0.0) if is_r2 else (
        0.0 if zero_residual else 1.0)
    with mock.patch.object(lm, "_BLOCK_ELEMENTS", block or lm._BLOCK_ELEMENTS):
        got = func(t2, p2, sample_weight=weights, multioutput="raw_values")
    assert got[0] == expected_constant
    if np.count_nonzero(w) >= 2:  # the second output is not constant
        r2 = skm.r2_score(transform(other_true), transform(other_pred), sample_weight=weights)
        np.testing.assert_allclose(got[1], r2 if is_r2 else 1.0 - r2, rtol=1e-9, atol=1e-12)


def _integers(values):
    """Float values as integers of one common scale (a power of two)."""
    ratios = [v.as_integer_ratio() for v in values.tolist()]
    scale = max(den for _, den in ratios)
    return [num * (scale // den) for num, den in ratios]


def _exact_sums(t, p, w):
    """ss_res and ss_tot of one output, exactly and both multiplied by one
    positive number: the two-pass definition (deviations from the exact
    weighted mean) in integer arithmetic."""
    ints = _integers(np.concatenate([t, p]))
    a, b = ints[: len(t)], ints[len(t):]
    v = [1] * len(a) if w is None else _integers(w)
    w_sum = sum(v)
    s1 = sum(x * y for x, y in zip(v, a))
    s2 = sum(x * y * y for x, y in zip(v, a))
    res = sum(x * (y - z) ** 2 for x, y, z in zip(v, a, b))
    return res * w_sum, s2 * w_sum - s1 * s1  # ss_tot = s2 - s1 ** 2 / w_sum


def _exact_fraction(t, p, w):
    """ss_res / ss_tot of one output, exactly."""
    return Fraction(*_exact_sums(t, p, w))


def _relative_errors(func, transform, is_r2, y_true, y_pred, w):
    """Per output: the relative errors of ours and of scikit-learn's
    ss_res / ss_tot (one minus an R², taken exactly) against the exact one.

    (The relative error of an R² near zero says little: it is that of the
    fraction, magnified.)
    """
    lt, lp = transform(y_true), transform(y_pred)
    ours = func(y_true, y_pred, sample_weight=w, multioutput="raw_values")
    theirs = skm.r2_score(lt, lp, sample_weight=w, multioutput="raw_values")
    errors = []
    for j in range(lt.shape[1]):
        exact = _exact_fraction(lt[:, j], lp[:, j], w)
        fractions = (1 - Fraction(ours[j]) if is_r2 else Fraction(ours[j]),
                     1 - Fraction(theirs[j]))
        errors.append([float(abs(f - exact) / exact) for f in fractions])
    return errors


def _far_from_zero(rng, inverse, ratio, shape, trend):
    """Targets and predictions whose values in the metric's space lie
    ``10**ratio`` times farther from zero than they spread."""
    centre, spread = (10.0**ratio, 1.0) if inverse is None else (3.0, 3.0 * 10.0**-ratio)
    z = centre + spread * rng.normal(size=shape)
    if trend:  # sorted: the blocks' means drift from block to block
        z = np.sort(z, axis=0)
    z_pred = z + 0.5 * spread * rng.normal(size=shape)
    return (z, z_pred) if inverse is None else (inverse(z), inverse(z_pred))


# (R² or fraction, its transform, the transform's inverse, whether an R²)
FAR_FROM_ZERO = [
    (dm.log_r2_score, np.log1p, np.expm1, True),
    (dm.log10_r2_score, np.log10, lambda z: 10.0**z, True),
    (dm.fraction_of_variance_unexplained, _identity, None, False),
    (dm.log_fraction_of_variance_unexplained, np.log1p, np.expm1, False),
    (dm.log10_fraction_of_variance_unexplained, np.log10, lambda z: 10.0**z, False),
]
_EPS64 = np.finfo(float).eps


@pytest.mark.parametrize("func, transform, inverse, is_r2", FAR_FROM_ZERO)
@given(ratio=st.integers(0, 12), n=st.integers(2, 700), k=st.sampled_from([1, 2]),
       weighted=st.booleans(), trend=st.booleans(), seed=st.integers(0, 2**32 - 1))
@example(ratio=12, n=700, k=1, weighted=False, trend=False, seed=0)
@example(ratio=12, n=513, k=2, weighted=True, trend=True, seed=1)
@settings(max_examples=25, deadline=None)
def test_sums_of_squares_exact_far_from_zero(func, transform, inverse, is_r2, ratio, n, k,
                                             weighted, trend, seed):
    # blocks of 64 values: every length crosses block boundaries; the merged
    # means must keep what an exact two-pass sum keeps, as well as
    # scikit-learn's two-pass formula to a few units of rounding (the merges
    # of many narrow blocks of sorted targets cost up to about 4)
    rng = np.random.RandomState(seed)
    y_true, y_pred = _far_from_zero(rng, inverse, ratio, (n, k), trend)
    w = rng.uniform(0.0, 2.0, size=n) if weighted else None
    with mock.patch.object(lm, "_BLOCK_ELEMENTS", 64):
        errors = _relative_errors(func, transform, is_r2, y_true, y_pred, w)
    for ours, theirs in errors:
        assert ours <= 1e-12 and ours <= max(theirs, 8 * _EPS64), (ours, theirs)


@pytest.mark.parametrize("func, transform, inverse, is_r2", FAR_FROM_ZERO)
def test_sums_of_squares_exact_far_from_zero_across_full_blocks(func, transform, inverse, is_r2):
    # blocks of their real size, the outputs weighted
    rng = np.random.RandomState(5)
    n = 2 * lm._block_rows(2) + 3
    y_true, y_pred = _far_from_zero(rng, inverse, 12, (n, 2), False)
    for ours, theirs in _relative_errors(func, transform, is_r2, y_true, y_pred,
                                         rng.uniform(0.0, 2.0, size=n)):
        assert ours <= 1e-12 and ours <= max(theirs, 8 * _EPS64), (ours, theirs)


@pytest.mark.parametrize("seed", [10, 28, 46, 70])
def test_sums_of_squares_of_sorted_targets_over_many_blocks(seed):
    # targets sorted largest first, over as many blocks as one sorted output
    # of 10**7 rows: the running mean drifts away from where it started, and
    # a mean kept far from its shift is rounded coarsely at every merge
    rng = np.random.RandomState(seed)
    n = 64 * 305
    y_true = np.sort(rng.standard_exponential(n))[::-1].copy()
    y_pred = y_true + 0.5 * rng.standard_normal(n)
    w = rng.uniform(0.5, 2.0, n)
    with mock.patch.object(lm, "_BLOCK_ELEMENTS", 64):
        ((ours, theirs),) = _relative_errors(dm.fraction_of_variance_unexplained, _identity,
                                             False, y_true[:, None], y_pred[:, None], w)
    assert ours <= max(theirs, 8 * _EPS64), (ours, theirs)

# Far rows of negligible weight: wherever they lie, the sums keep the
# precision of the other rows.  (fraction function, its transform, the
# inverse, the R² of the same space, how far from the others a far row may
# lie in the metric's space)
FAR_ROWS = [
    (dm.fraction_of_variance_unexplained, _identity, None, None, 1e15),
    (dm.log_fraction_of_variance_unexplained, np.log1p, np.expm1, dm.log_r2_score, 690.0),
    (dm.log10_fraction_of_variance_unexplained, np.log10, lambda z: 10.0**z, dm.log10_r2_score,
     300.0),
]


def _ratio_errors(func, transform, y_true, y_pred, w, kwargs):
    """Per output: the relative errors of ours and of scikit-learn's
    ss_res / ss_tot against the exact one, on the rows that are finite in
    the metric's space (the "drop" policy removes the others)."""
    ours = func(y_true, y_pred, sample_weight=w, multioutput="raw_values", **kwargs)
    lt, lp = transform(y_true), transform(y_pred)
    kept = np.isfinite(lt).all(axis=1)
    lt, lp, w = lt[kept], lp[kept], w[kept]
    theirs = skm.r2_score(lt, lp, sample_weight=w, multioutput="raw_values")
    errors = []
    for j in range(lt.shape[1]):
        exact = _exact_fraction(lt[:, j], lp[:, j], w)
        fractions = (Fraction(ours[j]), 1 - Fraction(theirs[j]))
        errors.append([float(abs(f - exact) / exact) for f in fractions])
    return ours, errors


@pytest.mark.parametrize("func, transform, inverse, r2, limit", FAR_ROWS)
@given(n_near=st.integers(2, 30), n_far=st.integers(1, 40), k=st.sampled_from([1, 2]),
       spread=st.integers(0, 10), reach=st.floats(0.0, 1.0), below=st.booleans(),
       weight=st.one_of(st.just(0.0), st.integers(20, 323).map(lambda e: 10.0**-e)),
       block=st.sampled_from([8, 16, 64, None]), drop=st.booleans(),
       seed=st.integers(0, 2**32 - 1))
@example(n_near=4, n_far=1, k=1, spread=1, reach=1.0, below=False, weight=1e-50, block=None,
         drop=False, seed=0)
@example(n_near=30, n_far=40, k=2, spread=10, reach=1.0, below=False, weight=1e-40, block=16,
         drop=True, seed=1)
@settings(max_examples=40, deadline=None)
def test_sums_of_squares_do_not_depend_on_the_row_order(func, transform, inverse, r2, limit,
                                                        n_near, n_far, k, spread, reach, below,
                                                        weight, block, drop, seed):
    # near rows spread 10**-spread around 3 in the metric's space, far rows
    # of negligible weight up to ``limit`` away; the far rows first, last or
    # anywhere, over blocks of a few rows (a far first block among them) or
    # of their real size: every order keeps what an exact two-pass sum
    # keeps, as well as scikit-learn's two-pass formula to a few units of
    # rounding; the R² of the same space is one minus the fraction
    rng = np.random.RandomState(seed)
    distance = limit**reach * (-1.0 if below and transform is not np.log1p else 1.0)
    scale = 10.0**-spread
    z = np.r_[3.0 + scale * rng.normal(size=(n_near, k)),
              3.0 + distance + scale * rng.normal(size=(n_far, k))]
    z_pred = z + 0.5 * scale * rng.normal(size=z.shape)
    w = np.r_[rng.uniform(0.5, 2.0, n_near), np.full(n_far, weight)]
    y_true, y_pred = (z, z_pred) if inverse is None else (inverse(z), inverse(z_pred))
    kwargs = {}
    if drop and inverse is not None:  # two rows the "drop" policy removes, among the near ones
        y_true = np.r_[np.full((2, k), np.nan), y_true]
        y_pred = np.r_[np.ones((2, k)), y_pred]
        w = np.r_[[1.0, 5.0], w]
        kwargs["nan_policy"] = "drop"
    n = y_true.shape[0]
    near, far = np.arange(n - n_far), np.arange(n - n_far, n)
    for order in (np.r_[far, near], np.r_[near, far], rng.permutation(n)):
        args = y_true[order], y_pred[order], w[order]
        with mock.patch.object(lm, "_BLOCK_ELEMENTS", block or lm._BLOCK_ELEMENTS):
            fractions, errors = _ratio_errors(func, transform, *args, kwargs)
            if r2 is not None:
                np.testing.assert_array_equal(
                    r2(*args[:2], sample_weight=args[2], multioutput="raw_values", **kwargs),
                    1.0 - fractions)
        for ours, theirs in errors:
            assert ours <= 1e-12 and ours <= max(theirs, 8 * _EPS64), (order, ours, theirs)


@pytest.mark.parametrize("func, y_true, y_pred, w, block, exact", [
    (dm.fraction_of_variance_unexplained, [5e15, .1, .2, .3, .4], [5e15, .1, .2, .3, .5],
     [1e-50, 1, 1, 1, 1], None, 0.2),
    (dm.log_r2_score, [1e300, 1e-10, 2e-10, 3e-10, 4e-10], [1e300, 1e-10, 2e-10, 3e-10, 5e-10],
     [1e-40, 1, 1, 1, 1], None, 0.8000000000800002),
    (dm.fraction_of_variance_unexplained, "far first block", None, None, None, 1.19e-3),
    # a far row of subnormal weight in a block of its own: the product of
    # the two weights merged underflows
    (dm.fraction_of_variance_unexplained, [1e100, 0, 0, 0], [1e100, 1, -1, 0.5],
     [1e-320, 1, 1, 1], 1, 2.2500250491178305e+120),
])
def test_far_rows_of_negligible_weight_first(func, y_true, y_pred, w, block, exact):
    # the same rows with the far ones last give the same value
    if y_true == "far first block":
        rng = np.random.RandomState(0)
        near = rng.uniform(0.0, 1.0, 7232)
        y_true = np.r_[np.full(32768, 5e15), near]
        y_pred = y_true + np.r_[np.zeros(32768), 0.01 * rng.normal(size=7232)]
        w = np.r_[np.full(32768, 1e-40), np.ones(7232)]
    y_true, y_pred, w = (np.asarray(a, dtype=float) for a in (y_true, y_pred, w))
    with mock.patch.object(lm, "_BLOCK_ELEMENTS", block or lm._BLOCK_ELEMENTS):
        first = func(y_true, y_pred, sample_weight=w)
        last = func(np.roll(y_true, -1), np.roll(y_pred, -1), sample_weight=np.roll(w, -1))
    assert first == pytest.approx(last, rel=8 * _EPS64)
    assert first == pytest.approx(exact, rel=1e-2)


def test_heavier_blocks_of_a_trend_keep_their_bits():
    # three full blocks whose means step from 10 to 200 and back to 120,
    # each heavier than the ones before: blocks far from the running mean,
    # but a running mean near the shift, take the ordinary merge; these are
    # the bits it gives
    rng = np.random.RandomState(1)
    n = 32768
    y = np.concatenate([rng.normal(10, 1, n), rng.normal(200, 1, n), rng.normal(120, 40, n)])
    p = y + rng.normal(0, 2, 3 * n)
    w = np.concatenate([np.ones(n), np.full(n, 14.5), rng.uniform(1, 20, n)])
    assert dm.fraction_of_variance_unexplained(y, p, sample_weight=w).hex() == (
        "0x1.584acb6aa36b8p-10")
    assert dm.log_r2_score(np.abs(y), np.abs(p), sample_weight=w).hex() == (
        "0x1.fd9f6c3b273aap-1")


def test_heavy_rows_after_a_running_mean_far_from_the_first_rows():
    # blocks of three rows: rows at 0, then rows at -6e15, leave the running
    # mean one standard deviation from where the sums started; two blocks of
    # overwhelming weight near 0.27 follow.  The mean they merge into must
    # be rounded at the scale of their own spread, or the second of them
    # merges with a mean off by a good part of a standard deviation
    rng = np.random.RandomState(0)
    heavy = 0.27 + rng.normal(size=3)
    y_true = np.r_[0.0, 0.0, 0.0, -6e15, -6e15, -6e15, heavy, heavy[::-1]]
    y_pred = y_true + np.tile([1.0, -1.0], 6)
    w = np.r_[np.ones(6), np.full(6, 1e80)]
    exact = _exact_fraction(y_true, y_pred, w)
    with mock.patch.object(lm, "_BLOCK_ELEMENTS", 3):
        for order in (np.arange(12), np.r_[6:12, 0:6]):
            ours = dm.fraction_of_variance_unexplained(y_true[order], y_pred[order],
                                                       sample_weight=w[order])
            assert abs(Fraction(ours) - exact) <= 8 * _EPS64 * exact, (order, ours, float(exact))

def _exact_scores(func, y_true, y_pred, w=None):
    """R² or fraction per output from the exact sums, with the rules for a
    zero total sum, correctly rounded."""
    transform, _ = SKLEARN[func]
    lt, lp = (np.atleast_2d(transform(np.asarray(a, dtype=float)).T).T for a in (y_true, y_pred))
    scores = []
    for j in range(lt.shape[1]):
        res, tot = _exact_sums(lt[:, j], lp[:, j], None if w is None else np.asarray(w, float))
        fraction = Fraction(res, tot) if tot else Fraction(res != 0)
        scores.append(float(1 - fraction if func in (dm.log_r2_score, dm.log10_r2_score)
                            else fraction))
    return np.array(scores)


# (targets, predictions, keyword arguments, whether they are valid in
# log1p space): values whose squares overflow or underflow
VALUE_MAGNITUDES = {
    "tiny, their squares underflow": (
        [1e-200, 2e-200, 3e-200], [3e-200, 2e-200, 1e-200], {}, True),
    "tiny and weighted": (
        [1e-200, 2e-200, 3e-200], [3e-200, 2e-200, 1e-200], {"sample_weight": [1, 2, 3]}, True),
    "tiny targets all equal, a tiny residual": (
        [1e-200] * 3, [1e-200, 1e-200, 2e-200], {}, True),
    "zero targets, a tiny residual": ([0.0] * 3, [0.0, 0.0, 1e-200], {}, True),
    "one tiny output beside an ordinary one": (
        [[1e-200, 1.0], [2e-200, 2.0], [4e-200, 3.0]],
        [[2e-200, 1.5], [2e-200, 2.0], [3e-200, 2.0]], {}, True),
    "tiny, a row dropped": (
        [1e-200, np.nan, 2e-200, 3e-200], [3e-200, 5.0, 2e-200, 1e-200],
        {"nan_policy": "drop"}, True),
    "huge, their squares overflow": ([1e200, -1e200, 0.0], [0.0, 0.0, 1e200], {}, False),
    "huge, their differences overflow": (
        [1.5e308, -1.5e308, 0.0], [0.0, 0.0, 1.5e308], {}, False),
    "huge, with huge weights": (
        [1e200, -1e200, 0.0], [0.0, 0.0, 1e200], {"sample_weight": [2.0**1000] * 3}, False),
    # rows of weight zero take no part, in the scaling either
    "huge, on a row of weight zero": (
        [1.0, 2.0, 3.0], [1.5, 2.5, 1e300], {"sample_weight": [1, 1, 0]}, True),
    "tiny, beside a huge row of weight zero": (
        [1e-200, 2e-200, 3e-200, 1e300], [3e-200, 2e-200, 1e-200, 1.0],
        {"sample_weight": [1, 1, 1, 0]}, True),
}


def _value_magnitude_cases():
    for case, (_, _, kwargs, log1p) in VALUE_MAGNITUDES.items():
        if "nan_policy" not in kwargs:  # the linear fraction has no NaN policy
            yield dm.fraction_of_variance_unexplained, case
        if log1p:  # base-10 logarithms are never too large or too small
            yield dm.log_r2_score, case
            yield dm.log_fraction_of_variance_unexplained, case


@pytest.mark.parametrize("func, case", list(_value_magnitude_cases()))
def test_values_of_any_magnitude(func, case):
    # R² and the fractions depend on no common scale of an output's values
    y_true, y_pred, kwargs, _ = VALUE_MAGNITUDES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = func(y_true, y_pred, multioutput="raw_values", **kwargs)
    kept = np.isfinite(np.asarray(y_true, dtype=float))
    kept = kept if kept.ndim == 1 else kept.all(axis=1)
    w = kwargs.get("sample_weight")
    expected = _exact_scores(func, np.asarray(y_true)[kept], np.asarray(y_pred)[kept], w)
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_fraction_of_variance_unexplained_exact_at_an_offset_of_1e10():
    rng = np.random.default_rng(0)
    y = 1e10 + rng.normal(size=100_000)
    p = y + 0.5 * rng.normal(size=100_000)
    exact = _exact_fraction(y, p, None)
    got = dm.fraction_of_variance_unexplained(y, p)
    assert abs(Fraction(got) - exact) / exact <= 2 * _EPS64  # scikit-learn's: 1.2e-13


@pytest.mark.parametrize("func", [dm.log_r2_score, dm.log10_fraction_of_variance_unexplained,
                                  dm.fraction_of_variance_unexplained,
                                  dm.mean_squared_log_error])
@pytest.mark.parametrize("policy", ["raise", "drop"])
def test_memory_stays_within_a_few_blocks(func, policy):
    rng = np.random.RandomState(0)
    y_true = rng.uniform(0.5, 5.0, size=(200_000, 2))  # 3.2 MB each
    y_pred = rng.uniform(0.5, 5.0, size=(200_000, 2))
    w = rng.uniform(size=200_000)
    kwargs = {} if func is dm.fraction_of_variance_unexplained else {"nan_policy": policy}
    func(y_true, y_pred, sample_weight=w, **kwargs)  # warm up
    tracemalloc.start()
    try:
        func(y_true, y_pred, sample_weight=w, **kwargs)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 * lm._BLOCK_ELEMENTS * 8


@pytest.mark.parametrize("func", [dm.mean_absolute_log_error, dm.mean_squared_log10_error,
                                  dm.mean_absolute_percentage_log_error])
def test_sums_over_many_blocks_are_compensated(func):
    # 5000 blocks of four rows: a plain running sum of the block sums is off
    # by several units in the last place here; the compensated one is not
    rng = np.random.RandomState(11)
    y_true = rng.uniform(0.5, 50.0, size=20_000)
    y_pred = y_true * rng.uniform(0.2, 5.0, size=20_000)
    transform = np.log10 if func is dm.mean_squared_log10_error else np.log1p
    lt, lp = transform(y_true), transform(y_pred)
    terms = {dm.mean_absolute_log_error: np.abs(lt - lp), dm.mean_squared_log10_error: (lt - lp) ** 2,
             dm.mean_absolute_percentage_log_error: np.abs((lt - lp) / np.maximum(np.abs(lt), lm._EPS))}
    exact = math.fsum(terms[func].tolist()) / y_true.shape[0]
    with mock.patch.object(lm, "_BLOCK_ELEMENTS", 4):
        got = func(y_true, y_pred)
    assert abs(got - exact) <= np.finfo(float).eps * exact


@pytest.mark.parametrize("func", ALL_METRICS)
@pytest.mark.parametrize("y_true, kwargs", [
    (np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]]), {}),  # the fast path
    (pd.DataFrame([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]]), {"sample_weight": [1, 2, 0]}),  # generic
])
def test_metrics_run_the_compiled_sums(func, y_true, kwargs):
    # a broken eligibility check would send both paths, and every oracle
    # comparing them, to the NumPy formulation
    spy = mock.Mock(wraps=_native)
    kernel = "squares_sums" if func in FVU or func in (dm.log_r2_score, dm.log10_r2_score) else (
        "error_sums")
    with mock.patch.object(_metrics, "_native", spy):
        func(y_true, [[1.5, 2.0], [3.0, 4.5], [5.0, 6.0]], **kwargs)
    # (tried twice when a block had to be copied)
    assert {name for name, _, _ in spy.method_calls} == {kernel}


# --------------------------------------------------------------------------
# eps of the percentage errors
# --------------------------------------------------------------------------


@pytest.mark.parametrize("func", [dm.mean_absolute_percentage_log_error,
                                  dm.mean_absolute_percentage_log10_error])
@pytest.mark.parametrize("eps", ["x", None, [1.0], np.array([1.0]), np.array([[1.0, 2.0]]),
                                 np.array(["a"]), 1j, np.inf, 10**400],
                         ids=lambda v: type(v).__name__ + (str(np.shape(v)) if np.ndim(v) else ""))
@pytest.mark.parametrize("data, kwargs, fault", [
    (([-2.0, 1.0], [1.0, 1.0]), {}, "must be strictly positive|must be >= -1"),
    (([np.nan], [2.0]), {"nan_policy": "drop"}, "All samples were dropped"),
], ids=["outside the domain", "all dropped"])
def test_faulty_data_reported_before_a_bad_eps(func, eps, data, kwargs, fault):
    # whatever is wrong with eps (no number, an array, not finite), a fault
    # of the data is reported first
    with pytest.raises(ValueError, match=fault):
        func(*data, eps=eps, **kwargs)


@pytest.mark.parametrize("func, zero", [
    (dm.mean_absolute_percentage_log_error, 0.0),  # log1p(0) = 0
    (dm.mean_absolute_percentage_log10_error, 1.0),  # log10(1) = 0
])
@pytest.mark.parametrize("eps", [np.inf, -np.inf, np.nan, np.float64("inf"), 10**309, -10**309])
def test_non_finite_eps_is_an_error(func, zero, eps):
    # an infinite floor made every term 0: a perfect score for any prediction
    with pytest.raises(ValueError, match=r"^eps must be a finite number, got (-?inf|nan)$"):
        func([2.0, 3.0], [2.0, 50.0], eps=eps)
    # errors of the data come first
    with pytest.raises(ValueError, match="All samples were dropped"):
        func([np.nan], [2.0], eps=eps, nan_policy="drop")
    # zero and negative eps remove the floor: a transformed target of 0 then
    # gives an infinite term (NaN when the prediction is 0 too), with NumPy's
    # own warning for the division
    for finite_eps in (0.0, -1.0):
        with pytest.warns(RuntimeWarning, match="divide by zero encountered in divide"):
            assert func([zero, 3.0], [2.0, 3.0], eps=finite_eps) == np.inf
        with pytest.warns(RuntimeWarning, match="invalid value encountered in divide"):
            assert np.isnan(func([zero, 3.0], [zero, 3.0], eps=finite_eps))
    assert func([2.0, 3.0], [2.0, 3.0], eps=-5.0) == 0.0


# --------------------------------------------------------------------------
# fast path for ordinary inputs against the generic checks
# --------------------------------------------------------------------------

MAPE = (dm.mean_absolute_percentage_log_error, dm.mean_absolute_percentage_log10_error)
_VALUES = st.one_of(
    st.sampled_from([0.5, 2.0, 7.0, 100.0, 1.0, 0.0, -1.0, -0.5, -3.0, np.nan, np.inf,
                     -np.inf, 1e-300, 1e300]),
    st.floats(0.01, 1e3),
)


def _as_kind(draw, a, kind=None):
    """``a`` (float64, 1-D or 2-D) in one of the forms a caller may pass."""
    kind = kind or draw(st.sampled_from([
        "f8", "f8", "f8", "f4", "f2", "i8", "u1", "bool", "c16", "object", "str", "list",
        "list", "int list", "bool list", "ragged", "F", "strided", "3d", "0d", "empty",
        "tuple", "series", "matrix", ">f8", "longdouble", "mixed list",
    ]))
    return kind, _converted(a, kind)


def _converted(a, kind):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind in ("f8", "f4", "f2", "c16", "object", ">f8", "longdouble"):
            return a.astype({"longdouble": np.longdouble}.get(kind, kind))
        if kind in ("i8", "u1", "bool"):
            return np.nan_to_num(a, nan=0.0, posinf=3.0, neginf=-3.0).astype(kind)
        if kind == "str":
            return a.astype(str)
        if kind == "list":
            return a.tolist()
        if kind == "int list":
            return np.nan_to_num(a, posinf=3, neginf=-3).astype(int).tolist()
        if kind == "bool list":
            return (a > 1).tolist()
        if kind == "mixed list":  # Python ints among the floats
            rows = a.reshape(a.shape[0], -1).tolist()
            mixed = [[int(v) if (i + j) % 2 and np.isfinite(v) else v for j, v in enumerate(r)]
                     for i, r in enumerate(rows)]
            return mixed if a.ndim == 2 else [r[0] for r in mixed]
        if kind == "ragged":
            return a.tolist() + [[1.0, 2.0, 3.0]] if a.ndim == 2 else a.tolist() + [[1.0]]
        if kind == "F":
            return np.asfortranarray(a)
        if kind == "strided":
            return np.repeat(a, 2, axis=0)[::2]
        if kind == "3d":
            return a.reshape(a.shape[0], -1, 1)
        if kind == "0d":
            return np.float64(2.0)
        if kind == "empty":
            return a[:0]
        if kind == "tuple":
            return tuple(a.tolist())
        if kind == "series":
            return pd.Series(a) if a.ndim == 1 else pd.DataFrame(a)
        return np.asmatrix(a) if a.ndim == 2 else a


@st.composite
def _any_call(draw, func):
    n = draw(st.integers(1, 6))
    k = draw(st.sampled_from([None, 1, 2, 3]))
    shape = (n,) if k is None else (n, k)
    y_true = draw(hnp.arrays(float, shape, elements=_VALUES))
    n_pred = n if draw(st.integers(0, 9)) else draw(st.integers(1, 7))
    pred_shape = draw(st.sampled_from([(n_pred,), (n_pred, 1), (n_pred, k or 1),
                                       (n_pred, k or 1), (n_pred, k or 1)]))
    y_pred = draw(hnp.arrays(float, pred_shape, elements=_VALUES))
    kwargs = {}
    sw = draw(st.sampled_from(["none", "none", "array", "list", "zeros", "nan", "negative",
                               "short", "2d", "int", "str", "scalar"]))
    if sw != "none":
        w = np.linspace(0.0, 2.0, n) if n > 1 else np.array([1.0])
        kwargs["sample_weight"] = {
            "array": w, "list": w.tolist(), "zeros": np.zeros(n),
            "nan": np.where(np.arange(n) == 0, np.nan, w), "negative": w - 1.0,
            "short": w[:-1], "2d": w[:, None], "int": np.arange(n), "str": w.astype(str),
            "scalar": 1.0,
        }[sw]
    kwargs["multioutput"] = draw(st.sampled_from([
        "uniform_average", "raw_values", "variance_weighted", [1.0, 2.0, 3.0][: (k or 1)],
        np.array([0.0, 1.0, 2.0])[: (k or 1)], [1.0, 2.0, 3.0, 4.0], (1.0,), None,
    ]))
    if func is not dm.fraction_of_variance_unexplained:
        kwargs["nan_policy"] = draw(st.sampled_from(["raise", "raise", "drop", "drop", "omit"]))
    if func in MAPE:
        kwargs["eps"] = draw(st.sampled_from([lm._EPS, 0.5, 0.0, -1.0, np.inf, np.nan, "x",
                                              np.float32(0.25), 3]))
    kind, y_true = _as_kind(draw, y_true)
    # the same kind for both in half the cases (both empty, both 3-D, ...)
    _, y_pred = _as_kind(draw, y_pred, kind if draw(st.booleans()) else None)
    return y_true, y_pred, kwargs


def _observe(call):
    """Outcome of a call: result or error, and the warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call()
            outcome = ("ok", type(result), np.asarray(result).tobytes())
        except Exception as exc:  # every error must be the same on both paths
            outcome = (type(exc), str(exc))
    return outcome, [(w.category, str(w.message)) for w in caught]


def _generic_only():
    return mock.patch.object(lm, "_fast_inputs", lambda *args: None)


@pytest.mark.parametrize("func", ALL_METRICS)
@given(data=st.data())
@settings(max_examples=60, deadline=None)
def test_fast_path_is_the_generic_path(func, data):
    y_true, y_pred, kwargs = data.draw(_any_call(func))
    block = data.draw(st.sampled_from([None, 2]))
    originals = [copy.deepcopy(a) for a in (y_true, y_pred, kwargs)]
    with mock.patch.object(lm, "_BLOCK_ELEMENTS", block or lm._BLOCK_ELEMENTS):
        fast = _observe(lambda: func(y_true, y_pred, **kwargs))
        with _generic_only():
            generic = _observe(lambda: func(y_true, y_pred, **kwargs))
    assert fast == generic
    for a, b in zip((y_true, y_pred, kwargs), originals):  # nothing written
        assert _same(a, b)


_BIG_W = {"sample_weight": [1e308, 1e308, 1e308]}
EDGE_CALLS = [
    # kinds of input the fast path must leave to the generic checks
    (np.ones((3, 2, 1)), np.ones((3, 2, 1)), {}),
    (np.ones(0), np.ones(0), {}),
    (np.ones((3, 0)), np.ones((3, 0)), {}),
    # beyond float64: the conversion overflows, and warns, in the generic path
    (np.array([2, 3, np.longdouble(10) ** 400]), np.full(3, 3.0, dtype=np.longdouble), {}),
    (np.full(3, 2.0 + 0j), np.full(3, 3.0 + 0j), {}),
    (np.array([2.0, 3.0, 4.0], dtype=object), [2.0, 3.0, 4.0], {}),
    (np.array(["2", "3", "4"]), [2.0, 3.0, 4.0], {}),
    (np.asmatrix([[2.0], [3.0], [4.0]]), [2.0, 3.0, 4.0], {}),
    (pd.Series([2.0, 3.0, 4.0]), [2.0, 3.0, 4.0], {}),
    ([[2.0], [3.0, 1.0], [4.0]], [2.0, 3.0, 4.0], {}),
    (np.float64(2.0), np.float64(2.0), {}),
    ([2.0, 3.0, 4.0], [2.0, 3.0], {}),
    ([2.0, 3.0, 4.0], [[2.0, 3.0, 4.0]], {}),
    # ordinary kinds with values the kernel must decline
    ([2.0, np.nan, 4.0], [2.0, 3.0, 4.0], {}),
    ([2.0, np.inf, 4.0], [2.0, 3.0, 4.0], {}),
    ([2.0, -1.0, 4.0], [2.0, 3.0, 4.0], {}),
    ([2.0, 0.0, 4.0], [2.0, 3.0, 4.0], {}),
    ([0.5, 0.5, 1e300], [0.5, 0.5, 1e300], {}),  # the spread overflows
    ([2.0, 3.0, 4.0], [2.5, 3.0, 4.0], _BIG_W),  # the weights' sum overflows
    ([2.0, 2.0, 2.0], [2.0, 2.0, 2.0], _BIG_W),  # ... with nothing else to show it
    ([2.0, 3.0, 4.0], [2.5, 3.0, 4.0], {"sample_weight": [1.0, np.nan, 1.0]}),
    ([2.0, 3.0, 4.0], [2.5, 3.0, 4.0], {"sample_weight": [0.0, 0.0, 0.0]}),
    ([2.0, 3.0, 4.0], [2.5, 3.0, 4.0], {"sample_weight": [1.0, -1.0, 1.0]}),
    ([2.0, 3.0, 4.0], [2.5, 3.0, 4.0], {"sample_weight": np.ones((3, 1))}),
    ([2.0, 3.0, 4.0], [2.5, 3.0, 4.0], {"multioutput": [1.0, 2.0]}),
    ([2.0, 3.0, 4.0], [2.5, 3.0, 4.0], {"multioutput": "variance_weighted"}),
    ([9.0], [2.5], {}),
]


@pytest.mark.parametrize("func", ALL_METRICS)
@pytest.mark.parametrize("y_true, y_pred, kwargs", EDGE_CALLS)
def test_fast_path_is_the_generic_path_on_edge_inputs(func, y_true, y_pred, kwargs):
    calls = [dict(kwargs)]
    if func is not dm.fraction_of_variance_unexplained:
        calls.append(dict(kwargs, nan_policy="drop"))
    if func in MAPE:
        calls += [dict(kwargs, eps=eps) for eps in (np.inf, 0.0, -1.0, 1e-320)]
    for kw in calls:
        fast = _observe(lambda: func(y_true, y_pred, **kw))
        with _generic_only():
            assert fast == _observe(lambda: func(y_true, y_pred, **kw)), kw


def _same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, (pd.Series, pd.DataFrame)):
        return a.equals(b)
    return a == b or (a != a and b != b)  # lists keep their (same) elements


@pytest.mark.parametrize("func", ALL_METRICS)
@pytest.mark.parametrize("y_true, y_pred, kwargs", [
    (np.array([1.0, 2.0, 4.0]), np.array([1.5, 2.0, 3.0]), {}),
    ([[1.0, 2.0], [3.0, 4.0]], [[1, 2], [2, 5]], {"sample_weight": [1, 2]}),
    (np.array([[1, 2], [3, 4], [5, 5]], dtype=np.int32), np.ones((3, 2), dtype=np.float32),
     {"sample_weight": np.array([0.5, 0.0, 2.0]), "multioutput": [1.0, 3.0]}),
    (np.array([True, True, True]), np.array([2.0, 3.0, 4.0]), {"multioutput": "raw_values"}),
])
def test_ordinary_inputs_skip_the_generic_checks(func, y_true, y_pred, kwargs):
    with mock.patch.object(lm, "check_array", side_effect=AssertionError("generic path")), \
            mock.patch.object(lm, "check_consistent_length", side_effect=AssertionError):
        fast = func(y_true, y_pred, **kwargs)
    with _generic_only():
        assert np.array_equal(fast, func(y_true, y_pred, **kwargs))


@pytest.mark.parametrize("y_true, kwargs", [
    ([1.0, np.nan, 2.0], {"nan_policy": "drop"}),  # NaN: generic checks
    ([1.0, 0.0, 2.0], {}),  # outside the log10 domain
    (pd.Series([1.0, 3.0, 2.0]), {}),  # not an ordinary array
])
def test_other_inputs_take_the_generic_checks(y_true, kwargs):
    with warnings.catch_warnings(), mock.patch.object(
            lm, "check_array", side_effect=lm.check_array) as generic:
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            dm.log10_r2_score(y_true, [1.0, 2.0, 3.0], **kwargs)
        except ValueError:
            pass
    assert generic.call_count == 2


# --------------------------------------------------------------------------
# values that are no numbers, named by their parameter
# --------------------------------------------------------------------------

_Y = [1.0, 2.0, 3.0]
_NOT_NUMBERS = "must be an array-like of real numbers: "
_MULTIOUTPUT = ("^multioutput must be 'raw_values', 'uniform_average' or an array-like of "
                "output weights, got ")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"y_true": [1.0, 10**309, 3.0]}, ValueError, "^y_true holds a number too large for a float$"),
    ({"y_true": [1j, 2.0, 3.0]}, TypeError, "^y_true " + _NOT_NUMBERS),
    ({"y_true": ["a", "b", "c"]}, ValueError, "^y_true " + _NOT_NUMBERS),
    ({"y_pred": [[1.0], [1.0, 2.0], [3.0]]}, ValueError, "^y_pred " + _NOT_NUMBERS),
    ({"y_true": 5}, TypeError, r"^y_true must be an array-like of shape \(n_samples,\)"),
    ({"y_pred": np.float64(2.0)}, TypeError, r"^y_pred must be an array-like of shape"),
    ({"sample_weight": ["a", "b", "c"]}, ValueError, "^sample_weight " + _NOT_NUMBERS),
    ({"sample_weight": [1j, 1.0, 1.0]}, TypeError, "^sample_weight " + _NOT_NUMBERS),
    ({"sample_weight": [[1.0], [1.0, 2.0], [3.0]]}, ValueError, "^sample_weight " + _NOT_NUMBERS),
    ({"multioutput": 0.5}, TypeError, _MULTIOUTPUT + "0.5$"),
    ({"multioutput": np.array(0.5)}, TypeError, _MULTIOUTPUT + r"array\(0.5\)$"),
    ({"multioutput": ["a"]}, ValueError, "^multioutput " + _NOT_NUMBERS),
    ({"multioutput": [[1.0], [1.0, 2.0]]}, ValueError, "^multioutput " + _NOT_NUMBERS),
    ({"nan_policy": ["drop"]}, TypeError,
     r"^nan_policy must be one of \{'raise','drop'\}, got \['drop'\]$"),
    # compared with "drop" as a whole, an array has no single truth value
    ({"nan_policy": np.array(["drop", "raise"]), "sample_weight": [1.0, 1.0, 1.0]}, TypeError,
     r"^nan_policy must be one of "),
])
@pytest.mark.parametrize("func", ALL_METRICS)
def test_values_that_are_no_numbers_are_refused_by_name(func, kwargs, error, message):
    if "nan_policy" in kwargs and func is dm.fraction_of_variance_unexplained:
        pytest.skip("the linear fraction has no NaN policy")
    call = {"y_true": _Y, "y_pred": [1.5, 2.0, 3.5], **kwargs}
    with pytest.raises(error, match=message):
        func(**call)
    with _generic_only():  # the same error when the fast path is skipped
        with pytest.raises(error, match=message):
            func(**call)


@pytest.mark.parametrize("func", MAPE)
@pytest.mark.parametrize("eps, shown", [(10**400, "inf"), (-10**400, "-inf")])
def test_eps_beyond_the_floats_keeps_its_sign(func, eps, shown):
    with pytest.raises(ValueError, match=f"^eps must be a finite number, got {shown}$"):
        func([2.0, 3.0], [2.0, 50.0], eps=eps)


@pytest.mark.parametrize("func, weighted, near, far", [
    (dm.fraction_of_variance_unexplained, (1.0, 1.5), 2.0, 1e300),
    # log1p values near 1e-150: their squares are scaled, unlike log1p(1.0)
    (dm.log_fraction_of_variance_unexplained, (1e-150, 2e-150), 1.5e-150, 1.0),
    (dm.log_r2_score, (1e-150, 2e-150), 1.5e-150, 1.0),
])
def test_rows_of_weight_zero_left_out_of_the_scaling_still_count(func, weighted, near, far):
    # One row of weight one and one of weight zero: two samples, so the
    # score is defined.  A row of weight zero far from the other's magnitude
    # is left out of the scaling, and still counts as a sample.
    def score(other):
        return func([weighted[0], other], [weighted[1], other], sample_weight=[1.0, 0.0])

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got, expected = score(far), score(near)
    assert got == expected and not np.isnan(got)


@pytest.mark.parametrize("y_true, message", [
    ([1.0, np.nan, 3.0], "^Input contains NaN"),
    ([1.0, np.inf, 3.0], "^Input contains infinity"),
    (np.array([1.0, 2.0, 3.0]) + 1j, "^Complex data not supported"),
    (np.ones((3, 1, 1)), "^Found array with dim 3"),
])
@pytest.mark.parametrize("func", ALL_METRICS)
def test_scikit_learn_refusals_of_numbers_keep_their_own_messages(func, y_true, message):
    # only values that are no numbers at all are reported under their name
    with pytest.raises(ValueError, match=message):
        func(y_true, [1.5, 2.0, 3.5])
