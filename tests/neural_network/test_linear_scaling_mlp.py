import inspect
import sys
import warnings
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from numpy.testing import assert_array_equal
from sklearn import config_context
from sklearn.base import clone
from sklearn.exceptions import DataConversionWarning
from sklearn.model_selection import GridSearchCV
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer
from sklearn.utils._param_validation import InvalidParameterError

from dorvel.neural_network import (
    LinearScalingMLPClassifier,
    LinearScalingMLPRegressor,
)
from dorvel.neural_network._linear_scaling_mlp import (
    _compute_linear_scaled_hidden_sizes,
)

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

DEFAULT_INT = np.array([1.5]).astype(int).dtype.type

SHARED_PARAMS = [
    "activation",
    "solver",
    "alpha",
    "batch_size",
    "learning_rate",
    "learning_rate_init",
    "power_t",
    "max_iter",
    "shuffle",
    "random_state",
    "tol",
    "verbose",
    "warm_start",
    "momentum",
    "nesterovs_momentum",
    "early_stopping",
    "validation_fraction",
    "beta_1",
    "beta_2",
    "epsilon",
    "n_iter_no_change",
    "max_fun",
]
SHAPE_PARAMS = ["n_hidden_layers", "hidden_layer_width", "shrink_factor"]


@pytest.fixture
def reg_data():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(30, 3))
    y = X @ np.array([1.0, -2.0, 0.5]) + 0.1 * rng.normal(size=30)
    return X, y


@pytest.fixture
def clf_data():
    rng = np.random.RandomState(1)
    X = rng.normal(size=(30, 3))
    y = np.array(["a", "b", "c"])[rng.randint(0, 3, size=30)]
    return X, y


def _sizes(values):
    return [int(v) for v in values]


# --------------------------------------------------------------------------
# hidden-size computation
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_layers, width, shrink, n_outputs, expected",
    [
        (3, 100, 1.0, 1, (100, 50, 1)),
        (3, 100, 1.0, 3, (100, 52, 3)),
        (4, 64, 0.5, 1, (64, 54, 43, 32)),  # 53.5 -> 54, 32.5 -> 32
        (5, 100, 1.0, 1, (100, 75, 50, 26, 1)),
        (3, 100, 0.5, 1, (100, 75, 50)),
        (3, 100, 0.0, 1, (100, 100, 100)),
        (3, 2, 1.0, 10, (2, 6, 10)),
        (3, 100, 2.0, 1, (100, 1, 1)),
        (3, 100, -0.5, 1, (100, 125, 150)),
        (1, 100, 0.7, 5, (100,)),
        (1, 0, 1.0, 1, (1,)),
        (0, 100, 1.0, 1, ()),
    ],
)
def test_compute_hidden_sizes_worked_values(
    n_layers, width, shrink, n_outputs, expected
):
    sizes = _compute_linear_scaled_hidden_sizes(n_layers, width, shrink, n_outputs)
    assert isinstance(sizes, tuple)
    assert sizes == expected
    assert all(type(s) is DEFAULT_INT for s in sizes)


@settings(max_examples=25, deadline=None)
@given(
    n_layers=st.integers(1, 6),
    width=st.integers(1, 300),
    shrink=st.floats(0.0, 1.0),
    n_outputs=st.integers(1, 20),
)
# Documented rows: the full ramp (factor 1.0) and halves rounding to even.
@example(n_layers=3, width=100, shrink=1.0, n_outputs=3)
@example(n_layers=4, width=64, shrink=0.5, n_outputs=1)
def test_compute_hidden_sizes_properties(n_layers, width, shrink, n_outputs):
    sizes = _sizes(
        _compute_linear_scaled_hidden_sizes(n_layers, width, shrink, n_outputs)
    )
    assert len(sizes) == n_layers
    assert sizes[0] == width
    assert all(s >= 1 for s in sizes)
    # every size lies between the width and the ramp's end
    lo, hi = min(width, n_outputs), max(width, n_outputs)
    assert all(lo <= s <= hi for s in sizes)
    if shrink == 0.0:
        assert sizes == [width] * n_layers


def test_compute_hidden_sizes_bad_layer_counts():
    with pytest.raises(ValueError):
        _compute_linear_scaled_hidden_sizes(-1, 10, 1.0, 1)
    with pytest.raises(TypeError):
        _compute_linear_scaled_hidden_sizes(1.5, 10, 1.0, 1)


