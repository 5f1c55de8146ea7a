"""Tests of the resampling augmenter and its meta-estimators."""

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from numpy.testing import assert_array_equal
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.utils._param_validation import InvalidParameterError

from dorvel.augmentation import (
    ResampleAugmentedClassifier,
    ResampleAugmentedRegressor,
    resample_augment,
)


def _data(n, n_features=2):
    """X whose first column is the row number; y = 10 * row."""
    X = np.column_stack([np.arange(n, dtype=float)] + [np.full(n, j + 1.0) for j in range(n_features - 1)])
    return X, np.arange(n, dtype=float) * 10.0


def _reference_indices(n_samples, n_target, seed, shuffle, p=None):
    """Independent replay of the documented draws on ``RandomState(seed)``."""
    rng = np.random.RandomState(seed)
    if n_target == n_samples:
        return rng.permutation(n_samples) if shuffle else np.arange(n_samples)
    idx = rng.choice(n_samples, size=n_target, replace=n_target > n_samples, p=p)
    if shuffle:
        idx = idx[rng.permutation(n_target)]
    return idx


# --------------------------------------------------------------------------
# resample_augment


@pytest.mark.parametrize(
    "n, factor, n_target",
    [(5, 0.5, 2), (7, 0.5, 4), (3, 1.5, 4), (1, 0.5, 1), (10, 1.05, 10), (4, 2.5, 10), (4, 1.0, 4), (6, 0.01, 1)],
)
@pytest.mark.parametrize("shuffle", [False, True])
def test_sizes_and_draws(n, factor, n_target, shuffle):
    X, y = _data(n)
    sw = np.arange(1.0, n + 1.0)
    X_res, y_res, sw_res = resample_augment(
        X, y, factor=factor, shuffle=shuffle, random_state=5, sample_weight=sw
    )
    idx = _reference_indices(n, n_target, 5, shuffle)
    assert X_res.shape == (n_target, 2) and y_res.shape == (n_target,)
    assert_array_equal(X_res, X[idx])
    assert_array_equal(y_res, y[idx])
    assert_array_equal(sw_res, sw[idx])


@pytest.mark.parametrize("factor", [0.4, 3.0])
def test_consume_draws_by_weights(factor):
    X, y = _data(10)
    sw = np.array([0.0, 1.0, 3.0, 0.0, 2.0, 1.0, 1.0, 0.0, 1.0, 1.0])
    X_res, y_res, sw_res = resample_augment(
        X, y, factor=factor, random_state=2, sample_weight=sw, sample_weight_mode="consume"
    )
    n_target = int(round(10 * factor))
    idx = _reference_indices(10, n_target, 2, True, p=sw / sw.sum())
    assert_array_equal(X_res, X[idx])
    assert not np.isin(X_res[:, 0], [0, 3, 7]).any()
    assert_array_equal(sw_res, np.ones(n_target))
    assert sw_res.dtype == np.float64


def test_unchanged_size_without_shuffle_copies():
    X, y = _data(4)
    sw = np.arange(4.0)
    X_res, y_res, sw_res = resample_augment(X, y, factor=1.0, shuffle=False, sample_weight=sw)
    assert_array_equal(X_res, X) and X_res is not X
    assert_array_equal(y_res, y) and y_res is not y
    assert sw_res is sw
    assert resample_augment(X, y, factor=1.0, shuffle=False)[2] is None
    _, _, out = resample_augment(
        X, y, factor=1.0, shuffle=False, sample_weight=[1, 2, 3, 4]
    )
    assert isinstance(out, np.ndarray) and out.dtype.kind == "i"


@pytest.mark.parametrize("factor, shuffle", [(1.0, False), (1.0, True), (0.5, True), (3.0, False)])
@pytest.mark.parametrize("sw", [np.ones(3), np.ones(6), 1.0, np.ones((4, 1))])
def test_passthrough_weights_of_wrong_shape(factor, shuffle, sw):
    X, y = _data(4)
    with pytest.raises(ValueError, match=r"sample_weight should have shape \(4,\)"):
        resample_augment(X, y, factor=factor, shuffle=shuffle, sample_weight=sw, random_state=0)


