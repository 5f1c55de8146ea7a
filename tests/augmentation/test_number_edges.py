"""Counts given as bools, numbers of other types, and the edge of the float range.

A bool given for a count is the integer it stands for, NumPy's bool as
Python's, and a fraction or a decimal is the number it stands for.  A finite
parameter so large that the rows it makes overflow to infinity is refused
with a ``ValueError`` that names it, while a large value whose rows stay
finite keeps working.  Object weights in the range of floats pass through
as they are given, and consumed weights whose sum is beyond the range of
their type draw as weights of the same ratios.  Fractions meet the declared
constraints of the meta-estimators, or are refused by their messages.
"""

import re
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.utils._param_validation import InvalidParameterError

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


def _limit_data():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(12, 3))
    y = 1.5e300 * (1.0 + rng.uniform(size=12))
    return X, y, np.array([0, 1] * 6)


LARGEST = np.finfo(np.float64).max

# (call, parameter, value, what its message calls the outputs): data near the
# largest float where only the named check stands between the caller and
# infinite outputs.
NEAR_THE_LIMIT = {
    # relative noise of 1e8 times targets near 1.5e300
    "gaussian relative y_std": (
        lambda v, X, y, l: gaussian_augment(X, y, factor=3.0, y_std=v, rel_std=True,
                                            random_state=0),
        "y_std", 1e8, "noisy targets"),
    "gaussian regressor relative y_std": (
        lambda v, X, y, l: GaussianAugmentedRegressor(
            DummyRegressor(), factor=3.0, y_std=v, rel_std=True, random_state=0).fit(X, y),
        "y_std", 1e8, "noisy targets"),
    # absolute noise in [2**966, 2**1000) on features at the largest float
    "gaussian X_std at the largest float": (
        lambda v, X, y, l: gaussian_augment(np.full_like(X, LARGEST), y, factor=3.0,
                                            X_std=v, random_state=0),
        "X_std", 1e300, "noisy rows"),
    "gaussian classifier X_std at the lowest float": (
        lambda v, X, y, l: GaussianAugmentedClassifier(
            DummyClassifier(), factor=3.0, X_std=v, random_state=0,
        ).fit(np.full_like(X, -LARGEST), l),
        "X_std", 1e300, "noisy rows"),
    # small features, targets near 1e300: only the targets overflow
    "smote extrapolated targets": (
        lambda v, X, y, l: smote_augment(X, y / 1.5, factor=3.0, extrapolation=v,
                                         random_state=0),
        "extrapolation", 1e10, "targets"),
    "smote regressor extrapolated targets": (
        lambda v, X, y, l: SMOTEAugmentedRegressor(
            DummyRegressor(), factor=3.0, extrapolation=v, random_state=0).fit(X, y / 1.5),
        "extrapolation", 1e10, "targets"),
}


@pytest.mark.parametrize("case", list(NEAR_THE_LIMIT))
def test_outputs_overflowing_near_the_largest_float_name_their_parameter(case):
    assert 2.0**966 <= 1e300 < 2.0**1000
    call, name, value, what = NEAR_THE_LIMIT[case]
    X, y, labels = _limit_data()
    before = [X.copy(), y.copy()]
    message = f"{name}={value!r} is too large: the {what} it gives are not finite"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            call(value, X, y, labels)
    np.testing.assert_array_equal(X, before[0], strict=True)
    np.testing.assert_array_equal(y, before[1], strict=True)