# --------------------------------------------------------------------------
# construction and parameters
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, expected_names",
    [
        (
            LinearScalingMLPRegressor,
            SHAPE_PARAMS + ["loss"] + SHARED_PARAMS + ["store_training_data"],
        ),
        (
            LinearScalingMLPClassifier,
            SHAPE_PARAMS + SHARED_PARAMS + ["store_training_data"],
        ),
    ],
)
def test_signature_and_params(cls, expected_names):
    params = list(inspect.signature(cls).parameters.values())
    assert [p.name for p in params] == expected_names
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params[:3])
    assert all(p.kind is p.KEYWORD_ONLY for p in params[3:])
    # the shared settings default to scikit-learn's own defaults
    base = MLPRegressor if cls is LinearScalingMLPRegressor else MLPClassifier
    base_defaults = base().get_params()
    est = cls()
    for name in SHARED_PARAMS:
        assert est.get_params()[name] == base_defaults[name]
    assert sorted(est.get_params()) == sorted(expected_names)
    assert "hidden_layer_sizes" not in est.get_params()


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_constructor_stores_unchanged(cls):
    width = np.int32(7)
    rs = np.random.RandomState(3)
    est = cls(2, width, "not validated", random_state=rs, alpha=[1])
    assert est.n_hidden_layers == 2
    assert est.hidden_layer_width is width
    assert est.shrink_factor == "not validated"
    assert est.random_state is rs
    assert est.alpha == [1]
    assert est.hidden_layer_sizes == (width,)
    assert est.hidden_layer_sizes[0] is width
    assert not hasattr(est, "hidden_layer_sizes_")
    assert not hasattr(est, "X_train_")
    # no validation of the layer-shape parameters at construction
    cls(n_hidden_layers=-4, hidden_layer_width="wide", shrink_factor=None)


def test_classifier_loss_is_log_loss():
    assert LinearScalingMLPClassifier().loss == "log_loss"
    assert LinearScalingMLPRegressor().loss == "squared_error"
    assert LinearScalingMLPRegressor(loss="poisson").loss == "poisson"


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_clone_and_set_params_round_trip(cls, reg_data):
    X, y = reg_data
    if cls is LinearScalingMLPClassifier:
        y = (y > 0).astype(int)
    est = cls(3, 12, 0.5, solver="lbfgs", max_iter=5, random_state=0)
    est.fit(X, y)
    cloned = clone(est)
    assert cloned.get_params() == est.get_params()
    assert cloned.hidden_layer_sizes == (12,)
    assert not hasattr(cloned, "hidden_layer_sizes_")
    assert not hasattr(cloned, "coefs_")

    cloned.set_params(n_hidden_layers=2, hidden_layer_width=6, shrink_factor=0.0)
    assert cloned.get_params()["hidden_layer_width"] == 6
    # set_params changes the parameter, not the placeholder; fit recomputes
    assert cloned.hidden_layer_sizes == (12,)
    cloned.fit(X, y)
    assert _sizes(cloned.hidden_layer_sizes_) == [6, 6]
    assert [c.shape[1] for c in cloned.coefs_[:-1]] == [6, 6]
    assert "n_hidden_layers=3" in repr(est)


def test_grid_search_over_layer_shape(reg_data):
    X, y = reg_data
    est = LinearScalingMLPRegressor(solver="lbfgs", max_iter=5, random_state=0)
    grid = GridSearchCV(
        est, {"n_hidden_layers": [1, 2], "hidden_layer_width": [4, 8]}, cv=2
    ).fit(X, y)
    best = grid.best_estimator_
    assert len(best.hidden_layer_sizes_) == best.n_hidden_layers
    assert best.hidden_layer_sizes_[0] == best.hidden_layer_width


# --------------------------------------------------------------------------
# agreement with scikit-learn's own MLPs
# --------------------------------------------------------------------------


def _assert_same_network(ours, ref, X):
    assert len(ours.coefs_) == len(ref.coefs_)
    for a, b in zip(ours.coefs_, ref.coefs_):
        assert_array_equal(a, b)
    for a, b in zip(ours.intercepts_, ref.intercepts_):
        assert_array_equal(a, b)
    assert ours.n_iter_ == ref.n_iter_
    # the stochastic solvers record a loss curve, "lbfgs" only the final loss
    assert getattr(ours, "loss_curve_", None) == getattr(ref, "loss_curve_", None)
    assert ours.loss_ == ref.loss_
    assert_array_equal(ours.predict(X), ref.predict(X))


REG_CASES = [
    dict(solver="adam", max_iter=8),
    dict(solver="sgd", max_iter=8, learning_rate="invscaling", batch_size=7),
    dict(solver="lbfgs", max_iter=10, activation="tanh"),
    dict(solver="adam", max_iter=15, early_stopping=True, n_iter_no_change=3),
    dict(solver="adam", max_iter=6, loss="poisson", activation="logistic"),
]


@pytest.mark.parametrize("kwargs", REG_CASES)
# 0.2 * 10 + 0.8 * linspace(10, n_outputs, 3), rounded half to even
@pytest.mark.parametrize("n_outputs, sizes", [(1, (10, 6, 3)), (3, (10, 7, 4))])
def test_regressor_matches_sklearn(reg_data, kwargs, n_outputs, sizes):
    X, y = reg_data
    if n_outputs > 1:
        y = np.column_stack([y + k for k in range(n_outputs)])
    if kwargs.get("loss") == "poisson":
        y = np.exp(y / 4.0)
    shape = dict(n_hidden_layers=3, hidden_layer_width=10, shrink_factor=0.8)
    ours = LinearScalingMLPRegressor(**shape, random_state=4, **kwargs).fit(X, y)
    assert ours.hidden_layer_sizes_ == sizes
    ref = MLPRegressor(hidden_layer_sizes=sizes, random_state=4, **kwargs).fit(X, y)
    _assert_same_network(ours, ref, X)
    assert ours.score(X, y) == ref.score(X, y)


