import inspect
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from numpy.testing import assert_allclose, assert_array_equal
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer
from sklearn.utils._param_validation import InvalidParameterError

from dorvel.preprocessing import LogarithmScaler

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def _one(scaler, value, inverse=False):
    """Transform a single cell with a scaler fitted on one column."""
    scaler.fit([[0.0]])
    method = scaler.inverse_transform if inverse else scaler.transform
    return method(np.array([[value]], dtype=float))[0, 0]


# --------------------------------------------------------------------------
# construction, parameters, estimator protocol
# --------------------------------------------------------------------------


def test_signature_and_bases():
    params = inspect.signature(LogarithmScaler).parameters
    assert list(params) == ["mode", "inverted", "eps", "vmin"]
    assert params["mode"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(
        params[n].kind is inspect.Parameter.KEYWORD_ONLY
        for n in ("inverted", "eps", "vmin")
    )
    assert LogarithmScaler("log").mode == "log"
    with pytest.raises(TypeError):
        LogarithmScaler("log", True)
    mro = LogarithmScaler.__mro__
    assert mro.index(TransformerMixin) < mro.index(BaseEstimator)
    assert LogarithmScaler().__sklearn_tags__().transformer_tags is not None


def test_constructor_stores_unconverted():
    scaler = LogarithmScaler("log1p", inverted=True, eps=1, vmin=2)
    assert scaler.get_params() == {
        "mode": "log1p",
        "inverted": True,
        "eps": 1,
        "vmin": 2,
    }
    assert type(scaler.vmin) is int and type(scaler.eps) is int


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"mode": "ln"}, "mode"),
        ({"mode": None}, "mode"),
        ({"inverted": 1}, "inverted"),
        ({"inverted": "yes"}, "inverted"),
        ({"eps": -0.1}, "eps"),
        ({"eps": None}, "eps"),
        ({"eps": np.nan}, "eps"),
        ({"vmin": -1}, "vmin"),
        ({"vmin": "0"}, "vmin"),
        ({"vmin": np.inf}, "vmin"),
        # integers beyond the range of floats, in every mode
        ({"eps": 10**309}, "eps"),
        ({"mode": "log1p", "eps": 10**309}, "eps"),
        ({"vmin": 10**309}, "vmin"),
        # fractions below the interval or beyond the range of floats
        ({"eps": Fraction(-1, 2)}, "eps"),
        ({"vmin": Fraction(10**400, 3)}, "vmin"),
    ],
)
def test_constructor_rejects_invalid_values(kwargs, name):
    with pytest.raises(
        InvalidParameterError,
        match=f"The '{name}' parameter of LogarithmScaler.__init__ must be",
    ):
        LogarithmScaler(**kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"mode": "log2"},
        {"mode": "LOG"},
        {"inverted": "yes"},
        {"eps": -1},
        {"eps": np.nan},
        {"vmin": -0.5},
        {"vmin": np.inf},
        {"eps": 10**309},
        {"mode": "log1p", "eps": 10**309},
        {"vmin": 10**309},
        {"eps": Fraction(-1, 2)},
        {"vmin": Fraction(10**400, 3)},
    ],
)
@pytest.mark.parametrize("method", ["fit", "transform", "inverse_transform"])
def test_values_set_later_are_checked_with_the_constructor_messages(kwargs, method):
    with pytest.raises(InvalidParameterError) as at_construction:
        LogarithmScaler(**kwargs)
    X = np.array([[1.0, 10.0]])
    # The grid-search path: clone, set_params, fit; or a change after fit.
    scaler = clone(LogarithmScaler()).fit(X)
    scaler.set_params(**kwargs)
    with pytest.raises(InvalidParameterError) as later:
        getattr(scaler, method)(X)
    assert str(later.value) == str(at_construction.value)


