"""The compiled kernels against their NumPy formulations.

Every kernel performs the element-wise IEEE operations of its NumPy
formulation in the same order, so the comparisons below are exact (bit for
bit, NaN in the same places), not approximate.
"""

import os
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dorvel import _kernels, _native


def assert_same(actual, expected):
    """Same shape, dtype and bytes: bit for bit, signed zeros and NaN included."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    assert actual.dtype == expected.dtype
    assert actual.tobytes() == expected.tobytes(), (actual, expected)


def test_native_module_is_the_expected_build():
    # tools/sanitize.sh sets this to make sure the sanitized build is tested.
    expected = os.environ.get("DORVEL_NATIVE_EXPECTED")
    if expected:
        assert os.path.realpath(_native.__file__) == os.path.realpath(expected)
    assert _kernels._native is _native


shapes = st.tuples(st.integers(1, 12), st.integers(1, 6), st.integers(0, 15))


# ---------------------------------------------------------------------------
# SMOTE synthesis


@settings(max_examples=25, deadline=None)
@given(shape=shapes, seed=st.integers(0, 2**32 - 1), shuffle=st.booleans())
def test_smote_stack_matches_numpy(shape, seed, shuffle):
    n, d, m = shape
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, d)) * 10.0 ** rng.randint(-5, 5, size=(n, d))
    base, neigh = rng.randint(0, n, size=m), rng.randint(0, n, size=m)
    alpha = 1.2 * rng.rand(m) - 0.1
    order = rng.permutation(n + m) if shuffle else None
    assert_same(
        _kernels.smote_stack(X, base, neigh, alpha, order),
        _kernels._numpy_smote_stack(X, base, neigh, alpha, order),
    )


@pytest.mark.parametrize(
    "make_X",
    [
        lambda X: np.asfortranarray(X),
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],
        lambda X: X.astype(np.float32),
        lambda X: (X * 10).astype(np.int64),
    ],
    ids=["fortran", "strided", "float32", "int64"],
)
def test_smote_stack_other_layouts_and_dtypes(make_X):
    rng = np.random.RandomState(0)
    X = make_X(rng.normal(size=(9, 4)))
    base, neigh, alpha = rng.randint(0, 9, 7), rng.randint(0, 9, 7), rng.rand(7)
    order = rng.permutation(16)
    assert_same(
        _kernels.smote_stack(X, base, neigh, alpha, order),
        _kernels._numpy_smote_stack(X, base, neigh, alpha, order),
    )


@pytest.mark.parametrize("out_kind", [None, "fresh", "slice", "float32", "fortran", "overlap"])
def test_smote_rows_matches_numpy(out_kind):
    rng = np.random.RandomState(8)
    X = rng.normal(size=(7, 3))
    base, neigh, alpha = rng.randint(0, 7, 5), rng.randint(0, 7, 5), rng.rand(5)
    expected = _kernels._numpy_smote_rows(X, base, neigh, alpha)
    if out_kind is None:
        assert_same(_kernels.smote_rows(X, base, neigh, alpha), expected)
        return
    if out_kind == "overlap":
        big = np.vstack([X, np.empty((5, 3))])
        X, out = big[:7], big[7:]
    else:
        out = {
            "fresh": lambda: np.empty((5, 3)),
            "slice": lambda: np.empty((9, 3))[2:7],
            "float32": lambda: np.empty((5, 3), dtype=np.float32),
            "fortran": lambda: np.empty((5, 3), order="F"),
        }[out_kind]()
    assert _kernels.smote_rows(X, base, neigh, alpha, out=out) is out
    assert_same(out, expected.astype(out.dtype))


def test_smote_stack_special_values():
    X = np.array([[0.0, -0.0, np.inf], [np.nan, 1.0, -np.inf], [-0.0, 2.0, 1e308]])
    base = np.array([0, 1, 2, 0, 2])
    neigh = np.array([1, 0, 2, 2, 0])
    alpha = np.array([0.0, 0.5, 1.0, -0.25, 1.25])
    with np.errstate(invalid="ignore"):
        expected = _kernels._numpy_smote_stack(X, base, neigh, alpha)
    assert_same(_kernels.smote_stack(X, base, neigh, alpha), expected)


def test_smote_stack_leaves_inputs_alone():
    rng = np.random.RandomState(1)
    X = rng.normal(size=(5, 3))
    X_before = X.copy()
    _kernels.smote_stack(
        X, np.array([0, 4]), np.array([1, 2]), np.array([0.3, 0.7]), np.arange(7)[::-1]
    )
    assert_same(X, X_before)


# ---------------------------------------------------------------------------
# Gaussian growth path


@settings(max_examples=25, deadline=None)
@given(shape=shapes, seed=st.integers(0, 2**32 - 1), shuffle=st.booleans(), noise=st.booleans())
def test_gaussian_stack_matches_numpy(shape, seed, shuffle, noise):
    n, d, m = shape
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, d))
    source = rng.randint(0, n, size=m)
    z = rng.normal(size=(m, d)) if noise else None
    order = rng.permutation(n + m) if shuffle else None
    assert_same(
        _kernels.gaussian_stack(X, source, z, order),
        _kernels._numpy_gaussian_stack(X, source, z, order),
    )


@pytest.mark.parametrize(
    "dtype, noise",
    [(dt, False) for dt in (np.int8, np.int64, np.uint16, np.float32, np.complex128, np.bool_)]
    + [(dt, True) for dt in (np.int8, np.int64, np.float32, np.bool_)],
)
def test_gaussian_stack_dtypes(dtype, noise):
    rng = np.random.RandomState(2)
    X = (rng.normal(size=(6, 3)) * 5).astype(dtype)
    source = rng.randint(0, 6, size=4)
    z = rng.normal(size=(4, 3)) if noise else None
    order = rng.permutation(10)
    assert_same(
        _kernels.gaussian_stack(X, source, z, order),
        _kernels._numpy_gaussian_stack(X, source, z, order),
    )


def test_boolean_and_list_indices_follow_numpy():
    rng = np.random.RandomState(9)
    X = rng.normal(size=(4, 2))
    mask = np.array([True, False, True, True])
    alpha = rng.rand(3)
    assert_same(
        _kernels.smote_stack(X, mask, [3, 2, 1], alpha),
        _kernels._numpy_smote_stack(X, mask, np.array([3, 2, 1]), alpha),
    )
    assert_same(_kernels.gaussian_stack(X, mask), _kernels._numpy_gaussian_stack(X, mask))
    assert_same(
        _kernels.gaussian_stack(X, [0, 0, 3]),
        _kernels._numpy_gaussian_stack(X, np.array([0, 0, 3])),
    )
    assert_same(_kernels.noise_scale(X, mask, 0.5), _kernels._numpy_noise_scale(X, mask, 0.5))


def test_gaussian_stack_no_columns():
    X = np.empty((3, 0))
    for noise in (None, np.empty((2, 0))):
        assert_same(
            _kernels.gaussian_stack(X, [0, 2], noise),
            _kernels._numpy_gaussian_stack(X, [0, 2], noise),
        )


def test_gaussian_stack_fortran_and_no_new_rows():
    rng = np.random.RandomState(3)
    X = np.asfortranarray(rng.normal(size=(5, 4)))
    empty = np.empty(0, dtype=np.int64)
    assert_same(_kernels.gaussian_stack(X, empty), X)
    assert_same(
        _kernels.gaussian_stack(X, empty, np.empty((0, 4))),
        _kernels._numpy_gaussian_stack(X, empty, np.empty((0, 4))),
    )


@pytest.mark.parametrize("std", [0.1, 3, np.float64(0.5), np.float32(0.3), np.int64(2), -0.2])
def test_noise_scale_matches_numpy(std):
    rng = np.random.RandomState(4)
    X = rng.normal(size=(8, 3))
    X[0, 0] = -0.0
    source = rng.randint(0, 8, size=11)
    assert_same(_kernels.noise_scale(X, source, std), _kernels._numpy_noise_scale(X, source, std))
    X32 = X.astype(np.float32)
    assert_same(
        _kernels.noise_scale(X32, source, std), _kernels._numpy_noise_scale(X32, source, std)
    )


# ---------------------------------------------------------------------------
# Histogram weights


def _columns(X, bins):
    columns = []
    for j in range(X.shape[1]):
        hist, edges = np.histogram(X[:, j], bins=bins)
        columns.append((X, j, hist, edges))
    return columns


@settings(max_examples=25, deadline=None)
@given(
    n=st.integers(1, 40),
    d=st.integers(1, 5),
    seed=st.integers(0, 2**32 - 1),
    bins=st.sampled_from([1, 2, 3, 10, "auto", "fd", "sturges"]),
    smoothing=st.sampled_from([0.0, 0.5, 1.0, 1e13]),
    agg=st.sampled_from(["mean", "max", "geometric"]),
)
def test_histogram_row_weights_matches_numpy(n, d, seed, bins, smoothing, agg):
    rng = np.random.RandomState(seed)
    # Few distinct values: many of them fall exactly on bin edges.
    X = rng.randint(0, 5, size=(n, d)).astype(float) * rng.choice([0.1, 1.0, 3.0])
    columns = _columns(X, bins)
    y = rng.lognormal(size=n)
    hist, edges = np.histogram(y, bins=bins)
    columns.append((y, None, hist, edges))
    with np.errstate(divide="ignore"):
        expected = _kernels._numpy_histogram_row_weights(columns, smoothing, agg)
        actual = _kernels.histogram_row_weights(columns, smoothing, agg)
    assert_same(actual, expected)


@pytest.mark.parametrize("agg", ["mean", "max", "geometric"])
@pytest.mark.parametrize(
    "edges",
    [
        np.array([0.0, 1.0, 2.0]),
        np.array([0, 1, 2]),
        np.array([0.0, 1.0, 1.0, 2.0]),
        np.array([-np.inf, 0.0, np.inf]),
        np.array([0.5]),
        np.array([1.0, 1.0]),
        np.array([-1e308, 1e308]),
        np.array([2.0, 1.0, 3.0]),  # not monotonic: NumPy's formulation answers
        np.array([0.0, np.nan, 2.0]),  # NaN edge: NumPy's formulation answers
    ],
)
def test_histogram_weights_edge_rules(agg, edges):
    # Values below, on, between and above the edges, infinities and NaN.
    values = np.array([-5.0, -0.0, 0.0, 0.5, 1.0, 1.5, 2.0, 7.0, np.nan, np.inf, -np.inf, np.nan])
    hist = np.arange(1, len(edges)) if len(edges) > 1 else np.array([], dtype=np.int64)
    hist = np.concatenate([hist[:1] * 0, hist[1:]]) if len(hist) > 1 else hist  # an empty bin
    for smoothing in (0.0, 1.0):
        with np.errstate(divide="ignore", invalid="ignore"):
            expected = _kernels._numpy_bin_weights(values, hist, edges, smoothing)
            actual = _kernels.histogram_weights(values, hist, edges, smoothing)
            assert_same(actual, expected)
            columns = [(values, None, hist, edges), (values[::-1].copy(), None, hist, edges)]
            assert_same(
                _kernels.histogram_row_weights(columns, smoothing, agg),
                _kernels._numpy_histogram_row_weights(columns, smoothing, agg),
            )


def test_histogram_nan_goes_to_the_last_bin():
    values = np.array([np.nan, 0.0, 3.0])
    weights = _kernels.histogram_weights(
        values, np.array([1, 0, 1]), np.array([0.0, 1.0, 2.0, 3.0]), 1.0
    )
    assert_same(weights, np.array([0.5, 0.5, 0.5]))


@pytest.mark.parametrize(
    "make",
    [
        lambda X: np.asfortranarray(X),
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],
        lambda X: X.astype(np.float32),
        lambda X: X.astype(np.int64),
    ],
    ids=["fortran", "strided", "float32", "int64"],
)
def test_histogram_other_layouts_and_dtypes(make):
    rng = np.random.RandomState(5)
    X = make(rng.randint(0, 20, size=(30, 3)).astype(float))
    columns = _columns(X, "auto")
    for agg in ("mean", "max", "geometric"):
        assert_same(
            _kernels.histogram_row_weights(columns, 1.0, agg),
            _kernels._numpy_histogram_row_weights(columns, 1.0, agg),
        )


@pytest.mark.parametrize("n", [0, 1, 2])
def test_histogram_few_rows(n):
    X = np.arange(3.0 * n).reshape(n, 3)
    columns = [(X, j, np.array([n, 1]), np.array([0.0, 1.0, 2.0])) for j in range(3)]
    for agg in ("mean", "max", "geometric"):
        assert_same(
            _kernels.histogram_row_weights(columns, 1.0, agg),
            _kernels._numpy_histogram_row_weights(columns, 1.0, agg),
        )


def test_histogram_row_weights_empty_and_bad_agg():
    assert _kernels.histogram_row_weights([], 1.0, "Mean") is None
    X = np.zeros((2, 1))
    with pytest.raises(
        ValueError, match=r"Unsupported agg='Mean'\. Expected one of \['geometric','mean','max'\]"
    ):
        _kernels.histogram_row_weights([(X, 0, np.array([2]), np.array([0.0, 1.0]))], 1.0, "Mean")


# ---------------------------------------------------------------------------
# Mixture-of-experts confidence routing


@settings(max_examples=25, deadline=None)
@given(
    E=st.integers(1, 9),
    n=st.integers(2, 30),
    m=st.sampled_from([None, 1, 2, 3, 8, 9, 20]),
    k=st.integers(1, 11),
    method=st.sampled_from(["simple", "inverse_variance", "mixture"]),
    ties=st.booleans(),
    seed=st.integers(0, 2**32 - 1),
)
def test_moe_route_matches_numpy(E, n, m, k, method, ties, seed):
    rng = np.random.RandomState(seed)
    shape = (E, n) if m is None else (E, n, m)
    P = rng.normal(size=shape) * 100
    S = rng.rand(*shape)
    if ties:  # equal and NaN uncertainties, zeros of both signs
        S = rng.choice([0.0, -0.0, 0.25, 0.5, np.nan], size=shape)
    with np.errstate(invalid="ignore", divide="ignore"):
        actual = _kernels.moe_route(P, S, k, method, 1e-9)
        expected = _kernels._numpy_moe_route(P, S, k, method, 1e-9)
    for a, b in zip(actual, expected):
        assert_same(a, b)


@pytest.mark.parametrize("method", ["simple", "inverse_variance", "mixture"])
@pytest.mark.parametrize("shape", [(4, 1), (4, 1, 1), (3, 1, 130), (1, 5), (2, 0), (2, 3, 0)])
def test_moe_route_small_and_wide(method, shape):
    rng = np.random.RandomState(6)
    P, S = rng.normal(size=shape), rng.rand(*shape)
    for k in (1, 2, 5):
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # mean over no outputs
            actual = _kernels.moe_route(P, S, k, method, 1e-9)
            expected = _kernels._numpy_moe_route(P, S, k, method, 1e-9)
        for a, b in zip(actual, expected):
            assert_same(a, b)


def test_moe_route_float32_and_unknown_method():
    rng = np.random.RandomState(7)
    P, S = rng.normal(size=(3, 6)).astype(np.float32), rng.rand(3, 6).astype(np.float32)
    for a, b in zip(
        _kernels.moe_route(P, S, 2, "mixture", 1e-9),
        _kernels._numpy_moe_route(P, S, 2, "mixture", 1e-9),
    ):
        assert_same(a, b)
    with pytest.raises(ValueError, match="Unknown aggregation method: median"):
        _kernels.moe_route(P, S, 2, "median", 1e-9)


# ---------------------------------------------------------------------------
# Shapes and indices the kernels refuse: exceptions, never a crash

f64 = np.float64
i64 = np.int64


def _bad_calls():
    X = np.zeros((3, 2))
    idx2 = np.array([0, 1], dtype=i64)
    a2 = np.zeros(2)
    empty = np.empty(0, dtype=i64)
    edges = [np.array([0.0, 1.0])]
    table = [np.array([1.0])]
    cube = np.zeros((2, 3, 1))
    out31 = np.zeros((3, 1))
    return [
        (
            "smote lengths",
            ValueError,
            lambda: _native.smote_stack(X, idx2, idx2[:1], a2, empty, np.zeros((5, 2))),
        ),
        (
            "smote out",
            ValueError,
            lambda: _native.smote_stack(X, idx2, idx2, a2, empty, np.zeros((4, 2))),
        ),
        (
            "smote base",
            IndexError,
            lambda: _native.smote_stack(
                X, np.array([0, 3], dtype=i64), idx2, a2, empty, np.zeros((5, 2))
            ),
        ),
        (
            "smote negative",
            IndexError,
            lambda: _native.smote_stack(
                X, idx2, np.array([-1, 0], dtype=i64), a2, empty, np.zeros((5, 2))
            ),
        ),
        (
            "smote order length",
            ValueError,
            lambda: _native.smote_stack(
                X, idx2, idx2, a2, np.arange(4, dtype=i64), np.zeros((5, 2))
            ),
        ),
        (
            "smote order range",
            IndexError,
            lambda: _native.smote_stack(
                X, idx2, idx2, a2, np.arange(1, 6, dtype=i64), np.zeros((5, 2))
            ),
        ),
        (
            "smote rows with order",
            ValueError,
            lambda: _native.smote_stack(X, idx2, idx2, a2, idx2, np.zeros((2, 2))),
        ),
        (
            "smote dtype",
            TypeError,
            lambda: _native.smote_stack(
                X.astype(np.float32), idx2, idx2, a2, empty, np.zeros((5, 2))
            ),
        ),
        (
            "smote layout",
            TypeError,
            lambda: _native.smote_stack(
                np.asfortranarray(np.zeros((3, 2))), idx2, idx2, a2, empty, np.zeros((5, 2))
            ),
        ),
        (
            "gaussian noise",
            ValueError,
            lambda: _native.gaussian_stack(X, idx2, np.zeros((2, 3)), empty, np.zeros((5, 2))),
        ),
        (
            "gaussian source",
            IndexError,
            lambda: _native.gaussian_stack(
                X, np.array([5, 0], dtype=i64), np.zeros((2, 2)), empty, np.zeros((5, 2))
            ),
        ),
        (
            "gaussian out",
            ValueError,
            lambda: _native.gaussian_stack(X, idx2, np.zeros((0, 0)), empty, np.zeros((5, 3))),
        ),
        (
            "gather out",
            ValueError,
            lambda: _native.gather_stack(
                np.zeros((3, 16), np.uint8), idx2, empty, np.zeros((5, 8), np.uint8)
            ),
        ),
        (
            "gather order",
            IndexError,
            lambda: _native.gather_stack(
                np.zeros((3, 16), np.uint8),
                idx2,
                np.full(5, 9, dtype=i64),
                np.zeros((5, 16), np.uint8),
            ),
        ),
        ("scale out", ValueError, lambda: _native.scaled_abs_rows(X, idx2, 1.0, np.zeros((3, 2)))),
        (
            "scale source",
            IndexError,
            lambda: _native.scaled_abs_rows(X, np.array([3, 0], dtype=i64), 1.0, np.zeros((2, 2))),
        ),
        (
            "hist lengths",
            ValueError,
            lambda: _native.histogram_accumulate(
                X, [0, 1], edges, table, "sum", False, np.zeros(3)
            ),
        ),
        (
            "hist column",
            IndexError,
            lambda: _native.histogram_accumulate(X, [2], edges, table, "sum", False, np.zeros(3)),
        ),
        (
            "hist acc",
            ValueError,
            lambda: _native.histogram_accumulate(X, [0], edges, table, "sum", False, np.zeros(2)),
        ),
        (
            "hist edges",
            ValueError,
            lambda: _native.histogram_accumulate(
                X, [0], [np.array([0.0, 1.0, 2.0])], table, "sum", False, np.zeros(3)
            ),
        ),
        (
            "hist empty table",
            ValueError,
            lambda: _native.histogram_accumulate(
                X, [0], [np.array([0.0])], [np.zeros(0)], "sum", False, np.zeros(3)
            ),
        ),
        (
            "hist order",
            ValueError,
            lambda: _native.histogram_accumulate(
                X, [0], [np.array([1.0, 0.0])], table, "sum", False, np.zeros(3)
            ),
        ),
        (
            "hist nan edge",
            ValueError,
            lambda: _native.histogram_accumulate(
                X, [0], [np.array([np.nan, 0.0])], table, "sum", False, np.zeros(3)
            ),
        ),
        (
            "hist combine",
            ValueError,
            lambda: _native.histogram_accumulate(X, [0], edges, table, "mean", False, np.zeros(3)),
        ),
        (
            "moe shapes",
            ValueError,
            lambda: _native.moe_route(
                cube, np.zeros((2, 3, 2)), np.zeros((0, 0)), 1, "simple", 1e-9, out31, out31
            ),
        ),
        (
            "moe key",
            ValueError,
            lambda: _native.moe_route(
                cube, cube, np.zeros((2, 2)), 1, "simple", 1e-9, out31, out31
            ),
        ),
        (
            "moe out",
            ValueError,
            lambda: _native.moe_route(
                cube, cube, np.zeros((0, 0)), 1, "simple", 1e-9, np.zeros((2, 1)), out31
            ),
        ),
        (
            "moe experts",
            ValueError,
            lambda: _native.moe_route(
                np.zeros((0, 3, 1)),
                np.zeros((0, 3, 1)),
                np.zeros((0, 0)),
                1,
                "simple",
                1e-9,
                out31,
                out31,
            ),
        ),
        (
            "moe n_active",
            ValueError,
            lambda: _native.moe_route(
                cube, cube, np.zeros((0, 0)), 0, "simple", 1e-9, out31, out31
            ),
        ),
        (
            "moe method",
            ValueError,
            lambda: _native.moe_route(
                cube, cube, np.zeros((0, 0)), 1, "median", 1e-9, out31, out31
            ),
        ),
    ]


@pytest.mark.parametrize("name, error, call", _bad_calls(), ids=[c[0] for c in _bad_calls()])
def test_kernels_raise_on_bad_input(name, error, call):
    with pytest.raises(error):
        call()


def test_failed_call_leaves_output_untouched_before_writing():
    out = np.full((5, 2), 7.0)
    X = np.zeros((3, 2))
    with pytest.raises(IndexError):
        _native.smote_stack(
            X, np.array([0, 1]), np.array([0, 9]), np.zeros(2), np.empty(0, dtype=i64), out
        )
    assert np.all(out == 7.0)


big = 2**53
DTYPE_CASES = [
    (np.array([1, 5, 9, 2, 7], dtype=np.int64), np.array([0.0, 2.5, 5.0, 10.0])),
    (np.array([1, 5, 9, 2, 7], dtype=np.int8), np.array([0, 3, 6, 9], dtype=np.int16)),
    (np.array([1, 5, 9, 2, 7], dtype=np.uint32), np.array([0.0, 3.0, 9.0], dtype=np.float32)),
    (np.array([0.1, 0.7, 0.3], dtype=np.float32), np.array([0.1, 0.3, 0.7], dtype=np.float32)),
    (np.array([0.1, 0.7, 0.3], dtype=np.float16), np.array([0.0, 0.5, 1.0])),
    # Distinct in int64, equal once rounded to float64: NumPy's formulation answers.
    (
        np.array([big, big + 1, big + 2, big + 3], dtype=np.int64),
        np.array([big, big + 1, big + 2, big + 3]),
    ),
    (
        np.array([big + 1, big + 2], dtype=np.uint64),
        np.array([big, big + 1, big + 3], dtype=np.int64),
    ),
]


@pytest.mark.parametrize("values, edges", DTYPE_CASES)
def test_histogram_value_and_edge_dtypes(values, edges):
    hist = np.arange(2, len(edges) + 1)
    other = np.linspace(0.0, 1.0, len(values))  # a float64 column beside it
    columns = [
        (values, None, hist, edges),
        (other, None, np.array([1, 2]), np.array([0.0, 0.5, 1.0])),
    ]
    assert_same(
        _kernels.histogram_weights(values, hist, edges, 0.5),
        _kernels._numpy_bin_weights(values, hist, edges, 0.5),
    )
    for agg in ("mean", "max", "geometric"):
        assert_same(
            _kernels.histogram_row_weights(columns, 0.5, agg),
            _kernels._numpy_histogram_row_weights(columns, 0.5, agg),
        )