# (call, a number of another type, the float it stands for): fractions and
# decimals are taken as the numbers they are, with the same draws and outputs
# as the float.
OTHER_NUMBERS = {
    "resample factor": (
        lambda v, X, y, l: resample_augment(X, y, factor=v, random_state=0),
        Fraction(5, 2), 2.5),
    "resample regressor factor": (
        lambda v, X, y, l: ResampleAugmentedRegressor(
            LinearRegression(), factor=v, random_state=0, store_augmented=True).fit(X, y),
        Fraction(1, 2), 0.5),
    "histogram factor": (
        lambda v, X, y, l: histogram_augment(X, y, factor=v, random_state=0),
        Fraction(5, 2), 2.5),
    "histogram smoothing_coeff": (
        lambda v, X, y, l: histogram_augment(X, y, factor=2.0, smoothing_coeff=v,
                                             sample_weight_mode="generate", random_state=0),
        Fraction(1, 4), 0.25),
    "category balance strength": (
        lambda v, X, y, l: category_balance_augment(
            X, y, columns=0, balance_strength=v, sample_weight_mode="generate"),
        Fraction(3, 2), 1.5),
    "smote factor": (
        lambda v, X, y, l: smote_augment(X, y, factor=v, random_state=0),
        Decimal("2.5"), 2.5),
    "smote extrapolation": (
        lambda v, X, y, l: smote_augment(X, y, factor=2.0, extrapolation=v, random_state=0),
        Decimal("0.5"), 0.5),
    "smote regressor extrapolation": (
        lambda v, X, y, l: SMOTEAugmentedRegressor(
            LinearRegression(), factor=2.0, extrapolation=v, random_state=0,
            store_augmented=True).fit(X, y),
        Decimal("0.5"), 0.5),
    "smote classifier factor and extrapolation": (
        lambda v, X, y, l: SMOTEAugmentedClassifier(
            LogisticRegression(), factor=v + 2, extrapolation=v, random_state=0,
            store_augmented=True).fit(X, l),
        Decimal("0.5"), 0.5),
}


@pytest.mark.parametrize("case", list(OTHER_NUMBERS))
def test_fractions_and_decimals_are_the_numbers_they_stand_for(case):
    call, number, plain = OTHER_NUMBERS[case]
    X, y, labels = _data()
    X[:, 0] = np.repeat([0.0, 1.0, 2.0], [6, 4, 2])  # groups for the balance
    expected = _outputs(call(plain, X, y, labels))
    got = _outputs(call(number, X, y, labels))
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b, strict=True)


@pytest.mark.parametrize(
    "call",
    [
        lambda X, y, w: gaussian_augment(X, y, factor=1.0, shuffle=False, sample_weight=w),
        lambda X, y, w: histogram_augment(X, y, factor=1.0, shuffle=False, sample_weight=w),
        lambda X, y, w: smote_augment(X, y, factor=1.0, shuffle=False, sample_weight=w),
    ],
    ids=["gaussian", "histogram", "smote"],
)
def test_object_weights_in_the_float_range_pass_through_as_given(call):
    # Only an integer beyond the range of floats is refused: other object
    # weights come back as the caller's own array, integers unconverted.
    X, y, _ = _data()
    w = np.array([2**64] + [1] * 11, dtype=object)
    assert call(X, y, w)[2] is w
    assert w[0] == 2**64 and type(w[0]) is int


# ---------------------------------------------------------------------------
# Consumed weights whose sum is beyond the range of their type

def _consumers():
    X, y, labels = _data()

    def stored(meta, target):
        return lambda w: _outputs(meta.fit(X, target, sample_weight=w))

    consume = dict(sample_weight_mode="consume")
    return {
        "resample growing": lambda w: resample_augment(
            X, y, factor=2.5, random_state=0, sample_weight=w, **consume),
        "resample shrinking": lambda w: resample_augment(
            X, y, factor=0.5, random_state=0, sample_weight=w, **consume),
        "gaussian growing": lambda w: gaussian_augment(
            X, y, factor=2.5, X_std=0.1, random_state=0, sample_weight=w, **consume),
        "gaussian shrinking": lambda w: gaussian_augment(
            X, y, factor=0.5, random_state=0, sample_weight=w, **consume),
        "smote": lambda w: smote_augment(
            X, y, factor=2.5, random_state=0, sample_weight=w, **consume),
        "SMOTE regressor": stored(SMOTEAugmentedRegressor(
            LinearRegression(), factor=2.5, random_state=0, store_augmented=True,
            **consume), y),
        # each class's weights are normalised on their own
        "SMOTE classifier": stored(SMOTEAugmentedClassifier(
            LogisticRegression(), factor=2.5, random_state=0, store_augmented=True,
            **consume), labels),
    }


CONSUMERS = list(_consumers())
_RATIOS = np.random.RandomState(1).uniform(0.5, 2.0, size=12)
# (weights whose sum overflows, or wraps around, weights of the same ratios)
SAME_RATIOS = {
    "floats times 2**1022": (_RATIOS * 2.0**1022, _RATIOS),
    "1e308 each": ([1e308] * 12, [1.0] * 12),
    "float32 times 2**126": (
        _RATIOS.astype(np.float32) * np.float32(2.0**126), _RATIOS.astype(np.float32)),
    # 12 * 2**62 wraps around to 0 in int64
    "int64 2**62 each": (np.full(12, 2**62, dtype=np.int64), np.ones(12, dtype=np.int64)),
}


