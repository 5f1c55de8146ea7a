"""Dtypes of the augmenters' outputs, across the family.

A path whose documented result stacks the input rows with new rows returns
what NumPy's stacking gives: the common type of the two blocks, in native
byte order.  A path that only selects rows returns them in the input's own
dtype, byte order included.  A float wider than float64 is never narrowed.
"""

import warnings

import numpy as np
import pytest
from numpy.testing import assert_array_equal
from sklearn.dummy import DummyClassifier, DummyRegressor

from dorvel.augmentation import (
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
    category_balance_augment,
    gaussian_augment,
    histogram_augment,
    resample_augment,
    smote_augment,
)

N = 12


def _copies(A):
    """Dtype of ``A`` stacked on copies of its rows."""
    return np.concatenate([A, A[:1]]).dtype


def _noisy(A):
    """Dtype of ``A`` stacked on rows cast to float64 for their noise."""
    return np.concatenate([A, A[:1].astype(np.float64)]).dtype


def _interpolated(A):
    """Dtype of ``A`` stacked on rows interpolated with float64 factors."""
    return np.concatenate([A, A[:1] * np.float64(0.5)]).dtype


def _selected(A):
    """Dtype of rows selected from ``A`` by position."""
    return A[[0]].dtype


def _smote_regressor(X, y):
    est = SMOTEAugmentedRegressor(DummyRegressor(), factor=2.0, shuffle=False,
                                  random_state=0, store_augmented=True).fit(X, y)
    return est.augmented_X_, est.augmented_y_


def _smote_classifier(X, y):
    labels = (np.arange(N) % 2).astype(y.dtype)
    est = SMOTEAugmentedClassifier(DummyClassifier(), factor=2.0, shuffle=False,
                                   random_state=0, store_augmented=True).fit(X, labels)
    return est.augmented_X_, est.augmented_y_


# name: (call of (X, y) giving (X_out, y_out), dtype rule of X_out, of y_out)
PATHS = {
    "gaussian growing": (
        lambda X, y: gaussian_augment(X, y, factor=2.0, shuffle=False, random_state=0)[:2],
        _copies, _copies),
    "gaussian growing with noise": (
        lambda X, y: gaussian_augment(X, y, factor=2.0, X_std=0.5, y_std=0.5,
                                      shuffle=False, random_state=0)[:2],
        _noisy, _noisy),
    "gaussian growing with relative noise": (
        lambda X, y: gaussian_augment(X, y, factor=2.0, X_std=0.5, y_std=0.5,
                                      rel_std=True, shuffle=False, random_state=0)[:2],
        _noisy, _noisy),
    "gaussian shrinking": (
        lambda X, y: gaussian_augment(X, y, factor=0.5, X_std=0.5, random_state=0)[:2],
        _selected, _selected),
    "smote": (
        lambda X, y: smote_augment(X, y, factor=2.0, shuffle=False, random_state=0)[:2],
        _interpolated, _interpolated),
    "smote regressor": (_smote_regressor, _interpolated, _interpolated),
    "smote classifier": (_smote_classifier, _interpolated, _copies),
    "histogram growing": (
        lambda X, y: histogram_augment(X, y, factor=2.0, target="x", shuffle=False,
                                       random_state=0)[:2],
        _copies, _copies),
    "histogram shrinking": (
        lambda X, y: histogram_augment(X, y, factor=0.5, target="x", random_state=0)[:2],
        _selected, _selected),
    "resample growing": (
        lambda X, y: resample_augment(X, y, factor=2.0, random_state=0)[:2],
        _selected, _selected),
    "category balance": (
        lambda X, y: category_balance_augment(X, y, columns=0, random_state=0)[:2],
        _selected, _selected),
}

DTYPES = [">f8", ">f4", "<f2", np.longdouble, ">i4", "u1", "?", "<f8"]


def _data(dtype):
    rs = np.random.RandomState(0)
    X = rs.uniform(0.0, 10.0, size=(N, 2))
    X[:, 0] = np.arange(N) % 3  # groups of the category balance
    y = rs.uniform(1.0, 10.0, size=N)
    if np.dtype(dtype).kind == "b":
        return X > 1.0, y > 5.0
    return X.astype(dtype), y.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).str)
@pytest.mark.parametrize("path", list(PATHS))
def test_output_dtype_is_that_of_the_documented_expression(path, dtype):
    call, x_rule, y_rule = PATHS[path]
    X, y = _data(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # NumPy's binning of bools
        X_out, y_out = call(X, y)
        # The byte order decides the dtype, never the values.
        X_nat, y_nat = call(*(a.astype(a.dtype.newbyteorder("=")) for a in (X, y)))
    labels = (np.arange(N) % 2).astype(y.dtype) if path == "smote classifier" else y
    assert X_out.dtype == x_rule(X)
    assert y_out.dtype == y_rule(labels)
    assert_array_equal(X_out, X_nat)
    assert_array_equal(y_out, y_nat)


WIDE = pytest.mark.skipif(
    np.finfo(np.longdouble).eps >= np.finfo(np.float64).eps,
    reason="np.longdouble is no wider than float64 here",
)


@WIDE
@pytest.mark.parametrize(
    "path", ["gaussian growing with noise", "gaussian growing with relative noise",
             "smote", "smote regressor", "smote classifier", "histogram growing"],
)
def test_wider_float_input_rows_come_back_unchanged(path):
    call = PATHS[path][0]
    rs = np.random.RandomState(1)
    # Values with more precision than float64 holds.
    X = rs.uniform(1.0, 2.0, size=(N, 2)).astype(np.longdouble) / 3
    y = rs.uniform(1.0, 2.0, size=N).astype(np.longdouble) / 3
    assert not np.array_equal(X.astype(np.float64), X)
    X_out, y_out = call(X, y)
    assert X_out.dtype == np.longdouble
    assert_array_equal(X_out[:N], X)
    if path != "smote classifier":
        assert y_out.dtype == np.longdouble
        assert_array_equal(y_out[:N], y)
