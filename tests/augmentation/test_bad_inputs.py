"""Bad inputs get a clear error before any draw, for every augmenter family.

Each family has one table of calls (through the function and the
meta-estimators) with the exception and a fragment of its message.  Every
call must fail with that exception before drawing from its generator, and
leave the caller's arrays as they were.
"""

import re
import warnings
from fractions import Fraction

import numpy as np
import pytest
from sklearn import config_context
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import mean_absolute_error
from sklearn.tree import DecisionTreeClassifier

from dorvel.augmentation import (
    CategoryBalanceAugmentedClassifier,
    CategoryBalanceAugmentedRegressor,
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    HistogramAugmentedClassifier,
    HistogramAugmentedRegressor,
    ResampleAugmentedClassifier,
    ResampleAugmentedRegressor,
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
    category_balance_augment,
    gaussian_augment,
    histogram_augment,
    resample_augment,
    smote_augment,
)
from dorvel.augmentation._base import _MAX_COUNT
from dorvel.metrics import make_categorical_balanced_scorer

N = 12


def _data():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(N, 3))
    X[:, 0] = np.repeat([0.0, 1.0, 2.0], [6, 4, 2])
    y = rng.normal(size=N)
    labels = np.array([0, 1] * 6)
    w = rng.uniform(0.5, 2.0, size=N)
    return X, y, labels, w


def _unvalidated(call):
    """``call`` run with scikit-learn's parameter validation skipped."""

    def run(*args):
        with config_context(skip_parameter_validation=True):
            return call(*args)

    return run


def _assert_rejected(call, error, fragment):
    data = _data()
    before = [a.copy() for a in data]
    rs = np.random.RandomState(0)
    state = rs.get_state()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error, match=fragment):
            call(*data, rs)
    after = rs.get_state()
    assert np.array_equal(after[1], state[1]) and after[2] == state[2], "a draw was made"
    for a, b in zip(data, before):
        np.testing.assert_array_equal(a, b, strict=True)


NAN, INF = np.nan, np.inf
COL = np.ones((N, 1))  # weights as a column instead of one entry per row
SHAPE = re.escape(f"sample_weight should have shape ({N},), got ({N}, 1)")
COMPLEX = "sample_weight must hold real numbers"

GAUSSIAN = {
    "factor nan": (lambda X, y, l, w, rs: gaussian_augment(X, y, factor=NAN, random_state=rs),
                   ValueError, r"^factor must be finite, got nan$"),
    "factor inf": (lambda X, y, l, w, rs: gaussian_augment(X, y, factor=INF, random_state=rs),
                   ValueError, r"^factor must be finite, got inf$"),
    "factor too large": (
        lambda X, y, l, w, rs: gaussian_augment(X, y, factor=1e308, random_state=rs),
        ValueError, r"^factor=1e\+308 is too large"),
    "factor text": (lambda X, y, l, w, rs: gaussian_augment(X, y, factor="2", random_state=rs),
                    TypeError, r"^factor must be a real number, got '2'$"),
    "X_std nan": (lambda X, y, l, w, rs: gaussian_augment(X, y, X_std=NAN, random_state=rs),
                  ValueError, r"^X_std must be finite, got nan$"),
    "X_std -inf": (lambda X, y, l, w, rs: gaussian_augment(X, y, X_std=-INF, random_state=rs),
                   ValueError, r"^X_std must be finite"),
    "y_std inf": (lambda X, y, l, w, rs: gaussian_augment(X, y, y_std=INF, random_state=rs),
                  ValueError, r"^y_std must be finite, got inf$"),
    "y_std text": (lambda X, y, l, w, rs: gaussian_augment(X, y, y_std="0.1", random_state=rs),
                   TypeError, r"^y_std must be a real number"),
    "weights column": (
        lambda X, y, l, w, rs: gaussian_augment(X, y, factor=2.0, sample_weight=COL,
                                                random_state=rs),
        ValueError, SHAPE),
    "complex weights": (
        lambda X, y, l, w, rs: gaussian_augment(X, y, factor=0.5, sample_weight=w + 0j,
                                                random_state=rs),
        ValueError, COMPLEX),
    "complex consumed weights": (
        lambda X, y, l, w, rs: gaussian_augment(X, y, factor=1.0, sample_weight=w + 0j,
                                                sample_weight_mode="consume", random_state=rs),
        ValueError, COMPLEX),
    "regressor factor inf": (
        lambda X, y, l, w, rs: GaussianAugmentedRegressor(
            LinearRegression(), factor=INF, random_state=rs).fit(X, y),
        ValueError, r"^factor must be finite"),
    "regressor y_std nan": (
        lambda X, y, l, w, rs: GaussianAugmentedRegressor(
            LinearRegression(), y_std=NAN, random_state=rs).fit(X, y),
        ValueError, r"^y_std must be finite"),
    "classifier X_std inf": (
        lambda X, y, l, w, rs: GaussianAugmentedClassifier(
            LogisticRegression(), X_std=INF, random_state=rs).fit(X, l),
        ValueError, r"^X_std must be finite"),
    "classifier weights column": (
        lambda X, y, l, w, rs: GaussianAugmentedClassifier(
            LogisticRegression(), random_state=rs).fit(X, l, sample_weight=COL),
        ValueError, SHAPE),
}

