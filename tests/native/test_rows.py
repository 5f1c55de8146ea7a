"""The row kernels against their NumPy formulations.

SMOTE synthesis, row gathers and the Gaussian growth path.
"""

import contextlib

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from dorvel import _kernels

from .kernel_checks import assert_same, _Spy, compare, misaligned


shapes = st.tuples(st.integers(1, 12), st.integers(1, 6), st.integers(0, 15))


# ---------------------------------------------------------------------------
# SMOTE synthesis


def _smote_inputs(rng, n, d, m):
    X = rng.normal(size=(n, d)) * 10.0 ** rng.randint(-5, 5, size=(n, d))
    base, neigh = rng.randint(0, n, size=m), rng.randint(0, n, size=m)
    alpha = 1.2 * rng.rand(m) - 0.1
    return X, base, neigh, alpha


@settings(max_examples=25, deadline=None)
@example(shape=(5, 2, 4), seed=0, shuffle=True, targets=3)  # rows of 24 bytes
@given(
    shape=shapes,
    seed=st.integers(0, 2**32 - 1),
    shuffle=st.booleans(),
    targets=st.sampled_from([None, 1, 2, 3, 5, "labels"]),
)
def test_smote_stack_matches_numpy(shape, seed, shuffle, targets):
    n, d, m = shape
    rng = np.random.RandomState(seed)
    X, base, neigh, alpha = _smote_inputs(rng, n, d, m)
    order = rng.permutation(n + m) if shuffle else None
    kwargs = {}
    if targets == "labels":
        kwargs = {"y": rng.randint(0, 3, size=n), "y_new": rng.randint(0, 3, size=m)}
    elif targets is not None:
        kwargs = {"y": rng.normal(size=(n, targets))}
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp:
        spy.install(mp)
        compare(spy, _kernels.smote_stack, X, base, neigh, alpha, order, **kwargs)


@pytest.mark.parametrize(
    "make_X, native",
    [
        (np.asfortranarray, True),
        (lambda X: np.repeat(X, 2, axis=1)[:, ::2], True),
        (misaligned, True),
        (lambda X: X.astype(np.float32), False),
        (lambda X: (X * 10).astype(np.int64), False),
    ],
    ids=["fortran", "strided", "misaligned", "float32", "int64"],
)
def test_smote_stack_other_layouts_and_dtypes(spy, make_X, native):
    rng = np.random.RandomState(0)
    X = make_X(rng.normal(size=(9, 4)))
    base, neigh, alpha = rng.randint(0, 9, 7), rng.randint(0, 9, 7), rng.rand(7)
    order = rng.permutation(16)
    compare(spy, _kernels.smote_stack, X, base, neigh, alpha, order, native=native)
    y = make_X(rng.normal(size=(9, 1)))
    compare(spy, _kernels.smote_stack, X, base, neigh, alpha, order, y=y, native=native)


@pytest.mark.parametrize(
    "y, y_new, native",
    [
        (np.array([0, 1, 1, 0]), np.array([1, 0]), True),
        (np.array(["a", "bbbbb", "cc", "a"]), np.array(["cc", "a"]), True),  # <U5 and <U2
        (np.array([True, False, True, True]), np.array([False, True]), True),
        (np.arange(4).astype("datetime64[D]"), np.array([1, 2], dtype="datetime64[D]"), True),
        (np.array([0.0, -0.0, 1.0, 2.0]), np.array([-0.0, 2.0]), True),
        (np.array([0, 1, 1, 0], dtype=np.int8), np.array([1, 0], dtype=np.int64), True),
        (np.array(["a", "b", "b", "a"], dtype=object), np.array(["b", "a"], dtype=object), False),
    ],
    ids=["int", "str", "bool", "datetime", "signed-zero", "promoted", "object"],
)
def test_smote_stack_carries_labels_of_any_fixed_size_dtype(spy, y, y_new, native):
    rng = np.random.RandomState(1)
    X = rng.normal(size=(4, 3))
    base, neigh, alpha = np.array([0, 2]), np.array([3, 1]), rng.rand(2)
    for order in (None, rng.permutation(6)):
        compare(spy, _kernels.smote_stack, X, base, neigh, alpha, order, y=y, y_new=y_new,
                native=native)


