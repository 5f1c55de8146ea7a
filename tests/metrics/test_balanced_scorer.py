import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.metrics import mean_absolute_error, mean_squared_error
from sklearn.metrics import mean_squared_log_error as sk_mean_squared_log_error
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.utils.class_weight import compute_sample_weight

from dorvel.metrics import (
    log_fraction_of_variance_unexplained,
    log_r2_score,
    make_categorical_balanced_scorer,
    mean_squared_log_error,
)
from dorvel.metrics._balanced_scorer import _compute_balancing_weights

KEYS_631 = ["A"] * 6 + ["B"] * 3 + ["C"]


@pytest.mark.parametrize("strength, expected", [
    (1.0, {"A": 10 / 18, "B": 20 / 18, "C": 60 / 18}),
    (0.5, {"A": 10 / 12, "B": 10 / 12, "C": 30 / 12}),
    (2.0, {"A": 10 / 30, "B": 40 / 30, "C": 120 / 30}),
    # 6 * 0.7 = 4.2 is not whole: ceil makes the target 5 (truncating or
    # rounding would make it 4: B 4/3, C 4.0)
    (0.7, {"A": 10 / 16, "B": 50 / 48, "C": 50 / 16}),
    (0.0, {"A": 1.0, "B": 1.0, "C": 1.0}),
    (-3.0, {"A": 1.0, "B": 1.0, "C": 1.0}),
    # below the range of floats, or lifting to -inf: still no group lifted
    (-1e308, {"A": 1.0, "B": 1.0, "C": 1.0}),
    pytest.param(-(2**1100), {"A": 1.0, "B": 1.0, "C": 1.0}, id="-2**1100"),
])
def test_worked_example(strength, expected):
    w = _compute_balancing_weights(KEYS_631, strength)
    np.testing.assert_allclose(w, [expected[k] for k in KEYS_631])
    assert w.sum() == pytest.approx(10.0)


@pytest.mark.parametrize("normalize", [
    None, "none", "SUM_TO_N", np.array(["sum_to_n"] * 2),
    # an option is a whole string: its parts, or more than it, are other values
    "sum", "n", "to", "", "sum_to_n ",
])
def test_raw_factors_without_normalisation(normalize):
    np.testing.assert_array_equal(
        _compute_balancing_weights(KEYS_631, 0.5, normalize), [1.0] * 9 + [3.0])
    np.testing.assert_array_equal(
        _compute_balancing_weights(KEYS_631, 2.0, normalize), [1.0] * 6 + [4.0] * 3 + [12.0])
    np.testing.assert_array_equal(
        _compute_balancing_weights(KEYS_631, 0.7, normalize), [1.0] * 6 + [5 / 3] * 3 + [5.0])
    # the same raw factors reach the metric through the scorer
    X = np.array([[{"A": 0, "B": 1, "C": 2}[k]] for k in KEYS_631])
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns=0, normalize_weights=normalize)
    scorer(DummyRegressor().fit(X, np.ones(10)), X, np.ones(10))
    np.testing.assert_array_equal(rec.calls[-1][2]["sample_weight"], [1.0] * 6 + [2.0] * 3 + [6.0])


def test_full_strength_matches_sklearn_balanced_weights():
    rng = np.random.RandomState(0)
    labels = rng.choice(["a", "b", "c", "d"], p=[0.6, 0.25, 0.1, 0.05], size=200)
    keys = np.empty(200, dtype=object)
    keys[:] = [(label,) for label in labels]
    np.testing.assert_allclose(
        _compute_balancing_weights(keys, 1.0), compute_sample_weight("balanced", labels))


def test_trivial_groupings():
    w = _compute_balancing_weights([], 1.0)
    assert w.dtype == float and w.shape == (0,)
    np.testing.assert_array_equal(_compute_balancing_weights([("x",)] * 4, 1.0), np.ones(4))
    np.testing.assert_array_equal(_compute_balancing_weights([()] * 3, 1.0), np.ones(3))