SMOTE = {
    "factor nan": (lambda X, y, l, w, rs: smote_augment(X, y, factor=NAN, random_state=rs),
                   ValueError, r"^factor must be finite, got nan$"),
    "factor inf": (lambda X, y, l, w, rs: smote_augment(X, y, factor=INF, random_state=rs),
                   ValueError, r"^factor must be finite, got inf$"),
    "extrapolation nan": (
        lambda X, y, l, w, rs: smote_augment(X, y, factor=2.0, extrapolation=NAN,
                                             random_state=rs),
        ValueError, r"^extrapolation must be finite, got nan$"),
    "extrapolation inf": (
        lambda X, y, l, w, rs: smote_augment(X, y, factor=2.0, extrapolation=INF,
                                             random_state=rs),
        ValueError, r"^extrapolation must be finite, got inf$"),
    "k_neighbors fraction": (
        lambda X, y, l, w, rs: smote_augment(X, y, factor=2.0, k_neighbors=2.5,
                                             random_state=rs),
        TypeError, r"^k_neighbors must be an integer, got 2.5$"),
    "distance_weights nan": (
        lambda X, y, l, w, rs: smote_augment(X, y, factor=2.0, random_state=rs,
                                             distance_weights=[NAN, 1.0, 1.0]),
        ValueError, r"^distance_weights must be finite and non-negative"),
    "distance_weights negative": (
        lambda X, y, l, w, rs: smote_augment(X, y, factor=2.0, random_state=rs,
                                             distance_weights=[1.0, -1.0, 1.0]),
        ValueError, r"^distance_weights must be finite and non-negative"),
    "distance_weights beyond floats": (
        lambda X, y, l, w, rs: smote_augment(X, y, factor=2.0, random_state=rs,
                                             distance_weights=[10**309, 1.0, 1.0]),
        ValueError, r"^distance_weights must be finite and non-negative"),
    "weights column": (
        lambda X, y, l, w, rs: smote_augment(X, y, factor=2.0, sample_weight=COL,
                                             random_state=rs),
        ValueError, SHAPE),
    "complex consumed weights": (
        lambda X, y, l, w, rs: smote_augment(X, y, factor=2.0, sample_weight=w + 0j,
                                             sample_weight_mode="consume", random_state=rs),
        ValueError, COMPLEX),
    "regressor extrapolation inf": (
        lambda X, y, l, w, rs: SMOTEAugmentedRegressor(
            LinearRegression(), extrapolation=INF, random_state=rs).fit(X, y),
        ValueError, r"^extrapolation must be finite"),
    "regressor weights column": (
        lambda X, y, l, w, rs: SMOTEAugmentedRegressor(
            LinearRegression(), random_state=rs).fit(X, y, COL),
        ValueError, SHAPE),
    "regressor distance_weights beyond floats": (
        lambda X, y, l, w, rs: SMOTEAugmentedRegressor(
            LinearRegression(), distance_weights=[1.0, -(10**309), 1.0],
            random_state=rs).fit(X, y),
        ValueError, r"^distance_weights must be finite and non-negative"),
    "classifier factor nan": (
        lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
            LogisticRegression(), factor=NAN, random_state=rs).fit(X, l),
        ValueError, r"^factor must be finite, got nan$"),
    "classifier extrapolation nan": (
        lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
            LogisticRegression(), extrapolation=NAN, random_state=rs).fit(X, l),
        ValueError, r"^extrapolation must be finite"),
    "classifier k_neighbors fraction": (
        lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
            LogisticRegression(), k_neighbors=1.5, random_state=rs).fit(X, l),
        TypeError, r"^k_neighbors must be an integer"),
    "classifier consumed weights of wrong length": (
        lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
            LogisticRegression(), sample_weight_mode="consume", random_state=rs,
        ).fit(X, l, w[:7]),
        ValueError, re.escape(f"sample_weight should have shape ({N},), got (7,)")),
    "classifier consumed negative weight": (
        lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
            LogisticRegression(), sample_weight_mode="consume", random_state=rs,
        ).fit(X, l, np.r_[w[:-1], -1.0]),
        ValueError, r"^sample_weight must be non-negative$"),
    "classifier consumed negative class": (
        lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
            LogisticRegression(), sample_weight_mode="consume", random_state=rs,
        ).fit(X, l, np.where(l == 1, -w, w)),
        ValueError, r"^sample_weight must be non-negative$"),
}