@pytest.mark.parametrize(
    "kwargs, value, expected",
    [
        # the lowest accepted eps and vmin: log1p bound -1
        (dict(mode="log1p", eps=0, vmin=0), -3.0, -np.inf),
        (dict(mode="log10", vmin=0), -3.0, -np.inf),
        # NumPy scalars and huge values; the clip acts on the negated input
        (dict(inverted=np.bool_(True), eps=np.float32(1e9), vmin=1e300), 5.0, 300.0),
        (dict(mode="log1p", eps=np.float32(0.5), vmin=np.int64(1)), -5.0, 0.0),
    ],
)
def test_boundary_values_are_accepted_and_used(kwargs, value, expected):
    scaler = LogarithmScaler(**kwargs)
    assert scaler.get_params() == dict(LogarithmScaler().get_params(), **kwargs)
    assert _one(scaler, value) == expected


@pytest.mark.parametrize(
    "params",
    [
        {"eps": Fraction(1, 3)},
        {"vmin": Fraction(1, 3)},
        {"eps": Fraction(1, 3), "vmin": Fraction(2, 7)},
        {"eps": Fraction(0), "vmin": Fraction(0)},
    ],
    ids=repr,
)
@pytest.mark.parametrize("mode", ["log10", "log", "log1p"])
def test_fractions_are_the_floats_they_round_to(mode, params):
    X = np.array([[-2.0, -0.9, 0.1], [0.2, 5.0, np.nan]])
    scaler = LogarithmScaler(mode, **params).fit(X)
    plain = LogarithmScaler(mode, **{k: float(v) for k, v in params.items()}).fit(X)
    assert_array_equal(scaler.transform(X), plain.transform(X), strict=True)
    assert_array_equal(scaler.inverse_transform(X), plain.inverse_transform(X), strict=True)


def test_get_set_params_and_clone_round_trip():
    scaler = LogarithmScaler("log1p", inverted=True, eps=0.5, vmin=2.0)
    cloned = clone(scaler)
    assert cloned is not scaler
    assert cloned.get_params() == scaler.get_params()
    # set_params does not validate; the values are used as they are
    cloned.set_params(mode="log", vmin=None)
    assert cloned.get_params()["mode"] == "log"
    assert clone(cloned).get_params() == cloned.get_params()
    cloned.set_params(mode="ln", eps=-3.0)
    assert cloned.mode == "ln" and cloned.eps == -3.0
    # ... but cloning builds a new instance, whose constructor checks them
    with pytest.raises(InvalidParameterError):
        clone(cloned)
    # a fitted scaler clones to an unfitted one with the same parameters
    fitted = LogarithmScaler(vmin=1).fit([[1.0, 2.0]])
    assert not hasattr(clone(fitted), "n_features_in_")
    assert repr(fitted) == "LogarithmScaler(vmin=1)"


def test_fit_records_only_column_count():
    scaler = LogarithmScaler()
    assert scaler.fit([[1.0, 2.0, 3.0]], y=[1]) is scaler
    assert scaler.n_features_in_ == 3
    assert not hasattr(scaler, "feature_names_in_")
    scaler.fit(np.ones((4, 2)))
    assert scaler.n_features_in_ == 2


def test_pipeline_and_feature_names():
    rng = np.random.RandomState(0)
    X = rng.uniform(1.0, 100.0, size=(20, 2))
    y = np.log10(X) @ np.array([2.0, -1.0])
    pipe = make_pipeline(LogarithmScaler(), LinearRegression()).fit(X, y)
    assert_allclose(pipe.predict(X), y)
    scaler = pipe[0]
    assert_array_equal(scaler.get_feature_names_out(), ["x0", "x1"])
    assert_array_equal(scaler.get_feature_names_out(["a", "b"]), ["a", "b"])


def test_fit_transform_equals_fit_then_transform():
    X = np.array([[1.0, 1000.0], [10.0, 0.1]])
    scaler = LogarithmScaler()
    assert_array_equal(scaler.fit_transform(X), scaler.fit(X).transform(X))