@pytest.mark.parametrize("strength", [float("nan"), float("inf"), -np.inf])
def test_balance_strength_must_be_finite(strength):
    # refused where the weights are formed (the factory checks nothing), and
    # only when there are rows to weigh; zero and below mean raw weights 1.0
    message = f"^balance_strength must be finite, got {float(strength)!r}$"
    with pytest.raises(ValueError, match=message):
        _compute_balancing_weights(KEYS_631, strength)
    assert _compute_balancing_weights([], strength).shape == (0,)
    scorer = make_categorical_balanced_scorer(Recorder(), columns=0, balance_strength=strength)
    with pytest.raises(ValueError, match=message):
        scorer(DummyRegressor().fit([[0.0], [1.0]], [1.0, 2.0]), [[0.0], [1.0]], [1.0, 2.0])
    for raw in (0.0, -2.0):
        np.testing.assert_array_equal(_compute_balancing_weights(KEYS_631, raw, None), np.ones(10))


@pytest.mark.parametrize("strength", [1e308, 2**1100], ids=["1e308", "2**1100"])
def test_balance_strength_lifting_beyond_the_floats_is_refused(strength):
    message = "^" + re.escape(f"balance_strength={strength!r} is too large")
    with pytest.raises(ValueError, match=message):
        _compute_balancing_weights(KEYS_631, strength)


# --------------------------------------------------------------------------
# scorer
# --------------------------------------------------------------------------


class Recorder:
    """Metric that records what it is called with."""

    def __init__(self, value=1.5):
        self.calls = []
        self.value = value

    def __call__(self, y_true, y_pred, **kwargs):
        self.calls.append((np.asarray(y_true), np.asarray(y_pred), kwargs))
        return self.value


@pytest.fixture
def fitted():
    X = np.array([[0.0, 1.0], [0.0, 2.0], [0.0, 3.0], [1.0, 4.0]])
    y = np.array([1.0, 2.0, 3.0, 9.0])
    return LinearRegression().fit(X, y), X, y


def test_scorer_uses_balancing_weights(fitted):
    model, X, y = fitted
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns=0)
    assert scorer(model, X, y) == 1.5
    y_true, y_pred, kwargs = rec.calls[0]
    np.testing.assert_array_equal(y_true, y)
    np.testing.assert_allclose(y_pred, model.predict(X))
    np.testing.assert_allclose(kwargs["sample_weight"], compute_sample_weight("balanced", X[:, 0]))
    assert scorer.__name__ == "scorer"
    assert scorer.__qualname__ == "make_categorical_balanced_scorer.<locals>.scorer"


def test_scorer_matches_weighted_metric(fitted):
    model, X, y = fitted
    scorer = make_categorical_balanced_scorer(mean_squared_error, greater_is_better=False,
                                              columns=[0])
    expected = mean_squared_error(y, model.predict(X),
                                  sample_weight=compute_sample_weight("balanced", X[:, 0]))
    assert scorer(model, X, y) == pytest.approx(-expected)


def test_caller_weights_multiply_in(fitted):
    model, X, y = fitted
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns=0, normalize_weights=None)
    scorer(model, X, y, sample_weight=[1, 2, 3, 4])
    np.testing.assert_allclose(rec.calls[-1][2]["sample_weight"], [1.0, 2.0, 3.0, 12.0])
    scorer(model, X, y, sample_weight=None)
    np.testing.assert_array_equal(rec.calls[-1][2]["sample_weight"], [1.0, 1.0, 1.0, 3.0])
    assert list(rec.calls[-1][2]) == ["sample_weight"]


@pytest.mark.parametrize("sw, ordinary", [
    ([2.0**1023] * 4, [1.0] * 4),  # the products with the balancing weights overflow
    ((np.array([3.0, 2.0, 1.0, 1.0]) * 2.0**-1074).tolist(), [3.0, 2.0, 1.0, 1.0]),  # underflow
])
def test_caller_weights_of_any_magnitude(fitted, sw, ordinary):
    # only their ratios count, also for a metric of another library
    _, X, y = fitted
    model = DummyRegressor(strategy="constant", constant=2.0).fit(X, y)
    scorer = make_categorical_balanced_scorer(mean_squared_error, columns=0)
    expected = mean_squared_error(
        y, model.predict(X), sample_weight=compute_sample_weight("balanced", X[:, 0]) * ordinary)
    assert scorer(model, X, y, sample_weight=sw) == pytest.approx(expected, rel=1e-12)