HISTOGRAM = {
    "NaN target, target x": (
        lambda X, y, l, w, rs: histogram_augment(X, np.r_[NAN, y[1:]], target="x",
                                                 factor=2.0, random_state=rs),
        ValueError, r"^Input y contains NaN"),
    "infinite target, y_bins": (
        lambda X, y, l, w, rs: histogram_augment(X, np.r_[INF, y[1:]], y_bins=[-3, 0, 3],
                                                 factor=2.0, random_state=rs),
        ValueError, r"^Input y contains infinity"),
    "NaN target, unchanged size": (
        lambda X, y, l, w, rs: histogram_augment(X, np.r_[NAN, y[1:]], factor=1.0,
                                                 random_state=rs),
        ValueError, r"^Input y contains NaN"),
    "complex target": (
        lambda X, y, l, w, rs: histogram_augment(X, y + 1j, target="x", factor=2.0,
                                                 random_state=rs),
        ValueError, r"^Complex data not supported"),
    "text target binned": (
        lambda X, y, l, w, rs: histogram_augment(X, l.astype(str), factor=2.0,
                                                 random_state=rs),
        ValueError, r"^Histogram weighting of the target needs numeric y.*target='x'"),
    "classifier text labels": (
        lambda X, y, l, w, rs: HistogramAugmentedClassifier(
            DecisionTreeClassifier(), factor=2.0, random_state=rs).fit(X, l.astype(str)),
        ValueError, r"^Histogram weighting of the target needs numeric y"),
    "n_bins fraction": (
        lambda X, y, l, w, rs: histogram_augment(X, y, n_bins=2.5, factor=2.0,
                                                 random_state=rs),
        TypeError, r"^n_bins must be an integer, a string or an array of bin edges"),
    "y_bins float": (
        lambda X, y, l, w, rs: histogram_augment(X, y, y_bins=3.0, factor=2.0,
                                                 random_state=rs),
        TypeError, r"^y_bins must be an integer"),
    "x_bins NaN edge": (
        lambda X, y, l, w, rs: histogram_augment(X, y, x_bins=[0.0, NAN, 1.0], target="x",
                                                 factor=2.0, random_state=rs),
        ValueError, r"^x_bins must not contain NaN"),
    "weights column": (
        lambda X, y, l, w, rs: histogram_augment(X, y, factor=2.0, sample_weight=COL,
                                                 random_state=rs),
        ValueError, SHAPE),
    "complex generate weights": (
        lambda X, y, l, w, rs: histogram_augment(X, y, factor=2.0, sample_weight=w + 1j,
                                                 sample_weight_mode="generate",
                                                 random_state=rs),
        ValueError, COMPLEX),
    "scalar X": (lambda X, y, l, w, rs: histogram_augment(np.array(3.0), y, random_state=rs),
                 ValueError, r"^X must be 2D"),
    "factor inf, unvalidated": (
        _unvalidated(lambda X, y, l, w, rs: histogram_augment(X, y, factor=INF,
                                                              random_state=rs)),
        ValueError, r"^factor must be finite, got inf$"),
    "smoothing_coeff nan, unvalidated": (
        _unvalidated(lambda X, y, l, w, rs: histogram_augment(X, y, smoothing_coeff=NAN,
                                                              random_state=rs)),
        ValueError, r"^smoothing_coeff must be finite, got nan$"),
    "classifier weights column": (
        lambda X, y, l, w, rs: HistogramAugmentedClassifier(
            DecisionTreeClassifier(), factor=2.0, target="x", random_state=rs,
        ).fit(X, l, COL),
        ValueError, SHAPE),
    "n_bins fraction object": (
        lambda X, y, l, w, rs: histogram_augment(X, y, n_bins=Fraction(7, 2), factor=2.0,
                                                 random_state=rs),
        TypeError, r"^n_bins must be an integer, a string or an array of bin edges"),
    "x_bins fraction below one bin": (
        lambda X, y, l, w, rs: histogram_augment(X, y, x_bins=Fraction(1, 2), target="x",
                                                 factor=2.0, random_state=rs),
        ValueError, r"^The 'x_bins' parameter of histogram_augment must be"),
    "n_bins unknown estimator": (
        lambda X, y, l, w, rs: histogram_augment(X, y, n_bins="AUTO", factor=2.0,
                                                 random_state=rs),
        ValueError, r"^n_bins must be a number of bins, one of the bin-width estimators"),
    "y_bins number as text, unchanged size": (
        lambda X, y, l, w, rs: histogram_augment(X, y, y_bins="3", factor=1.0,
                                                 random_state=rs),
        ValueError, r"^y_bins must be a number of bins.*got '3'$"),
    "x_bins edges in two dimensions": (
        lambda X, y, l, w, rs: histogram_augment(X, y, x_bins=[[0.0, 1.0], [2.0, 3.0]],
                                                 target="x", factor=2.0, random_state=rs),
        ValueError, r"^x_bins must be one-dimensional when it gives bin edges"),
    "y_bins decreasing edges": (
        lambda X, y, l, w, rs: histogram_augment(X, y, y_bins=[1.0, 0.0, 2.0], factor=2.0,
                                                 random_state=rs),
        ValueError, r"^y_bins must increase monotonically"),
    "n_bins edges with None": (
        lambda X, y, l, w, rs: histogram_augment(X, y, n_bins=[0.0, None, 1.0], factor=2.0,
                                                 random_state=rs),
        TypeError, r"^n_bins must hold real numbers as bin edges"),
    "n_bins edges as text": (
        lambda X, y, l, w, rs: histogram_augment(X, y, n_bins=["0", "1", "2"], factor=2.0,
                                                 random_state=rs),
        TypeError, r"^n_bins must hold real numbers as bin edges"),
    "n_bins complex edges": (
        lambda X, y, l, w, rs: histogram_augment(X, y, n_bins=[0.0, 1j], factor=2.0,
                                                 random_state=rs),
        TypeError, r"^n_bins must hold real numbers as bin edges"),
}