@pytest.mark.parametrize(
    "out_kind, native",
    [
        (None, True),
        ("fresh", True),
        ("slice", True),
        ("float32", False),
        ("fortran", False),
        ("overlap", False),
        ("overlap alpha", False),
        ("misaligned", False),
    ],
)
def test_smote_rows_matches_numpy(spy, out_kind, native):
    rng = np.random.RandomState(8)
    X = rng.normal(size=(7, 3))
    base, neigh, alpha = rng.randint(0, 7, 5), rng.randint(0, 7, 5), rng.rand(5)
    if out_kind is None:
        compare(spy, _kernels.smote_rows, X, base, neigh, alpha)
        return
    make_out = {
        "fresh": lambda: np.empty((5, 3)),
        "slice": lambda: np.empty((9, 3))[2:7],
        "float32": lambda: np.empty((5, 3), dtype=np.float32),
        "fortran": lambda: np.empty((5, 3), order="F"),
    }
    if out_kind == "overlap":
        # The output overlaps the last rows of X: the rows are computed first.
        big = np.vstack([X, np.empty((3, 3))])
        out_native, out_numpy = big[5:], np.empty((5, 3))
        X_numpy = big[:7].copy()
        X = big[:7]
    elif out_kind == "overlap alpha":
        # The factors lie in the output's first rows: they are read first.
        out_native, out_numpy = np.zeros((5, 3)), np.zeros((5, 3))
        out_native.ravel()[:5] = out_numpy.ravel()[:5] = alpha
        alpha, alpha_numpy = out_native.ravel()[:5], out_numpy.ravel()[:5]
    elif out_kind == "misaligned":
        buf = bytearray(5 * 3 * 8 + 1)
        out_native = np.frombuffer(buf, dtype=np.float64, offset=1).reshape(5, 3)
        out_numpy = np.empty((5, 3))
    else:
        out_native, out_numpy = make_out[out_kind](), make_out[out_kind]()
    assert _kernels.smote_rows(X, base, neigh, alpha, out=out_native) is out_native
    assert bool(spy.calls) is native
    with _kernels._numpy_only():
        X = X_numpy if out_kind == "overlap" else X
        alpha = alpha_numpy if out_kind == "overlap alpha" else alpha
        expected = _kernels.smote_rows(X, base, neigh, alpha, out=out_numpy)
    assert_same(out_native, expected)


def test_smote_stack_special_values(spy):
    X = np.array([[0.0, -0.0, np.inf], [np.nan, 1.0, -np.inf], [-0.0, 2.0, 1e308]])
    base = np.array([0, 1, 2, 0, 2])
    neigh = np.array([1, 0, 2, 2, 0])
    alpha = np.array([0.0, 0.5, 1.0, -0.25, 1.25])
    with np.errstate(invalid="ignore"):
        compare(spy, _kernels.smote_stack, X, base, neigh, alpha, y=X[:, ::-1].copy())


def test_smote_stack_leaves_inputs_alone():
    rng = np.random.RandomState(1)
    X, y = rng.normal(size=(5, 3)), rng.normal(size=(5, 1))
    X_before, y_before = X.copy(), y.copy()
    _kernels.smote_stack(
        X, np.array([0, 4]), np.array([1, 2]), np.array([0.3, 0.7]), np.arange(7)[::-1], y=y
    )
    assert_same(X, X_before)
    assert_same(y, y_before)