def test_caller_weights_times_raw_balancing_weights_of_any_magnitude(fitted):
    # raw factors [1, 1, 1, 3e300] times caller weights of 1e10 would overflow
    _, X, y = fitted
    model = DummyRegressor(strategy="constant", constant=2.0).fit(X, y)
    scorer = make_categorical_balanced_scorer(
        mean_squared_error, columns=0, balance_strength=1e300, normalize_weights=None)
    squared_errors = (y - 2.0) ** 2
    expected = (squared_errors[:3].sum() + 3e300 * squared_errors[3]) / (3 + 3e300)
    assert scorer(model, X, y, sample_weight=[1e10] * 4) == pytest.approx(expected, rel=1e-12)


_ABOVE_HIGH = float(np.nextafter(2.0**64, np.inf))
_BELOW_LOW = float(np.nextafter(2.0**-64, 0.0))


@pytest.mark.parametrize("strength, raw_c, sw, bal_scale, sw_scale", [
    # the largest caller weight exactly on a bound of [2**-64, 2**64]: as given
    (1.0, 2.0, [2.0**64, 2.0**60, 3.0], 1.0, 1.0),
    (1.0, 2.0, [2.0**-64, 2.0**-70, 0.75 * 2.0**-64], 1.0, 1.0),
    # just beyond: scaled by the power of two that brings it into [0.5, 1)
    (1.0, 2.0, [_ABOVE_HIGH, 2.0**60, 3.0], 1.0, 2.0**-65),
    (1.0, 2.0, [_BELOW_LOW, 2.0**-70, 0.75 * 2.0**-64], 1.0, 2.0**64),
    # the largest by magnitude
    (1.0, 2.0, [1.0, -_ABOVE_HIGH, 1.0], 1.0, 2.0**-65),
    # the largest raw balancing weight exactly on the upper bound, and beyond
    (2.0**63, 2.0**64, [1.0, 1.0, 1.0], 1.0, 1.0),
    (float(np.nextafter(2.0**63, np.inf)), 2.0**64 + 2.0**12, [1.0, 1.0, 1.0], 2.0**-65, 1.0),
], ids=["caller at 2**64", "caller at 2**-64", "caller above", "caller below",
        "caller negative above", "balancing at 2**64", "balancing above"])
def test_weights_on_the_bounds_of_the_unscaled_range(strength, raw_c, sw, bal_scale, sw_scale):
    # groups of 2 and 1 rows: raw balancing weights [1, 1, raw_c]
    X = np.array([[0.0], [0.0], [1.0]])
    y = np.array([1.0, 2.0, 3.0])
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(
        rec, columns=0, balance_strength=strength, normalize_weights=None)
    scorer(DummyRegressor().fit(X, y), X, y, sample_weight=sw)
    for side, scale in ((np.array([1.0, 1.0, raw_c]), bal_scale), (np.array(sw), sw_scale)):
        if scale != 1.0:
            assert 0.5 <= np.max(np.abs(side)) * scale < 1.0
    expected = (np.array([1.0, 1.0, raw_c]) * bal_scale) * (np.array(sw) * sw_scale)
    np.testing.assert_array_equal(rec.calls[-1][2]["sample_weight"], expected)