# --------------------------------------------------------------------------
# bound rule and worked values
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, eps, vmin, expected",
    [
        ("log10", 5.0, None, None),
        ("log", 0.0, None, None),
        ("log10", 5.0, 2, 2.0),
        ("log", 0.0, 0, 0.0),
        ("log1p", 0.0, None, None),
        ("log1p", 0.5, None, -0.5),
        ("log1p", 0.5, 2.0, 1.0),
        ("log1p", 3.0, 2.0, 2.0),
        ("log1p", 0.0, 0.0, -1.0),
    ],
)
def test_lower_bound(mode, eps, vmin, expected):
    bound = LogarithmScaler(mode, eps=eps, vmin=vmin)._lower_bound()
    assert bound == expected
    if expected is not None:
        assert type(bound) is float


LN2 = 0.6931471805599453

TRANSFORM_CASES = [
    # mode, inverted, eps, vmin, input, output
    ("log10", False, 0.0, None, 1.0, 0.0),
    ("log10", False, 0.0, None, 10.0, 1.0),
    ("log10", False, 0.0, None, 100.0, 2.0),
    ("log10", False, 0.0, None, 0.0, -np.inf),
    ("log10", False, 0.0, None, -5.0, np.nan),
    ("log10", False, 0.0, 1.0, 0.5, 0.0),
    ("log10", False, 0.0, 0.0, -4.0, -np.inf),
    ("log", False, 0.5, None, 0.0, -np.inf),
    ("log", False, 0.0, 1.0, -7.0, 0.0),
    ("log1p", False, 0.0, None, 3.0, 1.3862943611198906),
    ("log1p", False, 0.0, None, -1.0, -np.inf),
    ("log1p", False, 0.0, None, -3.0, np.nan),
    ("log1p", False, 0.5, None, -0.9, -LN2),
    ("log1p", False, 0.5, 2.0, 0.0, LN2),
    ("log1p", False, 0.0, 0.0, -3.0, -np.inf),
    ("log10", True, 0.0, None, -100.0, 2.0),
    ("log10", True, 0.0, None, 5.0, np.nan),
    ("log10", True, 0.0, 1.0, 5.0, 0.0),
    ("log10", True, 0.0, 1.0, -1.0, 0.0),
    # infinities and NaN
    ("log10", False, 0.0, None, np.inf, np.inf),
    ("log10", False, 0.0, None, -np.inf, np.nan),
    ("log10", False, 0.0, 1.0, -np.inf, 0.0),
    ("log1p", True, 0.5, None, np.inf, -LN2),
    ("log1p", False, 0.5, 2.0, np.nan, np.nan),
    ("log", True, 0.0, 1.0, np.nan, np.nan),
]


@pytest.mark.parametrize("mode, inverted, eps, vmin, value, expected", TRANSFORM_CASES)
def test_transform_worked_values(mode, inverted, eps, vmin, value, expected):
    scaler = LogarithmScaler(mode, inverted=inverted, eps=eps, vmin=vmin)
    result = _one(scaler, value)
    assert_allclose(result, expected, rtol=1e-15)


@pytest.mark.parametrize(
    "mode, inverted, value, expected",
    [
        ("log10", False, 2.0, 100.0),
        ("log10", True, 2.0, -100.0),
        ("log", False, 1.0, 2.718281828459045),
        ("log1p", False, 1.0, 1.718281828459045),
        ("log1p", True, 1.0, -1.718281828459045),
        ("log10", False, np.inf, np.inf),
        ("log10", False, -np.inf, 0.0),
        ("log", False, -np.inf, 0.0),
        ("log1p", False, -np.inf, -1.0),
        ("log1p", True, -np.inf, 1.0),
        ("log", True, 1000.0, -np.inf),
        ("log10", False, np.nan, np.nan),
    ],
)
def test_inverse_transform_worked_values(mode, inverted, value, expected):
    # the inverse never clips: eps and vmin have no effect on it
    for eps, vmin in [(0.0, None), (5.0, 3.0)]:
        scaler = LogarithmScaler(mode, inverted=inverted, eps=eps, vmin=vmin)
        assert_allclose(_one(scaler, value, inverse=True), expected, rtol=1e-15)