RESAMPLE = {
    "weights column": (
        lambda X, y, l, w, rs: resample_augment(X, y, factor=2.0, sample_weight=COL,
                                                random_state=rs),
        ValueError, SHAPE),
    "complex weights": (
        lambda X, y, l, w, rs: resample_augment(X, y, factor=1.0, sample_weight=w + 0j,
                                                random_state=rs),
        ValueError, COMPLEX),
    "complex consumed weights": (
        lambda X, y, l, w, rs: resample_augment(X, y, factor=2.0, sample_weight=w + 0j,
                                                sample_weight_mode="consume",
                                                random_state=rs),
        ValueError, COMPLEX),
    "factor inf, unvalidated": (
        _unvalidated(lambda X, y, l, w, rs: resample_augment(X, y, factor=INF,
                                                             random_state=rs)),
        ValueError, r"^factor must be finite, got inf$"),
    "factor text, unvalidated": (
        _unvalidated(lambda X, y, l, w, rs: resample_augment(X, y, factor="2",
                                                             random_state=rs)),
        TypeError, r"^factor must be a real number"),
    "regressor weights column": (
        lambda X, y, l, w, rs: ResampleAugmentedRegressor(
            LinearRegression(), random_state=rs).fit(X, y, COL),
        ValueError, SHAPE),
    "classifier complex weights": (
        lambda X, y, l, w, rs: ResampleAugmentedClassifier(
            LogisticRegression(), random_state=rs).fit(X, l, w + 0j),
        ValueError, COMPLEX),
}

