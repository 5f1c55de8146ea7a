"""Counts given as bools, numbers of other types, and the edge of the float range.

A bool given for a count is the integer it stands for, NumPy's bool as
Python's, and a fraction or a decimal is the number it stands for.  A finite
parameter so large that the rows it makes overflow to infinity is refused
with a ``ValueError`` that names it, while a large value whose rows stay
finite keeps working.  Object weights in the range of floats pass through
as they are given.  Consumed weights whose sum is beyond the range of their
type, and consumed weights of any real type (long doubles, Python integers
beyond int64, fractions), draw as float64 weights of the same ratios; an
entry that is no finite float is refused by name.  Fractions meet the declared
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
# Consumed weights whose sum is beyond the range of their type, or of any
# real type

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
        "resample classifier": stored(ResampleAugmentedClassifier(
            LogisticRegression(), factor=2.5, random_state=0, store_augmented=True,
            **consume), labels),
        "gaussian regressor": stored(GaussianAugmentedRegressor(
            LinearRegression(), factor=2.5, X_std=0.1, random_state=0,
            store_augmented=True, **consume), y),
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
# Ratios of mixed magnitudes: the largest is not first, and one weight is far
# below the others.
_MIXED = _RATIOS.copy()
_MIXED[0] = 2.0**-700
_MIXED[7] = 4.0
_EIGHT_OF_FOUR = np.array([1.0, 4.0] * 4 + [4.0] * 4)


def _long_doubles(values, exponent):
    """``values`` as long doubles times ``2**exponent``, exactly where they can be."""
    with np.errstate(over="ignore", under="ignore"):
        return np.ldexp(np.asarray(values, dtype=np.longdouble), exponent)


# Cases whose long doubles lie beyond the range of float64, which needs a
# np.longdouble wider than float64 (it is not on every platform).
WIDE = pytest.mark.skipif(
    np.finfo(np.longdouble).maxexp <= np.finfo(np.float64).maxexp,
    reason="np.longdouble has the range of float64 here",
)


def _params(table, wide=()):
    """The entries of a table of cases as parameters, the ``wide`` ones skipped
    where long doubles have the range of float64."""
    return [pytest.param(*entry, id=name, marks=WIDE if name in wide else ())
            for name, entry in table.items()]


# (weights whose sum overflows or wraps around, or of a type that NumPy does
# not cast to float64, weights of the same ratios)
SAME_RATIOS = {
    "floats times 2**1022": (_RATIOS * 2.0**1022, _RATIOS),
    "1e308 each": ([1e308] * 12, [1.0] * 12),
    "mixed magnitudes times 2**1021": (_MIXED * 2.0**1021, _MIXED),
    "float32 times 2**126": (
        _RATIOS.astype(np.float32) * np.float32(2.0**126), _RATIOS.astype(np.float32)),
    # 12 * 2**62 wraps around to 0 in int64
    "int64 2**62 each": (np.full(12, 2**62, dtype=np.int64), np.ones(12, dtype=np.int64)),
    # eight of 2**60 wrap around in int64, though no weight reaches 2**62
    "int64 eight of 2**60": (
        (_EIGHT_OF_FOUR * 2**58).astype(np.int64), _EIGHT_OF_FOUR.astype(np.int64)),
    # eight of 2**61 wrap around in uint64
    "uint64 eight of 2**61": (
        (_EIGHT_OF_FOUR * 2**59).astype(np.uint64), _EIGHT_OF_FOUR.astype(np.uint64)),
    "long doubles of float64 values": (_long_doubles(_RATIOS, 0), _RATIOS),
    "long doubles summing beyond float64": (_long_doubles(_RATIOS, 1022), _RATIOS),
    "long doubles beyond float64": (_long_doubles(_MIXED, 16000), _MIXED),
    "long doubles below float64": (_long_doubles(_RATIOS, -16000), _RATIOS),
    "object floats": (np.array(list(_RATIOS), dtype=object), _RATIOS),
    "fractions summing beyond floats": ([Fraction(r) * 2**1022 for r in _RATIOS], _RATIOS),
    "Python integers beyond int64": (
        [int(k) * 2**70 for k in _EIGHT_OF_FOUR], _EIGHT_OF_FOUR),
    # each a float, their sum beyond the range of floats
    "Python integers 2**1022 each": ([2**1022] * 12, [1.0] * 12),
}
BEYOND_FLOAT64 = {
    "long doubles summing beyond float64",
    "long doubles beyond float64",
    "long doubles below float64",
}


@pytest.mark.parametrize("weights, plain", _params(SAME_RATIOS, BEYOND_FLOAT64))
@pytest.mark.parametrize("consumer", CONSUMERS)
def test_consumed_weights_whose_sum_overflows_draw_as_their_ratios(consumer, weights, plain):
    call = _consumers()[consumer]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = call(weights)
    expected = call(plain)
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b, strict=True)


FRESH_DRAWS = {
    name: SAME_RATIOS[name]
    for name in ["floats times 2**1022", "mixed magnitudes times 2**1021",
                 "uint64 eight of 2**61", "long doubles beyond float64",
                 "fractions summing beyond floats"]
}


@pytest.mark.parametrize("weights, ratios", _params(FRESH_DRAWS, BEYOND_FLOAT64))
@pytest.mark.parametrize("factor", [2.5, 0.5], ids=["growing", "shrinking"])
def test_overflowing_weights_draw_what_a_fresh_generator_draws_for_their_ratios(
        factor, weights, ratios):
    # The rows drawn are those that NumPy's legacy generator draws with the
    # ratios of the weights as probabilities.
    X, y, _ = _data()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        X_res, y_res, sw = resample_augment(
            X, y, factor=factor, shuffle=False, random_state=7,
            sample_weight=weights, sample_weight_mode="consume",
        )
    n_target = int(round(12 * factor))
    p = np.asarray(ratios, dtype=np.float64)
    rows = np.random.RandomState(7).choice(
        12, size=n_target, replace=factor > 1, p=p / p.sum())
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


def _ones_and(*entries, dtype=object):
    """Twelve weights: ones, then ``entries`` in the last places."""
    return np.array([1] * (12 - len(entries)) + list(entries), dtype=dtype)


_NO_POSITIVE_SUM = "^Sum of sample_weight must be positive$"

# (consumed weights of a type that NumPy does not cast to float64, with an
# entry that is no finite float, error message): NaN and infinite weights
# are refused through their sum, as float64 ones are, without a warning
NOT_FINITE = {
    "long double NaN": (_ones_and(np.nan, dtype=np.longdouble), _NO_POSITIVE_SUM),
    "long double inf beside huge ones": (
        _long_doubles(_ones_and(np.inf, dtype=np.float64), 16000), _NO_POSITIVE_SUM),
    "long double NaN beside huge ones": (
        _long_doubles(_ones_and(np.nan, dtype=np.float64), 16000), _NO_POSITIVE_SUM),
    "object NaN": (_ones_and(float("nan")), _NO_POSITIVE_SUM),
    "fractions and inf": ([Fraction(1, 3)] * 11 + [float("inf")], _NO_POSITIVE_SUM),
    "decimal infinity": (_ones_and(Decimal("Infinity")), _NO_POSITIVE_SUM),
    # a negative weight is refused before a NaN (both in one class of the
    # SMOTE classifier)
    "long double NaN and a negative weight": (
        _ones_and(np.nan, 1.0, -1.0, 1.0, dtype=np.longdouble),
        "^sample_weight must be non-negative$"),
    # refused before it is scaled to float64, where it would overflow
    "long double negative beyond float64": (
        np.append(np.ones(11, dtype=np.longdouble), _long_doubles(-1.0, 5000)),
        "^sample_weight must be non-negative$"),
}
_WIDE_NOT_FINITE = {
    "long double inf beside huge ones",
    "long double NaN beside huge ones",
    "long double negative beyond float64",
}


@pytest.mark.parametrize("weights, message", _params(NOT_FINITE, _WIDE_NOT_FINITE))
@pytest.mark.parametrize("consumer", CONSUMERS)
def test_consumed_weights_of_other_types_are_refused_as_float64_ones_are(consumer, weights, message):
    call = _consumers()[consumer]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=message):
            call(weights)


@WIDE
@pytest.mark.parametrize("consumer", CONSUMERS)
def test_an_object_weight_beyond_the_float_range_is_refused(consumer):
    call = _consumers()[consumer]
    with warnings.catch_warnings():
        # NumPy warns when it tries a long double beyond the float range as
        # a float
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(ValueError, match="^sample_weight holds a number too large for a float$"):
            call(_ones_and(_long_doubles(1.0, 16000)))


# (consumed weights with an entry that is no real number, the entry as shown)
NOT_NUMBERS = {
    "string": (_ones_and("a"), "'a'"),
    "string of a number": (_ones_and("1.5"), "'1.5'"),
    "array of strings": (np.array(["1"] * 12), r"np\.str_\('1'\)"),
    "None": (_ones_and(None), "None"),
    "complex": (_ones_and(1 + 0j), r"\(1\+0j\)"),
    "timedelta": (np.ones(12, dtype="m8[s]"), r"np\.timedelta64\(1,'s'\)"),
}


@pytest.mark.parametrize("weights, shown", _params(NOT_NUMBERS))
@pytest.mark.parametrize("consumer", CONSUMERS)
def test_consumed_weights_that_are_no_numbers_are_refused_by_name(consumer, weights, shown):
    call = _consumers()[consumer]
    with pytest.raises(ValueError, match=f"^sample_weight must hold real numbers, got {shown}$"):
        call(weights)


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