@pytest.mark.parametrize(
    "labels, expected_outputs, sizes",  # sizes: linspace(9, n_outputs, 4), rounded
    [
        ("binary", 1, (9, 6, 4, 1)),
        ("multiclass", 3, (9, 7, 5, 3)),
        ("multilabel", 4, (9, 7, 6, 4)),
    ],
)
@pytest.mark.parametrize("solver", ["adam", "lbfgs"])
def test_classifier_matches_sklearn(clf_data, labels, expected_outputs, sizes, solver):
    X, y = clf_data
    if labels == "binary":
        y = np.where(y == "a", "a", "z")
    elif labels == "multilabel":
        y = (np.random.RandomState(2).rand(len(X), 4) > 0.5).astype(int)
    kwargs = dict(solver=solver, max_iter=10, random_state=7, alpha=1e-3)
    shape = dict(n_hidden_layers=4, hidden_layer_width=9, shrink_factor=1.0)
    ours = LinearScalingMLPClassifier(**shape, **kwargs).fit(X, y)
    assert ours.hidden_layer_sizes_ == sizes
    assert ours.coefs_[-1].shape[1] == expected_outputs
    ref = MLPClassifier(hidden_layer_sizes=sizes, **kwargs).fit(X, y)
    _assert_same_network(ours, ref, X)
    assert_array_equal(ours.predict_proba(X), ref.predict_proba(X))
    assert_array_equal(ours.classes_, ref.classes_)


def test_no_hidden_layers_matches_sklearn(reg_data):
    X, y = reg_data
    ours = LinearScalingMLPRegressor(0, random_state=0, max_iter=5).fit(X, y)
    assert ours.hidden_layer_sizes_ == ()
    ref = MLPRegressor(hidden_layer_sizes=(), random_state=0, max_iter=5).fit(X, y)
    _assert_same_network(ours, ref, X)


def test_sample_weight_reaches_base_fit(reg_data):
    X, y = reg_data
    w = np.linspace(0.1, 2.0, len(X))
    kwargs = dict(solver="lbfgs", max_iter=10, random_state=0)
    ref = MLPRegressor(hidden_layer_sizes=(5,), **kwargs).fit(X, y, sample_weight=w)
    by_keyword = LinearScalingMLPRegressor(1, 5, **kwargs).fit(X, y, sample_weight=w)
    by_position = LinearScalingMLPRegressor(1, 5, **kwargs).fit(X, y, w)
    _assert_same_network(by_keyword, ref, X)
    _assert_same_network(by_position, ref, X)
    with pytest.raises(TypeError):
        LinearScalingMLPRegressor(1, 5, **kwargs).fit(X, y, bogus=1)
    with pytest.raises(TypeError):
        LinearScalingMLPClassifier(1, 5, **kwargs).fit(X, y > 0, w, bogus=1)


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_metadata_routing_delivers_sample_weight(cls, reg_data):
    X, y = reg_data
    if cls is LinearScalingMLPClassifier:
        y = (y > 0).astype(int)
    w = np.linspace(0.1, 2.0, len(X))
    kwargs = dict(solver="lbfgs", max_iter=10, random_state=0)
    weighted = cls(1, 5, **kwargs).fit(X, y, sample_weight=w)
    unweighted = cls(1, 5, **kwargs).fit(X, y)
    assert not np.array_equal(weighted.coefs_[0], unweighted.coefs_[0])
    with config_context(enable_metadata_routing=True):
        est = cls(1, 5, **kwargs).set_fit_request(sample_weight=True)
        assert est.get_metadata_routing().fit.requests == {"sample_weight": True}

        pipe = make_pipeline(FunctionTransformer(), est).fit(X, y, sample_weight=w)
        _assert_same_network(pipe[-1], weighted, X)

        est = clone(est).set_score_request(sample_weight=False)
        search = GridSearchCV(est, {"alpha": [1e-4]}, cv=2).fit(X, y, sample_weight=w)
        _assert_same_network(search.best_estimator_, weighted, X)


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "params, expected",
    [
        (dict(hidden_layer_width=np.nan), "hidden_layer_width"),
        (dict(hidden_layer_width=np.inf), "hidden_layer_width"),
        (dict(hidden_layer_width=-1), "hidden_layer_width"),
        (dict(hidden_layer_width=-0.5, shrink_factor=np.nan), "hidden_layer_width"),
        (dict(shrink_factor=np.nan), "shrink_factor"),
        (dict(shrink_factor=np.inf), "shrink_factor"),
        (dict(shrink_factor=-np.inf), "shrink_factor"),
        (dict(hidden_layer_width=Fraction(-1, 2)), "hidden_layer_width"),
        # finite values keep their meaning: 0 gives one-unit layers, factors
        # outside [0, 1] extrapolate, fractional widths are rounded
        (dict(hidden_layer_width=0), (1, 1, 1)),
        (dict(hidden_layer_width=0.4, shrink_factor=0.0), (1, 1, 1)),
        (dict(hidden_layer_width=7.6, shrink_factor=0.0), (8, 8, 8)),
        (dict(hidden_layer_width=6, shrink_factor=2.0), (6, 1, 1)),
        (dict(hidden_layer_width=6, shrink_factor=-0.5), (6, 7, 8)),  # 8.5 -> 8
    ],
)
def test_layer_shape_values(cls, params, expected):
    X = np.arange(12.0).reshape(6, 2)
    y = np.arange(6) % 2
    est = cls(3, **params, max_iter=2, store_training_data=True)
    if isinstance(expected, tuple):
        assert _sizes(est.fit(X, y).hidden_layer_sizes_) == list(expected)
        return
    message = f"The '{expected}' parameter of {cls.__name__} must be"
    with pytest.raises(InvalidParameterError, match=message):
        est.fit(X, y)
    # raised before anything changes
    assert est.hidden_layer_sizes == (est.hidden_layer_width,)
    assert est.hidden_layer_sizes[0] is est.hidden_layer_width
    for name in ("hidden_layer_sizes_", "n_features_in_", "X_train_", "coefs_"):
        assert not hasattr(est, name)