def test_eps_has_no_effect_in_log10_and_log_modes():
    X = np.array([[-2.0, 0.0, 0.5, 3.0]])
    for mode in ("log10", "log"):
        plain = LogarithmScaler(mode).fit(X).transform(X)
        with_eps = LogarithmScaler(mode, eps=10.0).fit(X).transform(X)
        assert_array_equal(plain, with_eps)


def test_log1p_bound_minus_one_gives_no_nan():
    X = np.array([[-5.0, -1.0, -0.5, 0.0, 2.0]])
    out = LogarithmScaler("log1p", vmin=0.0).fit(X).transform(X)
    assert not np.isnan(out).any()
    assert_array_equal(out[0, :2], [-np.inf, -np.inf])


def test_attributes_read_afresh_at_every_call():
    X = np.array([[100.0, -1.0]])
    scaler = LogarithmScaler().fit(X)
    assert_array_equal(scaler.transform(X), [[2.0, np.nan]])
    scaler.vmin = 1.0
    assert_array_equal(scaler.transform(X), [[2.0, 0.0]])
    scaler.mode = "log"
    assert_allclose(scaler.transform(X), [[np.log(100.0), 0.0]])
    scaler.inverted = True
    assert_allclose(scaler.transform(X), [[0.0, 0.0]])
    assert_allclose(scaler.inverse_transform([[0.0, 1.0]]), [[-1.0, -np.e]])


def test_unknown_mode_is_refused_but_bounds_as_log1p():
    X = np.array([[3.0, -0.9]])
    scaler = LogarithmScaler("log1p", eps=0.5).fit(X)
    scaler.mode = "unknown"
    assert scaler._lower_bound() == -0.5
    for method in (scaler.transform, scaler.inverse_transform):
        with pytest.raises(InvalidParameterError, match="The 'mode' parameter"):
            method(X)


# --------------------------------------------------------------------------
# oracles and properties
# --------------------------------------------------------------------------

ORACLES = {
    "log10": (np.log10, lambda z: np.power(10.0, z)),
    "log": (np.log, np.exp),
    "log1p": (np.log1p, np.expm1),
}


@settings(max_examples=25, deadline=None)
@given(
    X=hnp.arrays(
        np.float64,
        hnp.array_shapes(min_dims=2, max_dims=2, max_side=6),
        elements=st.floats(-1e6, 1e6, allow_nan=False),
    ),
    mode=st.sampled_from(["log10", "log", "log1p"]),
    inverted=st.booleans(),
)
def test_matches_function_transformer(X, mode, inverted):
    func, inverse = ORACLES[mode]
    sign = -1.0 if inverted else 1.0
    oracle = FunctionTransformer(
        func=lambda x: func(sign * x),
        inverse_func=lambda z: sign * inverse(z),
        check_inverse=False,
    ).fit(X)
    X_before = X.copy()
    scaler = LogarithmScaler(mode, inverted=inverted).fit(X)
    out = scaler.transform(X)
    assert out is not X and out.dtype == np.float64 and out.shape == X.shape
    assert_array_equal(out, oracle.transform(X))
    back = scaler.inverse_transform(out)
    assert back is not out
    assert_array_equal(back, oracle.inverse_transform(out))
    assert_array_equal(X, X_before)