CATEGORY = {
    "balance_strength inf, unvalidated": (
        _unvalidated(lambda X, y, l, w, rs: category_balance_augment(
            X, y, columns=0, balance_strength=INF, random_state=rs)),
        ValueError, r"^balance_strength must be finite, got inf$"),
    "balance_strength nan, unvalidated": (
        _unvalidated(lambda X, y, l, w, rs: category_balance_augment(
            X, y, columns=0, balance_strength=NAN, random_state=rs)),
        ValueError, r"^balance_strength must be finite, got nan$"),
    "balance_strength too large, unvalidated": (
        _unvalidated(lambda X, y, l, w, rs: category_balance_augment(
            X, y, columns=0, balance_strength=1e308, random_state=rs)),
        ValueError, r"^balance_strength=1e\+308 is too large"),
    "complex generate weights": (
        lambda X, y, l, w, rs: category_balance_augment(
            X, y, columns=0, sample_weight=w + 1j, sample_weight_mode="generate",
            random_state=rs),
        ValueError, COMPLEX),
    "scalar X": (
        lambda X, y, l, w, rs: category_balance_augment(np.array(3.0), y, columns=0,
                                                        random_state=rs),
        ValueError, r"^X must be 2D"),
    "regressor generate complex weights": (
        lambda X, y, l, w, rs: CategoryBalanceAugmentedRegressor(
            LinearRegression(), columns=0, sample_weight_mode="generate",
            random_state=rs).fit(X, y, w + 1j),
        ValueError, COMPLEX),
}

TABLES = [
    ("gaussian", GAUSSIAN), ("smote", SMOTE), ("histogram", HISTOGRAM),
    ("resample", RESAMPLE), ("category_balance", CATEGORY),
]
ROWS = [
    pytest.param(*row, id=f"{family}: {name}")
    for family, table in TABLES
    for name, row in table.items()
]


@pytest.mark.parametrize("call, error, fragment", ROWS)
def test_bad_input_is_rejected_before_any_draw(call, error, fragment):
    _assert_rejected(call, error, fragment)


# Weights holding an integer beyond the range of floats, at every entry point
# and in every mode in which the weights are read: refused by name, as the
# metrics refuse them.
TOO_LARGE = r"^sample_weight holds a number too large for a float$"
HUGE_WEIGHTS = {
    "gaussian": lambda X, y, l, w, rs: gaussian_augment(
        X, y, factor=2.0, sample_weight=w, random_state=rs),
    "gaussian, unchanged size": lambda X, y, l, w, rs: gaussian_augment(
        X, y, factor=1.0, shuffle=False, sample_weight=w, random_state=rs),
    "gaussian consume": lambda X, y, l, w, rs: gaussian_augment(
        X, y, factor=0.5, sample_weight=w, sample_weight_mode="consume", random_state=rs),
    "gaussian regressor": lambda X, y, l, w, rs: GaussianAugmentedRegressor(
        LinearRegression(), factor=2.0, random_state=rs).fit(X, y, w),
    "gaussian classifier consume": lambda X, y, l, w, rs: GaussianAugmentedClassifier(
        LogisticRegression(), factor=2.0, sample_weight_mode="consume",
        random_state=rs).fit(X, l, w),
    "resample": lambda X, y, l, w, rs: resample_augment(
        X, y, factor=2.0, sample_weight=w, random_state=rs),
    "resample consume": lambda X, y, l, w, rs: resample_augment(
        X, y, factor=2.0, sample_weight=w, sample_weight_mode="consume", random_state=rs),
    "resample regressor": lambda X, y, l, w, rs: ResampleAugmentedRegressor(
        LinearRegression(), random_state=rs).fit(X, y, w),
    "resample classifier consume": lambda X, y, l, w, rs: ResampleAugmentedClassifier(
        LogisticRegression(), sample_weight_mode="consume", random_state=rs).fit(X, l, w),
    "smote": lambda X, y, l, w, rs: smote_augment(
        X, y, factor=2.0, sample_weight=w, random_state=rs),
    "smote consume": lambda X, y, l, w, rs: smote_augment(
        X, y, factor=2.0, sample_weight=w, sample_weight_mode="consume", random_state=rs),
    "smote regressor": lambda X, y, l, w, rs: SMOTEAugmentedRegressor(
        LinearRegression(), factor=2.0, random_state=rs).fit(X, y, w),
    "smote classifier": lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
        LogisticRegression(), random_state=rs).fit(X, l, w),
    "smote classifier consume": lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
        LogisticRegression(), sample_weight_mode="consume", random_state=rs).fit(X, l, w),
    "histogram": lambda X, y, l, w, rs: histogram_augment(
        X, y, factor=2.0, sample_weight=w, random_state=rs),
    "histogram, unchanged size": lambda X, y, l, w, rs: histogram_augment(
        X, y, factor=1.0, sample_weight=w, random_state=rs),
    "histogram generate": lambda X, y, l, w, rs: histogram_augment(
        X, y, factor=2.0, sample_weight=w, sample_weight_mode="generate", random_state=rs),
    "histogram regressor": lambda X, y, l, w, rs: HistogramAugmentedRegressor(
        LinearRegression(), factor=2.0, random_state=rs).fit(X, y, w),
    "histogram classifier generate": lambda X, y, l, w, rs: HistogramAugmentedClassifier(
        DecisionTreeClassifier(), factor=2.0, target="x", sample_weight_mode="generate",
        random_state=rs).fit(X, l, w),
    "category balance generate": lambda X, y, l, w, rs: category_balance_augment(
        X, y, columns=0, sample_weight=w, sample_weight_mode="generate", random_state=rs),
    "category balance regressor generate": lambda X, y, l, w, rs: (
        CategoryBalanceAugmentedRegressor(
            LinearRegression(), columns=0, sample_weight_mode="generate",
            random_state=rs).fit(X, y, w)),
    "category balance classifier generate": lambda X, y, l, w, rs: (
        CategoryBalanceAugmentedClassifier(
            LogisticRegression(), columns=0, sample_weight_mode="generate",
            random_state=rs).fit(X, l, w)),
}
HUGE_WEIGHT_FORMS = {
    "list": lambda w: [10**309] + [1] * (N - 1),
    "object array, negative": lambda w: np.array([1] * (N - 1) + [-(10**309)], dtype=object),
    "fraction among floats": lambda w: [Fraction(10**400, 3)] + list(w[1:]),
}