# Values that no network can have: integers beyond the range of floats, layer
# counts and widths beyond any array, and shrink factors whose blend is beyond
# any array (or overflows to NaN), each refused with a ValueError naming it.
@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "params, name",
    [
        (dict(n_hidden_layers=10**309), "n_hidden_layers"),
        (dict(n_hidden_layers=-(10**309)), "n_hidden_layers"),
        (dict(n_hidden_layers=2**70), "n_hidden_layers"),
        (dict(hidden_layer_width=10**309), "hidden_layer_width"),
        (dict(hidden_layer_width=2**70), "hidden_layer_width"),
        (dict(hidden_layer_width=np.int64(2**62)), "hidden_layer_width"),
        (dict(hidden_layer_width=1e308), "hidden_layer_width"),
        (dict(shrink_factor=10**309), "shrink_factor"),
        (dict(shrink_factor=-(10**309)), "shrink_factor"),
        (dict(shrink_factor=1e308), "shrink_factor"),  # NaN blend
        (dict(shrink_factor=-(2**62)), "shrink_factor"),
        (dict(shrink_factor=-(2.0**62)), "shrink_factor"),
        (dict(shrink_factor=Fraction(10**400, 3)), "shrink_factor"),
        (dict(hidden_layer_width=Fraction(10**400, 3)), "hidden_layer_width"),
        (dict(alpha=10**309), "alpha"),
        (dict(learning_rate_init=10**309), "learning_rate_init"),
        (dict(power_t=10**309, solver="sgd", learning_rate="invscaling"), "power_t"),
        (dict(tol=10**309), "tol"),
        (dict(epsilon=10**309), "epsilon"),
    ],
)
def test_values_beyond_any_network_name_their_parameter(cls, params, name):
    X = np.arange(12.0).reshape(6, 2)
    y = np.arange(6) % 2
    kwargs = dict(n_hidden_layers=3, max_iter=2, store_training_data=True)
    est = cls(**{**kwargs, **params})
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # no overflowing cast
        with pytest.raises(ValueError, match=f"^{name}="):
            est.fit(X, y)
    for attribute in ("hidden_layer_sizes_", "X_train_", "coefs_"):
        assert not hasattr(est, attribute)


# A bool given as a count is the integer it stands for, NumPy's as Python's,
# an integer or fractional shrink factor is the float of the same value, and
# so is a fractional width.
@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "params, same_as",
    [
        (dict(n_hidden_layers=True), dict(n_hidden_layers=1)),
        (dict(n_hidden_layers=np.True_), dict(n_hidden_layers=1)),
        (dict(n_hidden_layers=False), dict(n_hidden_layers=0)),
        (dict(n_hidden_layers=np.False_), dict(n_hidden_layers=0)),
        (dict(hidden_layer_width=np.True_), dict(hidden_layer_width=1)),
        (dict(hidden_layer_width=np.False_), dict(hidden_layer_width=0)),
        (dict(shrink_factor=2**70), dict(shrink_factor=2.0**70)),
        # within the 64-bit integers, where integer products used to wrap
        (
            dict(hidden_layer_width=100, shrink_factor=2**62),
            dict(hidden_layer_width=100, shrink_factor=2.0**62),
        ),
        (dict(shrink_factor=Fraction(1, 3)), dict(shrink_factor=1 / 3)),
        # no left bound: a negative fraction widens the later layers
        (dict(shrink_factor=Fraction(-1, 2)), dict(shrink_factor=-0.5)),
        (dict(hidden_layer_width=Fraction(15, 2)), dict(hidden_layer_width=7.5)),
    ],
)
def test_bools_and_integers_stand_for_their_numbers(cls, reg_data, params, same_as):
    X, y = reg_data
    if cls is LinearScalingMLPClassifier:
        y = (y > 0).astype(int)
    kwargs = dict(n_hidden_layers=3, hidden_layer_width=5, solver="lbfgs", max_iter=5,
                  random_state=0)
    ours = cls(**{**kwargs, **params}).fit(X, y)
    ref = cls(**{**kwargs, **same_as}).fit(X, y)
    assert ours.hidden_layer_sizes_ == ref.hidden_layer_sizes_
    _assert_same_network(ours, ref, X)