@pytest.mark.parametrize("weights", list(SAME_RATIOS))
@pytest.mark.parametrize("consumer", CONSUMERS)
def test_consumed_weights_whose_sum_overflows_draw_as_their_ratios(consumer, weights):
    call = _consumers()[consumer]
    huge, plain = SAME_RATIOS[weights]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = call(huge)
    expected = call(plain)
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b, strict=True)


@pytest.mark.parametrize("factor", [2.5, 0.5], ids=["growing", "shrinking"])
def test_overflowing_weights_draw_what_a_fresh_generator_draws_for_their_ratios(factor):
    # The ratios of the weights are those of the ordinary weights _RATIOS:
    # the rows drawn are those that NumPy's legacy generator draws with
    # these ratios as probabilities.
    X, y, _ = _data()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        X_res, y_res, sw = resample_augment(
            X, y, factor=factor, shuffle=False, random_state=7,
            sample_weight=_RATIOS * 2.0**1022, sample_weight_mode="consume",
        )
    n_target = int(round(12 * factor))
    rows = np.random.RandomState(7).choice(
        12, size=n_target, replace=factor > 1, p=_RATIOS / _RATIOS.sum())
    np.testing.assert_array_equal(X_res, X[rows], strict=True)
    np.testing.assert_array_equal(y_res, y[rows], strict=True)
    np.testing.assert_array_equal(sw, np.ones(n_target), strict=True)


@pytest.mark.parametrize("last", [np.inf, np.nan], ids=["inf", "nan"])
@pytest.mark.parametrize("consumer", ["resample growing", "SMOTE classifier"])
def test_non_finite_weights_beside_huge_ones_stay_refused(consumer, last):
    call = _consumers()[consumer]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^Sum of sample_weight must be positive$"):
            call([1e308] * 11 + [last])


# ---------------------------------------------------------------------------
# Fractions for the real-valued parameters of the meta-estimators

def _meta(cls, **params):
    classifies = cls.__name__.endswith("Classifier")
    inner = LogisticRegression() if classifies else LinearRegression()
    if cls.__name__.startswith("Category"):
        params = dict(columns=0, **params)
    return cls(inner, random_state=0, store_augmented=True, **params), classifies


# (meta-estimator, parameters given as fractions): each is taken as the
# number it is, by the declared constraints and by the fit, which gives what
# the floats give.
FRACTIONS = [
    (GaussianAugmentedRegressor,
     dict(factor=Fraction(7, 3), X_std=Fraction(1, 3), y_std=Fraction(1, 5))),
    (GaussianAugmentedRegressor,
     dict(factor=Fraction(7, 3), X_std=Fraction(1, 3), y_std=Fraction(1, 5), rel_std=True)),
    # 0 on the closed bound: no noise
    (GaussianAugmentedClassifier, dict(factor=Fraction(7, 3), X_std=Fraction(0))),
    (SMOTEAugmentedRegressor, dict(factor=Fraction(7, 3), extrapolation=Fraction(1, 3))),
    (SMOTEAugmentedClassifier, dict(factor=Fraction(7, 3), extrapolation=Fraction(1, 3))),
    (HistogramAugmentedRegressor, dict(factor=Fraction(3, 2), smoothing_coeff=Fraction(1, 3))),
    (HistogramAugmentedClassifier,
     dict(factor=Fraction(3, 2), smoothing_coeff=Fraction(1, 3), target="x")),
    (ResampleAugmentedRegressor, dict(factor=Fraction(7, 3))),
    (ResampleAugmentedClassifier, dict(factor=Fraction(1, 3))),
    (CategoryBalanceAugmentedRegressor, dict(balance_strength=Fraction(7, 3))),
    (CategoryBalanceAugmentedClassifier,
     dict(balance_strength=Fraction(7, 3), sample_weight_mode="generate")),
]