@settings(max_examples=25, deadline=None)
@given(
    X=hnp.arrays(
        np.float64,
        hnp.array_shapes(min_dims=2, max_dims=2, max_side=6),
        elements=st.one_of(st.floats(-1e3, 1e3), st.just(np.nan)),
    ),
    mode=st.sampled_from(["log10", "log", "log1p"]),
    inverted=st.booleans(),
    eps=st.floats(0.0, 5.0),
    vmin=st.one_of(st.none(), st.floats(0.0, 5.0)),
)
# Documented bounds: log1p with eps 0 and vmin 0 clips at -1 (-inf, never
# NaN); log10 with vmin 0 sends every value of 0 or below to -inf; log1p with
# eps 0.5 and vmin 2.0 clips at 1.0; inverted log10 with vmin 1.0 clips the
# negated values, so every input of -1 or above gives 0.
@example(X=np.array([[-1.0, 0.0, 2.0, -5.0]]), mode="log1p", inverted=False, eps=0.0, vmin=0.0)
@example(X=np.array([[0.0, -2.0, 3.0]]), mode="log10", inverted=False, eps=0.0, vmin=0.0)
@example(X=np.array([[0.5, 1.0, 4.0]]), mode="log1p", inverted=False, eps=0.5, vmin=2.0)
@example(X=np.array([[-1.0, 0.0, -3.0, 2.0]]), mode="log10", inverted=True, eps=0.0, vmin=1.0)
def test_round_trip_returns_values_clipped_at_bound(X, mode, inverted, eps, vmin):
    scaler = LogarithmScaler(mode, inverted=inverted, eps=eps, vmin=vmin).fit(X)
    X_before = X.copy()
    back = scaler.inverse_transform(scaler.transform(X))
    assert_array_equal(X, X_before)
    sign = -1.0 if inverted else 1.0
    bound = scaler._lower_bound()
    Z = sign * X
    if bound is not None:
        # the clip keeps NaN as NaN
        Z = np.where(Z < bound, bound, Z)
    # values at the edge of the domain come back exactly (via -inf)
    domain = Z >= (-1.0 if mode == "log1p" else 0.0)
    expected = sign * Z
    assert_array_equal(np.isnan(back), ~domain)
    assert_allclose(back[domain], expected[domain], rtol=1e-9, atol=1e-9)


# --------------------------------------------------------------------------
# validation and errors
# --------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["transform", "inverse_transform"])
def test_not_fitted(method):
    with pytest.raises(NotFittedError):
        getattr(LogarithmScaler(), method)("not even an array")


@pytest.mark.parametrize("method", ["transform", "inverse_transform"])
def test_feature_count_mismatch_message(method):
    scaler = LogarithmScaler().fit(np.ones((3, 2)))
    with pytest.raises(ValueError) as exc:
        getattr(scaler, method)(np.ones((3, 3)))
    assert str(exc.value) == "X has 3 features, expected 2."


@pytest.mark.parametrize("method", ["fit", "transform", "inverse_transform"])
@pytest.mark.parametrize(
    "X, match",
    [
        (np.array([1.0, 2.0]), "Expected 2D array"),
        (np.empty((0, 1)), "0 sample"),
        ([["a"]], "could not convert"),
    ],
)
def test_validation_errors(method, X, match):
    scaler = LogarithmScaler().fit([[1.0]])
    with pytest.raises(ValueError, match=match):
        getattr(scaler, method)(X)


def test_lists_and_integers_are_accepted():
    scaler = LogarithmScaler().fit([[1, 10]])
    out = scaler.transform([[1, 10], [100, 1000]])
    assert out.dtype == np.float64
    assert_array_equal(out, [[0.0, 1.0], [2.0, 3.0]])
    assert_array_equal(scaler.inverse_transform([[0, 1]]), [[1.0, 10.0]])


def test_float32_input_comes_out_as_float64():
    X = np.array([[1.0, 10.0]], dtype=np.float32)
    scaler = LogarithmScaler().fit(X)
    assert scaler.transform(X).dtype == np.float64
    assert scaler.inverse_transform(X).dtype == np.float64