# --------------------------------------------------------------------------
# fit: output counting, recomputation, stored data, failure order
# --------------------------------------------------------------------------


# The sizes taper from 40 to the number of outputs: (40, 20, 1) for one
# output (20.5 rounds to even), (40, 21, 2) for two, (40, 22, 5) for five.
@pytest.mark.parametrize(
    "y, expected_sizes",
    [
        (np.zeros(12, dtype=int), (40, 20, 1)),
        (np.arange(12) % 2, (40, 20, 1)),
        (np.arange(12) % 5, (40, 22, 5)),
        (np.arange(12).reshape(-1, 1), (40, 20, 1)),  # one column, twelve labels
        ((np.arange(24).reshape(12, 2) % 3 == 0).astype(int), (40, 21, 2)),
    ],
)
def test_classifier_output_count(y, expected_sizes):
    X = np.arange(24.0).reshape(12, 2)
    clf = LinearScalingMLPClassifier(3, 40, max_iter=2, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clf.fit(X, y)
    assert clf.hidden_layer_sizes_ == expected_sizes


def test_regressor_output_count_uses_validated_target(reg_data):
    X, y = reg_data
    reg = LinearScalingMLPRegressor(3, 100, max_iter=2, random_state=0)
    reg.fit(X, np.column_stack([y, y, y]))
    assert _sizes(reg.hidden_layer_sizes_) == [100, 52, 3]
    # a single-column target is flattened by the validation: one output
    with pytest.warns(DataConversionWarning):
        reg.fit(X, y.reshape(-1, 1).tolist())
    assert _sizes(reg.hidden_layer_sizes_) == [100, 50, 1]


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_sizes_recomputed_at_every_fit(cls, reg_data):
    X, y = reg_data
    y = (y > 0).astype(int)
    est = cls(3, 100, 1.0, solver="lbfgs", max_iter=3, random_state=0)
    assert est.hidden_layer_sizes == (100,)
    est.fit(X, y)
    assert est.hidden_layer_sizes_ is est.hidden_layer_sizes
    assert _sizes(est.hidden_layer_sizes_) == [100, 50, 1]
    assert all(type(s) is DEFAULT_INT for s in est.hidden_layer_sizes_)

    est.hidden_layer_sizes = (3, 3)  # overwritten by the next fit
    est.shrink_factor = 0.5
    est.hidden_layer_width = 8
    est.fit(X, y)
    assert _sizes(est.hidden_layer_sizes) == [8, 6, 4]  # 8, 6.25, 4.5
    assert est.hidden_layer_sizes_ is est.hidden_layer_sizes
    assert [c.shape[1] for c in est.coefs_] == [8, 6, 4, 1]


def test_regressor_calls_validation_hook(reg_data, monkeypatch):
    X, y = reg_data
    calls = []
    original = MLPRegressor._validate_input

    def spy(self, *args, **kwargs):
        calls.append((args, kwargs))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(MLPRegressor, "_validate_input", spy)
    LinearScalingMLPRegressor(1, 4, max_iter=2).fit(X.tolist(), y.tolist())
    args, kwargs = calls[0]
    assert args[0] == X.tolist() and args[1] == y.tolist()
    assert kwargs == {"incremental": False, "reset": True}


def _capture_base_fit(monkeypatch, base):
    seen = {}
    original = base.fit

    def capture(self, X, y, *args, **kwargs):
        seen.update(X=X, y=y, args=args, kwargs=kwargs)
        return original(self, X, y, *args, **kwargs)

    monkeypatch.setattr(base, "fit", capture)
    return seen


def test_regressor_stores_validated_training_data(reg_data, monkeypatch):
    X, y = reg_data
    seen = _capture_base_fit(monkeypatch, MLPRegressor)
    X_list, y_list = X.tolist(), y.tolist()
    reg = LinearScalingMLPRegressor(1, 4, max_iter=2, store_training_data=True)
    assert reg.fit(X_list, y_list) is reg
    assert isinstance(reg.X_train_, np.ndarray)
    assert reg.X_train_ is seen["X"]
    assert reg.y_train_ is seen["y"]
    assert_array_equal(reg.X_train_, X)
    assert_array_equal(reg.y_train_, y)


def test_classifier_stores_callers_objects(monkeypatch):
    seen = _capture_base_fit(monkeypatch, MLPClassifier)
    X = [[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0]]
    y = ["no", "yes", "no", "yes"]
    clf = LinearScalingMLPClassifier(1, 4, max_iter=2, store_training_data=True)
    assert clf.fit(X, y, sample_weight=[1, 2, 1, 2]) is clf
    assert clf.X_train_ is X and clf.y_train_ is y
    assert seen["X"] is X and seen["y"] is y
    assert seen["kwargs"] == {"sample_weight": [1, 2, 1, 2]}


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_fit_without_storing_keeps_earlier_data(cls):
    X = np.arange(16.0).reshape(8, 2)
    y = np.arange(8) % 2
    est = cls(1, 3, max_iter=2, store_training_data=True).fit(X, y)
    kept = est.X_train_
    est.set_params(store_training_data=False)
    est.fit(X[:6], y[:6])
    assert est.X_train_ is kept
    assert not hasattr(cls(1, 3, max_iter=2).fit(X, y), "X_train_")


def test_regressor_failed_validation_changes_nothing():
    reg = LinearScalingMLPRegressor(2, 5, store_training_data=True)
    X = np.array([[0.0], [np.nan], [1.0]])
    with pytest.raises(ValueError):
        reg.fit(X, [0.0, 1.0, 2.0])
    assert reg.hidden_layer_sizes == (5,)
    assert not hasattr(reg, "hidden_layer_sizes_")
    assert not hasattr(reg, "X_train_")


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_base_fit_failure_keeps_new_sizes(cls):
    X = np.arange(12.0).reshape(6, 2)
    y = np.arange(6) % 2
    est = cls(2, 6, activation="bogus", store_training_data=True)
    with pytest.raises(ValueError, match="activation"):
        est.fit(X, y)
    assert _sizes(est.hidden_layer_sizes_) == [6, 1]
    assert est.hidden_layer_sizes is est.hidden_layer_sizes_
    assert hasattr(est, "X_train_") and hasattr(est, "y_train_")


def test_classifier_zero_dimensional_target():
    clf = LinearScalingMLPClassifier(2, 5)
    with pytest.raises(IndexError):
        clf.fit([[0.0], [1.0]], 1)
    assert clf.hidden_layer_sizes == (5,)
    assert not hasattr(clf, "hidden_layer_sizes_")


def test_negative_layer_count_fails_in_fit():
    reg = LinearScalingMLPRegressor(n_hidden_layers=-1)
    with pytest.raises(ValueError, match="negative dimensions"):
        reg.fit([[0.0], [1.0]], [0.0, 1.0])


# The real-valued settings of the base class take a fraction as the float it
# rounds to: the same network, the setting left as given, and a fraction
# outside the setting's range refused by the base class's own message.
@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "name, value, solver",
    [
        ("alpha", Fraction(1, 3), "lbfgs"),
        ("tol", Fraction(1, 7), "lbfgs"),
        ("learning_rate_init", Fraction(1, 30), "adam"),
        ("epsilon", Fraction(1, 3 * 10**8), "adam"),
        ("beta_1", Fraction(2, 3), "adam"),
        ("beta_2", Fraction(99, 101), "adam"),
        ("momentum", Fraction(2, 3), "sgd"),
        ("power_t", Fraction(1, 3), "sgd"),
        ("validation_fraction", Fraction(1, 3), "sgd"),
    ],
)
def test_base_settings_take_fractions_as_floats(cls, reg_data, name, value, solver):
    X, y = reg_data
    if cls is LinearScalingMLPClassifier:
        y = (y > 0).astype(int)
    kwargs = dict(n_hidden_layers=2, hidden_layer_width=5, solver=solver, max_iter=3,
                  random_state=0, learning_rate="invscaling", early_stopping=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a few iterations do not converge
        ours = cls(**kwargs, **{name: value}).fit(X, y)
        ref = cls(**kwargs, **{name: float(value)}).fit(X, y)
    assert getattr(ours, name) is value
    _assert_same_network(ours, ref, X)


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "params, message",
    [
        (dict(beta_1=Fraction(3, 2)), "'beta_1' parameter"),
        (dict(alpha=Fraction(-1, 2)), "'alpha' parameter"),
        (dict(momentum=Fraction(10**400, 3)), "^momentum="),
        (dict(alpha=Fraction(-(10**400), 3)), "^alpha="),
    ],
)
def test_base_settings_refuse_fractions_by_name(cls, params, message):
    X = np.arange(12.0).reshape(6, 2)
    y = np.arange(6) % 2
    est = cls(max_iter=2, **params)
    with pytest.raises(ValueError, match=message):
        est.fit(X, y)
    assert not hasattr(est, "coefs_")
    assert all(est.get_params()[k] is v for k, v in params.items())