@pytest.mark.parametrize("cls, params", FRACTIONS, ids=[c.__name__ for c, _ in FRACTIONS])
def test_fractions_meet_the_constraints_and_fit_as_their_floats(cls, params):
    X, y, labels = _data()
    X[:, 0] = np.repeat([0.0, 1.0, 2.0], [6, 4, 2])  # groups for the balance
    meta, classifies = _meta(cls, **params)
    if hasattr(cls, "_parameter_constraints"):
        meta._validate_params()
    floats = {k: float(v) if isinstance(v, Fraction) else v for k, v in params.items()}
    plain, _ = _meta(cls, **floats)
    target = labels if classifies else y
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got, expected = meta.fit(X, target), plain.fit(X, target)
    for a, b in zip(_outputs(got), _outputs(expected)):
        np.testing.assert_array_equal(a, b, strict=True)
    np.testing.assert_array_equal(got.predict(X), expected.predict(X), strict=True)


# (meta-estimator, parameter, a fraction outside its interval, the interval)
REFUSED_FRACTIONS = [
    (HistogramAugmentedRegressor, "factor", Fraction(0), r"a float in the range \(0.0, inf\)"),
    (GaussianAugmentedClassifier, "factor", Fraction(0), r"a float in the range \(0.0, inf\)"),
    (ResampleAugmentedRegressor, "factor", Fraction(-1, 2), r"a float in the range \(0.0, inf\)"),
    (SMOTEAugmentedRegressor, "factor", Fraction(2, 3), r"a float in the range \[1.0, inf\)"),
    (SMOTEAugmentedClassifier, "extrapolation", Fraction(-1, 3),
     r"a float in the range \[0.0, inf\)"),
    (GaussianAugmentedRegressor, "y_std", Fraction(-1, 3),
     r"a float in the range \[0.0, inf\) or None"),
    (HistogramAugmentedClassifier, "smoothing_coeff", Fraction(-1, 3),
     r"a float in the range \[0.0, inf\)"),
]


@pytest.mark.parametrize("cls, name, value, interval", REFUSED_FRACTIONS,
                         ids=[f"{c.__name__}-{n}" for c, n, _, _ in REFUSED_FRACTIONS])
def test_fractions_outside_the_interval_are_refused_by_its_message(cls, name, value, interval):
    meta, _ = _meta(cls, **{name: value})
    message = (f"^The '{name}' parameter of {cls.__name__} must be {interval}\\. "
               f"Got {re.escape(repr(value))} instead\\.$")
    with pytest.raises(InvalidParameterError, match=message):
        meta._validate_params()


OPEN_BOUND = r"must be a float in the range \(0.0, inf\)\. Got Fraction\(0, 1\) instead\.$"
# (call with Fraction(0) on an open bound, error message)
ZERO_ON_OPEN_BOUNDS = {
    "resample_augment factor": (
        lambda X, y: resample_augment(X, y, factor=Fraction(0)),
        "^The 'factor' parameter of resample_augment " + OPEN_BOUND),
    "histogram_augment factor": (
        lambda X, y: histogram_augment(X, y, factor=Fraction(0)),
        "^The 'factor' parameter of histogram_augment " + OPEN_BOUND),
    "gaussian_augment factor": (
        lambda X, y: gaussian_augment(X, y, factor=Fraction(0)),
        r"^factor must be positive, got Fraction\(0, 1\)$"),
    "category_balance_augment balance_strength": (
        lambda X, y: category_balance_augment(X, y, columns=0, balance_strength=Fraction(0)),
        "^The 'balance_strength' parameter of category_balance_augment " + OPEN_BOUND),
    "CategoryBalanceAugmentedRegressor balance_strength": (
        lambda X, y: CategoryBalanceAugmentedRegressor(
            LinearRegression(), columns=0, balance_strength=Fraction(0)).fit(X, y),
        "^The 'balance_strength' parameter of category_balance_augment " + OPEN_BOUND),
}


@pytest.mark.parametrize("case", list(ZERO_ON_OPEN_BOUNDS))
def test_fraction_zero_on_an_open_bound_is_refused(case):
    call, message = ZERO_ON_OPEN_BOUNDS[case]
    X, y, _ = _data()
    X[:, 0] = np.repeat([0.0, 1.0, 2.0], [6, 4, 2])
    with pytest.raises(ValueError, match=message):
        call(X, y)
