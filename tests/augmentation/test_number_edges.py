"""Counts given as bools, and sizes at the edge of the float range.

A bool given for a count is the integer it stands for, NumPy's bool as
Python's.  A finite parameter so large that the rows it makes overflow to
infinity is refused with a ``ValueError`` that names it, while a large value
whose rows stay finite keeps working.
"""

import re
import warnings

import numpy as np
import pytest
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression

from dorvel.augmentation import (
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    HistogramAugmentedRegressor,
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
    gaussian_augment,
    histogram_augment,
    smote_augment,
)


def _data():
    rng = np.random.RandomState(0)
    X = 100.0 * rng.normal(size=(12, 3))
    y = 100.0 * rng.normal(size=12)
    labels = np.array([0, 1] * 6)
    return X, y, labels


def _outputs(result):
    """The arrays a call gives: its triple, or the augmented set of an estimator."""
    if isinstance(result, tuple):
        return [a for a in result if a is not None]
    return [result.augmented_X_, result.augmented_y_]


# (call, the bool and the integer it stands for)
COUNTS = {
    "smote k_neighbors": (
        lambda v, X, y, l: smote_augment(X, y, factor=2.0, k_neighbors=v, random_state=0),
        [(np.True_, 1), (True, 1), (np.False_, 0)]),
    "smote n_jobs": (
        lambda v, X, y, l: smote_augment(X, y, factor=2.0, n_jobs=v, random_state=0),
        [(np.True_, 1), (True, 1)]),
    "SMOTE regressor k_neighbors": (
        lambda v, X, y, l: SMOTEAugmentedRegressor(
            LinearRegression(), factor=2.0, k_neighbors=v, random_state=0,
            store_augmented=True).fit(X, y),
        [(np.True_, 1)]),
    "SMOTE classifier k_neighbors": (
        lambda v, X, y, l: SMOTEAugmentedClassifier(
            LogisticRegression(), k_neighbors=v, random_state=0,
            store_augmented=True).fit(X, l),
        [(np.True_, 1), (np.False_, 0)]),
    "SMOTE classifier n_jobs": (
        lambda v, X, y, l: SMOTEAugmentedClassifier(
            LogisticRegression(), n_jobs=v, random_state=0,
            store_augmented=True).fit(X, l),
        [(np.True_, 1)]),
    "histogram n_bins": (
        lambda v, X, y, l: histogram_augment(X, y, n_bins=v, target="xy", factor=2.0,
                                             random_state=0),
        [(np.True_, 1), (True, 1)]),
    "histogram x_bins and y_bins": (
        lambda v, X, y, l: histogram_augment(X, y, x_bins=v, y_bins=v, target="xy",
                                             factor=2.0, random_state=0,
                                             sample_weight_mode="generate"),
        [(np.True_, 1), (True, 1)]),
    "histogram regressor n_bins": (
        lambda v, X, y, l: HistogramAugmentedRegressor(
            LinearRegression(), n_bins=v, factor=2.0, random_state=0,
            store_augmented=True).fit(X, y),
        [(np.True_, 1)]),
}


@pytest.mark.parametrize("case", list(COUNTS))
def test_bools_given_as_counts_are_the_integers_they_stand_for(case):
    call, pairs = COUNTS[case]
    X, y, labels = _data()
    for flag, number in pairs:
        with warnings.catch_warnings():
            # a count of 0 neighbours augments nothing, with a warning
            warnings.simplefilter("ignore", UserWarning)
            expected = _outputs(call(number, X, y, labels))
            got = _outputs(call(flag, X, y, labels))
        assert len(got) == len(expected)
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b, strict=True)


# (call, parameter, a value whose rows overflow, a large value whose rows do not)
OVERFLOWING = {
    "gaussian X_std": (
        lambda v, X, y, l: gaussian_augment(X, y, factor=3.0, X_std=v, random_state=0),
        "X_std", 1e308, 1e300),
    "gaussian relative X_std": (
        lambda v, X, y, l: gaussian_augment(X, y, factor=3.0, X_std=v, rel_std=True,
                                            random_state=0),
        "X_std", 1e307, 1e300),
    "gaussian y_std": (
        lambda v, X, y, l: gaussian_augment(X, y, factor=3.0, y_std=v, random_state=0),
        "y_std", 1e308, 1e300),
    "gaussian regressor y_std": (
        lambda v, X, y, l: GaussianAugmentedRegressor(
            DummyRegressor(), factor=3.0, y_std=v, random_state=0,
            store_augmented=True).fit(X, y),
        "y_std", 1e308, 1e300),
    "gaussian classifier X_std": (
        lambda v, X, y, l: GaussianAugmentedClassifier(
            DummyClassifier(), factor=3.0, X_std=v, random_state=0,
            store_augmented=True).fit(X, l),
        "X_std", 1e308, 1e300),
    "smote extrapolation": (
        lambda v, X, y, l: smote_augment(X, y, factor=3.0, extrapolation=v,
                                         random_state=0),
        "extrapolation", 1e308, 1e300),
    "smote regressor extrapolation": (
        lambda v, X, y, l: SMOTEAugmentedRegressor(
            DummyRegressor(), factor=3.0, extrapolation=v, random_state=0,
            store_augmented=True).fit(X, y),
        "extrapolation", 1e308, 1e300),
    "smote classifier extrapolation": (
        lambda v, X, y, l: SMOTEAugmentedClassifier(
            DummyClassifier(), factor=3.0, extrapolation=v, random_state=0,
            store_augmented=True).fit(X, l),
        "extrapolation", 1e308, 1e300),
}


@pytest.mark.parametrize("case", list(OVERFLOWING))
def test_values_whose_rows_overflow_name_their_parameter(case):
    call, name, overflowing, large = OVERFLOWING[case]
    X, y, labels = _data()
    before = [X.copy(), y.copy()]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        message = "^" + re.escape(f"{name}={overflowing!r} is too large")
        with pytest.raises(ValueError, match=message):
            call(overflowing, X, y, labels)
    np.testing.assert_array_equal(X, before[0], strict=True)
    np.testing.assert_array_equal(y, before[1], strict=True)
    # A large value whose rows stay finite is used as it is.
    for output in _outputs(call(large, X, y, labels)):
        assert np.isfinite(output).all()