def test_passthrough_weights_checked_before_any_draw():
    X, y = _data(4)
    rng = np.random.RandomState(0)
    state = rng.get_state()[1].copy()
    with pytest.raises(ValueError):
        resample_augment(X, y, factor=2.0, sample_weight=np.ones(3), random_state=rng)
    assert_array_equal(rng.get_state()[1], state)


def test_passthrough_weights_unvalidated_otherwise():
    X, y = _data(4)
    sw = np.array([-1.0, np.nan, 0.0, 5.0])
    _, _, sw_res = resample_augment(X, y, factor=2.0, sample_weight=sw, random_state=0)
    assert sw_res.shape == (8,)


@pytest.mark.parametrize("sw", [np.array([-1.0, 1, 1, 1]), np.ones((4, 1)), np.zeros(4), None])
@pytest.mark.parametrize("shuffle", [False, True])
def test_consume_at_unchanged_size_never_checks(sw, shuffle):
    X, y = _data(4)
    _, _, sw_res = resample_augment(
        X, y, factor=1.0, shuffle=shuffle, sample_weight=sw, sample_weight_mode="consume"
    )
    assert_array_equal(sw_res, np.ones(4))


@pytest.mark.parametrize(
    "sw, message",
    [
        (np.ones((5, 1)), r"^sample_weight should have shape \(5,\), got \(5, 1\)$"),
        (np.ones(4), r"^sample_weight should have shape \(5,\), got \(4,\)$"),
        (np.zeros(5), r"^Sum of sample_weight must be positive$"),
        (np.array([1.0, -0.5, 2, 2, 2]), r"^sample_weight must be non-negative$"),
        (np.array([1.0, np.nan, 2, 2, 2]), r"^Sum of sample_weight must be positive$"),
        (np.array([1.0, np.inf, 2, 2, 2]), r"^Sum of sample_weight must be positive$"),
    ],
)
@pytest.mark.parametrize("factor", [0.6, 2.0])
def test_consume_weight_errors(sw, message, factor):
    X, y = _data(5)
    with pytest.raises(ValueError, match=message):
        resample_augment(X, y, factor=factor, sample_weight=sw, sample_weight_mode="consume")


def test_consume_too_few_positive_weights_when_shrinking():
    X, y = _data(5)
    with pytest.raises(ValueError):
        resample_augment(
            X, y, factor=0.6, sample_weight=[1, 0, 0, 0, 0], sample_weight_mode="consume"
        )


@pytest.mark.parametrize("mode", ["CONSUME", "Consume", "PassThrough", "PASSTHROUGH"])
def test_mode_letter_case(mode):
    X, y = _data(4)
    _, _, sw_res = resample_augment(X, y, factor=2.0, sample_weight_mode=mode, random_state=0)
    if mode.lower() == "consume":
        assert_array_equal(sw_res, np.ones(8))
    else:
        assert sw_res is None


@pytest.mark.parametrize("mode", ["generate", None, "weird"])
def test_mode_rejected(mode):
    X, y = _data(4)
    with pytest.raises(ValueError, match=r"^sample_weight_mode must be one of \{'passthrough','consume'\}$"):
        resample_augment(X, y, sample_weight_mode=mode)


@pytest.mark.parametrize(
    "kwargs",
    [{"factor": 0.0}, {"factor": -1.0}, {"factor": "2"}, {"shuffle": 1.5}, {"random_state": "x"}],
)
def test_parameter_validation(kwargs):
    X, y = _data(4)
    with pytest.raises(InvalidParameterError, match="resample_augment"):
        resample_augment(X, y, **kwargs)


def test_y_dimensions():
    X, y = _data(4)
    assert resample_augment(X, y, factor=1.5, random_state=0)[1].shape == (6,)
    assert resample_augment(X, y.reshape(-1, 1), factor=1.5, random_state=0)[1].shape == (6, 1)
    y3 = np.column_stack([y, -y, 2 * y])
    X_res, y_res, _ = resample_augment(X, y3, factor=0.5, random_state=0)
    assert y_res.shape == (2, 3)
    assert_array_equal(y_res[:, 0], X_res[:, 0] * 10)