# --------------------------------------------------------------------------
# partial_fit and parameter validation take the fractions fit takes
# --------------------------------------------------------------------------

# Every real-valued setting of the base classes, as a fraction no float holds
# exactly (its float differs from the fraction).
BASE_FRACTIONS = dict(
    alpha=Fraction(1, 3000),
    tol=Fraction(1, 7000),
    learning_rate_init=Fraction(1, 300),
    power_t=Fraction(1, 3),
    epsilon=Fraction(1, 3 * 10**8),
    momentum=Fraction(2, 3),
    validation_fraction=Fraction(1, 3),
    beta_1=Fraction(2, 3),
    beta_2=Fraction(99, 101),
)
BASE_FLOATS = {name: float(value) for name, value in BASE_FRACTIONS.items()}


def _stochastic(cls, solver):
    return cls(2, 6, solver=solver, learning_rate="invscaling", batch_size=8,
               max_iter=3, random_state=0)


def _partial_fit(est, X, y):
    if isinstance(est, LinearScalingMLPClassifier):
        return est.partial_fit(X, y, classes=np.unique(y))
    return est.partial_fit(X, y)


def _targets(cls, y):
    return np.where(y > 0.5, "hi", np.where(y < -0.5, "lo", "mid")) if (
        cls is LinearScalingMLPClassifier
    ) else y


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize("solver", ["adam", "sgd"])
@pytest.mark.parametrize("after_fit", [False, True])
def test_partial_fit_takes_fractions_as_floats(cls, reg_data, solver, after_fit):
    X, y = reg_data
    y = _targets(cls, y)
    ours, ref = _stochastic(cls, solver), _stochastic(cls, solver)
    if after_fit:  # fitted with floats; the fractions come in afterwards
        ours.fit(X, y)
        ref.fit(X, y)
    ours.set_params(**BASE_FRACTIONS)
    ref.set_params(**BASE_FLOATS)
    for _ in range(2):  # the first call and one on the network it left
        _partial_fit(ours, X, y)
        _partial_fit(ref, X, y)
        _assert_same_network(ours, ref, X)
        assert ours.t_ == ref.t_
    # each call is one more iteration over the data
    assert ours.t_ == len(X) * (5 if after_fit else 2)
    params = ours.get_params()
    assert all(params[name] is value for name, value in BASE_FRACTIONS.items())


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_fit_with_fractions_then_partial_fit(cls, reg_data):
    X, y = reg_data
    y = _targets(cls, y)
    ours = _stochastic(cls, "sgd").set_params(**BASE_FRACTIONS).fit(X, y)
    ref = _stochastic(cls, "sgd").set_params(**BASE_FLOATS).fit(X, y)
    _partial_fit(ours, X, y)
    _partial_fit(ref, X, y)
    _assert_same_network(ours, ref, X)
    assert all(getattr(ours, k) is v for k, v in BASE_FRACTIONS.items())