def test_normalised_weights_whose_raw_sum_overflows():
    # two one-row groups whose factors, 1.5e308 each, sum to infinity
    keys = [("a",)] * 300 + [("b",), ("c",)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w = _compute_balancing_weights(keys, 5e305)
    assert w.sum() == pytest.approx(302.0, rel=1e-12)
    assert w[-1] / w[0] == pytest.approx(1.5e308, rel=1e-12)


@pytest.mark.parametrize("metric", [mean_squared_log_error, log_r2_score,
                                    log_fraction_of_variance_unexplained])
def test_caller_weights_all_zero_raise_through_the_metric(fitted, metric):
    # an undefined weighted score is an error, never a perfect score
    model, X, y = fitted
    scorer = make_categorical_balanced_scorer(metric, columns=0)
    with pytest.raises(ZeroDivisionError, match="^Weights sum to zero, can't be normalized$"):
        scorer(model, X, y, sample_weight=np.zeros(4))


@pytest.mark.parametrize("sw, shape", [
    (np.ones((4, 1)), "(4, 1)"), ([1.0, 2.0], "(2,)"), (2.0, "()")])
def test_caller_weights_of_wrong_shape(fitted, sw, shape):
    model, X, y = fitted
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns=0)
    with pytest.raises(ValueError) as exc:
        scorer(model, X, y, sample_weight=sw)
    assert str(exc.value) == f"user sample_weight shape {shape} does not match (n_samples,) (4,)"
    assert rec.calls == []


def test_keywords_reach_the_metric_and_duplicates_fail(fitted):
    model, X, y = fitted
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns=0, alpha=1)
    scorer(model, X, y, beta=2)
    assert list(rec.calls[-1][2]) == ["sample_weight", "alpha", "beta"]
    with pytest.raises(TypeError):
        scorer(model, X, y, alpha=3)
    bad = make_categorical_balanced_scorer(rec, columns=0, sample_weight=[1, 1, 1, 1])
    with pytest.raises(TypeError):
        bad(model, X, y)


def test_greater_is_better_false_negates_arrays():
    X = np.array([[0], [0], [1]])
    y = np.array([[1.0, 2.0], [1.0, 2.0], [2.0, 8.0]])
    model = DummyRegressor(strategy="constant", constant=[1.0, 2.0]).fit(X, y)
    scorer = make_categorical_balanced_scorer(mean_squared_log_error, greater_is_better=0,
                                              columns=0, multioutput="raw_values")
    got = scorer(model, X, y)
    expected = sk_mean_squared_log_error(y, model.predict(X), multioutput="raw_values",
                                         sample_weight=compute_sample_weight("balanced", X[:, 0]))
    np.testing.assert_allclose(got, -expected)


class Partial:
    def __init__(self):
        self.used = []

    def predict(self, X):
        self.used.append("predict")
        return np.zeros(len(X))

    def decision_function(self, X):
        self.used.append("decision_function")
        return np.ones(len(X))


@pytest.mark.parametrize("response_method, used", [
    (None, "predict"),
    ("predict_proba", "predict"),
    ("decision_function", "decision_function"),
    (["predict_proba", "decision_function"], "decision_function"),
    (("transform",), "predict"),
    ([], "predict"),
])
def test_response_method(response_method, used):
    est = Partial()
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, response_method=response_method, columns=0)
    scorer(est, np.zeros((3, 1)), np.zeros(3))
    assert est.used == [used]


def test_conditionally_available_method_is_skipped():
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    y = np.array([0, 0, 1, 1])
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(
        rec, response_method=["predict_proba", "predict"], columns=0)
    model = LogisticRegression().fit(X, y)
    scorer(model, X, y)
    assert rec.calls[-1][1].shape == (4, 2)
    with pytest.raises(TypeError):
        make_categorical_balanced_scorer(rec, response_method=[1], columns=0)(model, X, y)


def test_unfitted_estimator_fails_in_its_response():
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns=0)
    with pytest.raises(NotFittedError):
        scorer(Ridge(), np.zeros((3, 1)), np.zeros(3))
    est = Partial()  # not an estimator at all: the fitted check is silent
    scorer(est, np.zeros((2, 1)), np.zeros(2))
    assert est.used == ["predict"]


def test_errors_in_step_order(fitted):
    model, X, y = fitted
    with pytest.raises(ValueError, match="^columns must be specified to make_categorical_balanced_scorer$"):
        make_categorical_balanced_scorer(mean_squared_error)
    scorer = make_categorical_balanced_scorer(mean_squared_error, columns=5)
    with pytest.raises(IndexError, match="columns index out of bounds"):
        scorer(model, X, y)
    with pytest.raises(ValueError, match="features"):  # prediction fails before the column
        scorer(model, X[:, :1], y)