@pytest.mark.parametrize("form", list(HUGE_WEIGHT_FORMS))
@pytest.mark.parametrize("entry", list(HUGE_WEIGHTS))
def test_weights_beyond_the_float_range_are_refused_by_name(entry, form):
    call = HUGE_WEIGHTS[entry]

    def with_huge_weights(X, y, l, w, rs):
        return call(X, y, l, HUGE_WEIGHT_FORMS[form](w), rs)

    _assert_rejected(with_huge_weights, ValueError, TOO_LARGE)


# Size-determining parameters that ask for more rows (or bins) than an array
# can hold, as integers within and beyond the range of floats: a ValueError
# that names the parameter.
HUGE = [
    pytest.param("factor", lambda v: lambda X, y, l, w, rs: gaussian_augment(
        X, y, factor=v, random_state=rs), id="gaussian factor"),
    pytest.param("factor", lambda v: lambda X, y, l, w, rs: smote_augment(
        X, y, factor=v, random_state=rs), id="smote factor"),
    pytest.param("factor", lambda v: lambda X, y, l, w, rs: SMOTEAugmentedClassifier(
        LogisticRegression(), factor=v, random_state=rs).fit(X, l),
        id="smote classifier factor"),
    pytest.param("factor", lambda v: lambda X, y, l, w, rs: histogram_augment(
        X, y, factor=v, random_state=rs), id="histogram factor"),
    pytest.param("n_bins", lambda v: lambda X, y, l, w, rs: histogram_augment(
        X, y, n_bins=v, factor=2.0, random_state=rs), id="histogram n_bins"),
    pytest.param("x_bins", lambda v: lambda X, y, l, w, rs: histogram_augment(
        X, y, x_bins=v, target="x", factor=2.0, random_state=rs), id="histogram x_bins"),
    pytest.param("y_bins", lambda v: lambda X, y, l, w, rs: histogram_augment(
        X, y, y_bins=v, factor=2.0, random_state=rs), id="histogram y_bins"),
    pytest.param("factor", lambda v: lambda X, y, l, w, rs: resample_augment(
        X, y, factor=v, random_state=rs), id="resample factor"),
    pytest.param("balance_strength", lambda v: lambda X, y, l, w, rs: category_balance_augment(
        X, y, columns=0, balance_strength=v, random_state=rs),
        id="category balance strength"),
]


@pytest.mark.parametrize("value", [2**70, 2**1100], ids=["2**70", "2**1100"])
@pytest.mark.parametrize("name, entry", HUGE)
def test_sizes_beyond_any_array_name_their_parameter(name, entry, value):
    _assert_rejected(entry(value), ValueError, rf"^{name}={value} is too large")


# 2e18 rows: beyond the most an array can hold, yet few enough for a 64-bit
# integer, so that NumPy itself would only fail when it tries to allocate.
@pytest.mark.parametrize("name, entry", [p for p in HUGE if p.values[0] == "factor"])
def test_rows_just_beyond_any_array_name_the_factor(name, entry):
    assert _MAX_COUNT < 2e18 < np.iinfo(np.int64).max
    value = 2e18 / N
    message = f"{name}={value!r} is too large: it asks for more rows than an array can hold"
    _assert_rejected(entry(value), ValueError, "^" + re.escape(message))