def _fit_state(est):
    return dict(
        coefs=[c.copy() for c in est.coefs_],
        intercepts=[b.copy() for b in est.intercepts_],
        n_iter=est.n_iter_,
        t=est.t_,
        loss_curve=list(est.loss_curve_),
        optimizer=est._optimizer,
    )


# Values no float can stand for are refused by name before anything changes:
# the network an earlier fit left is whole, and a first call sets nothing.
@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "params, name",
    [
        (dict(momentum=Fraction(10**400, 3)), "momentum"),
        (dict(alpha=Fraction(-(10**400), 3)), "alpha"),
        (dict(beta_2=Fraction(-(10**400), 3)), "beta_2"),
        # the settings before it in the check are not left as floats either
        (dict(alpha=Fraction(1, 3), momentum=Fraction(10**400, 3)), "momentum"),
        (dict(alpha=10**309), "alpha"),
        (dict(learning_rate_init=10**309), "learning_rate_init"),
        (dict(power_t=10**309), "power_t"),
        (dict(epsilon=10**309), "epsilon"),
        (dict(tol=10**309), "tol"),
    ],
)
@pytest.mark.parametrize("after_fit", [False, True])
def test_partial_fit_refuses_values_beyond_floats(cls, reg_data, params, name,
                                                  after_fit):
    X, y = reg_data
    y = _targets(cls, y)
    est = _stochastic(cls, "sgd")
    if after_fit:
        est.fit(X, y)
        before = _fit_state(est)
    est.set_params(**params)
    with pytest.raises(ValueError, match=f"^{name}=.* is too large"):
        _partial_fit(est, X, y)
    assert all(getattr(est, k) is v for k, v in params.items())
    if not after_fit:
        for attribute in ("coefs_", "n_features_in_", "n_iter_", "_label_binarizer"):
            assert not hasattr(est, attribute)
        return
    after = _fit_state(est)
    assert after["optimizer"] is before["optimizer"]
    assert (after["n_iter"], after["t"]) == (before["n_iter"], before["t"])
    assert after["loss_curve"] == before["loss_curve"]
    for a, b in zip(after["coefs"] + after["intercepts"],
                    before["coefs"] + before["intercepts"]):
        assert_array_equal(a, b)


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_partial_fit_refuses_out_of_range_fraction_at_first_call(cls, reg_data):
    X, y = reg_data
    y = _targets(cls, y)
    est = _stochastic(cls, "adam").set_params(beta_1=Fraction(3, 2))
    message = f"The 'beta_1' parameter of {cls.__name__} must be"
    with pytest.raises(InvalidParameterError, match=message):
        _partial_fit(est, X, y)
    assert est.beta_1 == Fraction(3, 2) and isinstance(est.beta_1, Fraction)
    assert not hasattr(est, "coefs_")


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_partial_fit_offered_as_the_base_class_offers_it(cls):
    base = MLPRegressor if cls is LinearScalingMLPRegressor else MLPClassifier
    for solver in ("adam", "sgd", "lbfgs"):
        assert hasattr(cls(solver=solver), "partial_fit") == hasattr(
            base(solver=solver), "partial_fit"
        )
    assert hasattr(cls(solver="sgd"), "partial_fit")
    with config_context(enable_metadata_routing=True):
        ours = cls().set_partial_fit_request(sample_weight=True)
        ref = base().set_partial_fit_request(sample_weight=True)
        assert (ours.get_metadata_routing().partial_fit.requests
                == ref.get_metadata_routing().partial_fit.requests)


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_partial_fit_passes_sample_weight(cls, reg_data):
    X, y = reg_data
    y = _targets(cls, y)
    w = np.linspace(0.1, 2.0, len(X))
    weighted = _stochastic(cls, "sgd")
    unweighted = _stochastic(cls, "sgd")
    if cls is LinearScalingMLPClassifier:
        weighted.partial_fit(X, y, w, np.unique(y))
        unweighted.partial_fit(X, y, classes=np.unique(y))
    else:
        weighted.partial_fit(X, y, w)
        unweighted.partial_fit(X, y)
    assert not np.array_equal(weighted.coefs_[0], unweighted.coefs_[0])


