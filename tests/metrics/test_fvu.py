import warnings

import numpy as np
import pytest
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.metrics import r2_score

from dorvel.metrics import (
    fraction_of_variance_unexplained,
    log10_fraction_of_variance_unexplained,
    log10_r2_score,
    log_fraction_of_variance_unexplained,
    log_r2_score,
)

FVU = [
    (fraction_of_variance_unexplained, lambda a: a),
    (log_fraction_of_variance_unexplained, np.log1p),
    (log10_fraction_of_variance_unexplained, np.log10),
]
FUNCS = [f for f, _ in FVU]


@pytest.fixture
def data():
    rng = np.random.RandomState(3)
    y_true = rng.uniform(0.2, 30.0, size=(30, 2))
    y_pred = y_true * rng.uniform(0.5, 1.8, size=(30, 2))
    return y_true, y_pred, rng.uniform(0.0, 2.0, size=30)


@pytest.mark.parametrize("func, transform", FVU)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("multioutput", ["raw_values", "uniform_average", [1.0, 3.0]])
def test_one_minus_r2(data, func, transform, weighted, multioutput):
    y_true, y_pred, w = data
    sw = w if weighted else None
    per = 1.0 - r2_score(transform(y_true), transform(y_pred), sample_weight=sw,
                         multioutput="raw_values")
    expected = per if multioutput == "raw_values" else np.average(
        per, weights=None if isinstance(multioutput, str) else multioutput)
    got = func(y_true, y_pred, sample_weight=sw, multioutput=multioutput)
    np.testing.assert_allclose(got, expected, rtol=1e-10)
    assert (type(got) is float) == (multioutput != "raw_values")


def test_log_versions_are_one_minus_log_r2(data):
    y_true, y_pred, w = data
    assert log_fraction_of_variance_unexplained(y_true, y_pred, sample_weight=w) == pytest.approx(
        1.0 - log_r2_score(y_true, y_pred, sample_weight=w))
    assert log10_fraction_of_variance_unexplained(y_true, y_pred) == pytest.approx(
        1.0 - log10_r2_score(y_true, y_pred))


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("multioutput", ["raw_values", "uniform_average", [2.0]])
def test_fewer_than_two_samples(func, multioutput):
    with pytest.warns(UndefinedMetricWarning) as rec:
        got = func([2.0], [3.0], multioutput=multioutput)
    assert [str(r.message) for r in rec] == [
        "R^2 score is not well-defined with less than two samples."]
    assert type(got) is float and np.isnan(got)


def test_zero_total_sum_of_squares():
    assert fraction_of_variance_unexplained([0.0, 0.0], [0.0, 0.0]) == 0.0
    assert fraction_of_variance_unexplained([0.0, 0.0], [0.0, 1.0]) == 1.0
    assert log_fraction_of_variance_unexplained([0.0, 0.0, 0.0], [0.0, 0.0, 2.0]) == 1.0
    assert log10_fraction_of_variance_unexplained([1.0, 1.0], [1.0, 1.0]) == 0.0
    raw = fraction_of_variance_unexplained([[5.0, 1.0], [5.0, 2.0]], [[5.0, 2.0], [4.0, 2.0]],
                                           multioutput="raw_values")
    np.testing.assert_array_equal(raw, [1.0, 2.0])


@pytest.mark.parametrize("func", FUNCS)
def test_perfect_and_worse_than_mean(func):
    y = [1.0, 2.0, 4.0, 8.0]
    assert func(y, y) == 0.0
    assert func([3.0, 3.0], [3.0, 3.0]) == 0.0
    assert func(y, y[::-1]) > 1.0


def test_plain_version_accepts_zeros_and_negatives_and_rejects_nan():
    assert np.isfinite(fraction_of_variance_unexplained([-5.0, 0.0, 2.0], [-4.0, 1.0, 2.0]))
    with pytest.raises(ValueError, match="NaN"):
        fraction_of_variance_unexplained([1.0, np.nan, 2.0], [1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        fraction_of_variance_unexplained([1.0, 2.0], [1.0, 2.0], nan_policy="drop")


def test_log_versions_drop_and_domain():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = log10_fraction_of_variance_unexplained(
            [1.0, 10.0, np.nan, 100.0], [2.0, 10.0, 5.0, 50.0],
            sample_weight=[1.0, 2.0, 3.0, 4.0], nan_policy="drop")
    expected = 1.0 - r2_score(np.log10([1.0, 10.0, 100.0]), np.log10([2.0, 10.0, 50.0]),
                              sample_weight=[1.0, 2.0, 4.0])
    assert got == pytest.approx(expected)
    with pytest.raises(ValueError, match="strictly positive"):
        log10_fraction_of_variance_unexplained([1.0, 0.0], [1.0, 2.0])
    with pytest.raises(ValueError, match=">= -1"):
        log_fraction_of_variance_unexplained([1.0, -2.0], [1.0, 2.0])
    with pytest.raises(ValueError, match="nan_policy must be one of"):
        log_fraction_of_variance_unexplained([1.0, 2.0], [1.0, 2.0], nan_policy="omit")
    with pytest.raises(ValueError, match="All samples were dropped"), pytest.warns(RuntimeWarning):
        log_fraction_of_variance_unexplained([np.nan, 1.0], [1.0, -4.0], nan_policy="drop")


@pytest.mark.parametrize("func", FUNCS)
def test_one_dimensional_raw_values(func):
    got = func([1.0, 2.0, 3.0], [1.0, 2.5, 3.0], multioutput="raw_values")
    assert isinstance(got, np.ndarray) and got.shape == (1,)


def test_input_errors_shared_with_log_metrics():
    with pytest.raises(ValueError, match="different shapes"):
        fraction_of_variance_unexplained([1.0, 2.0], [[1.0, 2.0], [1.0, 2.0]])
    with pytest.raises(ValueError, match="sample_weight must be non-negative"):
        fraction_of_variance_unexplained([1.0, 2.0], [1.0, 2.0], sample_weight=[1.0, -1.0])
    with pytest.raises(ValueError, match="when a string"):
        fraction_of_variance_unexplained([1.0], [1.0], multioutput="variance_weighted")