def test_input_validation_errors_pass_through():
    X, y = _data(4)
    with pytest.raises(ValueError):
        resample_augment(X, y[:3])
    X[0, 1] = np.nan
    with pytest.raises(ValueError):
        resample_augment(X, y)


def test_seed_and_generator():
    X, y = _data(6)
    a = resample_augment(X, y, factor=2.0, random_state=3)
    b = resample_augment(X, y, factor=2.0, random_state=3)
    assert_array_equal(a[0], b[0])
    rng = np.random.RandomState(3)
    c = resample_augment(X, y, factor=2.0, random_state=rng)
    d = resample_augment(X, y, factor=2.0, random_state=rng)
    assert_array_equal(c[0], a[0])
    assert not np.array_equal(c[0], d[0])
    # no draw when the size is unchanged and nothing is shuffled
    state = rng.get_state()[1].copy()
    resample_augment(X, y, factor=1.0, shuffle=False, random_state=rng)
    assert_array_equal(rng.get_state()[1], state)


@settings(max_examples=25, deadline=None)
@given(
    n=st.integers(1, 20),
    factor=st.floats(0.05, 4.0),
    shuffle=st.booleans(),
    seed=st.integers(0, 2**31 - 1),
    mode=st.sampled_from(["passthrough", "consume"]),
)
# Documented sizes: 5 rows at 0.5 give 2 and 7 rows give 4 (ties to even);
# 3 rows at 1.5 grow to 4; 1 row at 0.5 stays 1 row; 10 rows at 1.05 give
# 10.5, back to 10 rows, only permuted.
@example(n=5, factor=0.5, shuffle=True, seed=0, mode="passthrough")
@example(n=7, factor=0.5, shuffle=False, seed=0, mode="consume")
@example(n=3, factor=1.5, shuffle=True, seed=0, mode="passthrough")
@example(n=1, factor=0.5, shuffle=True, seed=0, mode="consume")
@example(n=10, factor=1.05, shuffle=True, seed=0, mode="passthrough")
def test_alignment_and_no_mutation(n, factor, shuffle, seed, mode):
    X, y = _data(n)
    sw = np.arange(1.0, n + 1.0)
    X0, y0, sw0 = X.copy(), y.copy(), sw.copy()
    X_res, y_res, sw_res = resample_augment(
        X, y, factor=factor, shuffle=shuffle, random_state=seed, sample_weight=sw,
        sample_weight_mode=mode,
    )
    assert_array_equal(X, X0)
    assert_array_equal(y, y0)
    assert_array_equal(sw, sw0)
    n_target = max(1, int(round(n * factor))) if factor < 1 else int(round(n * factor))
    assert len(X_res) == len(y_res) == len(sw_res) == n_target
    rows = X_res[:, 0].astype(int)
    assert_array_equal(y_res, y[rows])
    if mode == "passthrough":
        assert_array_equal(sw_res, sw[rows])
    else:
        assert_array_equal(sw_res, np.ones(n_target))
    if n_target <= n and n_target != n:
        assert len(np.unique(rows)) == n_target  # no replacement when shrinking
    assert X_res is not X and y_res is not y


# --------------------------------------------------------------------------
# meta-estimators


_META = [ResampleAugmentedRegressor, ResampleAugmentedClassifier]


def _clf_data(n=6):
    X, _ = _data(n)
    return X, np.arange(n) % 2


@pytest.mark.parametrize("cls", _META)
def test_params_and_constraints(cls):
    est = cls(LinearRegression(), 2.0, False, 0, "consume", True)
    assert est.get_params(deep=False) == {
        "estimator": est.estimator,
        "factor": 2.0,
        "shuffle": False,
        "random_state": 0,
        "sample_weight_mode": "consume",
        "store_augmented": True,
    }
    assert list(cls._parameter_constraints) == [
        "estimator", "factor", "shuffle", "random_state", "sample_weight_mode", "store_augmented",
    ]
    assert clone(est).get_params(deep=False)["factor"] == 2.0