# Grouping columns: every entry point that resolves them treats them alike.

def _scorer_call(columns):
    def call(X, y, l, w, rs):
        model = LinearRegression().fit(X, y)
        scorer = make_categorical_balanced_scorer(mean_absolute_error, columns=columns)
        return scorer(model, X, y)

    return call


COLUMN_ENTRY_POINTS = {
    "function": lambda columns: (
        lambda X, y, l, w, rs: category_balance_augment(X, y, columns=columns,
                                                        random_state=rs)),
    "regressor": lambda columns: (
        lambda X, y, l, w, rs: CategoryBalanceAugmentedRegressor(
            LinearRegression(), columns=columns, random_state=rs).fit(X, y)),
    "classifier": lambda columns: (
        lambda X, y, l, w, rs: CategoryBalanceAugmentedClassifier(
            LogisticRegression(), columns=columns, random_state=rs).fit(X, l)),
    "scorer": _scorer_call,
}

NOT_COLUMNS = r"^columns must be a column label, a column position or a list of them"
BAD_COLUMNS = [
    (True, TypeError, "columns"),
    (np.bool_(False), TypeError, "columns"),
    ([1, True], TypeError, r"columns positions must be integers, got the boolean True"),
    (np.array([True, False, True]), TypeError, "boolean"),
    ([1.5], ValueError, r"^columns positions must be integers, got 1.5$"),
    ([-0.5], ValueError, r"^columns positions must be integers"),
    ([NAN], ValueError, r"^columns positions must be integers"),
    ([], ValueError, r"^columns must select at least one column"),
    (1.0, TypeError, "columns"),
    # Bytes are no list of positions (iterated, they give character codes).
    (b"0", TypeError, "columns"),
    (bytearray(b"0"), TypeError, "columns"),
    (np.bytes_(b"0"), TypeError, "columns"),
    (memoryview(b"\x01"), TypeError, "columns"),
    # Nor are bytes positions among the items: int() would read the digits.
    ([b"1"], TypeError, NOT_COLUMNS),
    ([0, b"1"], TypeError, NOT_COLUMNS),
    ((b"1",), TypeError, NOT_COLUMNS),
    ([b"\x00"], TypeError, NOT_COLUMNS),
    ([bytearray(b"1")], TypeError, NOT_COLUMNS),
    ([memoryview(b"1")], TypeError, NOT_COLUMNS),
    ([np.bytes_(b"1")], TypeError, NOT_COLUMNS),
    (np.array([b"1"]), TypeError, NOT_COLUMNS),
    ([np.array([b"1"])], TypeError, NOT_COLUMNS),
]


def _columns_id(columns):
    """A test id that shows a memoryview by its bytes, not its address."""
    if isinstance(columns, memoryview):
        return f"memoryview({columns.tobytes()!r})"
    if isinstance(columns, list):
        return "[" + ", ".join(_columns_id(item) for item in columns) + "]"
    return repr(columns)


@pytest.mark.parametrize("entry", list(COLUMN_ENTRY_POINTS))
@pytest.mark.parametrize(
    "columns, error, fragment", BAD_COLUMNS, ids=[_columns_id(c[0]) for c in BAD_COLUMNS]
)
def test_bad_grouping_columns_rejected_at_every_entry_point(entry, columns, error, fragment):
    _assert_rejected(COLUMN_ENTRY_POINTS[entry](columns), error, fragment)


@pytest.mark.parametrize("entry", list(COLUMN_ENTRY_POINTS))
@pytest.mark.parametrize("columns", [np.int64(0), [np.int64(0)], np.array([0]), [0.0]])
def test_numpy_and_integral_positions_work_at_every_entry_point(entry, columns):
    def result(spec):
        out = COLUMN_ENTRY_POINTS[entry](spec)(*_data(), np.random.RandomState(0))
        if entry in ("regressor", "classifier"):
            return out.estimator_.coef_
        return out

    expected, got = result(0), result(columns)
    if isinstance(expected, tuple):
        for a, b in zip(expected, got):
            np.testing.assert_array_equal(a, b)
    else:
        np.testing.assert_array_equal(got, expected)


def test_generate_regressor_reports_the_column_count_at_predict():
    X, y, _, _ = _data()
    reg = CategoryBalanceAugmentedRegressor(
        LinearRegression(), columns=[0], sample_weight_mode="generate"
    ).fit(X, y)
    for bad in (X[:, :1], np.hstack([X, X])):
        message = (
            f"X has {bad.shape[1]} features, but CategoryBalanceAugmentedRegressor "
            "is expecting 3 features as input."
        )
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            reg.predict(bad)