def test_dataframe_groups_nan_none_and_numeric_equality():
    X = pd.DataFrame({
        "g": pd.Series([1, 1.0, np.nan, np.nan, None, "x", "x", "x"], dtype=object),
        "v": np.arange(8.0),
    })
    y = np.arange(8.0)
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns="g", normalize_weights=None)
    model = DummyRegressor().fit(X, y)
    scorer(model, X, y)
    # groups: {1, 1.0} size 2, NaN size 2, None size 1, "x" size 3
    np.testing.assert_allclose(rec.calls[-1][2]["sample_weight"],
                               [1.5, 1.5, 1.5, 1.5, 3.0, 1.0, 1.0, 1.0])


def test_no_rows_gives_empty_weights():
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns=0)
    model = DummyRegressor().fit(np.zeros((2, 1)), np.zeros(2))
    scorer(model, np.zeros((0, 1)), np.zeros(0))
    sw = rec.calls[-1][2]["sample_weight"]
    assert sw.dtype == float and sw.shape == (0,)


def test_in_grid_search():
    rng = np.random.RandomState(0)
    n = 120
    group = (rng.rand(n) < 0.15).astype(float)
    X = np.column_stack([group, rng.randn(n, 2)])
    y = np.exp(X[:, 1] + 2.0 * group + 0.1 * rng.randn(n))
    X_df = pd.DataFrame(X, columns=["group", "a", "b"])
    scorer = make_categorical_balanced_scorer(mean_absolute_error, greater_is_better=False,
                                              columns=["group"])
    search = GridSearchCV(Ridge(), {"alpha": [0.1, 10.0]}, scoring=scorer,
                          cv=KFold(3, shuffle=True, random_state=0))
    search.fit(X_df, y)
    assert np.isfinite(search.cv_results_["mean_test_score"]).all()
    assert (search.cv_results_["mean_test_score"] <= 0).all()
    # each fold's score is the balanced metric on that fold's own rows
    for i, (train, test) in enumerate(KFold(3, shuffle=True, random_state=0).split(X_df)):
        model = Ridge(alpha=search.best_params_["alpha"]).fit(X_df.iloc[train], y[train])
        expected = -mean_absolute_error(
            y[test], model.predict(X_df.iloc[test]),
            sample_weight=compute_sample_weight("balanced", group[test]))
        got = search.cv_results_[f"split{i}_test_score"][search.best_index_]
        assert got == pytest.approx(expected)


# --------------------------------------------------------------------------
# arguments refused by name
# --------------------------------------------------------------------------

NOT_COLUMNS = r"^columns must be a column label, a column position or a list of them, got "


def test_factory_names_a_sign_without_truth_value():
    with pytest.raises(ValueError, match=r"^greater_is_better must be a boolean, got array"):
        make_categorical_balanced_scorer(Recorder(), columns=0,
                                         greater_is_better=np.array([True, False]))


@pytest.mark.parametrize("kwargs, call_kwargs, error, message", [
    ({"balance_strength": None}, {}, TypeError, "^balance_strength must be a number, got None$"),
    ({"balance_strength": "x"}, {}, ValueError, "^balance_strength must be a number, got 'x'$"),
    ({"columns": [None]}, {}, TypeError, "^columns positions must be integers, got None$"),
    ({"columns": [[0]]}, {}, TypeError, NOT_COLUMNS + r"\[\[0\]\]$"),
    ({"columns": np.array([[0]])}, {}, TypeError, NOT_COLUMNS),
    ({"columns": [np.array([0, 1])]}, {}, TypeError, NOT_COLUMNS),
    ({}, {"sample_weight": ["a", "b", "c", "d"]}, ValueError,
     "^sample_weight must be an array-like of real numbers: "),
])
def test_values_refused_by_name_at_the_call(fitted, kwargs, call_kwargs, error, message):
    model, X, y = fitted
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, **{"columns": 0, **kwargs})
    with pytest.raises(error, match=message):
        scorer(model, X, y, **call_kwargs)
    assert rec.calls == []