def test_boolean_and_list_indices_follow_numpy(spy):
    # Masks select rows as NumPy's indexing does (the kernels take positions
    # only); lists are positions.
    rng = np.random.RandomState(9)
    X = rng.normal(size=(4, 2))
    mask = np.array([True, False, True, True])
    alpha = rng.rand(3)
    rows = X[mask] + alpha[:, None] * (X[[3, 2, 1]] - X[mask])
    assert_same(compare(spy, _kernels.smote_stack, X, mask, [3, 2, 1], alpha, native=False),
                np.concatenate([X, rows]))
    assert_same(compare(spy, _kernels.gaussian_stack, X, mask, native=False),
                np.concatenate([X, X[[0, 2, 3]]]))
    assert_same(compare(spy, _kernels.gather_stack, X, mask, native=False),
                np.concatenate([X, X[[0, 2, 3]]]))
    assert_same(compare(spy, _kernels.gaussian_stack, X, [0, 0, 3]),
                np.concatenate([X, X[[0, 0, 3]]]))


# ---------------------------------------------------------------------------
# Row gathers


@settings(max_examples=25, deadline=None)
@given(
    shape=shapes,
    seed=st.integers(0, 2**32 - 1),
    shuffle=st.booleans(),
    keep=st.booleans(),
    y_kind=st.sampled_from([None, "1d", "2d", "wide", "labels"]),
    dtype=st.sampled_from([np.float64, np.float32, np.int8, np.complex128, np.bool_]),
)
def test_gather_stack_matches_numpy(shape, seed, shuffle, keep, y_kind, dtype):
    n, d, m = shape
    rng = np.random.RandomState(seed)
    X = (rng.normal(size=(n, d)) * 5).astype(dtype)
    source = rng.randint(0, n, size=m)
    n_out = n + m if keep else m
    order = rng.permutation(n_out) if shuffle else None
    y = {
        None: None,
        "1d": rng.normal(size=n),
        "2d": rng.normal(size=(n, 2)),
        "wide": rng.normal(size=(n, 7)),
        "labels": rng.choice(["a", "bb", "ccc"], size=n),
    }[y_kind]
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp:
        spy.install(mp)
        compare(spy, _kernels.gather_stack, X, source, order, y=y, keep=keep)


@pytest.mark.parametrize(
    "make, native",
    [
        (misaligned, True),
        (lambda X: X[:, :2], False),  # not contiguous: NumPy gathers it in place
        (np.asfortranarray, False),
        (lambda X: X.astype(object), False),
    ],
    ids=["misaligned", "strided", "fortran", "object"],
)
def test_gather_stack_layouts(spy, make, native):
    rng = np.random.RandomState(3)
    X = make(rng.normal(size=(6, 3)))
    source, order = rng.randint(0, 6, size=4), rng.permutation(10)
    y = misaligned(rng.normal(size=6))  # targets are read as bytes wherever they lie
    compare(spy, _kernels.gather_stack, X, source, order, y=y, native=native)


@pytest.mark.parametrize("keep, native", [(True, False), (False, True)])
@pytest.mark.parametrize("swapped", ["X", "y"])
def test_gather_stack_keeps_numpys_byte_order(spy, swapped, keep, native):
    # NumPy's concatenation gives native byte order; its indexing alone
    # keeps the input's.
    rng = np.random.RandomState(4)
    X, y = rng.normal(size=(6, 3)), np.arange(6, dtype=np.int32)
    if swapped == "X":
        X = X.astype(X.dtype.newbyteorder())
    else:
        y = y.astype(y.dtype.newbyteorder())
    source = rng.randint(0, 6, size=4)
    order = rng.permutation(10 if keep else 4)
    compare(spy, _kernels.gather_stack, X, source, order, y=y, keep=keep, native=native)


def test_gather_stack_no_rows_and_no_columns(spy):
    empty = np.empty(0, dtype=np.int64)
    for X in (np.empty((3, 0)), np.empty((0, 2))):
        compare(spy, _kernels.gather_stack, X, empty, y=np.empty(X.shape[0]))
    X = np.arange(6.0).reshape(3, 2)
    compare(spy, _kernels.gather_stack, X, empty, keep=False, y=np.arange(3))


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
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp:
        spy.install(mp)
        compare(spy, _kernels.gaussian_stack, X, source, z, order)