# _validate_params takes a fraction as the float it rounds to: it passes or
# fails exactly as the float does, and leaves the setting as given.
@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "name, value",
    [
        *BASE_FRACTIONS.items(),
        ("momentum", Fraction(1)),  # closed on the right
        ("beta_1", Fraction(3, 2)),
        ("beta_2", Fraction(1)),  # open on the right
        ("validation_fraction", Fraction(-1, 2)),
        ("alpha", Fraction(-1, 10**400)),
        ("epsilon", Fraction(0)),
        # below 1 exactly, but its float is 1.0
        ("beta_1", Fraction(10**30 - 1, 10**30)),
    ],
)
def test_validate_params_takes_fractions_as_floats(cls, name, value):
    ours = cls(**{name: value})
    ref = cls(**{name: float(value)})
    try:
        ref._validate_params()
    except InvalidParameterError as error:
        assert f"The '{name}' parameter of {cls.__name__}" in str(error)
        with pytest.raises(InvalidParameterError) as ours_error:
            ours._validate_params()
        assert str(ours_error.value) == str(error)
    else:
        ours._validate_params()
    assert getattr(ours, name) is value


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_validate_params_takes_all_fractions_at_once(cls):
    est = cls(**BASE_FRACTIONS)
    est._validate_params()
    assert all(getattr(est, k) is v for k, v in BASE_FRACTIONS.items())


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "params, name",
    [
        (dict(momentum=Fraction(10**400, 3)), "momentum"),
        (dict(alpha=Fraction(-(10**400), 3)), "alpha"),
        (dict(alpha=10**309), "alpha"),
    ],
)
def test_validate_params_refuses_values_beyond_floats(cls, params, name):
    est = cls(**params)
    with pytest.raises(ValueError, match=f"^{name}=.* is too large"):
        est._validate_params()
    assert all(getattr(est, k) is v for k, v in params.items())


# Integers beyond the range of floats where the setting's interval refuses
# them anyway (above the bounded momentum and beta_1, below alpha's 0) get the
# interval's own message, however they reach the check.
@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize(
    "name, value, interval",
    [
        ("momentum", 10**400, "[0.0, 1.0]"),
        ("beta_1", 10**400, "[0.0, 1.0)"),
        ("alpha", -(10**400), "[0.0, inf)"),
    ],
    ids=["momentum", "beta_1", "alpha"],
)
@pytest.mark.parametrize("call", ["fit", "partial_fit", "_validate_params"])
def test_huge_integers_outside_an_interval_get_its_message(cls, reg_data, name,
                                                          value, interval, call):
    X, y = reg_data
    y = _targets(cls, y)
    est = _stochastic(cls, "sgd").set_params(**{name: value})
    message = (
        f"The '{name}' parameter of {cls.__name__} must be a float in the "
        f"range {interval}"
    )
    with pytest.raises(InvalidParameterError) as error:
        if call == "fit":
            est.fit(X, y)
        elif call == "partial_fit":
            _partial_fit(est, X, y)
        else:
            est._validate_params()
    assert str(error.value).startswith(message)
    assert not hasattr(est, "coefs_")


# The largest float is no integer or fraction beyond the range of floats:
# given as a fraction it is taken where the interval allows it.
@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
@pytest.mark.parametrize("name", ["alpha", "tol"])
def test_fraction_equal_to_the_largest_float_is_taken(cls, reg_data, name):
    X, y = reg_data
    y = _targets(cls, y)
    largest = Fraction(sys.float_info.max)
    ours = _stochastic(cls, "adam").set_params(**{name: largest})
    ref = _stochastic(cls, "adam").set_params(**{name: sys.float_info.max})
    ours._validate_params()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # overflowing penalty
        ours.fit(X, y)
        ref.fit(X, y)
        _assert_same_network(ours, ref, X)
        _partial_fit(ours, X, y)
        _partial_fit(ref, X, y)
    _assert_same_network(ours, ref, X)
    assert getattr(ours, name) is largest
