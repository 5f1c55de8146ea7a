"""``VotingRegressor``: training, adoption of fitted members, weighted spread."""

import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from joblib import parallel_config
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.dummy import DummyRegressor
from sklearn.ensemble import VotingRegressor as SklearnVotingRegressor
from sklearn.exceptions import DataConversionWarning, NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils._param_validation import InvalidParameterError
from sklearn.utils.validation import check_is_fitted

from dorvel.ensemble import VotingRegressor


def _data(n=30, d=3, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.uniform(-3, 3, size=(n, d))
    y = X @ rng.uniform(-2, 2, size=d) + rng.normal(size=n)
    return X, y


def _constant(value, n_outputs=None):
    """A fitted regressor predicting ``value`` for every row."""
    X = np.zeros((2, 1))
    y = np.zeros(2) if n_outputs is None else np.zeros((2, n_outputs))
    return DummyRegressor(strategy="constant", constant=value).fit(X, y)


class RecordingRegressor(RegressorMixin, BaseEstimator):
    """Fitted regressor returning a fixed array and counting its calls."""

    def __init__(self, output=0.0):
        self.output = output

    def fit(self, X, y):
        self.fitted_ = True
        return self

    def predict(self, X, **kwargs):
        self.calls_ = getattr(self, "calls_", 0) + 1
        self.kwargs_ = kwargs
        return np.asarray(self.output)


class NoPredict(RegressorMixin, BaseEstimator):
    pass


class FailingRegressor(RegressorMixin, BaseEstimator):
    def fit(self, X, y):
        raise ValueError("bad")


class InterruptedRegressor(RegressorMixin, BaseEstimator):
    """A regressor whose training is interrupted (Ctrl-C)."""

    def fit(self, X, y):
        raise KeyboardInterrupt


# ------------------------------------------------------------- construction


def test_construction_validates_its_arguments():
    members = [("a", LinearRegression())]
    with pytest.raises(InvalidParameterError, match="estimators"):
        VotingRegressor(tuple(members))
    with pytest.raises(InvalidParameterError, match="weights"):
        VotingRegressor(members, weights="heavy")
    with pytest.raises(InvalidParameterError, match="n_jobs"):
        VotingRegressor(members, n_jobs=1.5)
    with pytest.raises(InvalidParameterError, match="verbose"):
        VotingRegressor(members, verbose="yes")
    with pytest.raises(TypeError):
        VotingRegressor(members, [1.0])  # weights are keyword-only

    vr = VotingRegressor(members, weights=np.array([2.0]), n_jobs=1, verbose=True)
    assert vr.estimators is members
    params = vr.get_params(deep=False)
    assert set(params) == {"estimators", "weights", "n_jobs", "verbose"}
    assert clone(vr).get_params(deep=False)["n_jobs"] == 1


# -------------------------------------------------------------------- fit


@pytest.mark.parametrize("weights", [None, [1.0, 3.0, 0.5]])
def test_trained_ensemble_matches_scikit_learn(weights):
    X, y = _data()
    members = [
        ("lin", LinearRegression()),
        ("ridge", Ridge(alpha=3.0)),
        ("tree", DecisionTreeRegressor(max_depth=2, random_state=0)),
    ]
    ours = VotingRegressor(members, weights=weights).fit(X, y)
    theirs = SklearnVotingRegressor(members, weights=weights).fit(X, y)
    assert ours.n_outputs_ == 1
    X_test = _data(n=8, seed=1)[0]
    np.testing.assert_allclose(ours.predict(X_test), theirs.predict(X_test), rtol=1e-12)
    np.testing.assert_allclose(ours.predict_raw(X_test), theirs.transform(X_test), rtol=1e-12)
    for a, b in zip(ours.estimators_, theirs.estimators_):
        assert type(a) is type(b)
    assert ours.score(X_test, X_test @ [1, 1, 1]) == pytest.approx(
        theirs.score(X_test, X_test @ [1, 1, 1])
    )


def test_fit_records_the_number_of_outputs():
    X, y = _data()
    vr = VotingRegressor([("lin", LinearRegression())])
    with pytest.warns(DataConversionWarning):
        assert vr.fit(X, y[:, None]).n_outputs_ == 1
    # The base class refuses several targets; the failed fit leaves nothing.
    fresh = VotingRegressor([("lin", LinearRegression())])
    with pytest.raises(ValueError, match="y should be a 1d array"):
        fresh.fit(X, np.column_stack([y, y, y]))
    assert not hasattr(fresh, "n_outputs_")

    fresh = VotingRegressor([("lin", LinearRegression())])
    with pytest.raises(AttributeError):
        fresh.fit(X, y.tolist())
    assert not hasattr(fresh, "n_outputs_")


def _fitted_by_fit(X, y):
    return VotingRegressor([("lin", LinearRegression()), ("ridge", Ridge())]).fit(X, y)


def _fitted_by_adoption(X, y):
    members = [("lin", LinearRegression().fit(X, y)), ("ridge", Ridge().fit(X, y))]
    return VotingRegressor(members).assume_fitted()


def _fitted_by_add_models(X, y):
    vr = VotingRegressor([("lin", LinearRegression().fit(X, y))])
    return vr.add_models([("ridge", Ridge().fit(X, y))])


def _replace_second_member(estimator):
    return lambda vr: vr.estimators.__setitem__(1, ("ridge", estimator))


@pytest.mark.parametrize("previous", [None, _fitted_by_fit, _fitted_by_adoption, _fitted_by_add_models])
@pytest.mark.parametrize(
    "change, n_outputs, error",
    [
        (_replace_second_member(FailingRegressor()), 1, "^bad$"),
        (_replace_second_member(LogisticRegression()), 1, "should be a regressor"),
        (lambda vr: vr.set_params(weights=[1.0, 2.0, 3.0]), 1, "Number of `estimators` and weights"),
        (lambda vr: None, 3, "y should be a 1d array"),
        (lambda vr: vr.set_params(n_jobs=2**31), 1, "^n_jobs=2147483648 is too large"),
        (lambda vr: vr.set_params(n_jobs=10**309), 1, "^n_jobs=10{309} is too large"),
        # an interrupt is not swallowed, and undoes what the fit did as well
        (_replace_second_member(InterruptedRegressor()), 1, KeyboardInterrupt),
    ],
    ids=["failing", "classifier", "weights", "outputs", "n_jobs-2**31", "n_jobs-10**309",
         "interrupted"],
)
def test_failed_fit_keeps_the_previous_members(previous, change, n_outputs, error):
    X, y = _data()
    if previous is None:
        vr = VotingRegressor([("lin", LinearRegression()), ("ridge", Ridge())])
    else:
        vr = previous(X, y)
        before = vr.predict(X)
    state = dict(vars(vr))
    change(vr)
    y_new = y if n_outputs == 1 else np.column_stack([y] * n_outputs)
    kind, message = (ValueError, error) if isinstance(error, str) else (error, None)
    with pytest.raises(kind, match=message):
        vr.fit(X, y_new)
    fitted = {name for name in vars(vr) if name.endswith("_")}
    assert fitted == {name for name in state if name.endswith("_")}
    for name in fitted:
        assert vars(vr)[name] is state[name], name
    vr.set_params(weights=state["weights"], n_jobs=state["n_jobs"])
    if previous is None:
        with pytest.raises(NotFittedError):
            check_is_fitted(vr)
    else:
        np.testing.assert_array_equal(vr.predict(X), before)
    # A successful fit afterwards replaces the members.
    vr.set_params(estimators=[("lin", LinearRegression())])
    assert [type(e) for e in vr.fit(X, y).estimators_] == [LinearRegression]
    assert vr.n_outputs_ == 1


# -------------------------------------------------------------- adoption


def test_assume_fitted_adopts_the_objects_themselves():
    X, y = _data()
    lin = LinearRegression().fit(X, y)
    tree = DecisionTreeRegressor(max_depth=2).fit(X, y)
    vr = VotingRegressor([("lin", lin), ("tree", tree)])
    assert vr.assume_fitted() is vr
    assert vr.estimators_[0] is lin and vr.estimators_[1] is tree
    assert not hasattr(vr, "n_outputs_")
    np.testing.assert_allclose(vr.predict(X), (lin.predict(X) + tree.predict(X)) / 2)
    # Matches a scikit-learn ensemble trained on the same data and members.
    theirs = SklearnVotingRegressor([("lin", LinearRegression()), ("tree", clone(tree))]).fit(X, y)
    np.testing.assert_allclose(vr.predict(X), theirs.predict(X), rtol=1e-12)


@pytest.mark.parametrize(
    "member, inner",
    [
        (
            LinearRegression(),
            "Estimator bad is not fitted: This LinearRegression instance is not fitted yet",
        ),
        (NoPredict(), "Estimator bad does not have a predict method"),
    ],
)
def test_assume_fitted_failures(member, inner):
    good = _constant(1.0)
    vr = VotingRegressor([("good", good)]).assume_fitted()
    previous = vr.estimators_
    vr.estimators.append(("bad", member))
    with pytest.raises(ValueError, match="^Failed to validate estimators: " + inner) as info:
        vr.assume_fitted()
    assert vr.estimators_ is previous
    context = info.value.__context__
    assert isinstance(context, ValueError) and str(context).startswith(inner)
    assert info.value.__cause__ is None
    if isinstance(member, LinearRegression):
        assert isinstance(context.__context__, NotFittedError)


def test_assume_fitted_wraps_base_class_rejections():
    vr = VotingRegressor([])
    with pytest.raises(ValueError, match="^Failed to validate estimators: Invalid 'estimators'"):
        vr.assume_fitted()
    assert not hasattr(vr, "estimators_")


def test_add_models_checks_and_appends_in_place():
    first = _constant(1.0)
    members = [("first", first)]
    vr = VotingRegressor(members).assume_fitted()

    with pytest.raises(ValueError, match="^estimators must be a list$"):
        vr.add_models((("x", _constant(2.0)),))
    with pytest.raises(ValueError, match="^Estimator name must be a string, got <class 'int'>$"):
        vr.add_models([("ok", _constant(2.0)), (5, _constant(2.0))])
    with pytest.raises(ValueError, match="^Estimator clf is not a regressor$"):
        vr.add_models([("ok", _constant(2.0)), ("clf", LogisticRegression())])
    with pytest.raises(ValueError):
        vr.add_models([("a", _constant(2.0), "extra")])
    assert members == [("first", first)]

    assert vr.add_models([]) is vr
    assert vr.estimators_ == [first]

    second = _constant(3.0)
    vr.add_models([("second", second)])
    assert members == [("first", first), ("second", second)]
    assert vr.estimators is members
    assert vr.estimators_[-1] is second
    np.testing.assert_allclose(vr.predict(np.zeros((2, 1))), [2.0, 2.0])


def test_failed_add_models_leaves_the_ensemble_unchanged():
    first = _constant(1.0)
    members = [("first", first)]
    vr = VotingRegressor(members).assume_fitted()
    adopted = vr.estimators_
    with pytest.raises(ValueError, match="^Failed to validate estimators: Estimator new is not fitted"):
        vr.add_models([("ok", _constant(2.0)), ("new", LinearRegression())])
    assert members == [("first", first)]
    assert vr.estimators_ is adopted
    np.testing.assert_allclose(vr.predict(np.zeros((1, 1))), [1.0])


def test_add_models_with_weights():
    members = [("a", _constant(1.0)), ("b", _constant(3.0))]
    vr = VotingRegressor(members, weights=[1.0, 3.0]).assume_fitted()
    with pytest.raises(ValueError, match="weights has 2 entries but the ensemble would have 3"):
        vr.add_models([("c", _constant(5.0))])
    assert len(members) == 2 and len(vr.estimators_) == 2
    np.testing.assert_allclose(vr.predict(np.zeros((1, 1))), [2.5])

    # Weights already given for the new member: adding works.
    vr = VotingRegressor(list(members), weights=[1.0, 1.0, 2.0]).assume_fitted()
    vr.add_models([("c", _constant(5.0))])
    np.testing.assert_allclose(vr.predict(np.zeros((1, 1))), [(1 + 3 + 10) / 4])

    # Weights for members still to come: one member, three weights, one
    # added; the prediction weighs the two members by the first two weights.
    vr = VotingRegressor([("a", _constant(1.0))], weights=[1.0, 3.0, 100.0]).assume_fitted()
    vr.add_models([("b", _constant(3.0))])
    np.testing.assert_allclose(vr.predict(np.zeros((1, 1))), [(1 + 3 * 3) / 4])


def test_last_successful_operation_decides_the_members():
    X, y = _data()
    fitted = LinearRegression().fit(X, y)
    vr = VotingRegressor([("lin", fitted)])
    vr.fit(X, y)
    assert vr.estimators_[0] is not fitted
    vr.assume_fitted()
    assert vr.estimators_[0] is fitted
    assert vr.n_outputs_ == 1


# -------------------------------------------------------------- prediction


def test_mean_and_population_std():
    vr = VotingRegressor([("a", _constant(1.0)), ("b", _constant(3.0))]).assume_fitted()
    X = np.zeros((3, 1))
    np.testing.assert_allclose(vr.predict(X), [2.0] * 3)
    for truthy in (True, 1, "yes"):
        mean, std = vr.predict(X, return_std=truthy)
        np.testing.assert_allclose(std, [1.0] * 3)
    for falsy in (False, 0, None, ""):
        assert isinstance(vr.predict(X, falsy), np.ndarray)


def test_weighted_mean_and_std():
    vr = VotingRegressor([("a", _constant(0.0)), ("b", _constant(4.0))], weights=[1, 3])
    mean, std = vr.assume_fitted().predict(np.zeros((2, 1)), True)
    np.testing.assert_allclose(mean, [3.0, 3.0])
    np.testing.assert_allclose(std, [np.sqrt(3.0)] * 2)


def test_single_member_has_zero_spread():
    vr = VotingRegressor([("a", _constant(7.0))]).assume_fitted()
    mean, std = vr.predict(np.zeros((4, 1)), return_std=True)
    np.testing.assert_array_equal(std, np.zeros(4))


def test_multi_output_members():
    vr = VotingRegressor(
        [("a", _constant([1.0, 10.0], 2)), ("b", _constant([3.0, 30.0], 2))], weights=[1, 1]
    ).assume_fitted()
    X = np.zeros((5, 1))
    raw = vr.predict_raw(X)
    assert raw.shape == (5, 2, 2)
    np.testing.assert_array_equal(raw[0], [[1.0, 10.0], [3.0, 30.0]])
    mean, std = vr.predict(X, return_std=True)
    assert mean.shape == std.shape == (5, 2)
    np.testing.assert_allclose(mean[0], [2.0, 20.0])
    np.testing.assert_allclose(std[0], [1.0, 10.0])


@pytest.mark.parametrize("output", [np.zeros((2, 2, 2)), np.float64(1.0)])
def test_unsupported_prediction_shape(output):
    vr = VotingRegressor([("r", RecordingRegressor(output).fit(None, None))]).assume_fitted()
    message = "^Unsupported estimator prediction shape; expected 1D or 2D predictions$"
    with pytest.raises(ValueError, match=message):
        vr.predict(np.zeros((2, 1)))


def test_predict_params_reach_every_member_but_ensemble_keywords_do_not():
    a = RecordingRegressor(np.array([1.0, 2.0])).fit(None, None)
    b = RecordingRegressor(np.array([3.0, 4.0])).fit(None, None)
    vr = VotingRegressor([("a", a), ("b", b)]).assume_fitted()
    vr.predict(np.zeros((2, 1)), True, np.log1p, flag=1)
    assert a.kwargs_ == {"flag": 1} and b.kwargs_ == {"flag": 1}


def test_scale_func():
    a, b = _constant(1.0), _constant(3.0)
    vr = VotingRegressor([("a", a), ("b", b)], weights=[3, 1]).assume_fitted()
    X = np.zeros((2, 1))
    mean, std = vr.predict(X, return_std=True, scale_func=np.log1p)
    logs = np.log1p([1.0, 3.0])
    expected_mean = np.average(logs, weights=[3, 1])
    np.testing.assert_allclose(mean, [expected_mean] * 2)
    np.testing.assert_allclose(
        std, [np.sqrt(np.average((logs - expected_mean) ** 2, weights=[3, 1]))] * 2
    )

    counting = RecordingRegressor(np.array([1.0, 2.0])).fit(None, None)
    vr = VotingRegressor([("c", counting)]).assume_fitted()
    with pytest.raises(ValueError, match="^scale_func must be callable$"):
        vr.predict(X, scale_func=2.0)
    assert counting.calls_ == 1

    def broken(predictions):
        raise ZeroDivisionError("nope")

    with pytest.raises(ValueError, match="^scale_func failed: nope$") as info:
        vr.predict(X, scale_func=broken)
    assert isinstance(info.value.__context__, ZeroDivisionError)
    assert info.value.__cause__ is None


def test_predict_before_fit_and_weight_errors():
    vr = VotingRegressor([("a", _constant(1.0))])
    with pytest.raises(NotFittedError):
        vr.predict(np.zeros((1, 1)))
    with pytest.raises(NotFittedError):
        vr.predict_raw(np.zeros((1, 1)))
    vr = VotingRegressor([("a", _constant(1.0)), ("b", _constant(2.0))], weights=[0, 0])
    with pytest.raises(ZeroDivisionError):
        vr.assume_fitted().predict(np.zeros((1, 1)))


@pytest.mark.parametrize(
    "weights",
    [[1.0, np.nan], [np.inf, 1.0], np.array([1.0, -np.inf]), [10**309, 1.0], [1, -(10**309)]],
    ids=["nan", "inf", "-inf", "10**309", "-10**309"],
)
@pytest.mark.parametrize("return_std", [False, True])
def test_non_finite_weights_are_refused(weights, return_std):
    vr = VotingRegressor([("a", _constant(1.0)), ("b", _constant(2.0))], weights=weights)
    with pytest.raises(ValueError, match="^weights must be finite, got "):
        vr.assume_fitted().predict(np.zeros((1, 1)), return_std=return_std)


@pytest.mark.parametrize(
    "weights, exponent",
    [
        ([1e308, 1e308, 1e308], 1000),  # their sum overflows
        ([1.7e308, 1e300, 3e307], 1000),
        ([-1e308, -1e308, 2.0**60], 1000),  # the largest magnitude decides
        ([2**70, 2**70, 1], 60),  # integers NumPy holds as objects
        ([2**64, 1, 3], 0),  # objects too, in the ordinary range: float64 all the same
        ([5e-324, 1.5e-323, 1e-323], -1050),  # subnormal: the products underflow
    ],
    ids=["huge", "huge-mixed", "signs", "object-ints", "object-ints-in-range", "subnormal"],
)
@pytest.mark.parametrize("n_outputs", [None, 2])
@pytest.mark.parametrize("return_std", [False, True])
def test_weights_out_of_range_are_scaled_by_a_power_of_two(weights, exponent, n_outputs,
                                                           return_std):
    # Scaling every weight by one power of two changes no weighted mean; the
    # prediction equals the one with weights of ordinary size, with or
    # without the spread.
    values = [0.3, 1.7, 2.9]
    members = [
        (f"m{i}", _constant(v if n_outputs is None else [v, -3 * v], n_outputs))
        for i, v in enumerate(values)
    ]
    ordinary = [np.ldexp(float(w), -exponent) for w in weights]
    X = np.zeros((2, 1))
    got = VotingRegressor(members, weights=weights).assume_fitted().predict(X, return_std)
    want = VotingRegressor(members, weights=ordinary).assume_fitted().predict(X, return_std)
    if not return_std:
        got, want = (got,), (want,)
    for g, w in zip(got, want):
        assert np.all(np.isfinite(g)) and np.any(g != 0)
        assert g.dtype == w.dtype == np.float64
        assert g.tobytes() == w.tobytes(), (g, w)


@pytest.mark.parametrize("weights", [[1e30, 1e-30], [1e-30, 1e30]])
def test_weights_scaled_down_keep_a_mean_of_huge_predictions_finite(weights):
    # The largest weight is brought into [0.5, 1), not [1, 2): weighted
    # predictions near the top of the float range stay finite.
    vr = VotingRegressor([("a", _constant(1.5e308)), ("b", _constant(1.5e308))], weights=weights)
    mean, std = vr.assume_fitted().predict(np.zeros((2, 1)), return_std=True)
    np.testing.assert_array_equal(mean, [1.5e308, 1.5e308])
    np.testing.assert_array_equal(std, [0.0, 0.0])


@settings(max_examples=25, deadline=None)
@given(
    values=st.lists(st.floats(-1e3, 1e3), min_size=1, max_size=5),
    data=st.data(),
)
def test_weighted_statistics_against_numpy(values, data):
    weights = data.draw(
        st.one_of(
            st.none(),
            st.lists(st.floats(0.1, 10.0), min_size=len(values), max_size=len(values)),
        )
    )
    vr = VotingRegressor([(f"m{i}", _constant(v)) for i, v in enumerate(values)], weights=weights)
    mean, std = vr.assume_fitted().predict(np.zeros((2, 1)), return_std=True)
    w = np.ones(len(values)) if weights is None else np.asarray(weights)
    expected_mean = np.sum(w * values) / np.sum(w)
    expected_std = np.sqrt(np.sum(w * (np.asarray(values) - expected_mean) ** 2) / np.sum(w))
    np.testing.assert_allclose(mean, [expected_mean] * 2, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(std, [expected_std] * 2, rtol=1e-7, atol=1e-7)


# ------------------------------------------------------------------- n_jobs


@pytest.mark.parametrize(
    "n_jobs, error, message",
    [
        (0, ValueError, "n_jobs must be a non-zero integer or None, got 0$"),
        (False, ValueError, "n_jobs must be a non-zero integer or None, got False$"),
        (500_001, ValueError, re.escape(
            "n_jobs=500001 is too large: more jobs than joblib can start (at most 500000)") + "$"),
        (2**31, ValueError, "n_jobs=2147483648 is too large"),
        (1e19, ValueError, r"n_jobs=1e\+19 is too large"),
        (Fraction(1, 3), ValueError, r"n_jobs must be an integer, got Fraction\(1, 3\)$"),
        (np.nan, ValueError, "n_jobs must be finite, got nan$"),
        ("2", TypeError, "n_jobs must be an integer or None, got '2'$"),
    ],
    ids=repr,
)
def test_fit_refuses_job_counts_by_name_and_keeps_the_members(n_jobs, error, message):
    # Values the constructor refuses reach fit through set_params.
    X, y = _data()
    vr = VotingRegressor([("lin", LinearRegression()), ("ridge", Ridge())]).fit(X, y)
    before = vr.predict(X)
    members = vr.estimators_
    vr.set_params(n_jobs=n_jobs)
    with pytest.raises(error, match="^" + message):
        vr.fit(X[:10], y[:10])
    assert vr.estimators_ is members
    np.testing.assert_array_equal(vr.predict(X), before)


def test_fit_takes_the_largest_job_count():
    # 500,000 jobs reach joblib, whose sequential backend starts no worker.
    X, y = _data()
    members = [("lin", LinearRegression()), ("ridge", Ridge())]
    expected = VotingRegressor(members).fit(X, y).predict(X)
    with parallel_config(backend="sequential"):
        vr = VotingRegressor(members, n_jobs=500_000).fit(X, y)
    np.testing.assert_array_equal(vr.predict(X), expected)


@pytest.mark.parametrize("weights, floats", [
    ([Fraction(1, 3), 1, True], [1 / 3, 1.0, 1.0]),
    ([Decimal("2.5"), np.float32(0.5), 1], [2.5, 0.5, 1.0]),
])
def test_weights_of_other_real_types(weights, floats):
    members = [(f"m{i}", _constant(v)) for i, v in enumerate([0.3, 1.7, 2.9])]
    X = np.zeros((2, 1))
    got = VotingRegressor(members, weights=weights).assume_fitted().predict(X, True)
    want = VotingRegressor(members, weights=floats).assume_fitted().predict(X, True)
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.tobytes() == w.tobytes()


@pytest.mark.parametrize(
    "weights, floats",
    [
        ([True, False, True], [1.0, 0.0, 1.0]),
        ([np.True_, np.False_, np.True_], [1.0, 0.0, 1.0]),
        # held as Python objects, each checked on its own
        ([np.True_, Fraction(1, 2), np.False_], [1.0, 0.5, 0.0]),
    ],
    ids=["bool", "numpy bool", "numpy bool among objects"],
)
def test_bool_weights_count_as_one_and_zero(weights, floats):
    X, y = _data()
    members = [("lin", LinearRegression()), ("ridge", Ridge(alpha=3.0)),
               ("tree", DecisionTreeRegressor(max_depth=2, random_state=0))]
    got = VotingRegressor(members, weights=weights).fit(X, y).predict(X, return_std=True)
    want = VotingRegressor(members, weights=floats).fit(X, y).predict(X, return_std=True)
    for g, w in zip(got, want):
        assert g.tobytes() == w.tobytes()


class TrainingForbidden(RegressorMixin, BaseEstimator):
    def fit(self, X, y):
        raise AssertionError("a member was trained")


@pytest.mark.parametrize("weights", [[Fraction(1, 2), 1j], [Decimal("1"), np.complex128(2 + 1j)]],
                         ids=["complex", "numpy complex"])
def test_fit_refuses_complex_weights_among_objects_before_training(weights):
    vr = VotingRegressor([("a", TrainingForbidden()), ("b", TrainingForbidden())], weights=weights)
    with pytest.raises(TypeError, match="^weights must be real numbers, got "):
        vr.fit(*_data())


NOT_REAL = "^weights must be real numbers, got "
NOT_1D = "^weights must be a 1-D array-like of real numbers, got "
BAD_WEIGHTS = [
    (["3", 1.0], TypeError, NOT_REAL + r"\['3', 1.0\]$"),
    ([b"3", 1.0], TypeError, NOT_REAL + r"\[b'3', 1.0\]$"),
    ([1j, 1.0], TypeError, NOT_REAL),
    ([Fraction(1, 2), 1j], TypeError, NOT_REAL + r"\[Fraction\(1, 2\), 1j\]$"),
    (np.array([1.0, 1j]), TypeError, NOT_REAL),
    ([None, 1.0], TypeError, NOT_REAL),
    ([[3], 1.0], ValueError, NOT_1D + r"\[\[3\], 1.0\]$"),
    ([[3], [1]], ValueError, NOT_1D),
    (np.array(3.0), ValueError, NOT_1D),
]


def _two_members(X, y):
    return [("a", RecordingRegressor(np.ones(len(X))).fit(X, y)),
            ("b", RecordingRegressor(np.full(len(X), 3.0)).fit(X, y))]


@pytest.mark.parametrize("weights, error, message", BAD_WEIGHTS,
                         ids=["str", "bytes", "complex", "complex among objects",
                              "complex array", "None", "ragged", "nested", "0-d"])
@pytest.mark.parametrize("operation", ["fit", "assume_fitted", "add_models", "predict"])
def test_weights_that_are_no_real_numbers_are_refused_before_any_work(
        weights, error, message, operation):
    X, y = _data(n=4)
    vr = VotingRegressor(_two_members(X, y), weights=[1.0, 3.0]).assume_fitted()
    before = vr.predict(X)
    members = list(vr.estimators)
    adopted = vr.estimators_
    calls = [est.calls_ for est in adopted]
    vr.set_params(weights=weights)
    with pytest.raises(error, match=message):
        if operation == "fit":
            vr.fit(X, y)
        elif operation == "assume_fitted":
            vr.assume_fitted()
        elif operation == "add_models":
            vr.add_models([("c", _constant(5.0))])
        else:
            vr.predict(X)
    # nothing changed and no member predicted
    assert vr.estimators == members and vr.estimators_ is adopted
    assert [est.calls_ for est in adopted] == calls
    vr.set_params(weights=[1.0, 3.0])
    np.testing.assert_array_equal(vr.predict(X), before)