@pytest.mark.parametrize(
    "dtype, noise, native",
    [(dt, False, True) for dt in (np.int8, np.int64, np.uint16, np.float32, np.complex128, np.bool_)]
    + [(dt, True, False) for dt in (np.int8, np.int64, np.float32, np.bool_)],
)
def test_gaussian_stack_dtypes(spy, dtype, noise, native):
    rng = np.random.RandomState(2)
    X = (rng.normal(size=(6, 3)) * 5).astype(dtype)
    source = rng.randint(0, 6, size=4)
    z = rng.normal(size=(4, 3)) if noise else None
    compare(spy, _kernels.gaussian_stack, X, source, z, rng.permutation(10), native=native)


def test_gaussian_stack_no_columns_and_no_new_rows(spy):
    for noise in (None, np.empty((2, 0))):
        compare(spy, _kernels.gaussian_stack, np.empty((3, 0)), [0, 2], noise)
    X = np.asfortranarray(np.random.RandomState(3).normal(size=(5, 4)))
    empty = np.empty(0, dtype=np.int64)
    assert_same(_kernels.gaussian_stack(X, empty), X)
    compare(spy, _kernels.gaussian_stack, X, empty, np.empty((0, 4)))


@pytest.mark.parametrize("d", [1, 3, 8, 17])
@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize("numpy_only", [False, True])
def test_gaussian_stack_nan_payloads(spy, d, shuffle, numpy_only):
    # NaN payloads as bit patterns: quiet, negative quiet and signalling ones
    # in X, others in the noise. A NaN comes out quiet with its sign; where
    # both terms are NaN it may be either one, anywhere else it is exact.
    rng = np.random.RandomState(5)
    X, noise = rng.normal(size=(7, d)), rng.normal(size=(12, d))
    X_nans = np.array([0x7FF8000000000001, 0xFFF8000000000002, 0x7FF0000000000003], np.uint64)
    z_nans = np.array([0x7FF8000000000004, 0xFFF0000000000005], np.uint64)
    for A, nans in ((X, X_nans), (noise, z_nans)):
        where = rng.rand(*A.shape) < 0.5
        A.view(np.uint64)[where] = rng.choice(nans, size=where.sum())
    source = np.r_[np.arange(7), rng.randint(0, 7, size=5)]
    order = rng.permutation(19) if shuffle else np.arange(19)
    X_before, noise_before = X.copy(), noise.copy()

    rows, quiet = X[source], np.uint64(1 << 51)
    with np.errstate(invalid="ignore"):
        sums = (rows + noise).view(np.uint64)
    from_X, from_noise = rows.view(np.uint64) | quiet, noise.view(np.uint64) | quiet
    either = np.isnan(rows) & np.isnan(noise)
    exact = np.where(np.isnan(rows), from_X, np.where(np.isnan(noise), from_noise, sums))
    # (A signalling NaN raises the invalid flag.)
    path = _kernels._numpy_only() if numpy_only else contextlib.nullcontext()
    with path, np.errstate(invalid="ignore"):
        result = _kernels.gaussian_stack(X, source, noise, order if shuffle else None)
    assert spy.calls == ([] if numpy_only else ["gaussian_stack"])

    assert_same((X, noise), (X_before, noise_before))
    bits = np.empty_like(result.view(np.uint64))
    bits[order] = result.view(np.uint64)  # back in stacked order
    assert_same(bits[:7], X.view(np.uint64))
    new = bits[7:]
    assert either.any() and (new[~either] == exact[~either]).all()
    assert ((new == from_X) | (new == from_noise))[either].all()


@pytest.mark.parametrize("std", [0.1, 3, np.float64(0.5), np.float32(0.3), np.int64(2), -0.2])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_noise_scale_is_the_plain_formula(std, dtype):
    rng = np.random.RandomState(4)
    X = rng.normal(size=(8, 3)).astype(dtype)
    X[0, 0] = -0.0
    X_before = X.copy()
    for source in (rng.randint(0, 8, size=11), rng.rand(8) < 0.5):
        assert_same(_kernels.noise_scale(X, source, std), np.abs(X[source] * std))
    assert_same(X, X_before)