@pytest.mark.parametrize("cls", _META)
@pytest.mark.parametrize("mode, sw", [("consume", None), ("passthrough", np.ones(6))])
def test_retry_without_weights(cls, mode, sw, no_weights):
    X, y = _clf_data()
    est = cls(no_weights(), factor=2.0, sample_weight_mode=mode, random_state=0)
    est.fit(X, y, sample_weight=sw)
    assert est.estimator_.X_.shape == (12, 2)


@pytest.mark.parametrize("cls", _META)
def test_type_error_without_weights_is_retried_once(cls, always_type_error, fit_calls):
    X, y = _clf_data()
    with pytest.raises(TypeError, match="call 2"):
        cls(always_type_error(), factor=1.0).fit(X, y)
    assert [c["sample_weight"] is not None for c in fit_calls] == [False, False]


@pytest.mark.parametrize("cls", _META)
def test_weights_reach_inner_fit(cls, recorder_classifier):
    X, y = _clf_data()
    sw = np.arange(1.0, 7.0)
    est = cls(recorder_classifier(), factor=2.0, random_state=1, store_augmented=True)
    est.fit(X, y, sample_weight=sw)
    rows = est.augmented_X_[:, 0].astype(int)
    assert_array_equal(est.estimator_.sample_weight_, sw[rows])
    assert est.estimator_.X_ is est.augmented_X_
    assert est.estimator_.y_ is est.augmented_y_
    assert est.augmented_X_.shape == (12, 2)
    est.set_params(sample_weight_mode="consume").fit(X, y)
    assert_array_equal(est.estimator_.sample_weight_, np.ones(12))
    est.set_params(sample_weight_mode="passthrough").fit(X, y)
    assert est.estimator_.sample_weight_ is None
    with pytest.raises(TypeError):
        est.fit(X, y, None, 1)
    with pytest.raises(TypeError):
        est.fit(X, y, extra=1)


def test_regressor_outputs_and_predict():
    X, y = _data(5)
    reg = ResampleAugmentedRegressor(LinearRegression(), factor=3.0, random_state=0)
    assert reg.fit(X, y).n_outputs_ == 1
    assert reg.fit(X, y.reshape(-1, 1)).n_outputs_ == 1
    assert reg.fit(X, np.column_stack([y, y, y])).n_outputs_ == 3
    reg.fit(X, y)
    np.testing.assert_allclose(reg.predict(X), y, atol=1e-9)
    with pytest.raises(ValueError, match=r"^X has 3 features, but this estimator was fitted with 2 features$"):
        reg.predict(np.ones((2, 3)))


def test_classifier_classes_and_no_outputs(recorder_classifier):
    X, _ = _data(6)
    y = np.array(["b", "a", "b", "a", "c", "c"])
    clf = ResampleAugmentedClassifier(recorder_classifier(), factor=0.5, random_state=0).fit(X, y)
    assert_array_equal(clf.classes_, ["a", "b", "c"])
    assert not hasattr(clf, "n_outputs_")
    with pytest.raises(ValueError):
        clf.fit(X, np.column_stack([y, y]))


@pytest.mark.parametrize("cls", _META)
def test_invalid_factor_fails_in_fit(cls, recorder_classifier):
    X, y = _clf_data()
    est = cls(recorder_classifier(), factor=0)
    with pytest.raises(InvalidParameterError, match="resample_augment"):
        est.fit(X, y)
    assert est.n_features_in_ == 2
    with pytest.raises(AttributeError):
        est.predict(X)
    with pytest.raises(ValueError, match=r"^sample_weight_mode must be one of"):
        est.set_params(factor=1.0, sample_weight_mode="generate").fit(X, y)


@pytest.mark.parametrize("cls", _META)
def test_not_fitted_and_same_seed(cls, recorder_classifier):
    X, y = _clf_data()
    est = cls(recorder_classifier(), factor=2.0, random_state=9)
    with pytest.raises(NotFittedError):
        est.predict(X)
    a = est.fit(X, y).estimator_.X_
    b = est.fit(X, y).estimator_.X_
    assert_array_equal(a, b)
    assert est.unwrap() is est.estimator_