def test_histogram_reports_each_division_by_zero_once_per_column():
    # Explicit edges leave an empty bin in every column; integer targets
    # against integer edges used to have their columns weighted twice.
    X = np.array([[0.0, 0.0], [0.0, 0.0], [3.0, 3.0], [3.0, 3.0]])
    y = np.array([0, 0, 3, 3])
    kwargs = dict(x_bins=[0, 1, 2, 3], y_bins=[0, 1, 2, 3], smoothing_coeff=0.0,
                  target="xy", factor=2.0, random_state=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        histogram_augment(X, y, **kwargs)
    divides = [w for w in caught if "divide by zero" in str(w.message)]
    assert len(divides) == 3  # two feature columns and the target
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError):
        histogram_augment(X, y, **kwargs)


def test_histogram_classifier_keeps_text_labels_with_target_x():
    X, _, labels, _ = _data()
    text = np.array(["b", "a"])[labels]
    clf = HistogramAugmentedClassifier(
        DecisionTreeClassifier(random_state=0), factor=2.0, target="x", random_state=0
    ).fit(X, text)
    np.testing.assert_array_equal(clf.classes_, ["a", "b"])
    assert set(clf.predict(X)) <= {"a", "b"}


# A refit that fails changes nothing: the earlier fit, recorded on data of
# three columns, still predicts, and every attribute is the one it had.
# (meta-estimator, whether it classifies, a parameter its augmenter refuses)
REFUSED_REFITS = [
    (GaussianAugmentedRegressor, False, {"factor": -1.0}),
    (GaussianAugmentedClassifier, True, {"X_std": "a"}),
    (SMOTEAugmentedRegressor, False, {"factor": 0.5}),
    (SMOTEAugmentedClassifier, True, {"k_neighbors": "a"}),
    (HistogramAugmentedRegressor, False, {"factor": -1.0}),
    (HistogramAugmentedClassifier, True, {"n_bins": "AUTO"}),
    (ResampleAugmentedRegressor, False, {"factor": -1.0}),
    (ResampleAugmentedClassifier, True, {"sample_weight_mode": "other"}),
    (CategoryBalanceAugmentedRegressor, False, {"balance_strength": -1.0}),
    (CategoryBalanceAugmentedClassifier, True, {"sample_weight_mode": "other"}),
]


def _refit_on_two_columns(cls, classifies, change, error):
    """Fit ``cls`` on three columns, ``change`` it, refit on two columns,
    which raises ``error``: every attribute is then the one of the earlier
    fit, and so are the predictions."""
    X, y, labels, _ = _data()
    target = labels if classifies else y
    inner = DecisionTreeClassifier(random_state=0) if classifies else LinearRegression()
    extra = {"columns": 0} if cls.__name__.startswith("Category") else {}
    meta = cls(inner, random_state=0, store_augmented=True, **extra).fit(X, target)
    expected = meta.predict(X)
    state = dict(vars(meta))
    change(meta)
    with pytest.raises(error):
        meta.fit(X[:, 1:], target)
    assert vars(meta).keys() == state.keys()
    for name, value in state.items():
        if name.endswith("_"):
            assert vars(meta)[name] is value, name
    np.testing.assert_array_equal(meta.predict(X), expected)


@pytest.mark.parametrize("cls, classifies, refused", REFUSED_REFITS,
                         ids=[row[0].__name__ for row in REFUSED_REFITS])
def test_a_refused_refit_keeps_the_earlier_fit(cls, classifies, refused):
    _refit_on_two_columns(cls, classifies, lambda meta: meta.set_params(**refused),
                          (ValueError, TypeError))


@pytest.mark.parametrize("cls, classifies", [row[:2] for row in REFUSED_REFITS],
                         ids=[row[0].__name__ for row in REFUSED_REFITS])
def test_an_interrupted_refit_keeps_the_earlier_fit(cls, classifies, recorder,
                                                    recorder_classifier):
    # The interrupt comes from the inner fit of the refit, once its data are
    # augmented, recorded (two columns) and stored: it propagates, and every
    # attribute is again the one of the earlier fit.
    interrupting = (recorder_classifier if classifies else recorder)(fail_with=KeyboardInterrupt)
    _refit_on_two_columns(cls, classifies, lambda meta: meta.set_params(estimator=interrupting),
                          KeyboardInterrupt)
