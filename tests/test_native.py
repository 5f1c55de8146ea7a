"""The compiled kernels against their NumPy formulations.

Every stage function of ``dorvel._kernels`` is run twice on the same
arguments: once as the library runs it and once inside ``_numpy_only()``,
which forces the NumPy formulation. The comparisons are exact (bit for bit,
NaN in the same places), and each one also asserts which branch ran: a spy
on ``dorvel._native`` records the kernels that were called, so a gate that
wrongly sent everything to NumPy (or a forced NumPy run that reached a
kernel) fails the test.
"""

import contextlib
import math
import os
import re
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from dorvel import _kernels, _native


def assert_same(actual, expected):
    """Same shape, dtype and bytes: bit for bit, signed zeros and NaN included."""
    if isinstance(expected, tuple):
        assert isinstance(actual, tuple) and len(actual) == len(expected)
        for a, b in zip(actual, expected):
            assert_same(a, b)
        return
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    assert actual.dtype == expected.dtype
    assert actual.tobytes() == expected.tobytes(), (actual, expected)


class _Spy:
    """Stands for ``dorvel._native`` and records the kernels called through it."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        kernel = getattr(_native, name)

        def call(*args, **kwargs):
            self.calls.append(name)
            return kernel(*args, **kwargs)

        return call


@pytest.fixture
def spy(monkeypatch):
    spy = _Spy()
    monkeypatch.setattr(_kernels, "_native", spy)
    return spy


def compare(spy, stage, *args, native=True, **kwargs):
    """Run ``stage`` compiled and forced to NumPy; results must be the same.

    ``native`` says whether the compiled branch must run for these
    arguments. Returns the library's result.
    """
    del spy.calls[:]
    result = stage(*args, **kwargs)
    assert bool(spy.calls) is native, spy.calls
    del spy.calls[:]
    with _kernels._numpy_only():
        expected = stage(*args, **kwargs)
    assert spy.calls == []
    assert_same(result, expected)
    return result


def misaligned(A):
    """A copy of ``A`` whose data start one byte past an aligned address."""
    A = np.ascontiguousarray(A)
    out = np.frombuffer(b"\0" + A.tobytes(), dtype=A.dtype, offset=1).reshape(A.shape)
    assert not out.flags.aligned or A.dtype.itemsize == 1
    return out


def test_native_module_is_the_expected_build():
    # tools/sanitize.sh sets this to make sure the sanitized build is tested.
    expected = os.environ.get("DORVEL_NATIVE_EXPECTED")
    if expected:
        assert os.path.realpath(_native.__file__) == os.path.realpath(expected)
    assert _kernels._native is _native


def test_missing_compiled_core_raises_with_rebuild_hint():
    code = (
        "import sys\n"
        "sys.modules['dorvel._native'] = None\n"
        "try:\n"
        "    import dorvel._kernels\n"
        "except ImportError as exc:\n"
        "    print(exc)\n"
        "else:\n"
        "    print('imported')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True
    ).stdout
    assert "dorvel._native" in out and "pip install ." in out and "make install" in out


def test_numpy_only_is_scoped_and_nests():
    assert not _kernels._FORCE_NUMPY
    with _kernels._numpy_only():
        with _kernels._numpy_only():
            assert _kernels._FORCE_NUMPY
        assert _kernels._FORCE_NUMPY
    assert not _kernels._FORCE_NUMPY


shapes = st.tuples(st.integers(1, 12), st.integers(1, 6), st.integers(0, 15))


# ---------------------------------------------------------------------------
# SMOTE synthesis


def _smote_inputs(rng, n, d, m):
    X = rng.normal(size=(n, d)) * 10.0 ** rng.randint(-5, 5, size=(n, d))
    base, neigh = rng.randint(0, n, size=m), rng.randint(0, n, size=m)
    alpha = 1.2 * rng.rand(m) - 0.1
    return X, base, neigh, alpha


@settings(max_examples=25, deadline=None)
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
        mp.setattr(_kernels, "_native", spy)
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
    rng = np.random.RandomState(9)
    X = rng.normal(size=(4, 2))
    mask = np.array([True, False, True, True])
    alpha = rng.rand(3)
    compare(spy, _kernels.smote_stack, X, mask, [3, 2, 1], alpha, native=False)
    compare(spy, _kernels.gaussian_stack, X, mask, native=False)
    compare(spy, _kernels.gather_stack, X, mask, native=False)
    compare(spy, _kernels.gaussian_stack, X, [0, 0, 3])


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
        mp.setattr(_kernels, "_native", spy)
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
        mp.setattr(_kernels, "_native", spy)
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


# ---------------------------------------------------------------------------
# Draws with replacement by probability


def _probabilities(kind, n, rng):
    w = {
        "uniform": np.ones(n),
        "random": rng.rand(n),
        "zeros": rng.rand(n) * (rng.rand(n) < 0.3),
        "skewed": rng.rand(n) ** 12,
        "one": np.eye(1, n, rng.randint(n)).ravel(),
        "tiny": np.r_[1.0, np.full(n - 1, 1e-300)],
    }[kind]
    if w.sum() == 0:
        w[0] = 1.0
    return w / w.sum()


@pytest.mark.parametrize("kind", ["uniform", "random", "zeros", "skewed", "one", "tiny"])
@pytest.mark.parametrize("n, size", [(1, 5), (7, 40), (300, 1000), (5000, 3), (3001, 4000)])
@pytest.mark.parametrize("bit_generator", [None, np.random.PCG64])
def test_weighted_choice_draws_as_the_legacy_generator(
    spy, monkeypatch, kind, n, size, bit_generator
):
    # Over MT19937 the uniform draws are compiled too (whatever their
    # number, here); over another bit generator NumPy makes them and the
    # kernel looks them up.
    monkeypatch.setattr(_kernels, "_RANDOM_SAMPLE_MIN_DRAWS", 0)
    p = _probabilities(kind, n, np.random.RandomState(n))
    sampler = ["legacy_random_sample"] if bit_generator is None else []
    for a in (n, np.arange(n) * 3):
        rng, rng_numpy = _fresh(17, bit_generator), _fresh(17, bit_generator)
        del spy.calls[:]
        drawn = _kernels.weighted_choice(rng, a, size, p)
        assert spy.calls == ["probability_sum", *sampler, "weighted_draws"]
        assert_same(drawn, rng_numpy.choice(a, size=size, replace=True, p=p))
        # The generator has advanced by exactly the same draws.
        _assert_same_state(rng, rng_numpy)


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("overwrite_p", [True, False])
@pytest.mark.parametrize("p_kind", ["own", "read-only", "misaligned", "subclass"])
def test_weighted_choice_into_out(spy, native, overwrite_p, p_kind):
    # The positions go into ``out``, which is returned; ``p`` changes only
    # when it may, and a read-only or copied ``p`` never does.
    n, size = 500, 700
    p0 = _probabilities("random", n, np.random.RandomState(1))
    p = {
        "own": p0.copy(),
        "read-only": p0.copy(),
        "misaligned": misaligned(p0),
        "subclass": p0.copy().view(type("Sub", (np.ndarray,), {})),
    }[p_kind]
    if p_kind == "read-only":
        p.flags.writeable = False
    out = np.full(size + 2, -1, dtype=np.int64)
    rng, rng_numpy = _fresh(9), _fresh(9)
    context = _kernels._numpy_only() if not native else contextlib.nullcontext()
    with context:
        result = _kernels.weighted_choice(rng, n, size, p, out=out[1:-1], overwrite_p=overwrite_p)
    assert ("weighted_draws" in spy.calls) is native
    assert result.base is out
    assert out[0] == out[-1] == -1
    assert_same(result, rng_numpy.choice(n, size=size, replace=True, p=p0))
    _assert_same_state(rng, rng_numpy)
    if not (native and overwrite_p and p_kind in ("own", "subclass")):
        assert_same(p, p0)


@pytest.mark.parametrize(
    "a, out",
    [
        (np.arange(5) * 2, np.zeros(4, np.int64)),
        (5, np.zeros(5, np.int64)),
        (5, np.zeros(4, np.int32)),
        (5, np.zeros((4, 1), np.int64)),
        (5, np.zeros(8, np.int64)[::2]),
        (5, np.broadcast_to(np.int64(0), (4,))),
    ],
)
def test_weighted_choice_refuses_an_unfit_out(a, out):
    # Positions of an integer population only, into an int64 array of the
    # draws' shape; whatever NumPy would make of the rest.
    before = out.copy()
    for context in (contextlib.nullcontext(), _kernels._numpy_only()):
        with context, pytest.raises(ValueError, match="out must be"):
            _kernels.weighted_choice(np.random.RandomState(0), a, 4, np.full(5, 0.2), out=out)
    assert_same(out, before)


def _legacy_draws(p, u):
    """The positions and cumulative distribution of the legacy generator's choice."""
    cdf = p.cumsum()
    cdf /= cdf[-1]
    return cdf.searchsorted(u, side="right"), cdf


def _draws(p, u, in_place=False):
    cdf = np.full(p.shape[0], np.nan)
    u = u.copy()
    out = u.view(np.int64) if in_place else np.empty(u.shape[0], dtype=np.int64)
    _native.weighted_draws(p, u, cdf, out)
    return out, cdf


def _table_size(n):
    """The number of intervals of the kernel's look-up table for n entries."""
    return 2 ** max(0, int(np.ceil(np.log2(n / 4)))) if n > 4 else 1


@pytest.mark.parametrize("n", [1, 2, 5, 8, 9, 1000, 1024, 4096, 5000])
@pytest.mark.parametrize("shape", ["points", "spike", "zeros at the ends", "one", "dense run"])
def test_weighted_draws_on_the_table_points(n, shape):
    # Probabilities in multiples of 1 / B (but "zeros at the ends", "dense run") sum
    # exactly, so that entries of cdf lie on the points t / B of the table;
    # runs of equal entries (zero probabilities, also first and last),
    # intervals holding no entry or many, and draws exactly on the points
    # and on the entries are where a table is easy to get wrong.
    rng = np.random.RandomState(n)
    B = _table_size(n)
    counts = np.zeros(n)
    if shape == "points":
        np.add.at(counts, rng.randint(0, n, size=B), 1)
    elif shape == "spike":
        counts[rng.randint(n)] = B
    elif shape == "zeros at the ends":
        inner = slice(n // 3, max(n // 3 + 1, n - n // 3))
        counts[inner] = rng.randint(0, 3, size=counts[inner].shape[0])
        counts[n // 3] += 1
        counts[0] = -0.0 if counts[0] == 0 else counts[0]
    elif shape == "dense run":
        # All but the first and last entry crowd into one interval of the
        # table: draws meet up to n - 2 entries there.
        counts[:] = rng.rand(n) * 1e-9
        counts[0] = counts[-1] = 1.0
    else:
        counts[:] = 1
    p = counts / counts.sum()
    expected_cdf = _legacy_draws(p, np.zeros(1))[1]
    points = np.arange(B) / B
    u = np.r_[points, np.nextafter(points[1:], 0), expected_cdf[expected_cdf < 1.0],
              rng.rand(4 * n)]
    rng.shuffle(u)
    expected, expected_cdf = _legacy_draws(p, u)
    for in_place in (False, True):
        out, cdf = _draws(p, u, in_place)
        assert_same(out, expected)
        assert_same(cdf, expected_cdf)


@pytest.mark.parametrize(
    "n, kind",
    [(n, kind) for n in (3, 100, 4097, 200_000) for kind in ("random", "skewed", "wide")],
)
def test_weighted_draws_cumulative_distribution_is_numpys(n, kind):
    # The kernel's running sum and divisions round as NumPy's cumsum and
    # in-place division do, bit for bit; p need not sum to 1.
    rng = np.random.RandomState(n)
    w = {
        "random": rng.rand(n),
        "skewed": rng.rand(n) ** 30,
        "wide": 10.0 ** rng.uniform(-300, 300, size=n),
    }[kind]
    for p in (w, w / w.sum()):
        u = rng.rand(2000)
        out, cdf = _draws(p, u)
        expected, expected_cdf = _legacy_draws(p, u)
        assert_same(cdf, expected_cdf)
        assert_same(out, expected)


@settings(max_examples=150, deadline=None)
@given(
    w=st.lists(
        st.one_of(st.just(0.0), st.floats(1e-300, 1e300)), min_size=1, max_size=80
    ).filter(lambda w: 0 < sum(w) < 1e307),
    seed=st.integers(0, 2**32 - 1),
)
def test_weighted_draws_property(w, seed):
    p = np.array(w)
    u = np.random.RandomState(seed).random_sample(50)
    expected, expected_cdf = _legacy_draws(p, u)
    u = np.r_[u, expected_cdf[expected_cdf < 1.0]]
    out, cdf = _draws(p, u, in_place=True)
    assert_same(out, _legacy_draws(p, u)[0])
    assert_same(cdf, expected_cdf)


def _arguments_left_to_numpy(case, p, size, a):
    """The arguments ``p``, ``size`` and ``a`` of a weighted choice, changed as ``case`` says.

    Each change makes arguments that the kernels leave to ``rng.choice``.
    """
    if case == "float32":
        p = p.astype(np.float32)
    elif case == "negative":
        p = np.array([0.5, 0.75, -0.25, 0.0])
    elif case == "nan":
        p = np.array([0.5, 0.5, np.nan, 0.0])
    elif case == "sum":
        p = np.full(4, 0.3)
    elif case == "size0":
        size = 0
    elif case == "2d":
        a = np.arange(8).reshape(4, 2)
    return p, size, a


@pytest.mark.parametrize(
    "case",
    ["float32", "negative", "nan", "sum", "size0", "generator", "2d"],
)
def test_weighted_choice_leaves_other_arguments_to_numpy(spy, case):
    p, size, a = _arguments_left_to_numpy(case, np.full(4, 0.25), 6, 4)
    rng_type = np.random.RandomState
    if case == "generator":
        rng_type = type("Sub", (np.random.RandomState,), {})
    rng, rng_numpy = rng_type(5), np.random.RandomState(5)
    try:
        expected = rng_numpy.choice(a, size=size, replace=True, p=p)
    except ValueError as exc:
        with pytest.raises(ValueError, match=str(exc)):
            _kernels.weighted_choice(rng, a, size, p)
    else:
        assert_same(_kernels.weighted_choice(rng, a, size, p), expected)
    assert "weighted_draws" not in spy.calls


@pytest.mark.parametrize(
    "excess, native",
    [(0.0, True), (0.45, True), (-0.45, True), (0.55, False), (-0.55, False), (1.5, False)],
)
def test_weighted_choice_sum_tolerance(spy, excess, native):
    # Probabilities whose sum is off 1 by ``excess`` times the square root of
    # the machine epsilon: NumPy accepts them up to 1 and refuses them beyond;
    # the kernel takes them up to half of that, well inside NumPy's test.
    n = 1000
    p = np.full(n, (1.0 + excess * np.sqrt(np.finfo(np.float64).eps)) / n)
    rng, rng_numpy = np.random.RandomState(3), np.random.RandomState(3)
    try:
        expected = rng_numpy.choice(n, size=50, replace=True, p=p)
    except ValueError as exc:
        with pytest.raises(ValueError, match=str(exc)):
            _kernels.weighted_choice(rng, n, 50, p)
    else:
        assert_same(_kernels.weighted_choice(rng, n, 50, p), expected)
    assert ("weighted_draws" in spy.calls) is native


@pytest.mark.parametrize(
    "case",
    ["random", "skewed", "wide", "negative zero", "negative", "negative tiny", "nan", "inf",
     "empty", "odd length"],
)
def test_probability_sum(case):
    rng = np.random.RandomState(0)
    p = {
        "random": rng.rand(5000),
        "skewed": rng.rand(100_000) ** 20,
        "wide": 10.0 ** rng.uniform(-200, 200, size=3000),
        "negative zero": np.r_[rng.rand(2000), -0.0],
        "negative": np.r_[rng.rand(2000), -0.5, 1.0],
        "negative tiny": np.r_[-1e-300, rng.rand(3000)],
        "nan": np.r_[rng.rand(1500), np.nan],
        "inf": np.r_[rng.rand(1500), np.inf],
        "empty": np.zeros(0),
        "odd length": rng.rand(1029),
    }[case]
    total = _native.probability_sum(p)
    if case in ("negative", "negative tiny", "nan"):
        assert np.isnan(total)
    elif case == "inf":
        assert total == np.inf
    else:
        exact = math.fsum(p)
        assert abs(total - exact) <= 4 * np.finfo(np.float64).eps * exact


# ---------------------------------------------------------------------------
# Draws without replacement by probability


def _sparse_probabilities(kind, n, rng):
    """Probabilities that make the legacy method draw in several rounds."""
    if kind == "heavy and tiny":  # a few entries take nearly all the mass
        w = np.full(n, 1e-9)
        w[rng.choice(n, size=5, replace=False)] = 1.0
    elif kind == "zeros":  # zeros among the entries, first and last included
        w = rng.rand(n) * (rng.rand(n) < 0.4)
        w[0] = w[-1] = 0.0
        w[1] = 1.0
    elif kind == "histogram":  # inverse bin counts of a long-tailed column
        x = rng.lognormal(size=n)
        hist, edges = np.histogram(x, bins="auto")
        w = 1.0 / hist[np.clip(np.searchsorted(edges, x, side="right") - 1, 0, hist.size - 1)]
    else:
        w = rng.rand(n) ** 12
    return w / w.sum()


@pytest.mark.parametrize(
    "kind, n, size",
    [
        ("heavy and tiny", 2000, 50),
        ("heavy and tiny", 2000, 6),
        ("skewed", 3000, 2999),
        ("skewed", 3000, 1),
        ("zeros", 1000, 1),
        ("zeros", 1000, "all non-zero"),
        ("zeros", 1000, "all non-zero but one"),
        ("histogram", 20_000, 10_000),
        ("skewed", 1, 1),
    ],
)
def test_weighted_choice_without_replacement_draws_as_the_legacy_generator(
    spy, monkeypatch, kind, n, size
):
    monkeypatch.setattr(_kernels, "_RANDOM_SAMPLE_MIN_DRAWS", 0)
    rng = np.random.RandomState(n)
    p = _sparse_probabilities(kind, n, rng)
    n_positive = int(np.count_nonzero(p > 0))
    size = {"all non-zero": n_positive, "all non-zero but one": n_positive - 1}.get(size, size)
    for a in (n, rng.normal(size=n)):
        ours, theirs = _fresh(7), _fresh(7)
        del spy.calls[:]
        drawn = _kernels.weighted_choice_without_replacement(ours, a, size, p)
        assert_same(drawn, theirs.choice(a, size=size, replace=False, p=p))
        _assert_same_state(ours, theirs)
        rounds = spy.calls.count("weighted_draws")
        assert spy.calls == (
            ["probability_sum"] + ["legacy_random_sample", "weighted_draws", "new_draws"] * rounds
        )
        assert (rounds > 1) is (size > 1)  # the case draws in rounds as meant
    assert_same(p, _sparse_probabilities(kind, n, np.random.RandomState(n)))


@settings(max_examples=100, deadline=None)
@given(
    w=st.lists(st.one_of(st.just(0.0), st.floats(1e-300, 1e300)), min_size=1, max_size=60)
    .filter(lambda w: 0 < sum(w) < 1e307),
    seed=st.integers(0, 2**32 - 1),
    data=st.data(),
)
def test_weighted_choice_without_replacement_property(w, seed, data):
    p = np.array(w) / sum(w)
    size = data.draw(st.integers(1, max(1, int(np.count_nonzero(p > 0)))))
    ours, theirs = np.random.RandomState(seed), np.random.RandomState(seed)
    same_as_numpy(lambda: _kernels.weighted_choice_without_replacement(ours, len(w), size, p),
                  lambda: theirs.choice(len(w), size=size, replace=False, p=p))
    _assert_same_state(ours, theirs)


@pytest.mark.parametrize(
    "case",
    ["size0", "size above n", "size above non-zero", "negative size", "float size", "tuple size",
     "float32", "negative", "nan", "sum", "subclass", "generator", "2d", "list", "p too short"],
)
def test_weighted_choice_without_replacement_leaves_other_arguments_to_numpy(spy, case):
    p, size, a = _arguments_left_to_numpy(case, np.array([0.5, 0.25, 0.0, 0.25]), 2, 4)
    make_rng = {
        "subclass": lambda: type("Sub", (np.random.RandomState,), {})(5),
        "generator": lambda: np.random.default_rng(5),
    }.get(case, lambda: np.random.RandomState(5))
    if case == "size above n":
        size = 5
    elif case == "size above non-zero":
        size = 4
    elif case == "negative size":
        size = -1
    elif case == "float size":
        size = 2.0
    elif case == "tuple size":
        size = (1, 2)
    elif case == "list":
        a = [10, 20, 30, 40]
    elif case == "p too short":
        p = p[:3] / p[:3].sum()
    rng, rng_numpy = make_rng(), make_rng()
    same_as_numpy(lambda: _kernels.weighted_choice_without_replacement(rng, a, size, p),
                  lambda: rng_numpy.choice(a, size=size, replace=False, p=p))
    assert "weighted_draws" not in spy.calls and "new_draws" not in spy.calls
    assert_same(rng.random(2) if case == "generator" else rng.random_sample(2),
                rng_numpy.random(2) if case == "generator" else rng_numpy.random_sample(2))


@pytest.mark.parametrize(
    "case, error, message",
    [("drawn out of range", IndexError, r"drawn\[1\] = 8 is out of range"),
     ("drawn negative", IndexError, r"drawn\[0\] = -1 is out of range"),
     ("seen too short", ValueError, "seen must hold one bit per probability"),
     ("no room", ValueError, "found must have room"),
     ("start beyond found", ValueError, "found must have room"),
     ("negative start", ValueError, "found must have room")],
)
def test_new_draws_refuses_bad_arguments(case, error, message):
    p, seen = np.full(8, 0.125), np.zeros(1, dtype=np.uint8)
    drawn, found, start = np.array([3, 1, 3]), np.zeros(5, dtype=np.int64), 2
    if case == "drawn out of range":
        drawn = np.array([3, 8])
    elif case == "drawn negative":
        drawn = np.array([-1])
    elif case == "seen too short":
        p = np.full(9, 1 / 9)
    elif case == "no room":
        start = 3
    elif case == "start beyond found":
        drawn, start = drawn[:0], 6
    elif case == "negative start":
        start = -1
    with pytest.raises(error, match=message):
        _native.new_draws(drawn, seen, p, found, start)
    # Nothing was written.
    assert not seen.any() and not found.any() and (p > 0).all()


def test_new_draws_keeps_first_occurrences_and_zeroes_them():
    p = np.linspace(0.0, 1.0, 20)
    seen = np.zeros(3, dtype=np.uint8)
    found = np.full(12, -1, dtype=np.int64)
    assert _native.new_draws(np.array([19, 4, 19, 8, 4, 0]), seen, p, found, 0) == 4
    assert _native.new_draws(np.array([8, 13, 16, 13, 4]), seen, p, found, 4) == 6
    assert found.tolist() == [19, 4, 8, 0, 13, 16] + [-1] * 6
    assert np.flatnonzero(np.unpackbits(seen, bitorder="little")).tolist() == [0, 4, 8, 13, 16, 19]
    assert np.flatnonzero(p == 0).tolist() == [0, 4, 8, 13, 16, 19]


# ---------------------------------------------------------------------------
# Histogram weights


def _histogram_values():
    rng = np.random.RandomState(2)
    X = rng.normal(size=(300, 4))
    return {
        "lognormal": rng.lognormal(size=5000),
        "column": X[:, 2],
        "few values": rng.randint(0, 4, size=1000) * 0.1,
        "constant": np.full(20, 3.0),
        "one value": np.array([7.5]),
        "signed zeros": np.array([-0.0, 0.0, -0.0, 1.0]),
        "evenly spaced": np.linspace(0.0, 1.0, 1001),
        "large": np.array([1e20, 1e20, -1e20]),
        "nan": np.array([1.0, np.nan, 2.0]),
        "infinite": np.array([1.0, np.inf]),
        "empty": np.array([]),
        "int64": rng.randint(0, 50, size=200),
        "float32": rng.normal(size=200).astype(np.float32),
        "misaligned": misaligned(rng.normal(size=200)),
        "reversed": rng.normal(size=200)[::-1],
        "broadcast": np.broadcast_to(np.float64(2.5), (30,)),
        "overflowing span": np.array([-1e308, 1e308, 0.0]),
    }


_FLOAT64_HISTOGRAMS = {"lognormal", "column", "few values", "constant", "one value",
                       "signed zeros", "evenly spaced", "large", "empty", "misaligned",
                       "reversed", "broadcast"}


@pytest.mark.parametrize("bins", ["auto", "fd", "sturges", "doane", "sqrt", 1, 10, np.int64(7),
                                  0, 2.5, True, [0.0, 0.5, 2.0], "unknown"])
@pytest.mark.parametrize("kind", list(_histogram_values()))
def test_histogram_counts_as_numpy(spy, kind, bins):
    # Evenly spaced bins of float64 values are counted by the kernel with
    # NumPy's own formula; everything else, errors included, is NumPy's.
    values = _histogram_values()[kind]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            expected = np.histogram(values, bins=bins)
        except (TypeError, ValueError, IndexError) as exc:
            with pytest.raises(type(exc), match=re.escape(str(exc))):
                _kernels.histogram(values, bins)
            return
        native = (
            kind in _FLOAT64_HISTOGRAMS
            and isinstance(bins, (str, int, np.integer))
            and not isinstance(bins, bool)
        )
        compare(spy, _kernels.histogram, values, bins, native=native)
        assert_same(_kernels.histogram(values, bins), expected)


@settings(max_examples=200, deadline=None)
@given(
    values=st.lists(st.floats(-1e6, 1e6), min_size=1, max_size=80),
    # Estimators whose number of bins the data's size bounds ("auto" and
    # "fd" can ask for billions of bins on a few values: see the table above).
    bins=st.one_of(st.integers(1, 40), st.sampled_from(["sturges", "sqrt", "rice"])),
    scale=st.sampled_from([1.0, 1e-7, 3.0, 1e9]),
)
@example(values=[562950.0], bins=9, scale=1e9)  # bins narrower than the spacing of floats
def test_histogram_counts_property(values, bins, scale):
    # Values on and beside the edges, within the range of the data: every
    # one counted in NumPy's bin. Bins too narrow for the data's magnitude
    # fail as NumPy fails.
    values = np.array(values) * scale
    try:
        edges = np.histogram_bin_edges(values, bins)
    except ValueError:
        edges = values[:0]
    near = np.r_[edges, np.nextafter(edges, np.inf), np.nextafter(edges, -np.inf)]
    values = np.r_[values, near[(near >= values.min()) & (near <= values.max())]]
    same_as_numpy(lambda: _kernels.histogram(values, bins), lambda: np.histogram(values, bins=bins))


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
    smoothing=st.sampled_from([0.0, 0.5, 1.0, 1e13, np.nan]),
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
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp, np.errstate(divide="ignore"):
        mp.setattr(_kernels, "_native", spy)
        # A single row is left to NumPy's own reduction.
        compare(spy, _kernels.histogram_row_weights, columns, smoothing, agg, native=n >= 2)


@pytest.mark.parametrize("agg", ["mean", "max", "geometric"])
@pytest.mark.parametrize(
    "edges, native",
    [
        (np.array([0.0, 1.0, 2.0]), True),
        (np.array([0, 1, 2]), True),
        (np.array([0.0, 1.0, 1.0, 2.0]), True),
        (np.array([-np.inf, 0.0, np.inf]), True),
        (np.array([0.5]), True),
        (np.array([1.0, 1.0]), True),
        (np.array([-1e308, 1e308]), True),
        (np.array([2.0, 1.0, 3.0]), False),  # not monotonic: NumPy's formulation answers
        (np.array([0.0, np.nan, 2.0]), False),  # NaN edge: NumPy's formulation answers
    ],
)
def test_histogram_weights_edge_rules(spy, agg, edges, native):
    # Values below, on, between and above the edges, infinities and NaN.
    values = np.array([-5.0, -0.0, 0.0, 0.5, 1.0, 1.5, 2.0, 7.0, np.nan, np.inf, -np.inf, np.nan])
    hist = np.arange(1, len(edges)) if len(edges) > 1 else np.array([], dtype=np.int64)
    hist = np.concatenate([hist[:1] * 0, hist[1:]]) if len(hist) > 1 else hist  # an empty bin
    for smoothing in (0.0, 1.0):
        with np.errstate(divide="ignore", invalid="ignore"):
            compare(spy, _kernels.histogram_weights, values, hist, edges, smoothing,
                    native=native)
            columns = [(values, None, hist, edges), (values[::-1].copy(), None, hist, edges)]
            compare(spy, _kernels.histogram_row_weights, columns, smoothing, agg,
                    native=native)


def test_histogram_nan_goes_to_the_last_bin():
    values = np.array([np.nan, 0.0, 3.0])
    weights = _kernels.histogram_weights(
        values, np.array([1, 0, 1]), np.array([0.0, 1.0, 2.0, 3.0]), 1.0
    )
    assert_same(weights, np.array([0.5, 0.5, 0.5]))


def test_histogram_max_propagates_nan_and_infinity(spy):
    # An empty bin with no smoothing weighs inf; a NaN smoothing makes every
    # weight of a column NaN, while a column without bins weighs 1 throughout.
    values = np.array([-1.0, 0.2, 0.7, 3.0])
    with_empty_bin = (values, None, np.array([2, 0]), np.array([0.0, 0.5, 1.0]))
    no_bins = (values, None, np.array([], dtype=np.int64), np.array([0.0]))
    with np.errstate(divide="ignore"):
        for smoothing in (0.0, np.nan):
            for columns in ([with_empty_bin, no_bins], [no_bins, with_empty_bin]):
                result = compare(spy, _kernels.histogram_row_weights, columns, smoothing, "max")
                assert np.isnan(result).all() == np.isnan(smoothing)


@pytest.mark.parametrize(
    "make, native",
    [
        (np.asfortranarray, True),
        (lambda X: np.repeat(X, 2, axis=1)[:, ::2], True),
        (misaligned, True),
        (lambda X: X.astype(np.float32), True),
        (lambda X: X.astype(np.int64), True),
    ],
    ids=["fortran", "strided", "misaligned", "float32", "int64"],
)
def test_histogram_other_layouts_and_dtypes(spy, make, native):
    rng = np.random.RandomState(5)
    X = make(rng.randint(0, 20, size=(30, 3)).astype(float))
    columns = _columns(X, "auto")
    for agg in ("mean", "max", "geometric"):
        compare(spy, _kernels.histogram_row_weights, columns, 1.0, agg, native=native)


@pytest.mark.parametrize("n", [0, 1, 2])
def test_histogram_few_rows(spy, n):
    X = np.arange(3.0 * n).reshape(n, 3)
    columns = [(X, j, np.array([n, 1]), np.array([0.0, 1.0, 2.0])) for j in range(3)]
    for agg in ("mean", "max", "geometric"):
        compare(spy, _kernels.histogram_row_weights, columns, 1.0, agg, native=n >= 2)


def test_histogram_row_weights_empty_and_bad_agg():
    assert _kernels.histogram_row_weights([], 1.0, "Mean") is None
    X = np.zeros((2, 1))
    with pytest.raises(
        ValueError, match=r"Unsupported agg='Mean'\. Expected one of \['geometric','mean','max'\]"
    ):
        _kernels.histogram_row_weights([(X, 0, np.array([2]), np.array([0.0, 1.0]))], 1.0, "Mean")


# ---------------------------------------------------------------------------
# Shuffles with the legacy generator's draws


def _assert_same_state(rng, expected):
    """The two generators are in one state, down to the cached Gaussian."""
    a, b = rng.get_state(legacy=False), expected.get_state(legacy=False)
    if a["bit_generator"] != "MT19937":
        assert a == b
    else:
        a, b = rng.get_state(), expected.get_state()
        assert a[0] == b[0] and a[2:] == b[2:]
        assert_same(a[1], b[1])
    assert_same(rng.standard_normal(3), expected.standard_normal(3))


def same_as_numpy(ours, theirs):
    """``ours()`` returns what ``theirs()`` returns, or raises what it raises."""
    try:
        expected = theirs()
    except (TypeError, ValueError, IndexError) as exc:
        with pytest.raises(type(exc), match=re.escape(str(exc))):
            ours()
    else:
        assert_same(ours(), expected)


def _fresh(seed, bit_generator=None):
    """A generator with a Gaussian cached (one standard_normal call made)."""
    rng = np.random.RandomState(seed if bit_generator is None else bit_generator(seed))
    rng.standard_normal()
    return rng


# Lengths around the block of draws made ahead (64), a refill of the
# generator's state (624 outputs), the least length the kernel takes (8000
# by default) and bounds crossing powers of two (2**16, 2**17).
SHUFFLE_LENGTHS = [0, 1, 2, 3, 63, 64, 65, 129, 625, 1000, 7_999, 8_000, 8_001, 65_537, 131_073]


@pytest.mark.parametrize("n", SHUFFLE_LENGTHS)
@pytest.mark.parametrize("seed", [0, 1, 2**32 - 1])
@pytest.mark.parametrize("dtype", ["int64", "float64", "M8[ns]"])
def test_shuffle_draws_as_the_legacy_generator(spy, monkeypatch, n, seed, dtype):
    # Every length through the kernel, then with the default least length.
    default = _kernels._SHUFFLE_MIN_ITEMS
    for least, native in ((0, True), (default, n >= default)):
        monkeypatch.setattr(_kernels, "_SHUFFLE_MIN_ITEMS", least)
        x = np.random.RandomState(n).permutation(n).astype(dtype)
        expected, rng, rng_numpy = x.copy(), _fresh(seed), _fresh(seed)
        del spy.calls[:]
        assert _kernels.shuffle(rng, x) is None
        assert spy.calls == (["legacy_shuffle"] if native else [])
        rng_numpy.shuffle(expected)
        assert_same(x, expected)
        _assert_same_state(rng, rng_numpy)


def test_shuffle_continues_the_stream_at_every_position(spy, monkeypatch):
    # Shuffles that start and end anywhere in the generator's 624 words.
    monkeypatch.setattr(_kernels, "_SHUFFLE_MIN_ITEMS", 0)
    rng, rng_numpy = _fresh(3), _fresh(3)
    sizes = np.random.RandomState(0).randint(0, 1500, size=40)
    for n in sizes:
        x, expected = np.arange(n), np.arange(n)
        _kernels.shuffle(rng, x)
        rng_numpy.shuffle(expected)
        assert_same(x, expected)
    assert spy.calls == ["legacy_shuffle"] * len(sizes)
    _assert_same_state(rng, rng_numpy)


def test_random_sample_continues_the_stream_at_every_position(spy, monkeypatch):
    # Uniform draws that start anywhere in the generator's 624 words, odd
    # positions included (each bounded integer between them takes one word),
    # as ``random_sample`` makes them.
    monkeypatch.setattr(_kernels, "_RANDOM_SAMPLE_MIN_DRAWS", 0)
    rng, rng_numpy = _fresh(11), _fresh(11)
    sizes = np.random.RandomState(1).randint(0, 1500, size=30)
    for size in sizes:
        u = np.empty(size)
        _kernels.random_sample_into(rng, u)
        assert_same(u, rng_numpy.random_sample(size))
        assert rng.randint(1000) == rng_numpy.randint(1000)
    assert spy.calls == ["legacy_random_sample"] * len(sizes)
    _assert_same_state(rng, rng_numpy)


@pytest.mark.parametrize(
    "case, native",
    [("plain", True), ("short", False), ("PCG64", False), ("subclass", False),
     ("float32", False), ("strided", False), ("read-only", False)],
)
def test_random_sample_into_other_arguments(spy, monkeypatch, case, native):
    # NumPy fills what the kernel does not take (or fails as it fails).
    monkeypatch.setattr(_kernels, "_RANDOM_SAMPLE_MIN_DRAWS", 701 if case == "short" else 700)
    def make():
        rng = {
            "PCG64": lambda: _fresh(2, np.random.PCG64),
            "subclass": lambda: type("Sub", (np.random.RandomState,), {})(2),
        }.get(case, lambda: _fresh(2))()
        u = {"float32": np.zeros(700, np.float32), "strided": np.zeros(1400)[::2]}.get(
            case, np.zeros(700)
        )
        u.flags.writeable = case != "read-only"
        return rng, u

    def fill():
        rng, u = make()
        try:
            _kernels.random_sample_into(rng, u)
        except ValueError as exc:  # both sides fail alike on a read-only array
            return str(exc)
        return u, rng.random_sample(3)

    compare(spy, fill, native=native)


def _held_elsewhere(lock):
    """Whether ``lock`` is held, as another thread sees it."""
    held = []

    def try_lock():
        got = lock.acquire(blocking=False)
        held.append(not got)
        if got:
            lock.release()

    other = threading.Thread(target=try_lock)
    other.start()
    other.join()
    return held[0]


@pytest.mark.parametrize(
    "kernel, draw",
    [
        ("legacy_shuffle", lambda rng: _kernels.shuffle(rng, np.arange(100))),
        ("legacy_random_sample", lambda rng: _kernels.weighted_choice(rng, 5, 10, np.full(5, 0.2))),
    ],
)
def test_compiled_draws_hold_the_generator_lock(monkeypatch, kernel, draw):
    # Another thread must not draw between the read of the state and its
    # return: the kernel runs while the generator's lock is held.
    monkeypatch.setattr(_kernels, "_SHUFFLE_MIN_ITEMS", 0)
    monkeypatch.setattr(_kernels, "_RANDOM_SAMPLE_MIN_DRAWS", 0)
    rng = _fresh(4)
    held = []
    compiled = getattr(_native, kernel)

    def probe(*args):
        held.append(_held_elsewhere(rng._bit_generator.lock))
        return compiled(*args)

    monkeypatch.setattr(_native, kernel, probe)
    draw(rng)
    assert held == [True]


def test_numpy_shuffles_once_the_lock_is_released(monkeypatch):
    # A generator the kernel does not take is shuffled by NumPy once the
    # lock is released: NumPy's shuffle takes the lock itself, and older
    # NumPy releases make it a plain, non-reentrant lock.
    monkeypatch.setattr(_kernels, "_SHUFFLE_MIN_ITEMS", 0)
    held = []
    rng = _fresh(4, np.random.PCG64)
    numpy_shuffle = _kernels._Shuffle.numpy

    def numpy_probe(rng, x):
        held.append(_held_elsewhere(rng._bit_generator.lock))
        numpy_shuffle(rng, x)

    monkeypatch.setattr(_kernels._Shuffle, "numpy", staticmethod(numpy_probe))
    x, expected = np.arange(100), np.arange(100)
    _kernels.shuffle(rng, x)
    _fresh(4, np.random.PCG64).shuffle(expected)
    assert held == [False]
    assert_same(x, expected)


@pytest.mark.parametrize(
    "case",
    ["pcg64", "philox", "generator", "subclass", "int32", "strided", "2d", "list", "read-only",
     "misaligned", "object", "short"],
)
def test_shuffle_leaves_other_arguments_to_numpy(spy, monkeypatch, case):
    if case != "short":
        monkeypatch.setattr(_kernels, "_SHUFFLE_MIN_ITEMS", 0)
    n = 5000
    make_rng = {
        "pcg64": lambda: _fresh(5, np.random.PCG64),
        "philox": lambda: _fresh(5, np.random.Philox),
        "generator": lambda: np.random.default_rng(5),
        "subclass": lambda: type("Sub", (np.random.RandomState,), {})(5),
    }.get(case, lambda: _fresh(5))

    def make_x():
        x = np.arange(2 * n)
        if case == "int32":
            return x.astype(np.int32)
        if case == "strided":
            return x[::2]
        if case == "2d":
            return x.reshape(n, 2)
        if case == "list":
            return x.tolist()
        if case == "read-only":
            x.flags.writeable = False
        if case == "misaligned":
            return misaligned(x)
        if case == "object":
            return x.astype(object)
        if case == "short":
            return x[: _kernels._SHUFFLE_MIN_ITEMS - 1].copy()
        return x

    def shuffled(shuffle, x):
        shuffle(x)
        return np.asarray(x, dtype=np.int64)

    rng, rng_numpy = make_rng(), make_rng()
    same_as_numpy(lambda: shuffled(lambda x: _kernels.shuffle(rng, x), make_x()),
                  lambda: shuffled(rng_numpy.shuffle, make_x()))
    assert spy.calls == []
    assert_same(rng.random(3) if case == "generator" else rng.random_sample(3),
                rng_numpy.random(3) if case == "generator" else rng_numpy.random_sample(3))


@pytest.mark.parametrize(
    "n, native",
    [(0, False), (1, False), (7_999, False), (8_000, True), (np.int64(20_001), True),
     (20_001.0, False), (True, False), ([3, 1, 2], False), (np.arange(9_000), False)],
)
def test_permutation_draws_as_the_legacy_generator(spy, n, native):
    rng, rng_numpy = _fresh(9), _fresh(9)
    same_as_numpy(lambda: _kernels.permutation(rng, n), lambda: rng_numpy.permutation(n))
    assert spy.calls == (["legacy_shuffle"] if native else [])
    _assert_same_state(rng, rng_numpy)


@pytest.mark.parametrize(
    "n, size, weighted, native",
    [(20_001, 5, False, True), (9_000, 9_000, False, True), (9_000, 0, False, True),
     (10, 3, False, False), (9_000, 5, True, True), (10, 3, True, True), (5, 6, False, False),
     (0, 0, False, False), (-1, 0, False, False), (9_000, -1, False, False),
     (9_000, 9_001, True, False)],
)
def test_choice_without_replacement_draws_as_the_legacy_generator(spy, n, size, weighted, native):
    p = np.random.RandomState(0).dirichlet(np.ones(max(n, 1))) if weighted else None
    rng, rng_numpy = _fresh(4), _fresh(4)
    same_as_numpy(lambda: _kernels.choice_without_replacement(rng, n, size, p),
                  lambda: rng_numpy.choice(n, size=size, replace=False, p=p))
    kernel = "new_draws" if weighted else "legacy_shuffle"
    assert (kernel in spy.calls) is native, spy.calls
    _assert_same_state(rng, rng_numpy)


@pytest.mark.parametrize(
    "case, message",
    [("short key", "key must hold 624 words"), ("pos -1", "pos must lie in"),
     ("pos 625", "pos must lie in"), ("misaligned", "x is not aligned"),
     ("out too long", "out must have at most top entries")],
)
def test_legacy_draw_kernels_refuse_bad_states(case, message):
    key = np.random.RandomState(0).get_state()[1]
    pos, x = 624, np.arange(10, dtype=np.uint64)
    if case == "short key":
        key = key[:-1].copy()
    elif case.startswith("pos"):
        pos = int(case.split()[1])
    elif case == "misaligned":  # writeable, one byte past an aligned address
        x = np.frombuffer(bytearray(88), dtype=np.uint64, offset=1, count=10)
    with pytest.raises(ValueError, match=message):
        if case == "out too long":
            _native.legacy_intervals(key, pos, 9, x)
        else:
            _native.legacy_shuffle(x, key, pos)


@pytest.mark.parametrize(
    "top", [2**32 + 3, 2**33 - 1, 2**33, 3 * 2**40 + 12_345, 2**63 + 7, 2**64 - 1]
)
def test_draws_above_32_bits_as_the_legacy_generator(top):
    # Bounds beyond 2**32 - 1 (arrays of more than 2**32 items) draw 64-bit
    # outputs; the legacy generator's randint draws its bounded 64-bit
    # integers in the same way, one bound at a time, down to 32-bit bounds.
    rng, rng_numpy = _fresh(6), _fresh(6)
    state = rng.get_state(legacy=False)
    key = state["state"]["key"]
    out = np.empty(8, dtype=np.uint64)
    state["state"]["pos"] = _native.legacy_intervals(key, state["state"]["pos"], top, out)
    rng.set_state(state)
    expected = [rng_numpy.randint(0, top - k + 1, dtype=np.uint64) for k in range(8)]
    assert out.tolist() == [int(e) for e in expected]
    _assert_same_state(rng, rng_numpy)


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
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp, np.errstate(invalid="ignore", divide="ignore"):
        mp.setattr(_kernels, "_native", spy)
        compare(spy, _kernels.moe_route, P, S, k, method, 1e-9)


@pytest.mark.parametrize("method", ["simple", "inverse_variance", "mixture"])
@pytest.mark.parametrize(
    "shape, native",
    [((4, 1), False), ((4, 1, 1), False), ((3, 1, 130), True), ((1, 5), True), ((2, 0), False),
     ((2, 3, 0), False)],
)
def test_moe_route_small_and_wide(spy, method, shape, native):
    rng = np.random.RandomState(6)
    P, S = rng.normal(size=shape), rng.rand(*shape)
    for k in (1, 2, 5):
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # mean over no outputs
            compare(spy, _kernels.moe_route, P, S, k, method, 1e-9, native=native)


def test_moe_route_float32_and_unknown_method(spy):
    rng = np.random.RandomState(7)
    P, S = rng.normal(size=(3, 6)).astype(np.float32), rng.rand(3, 6).astype(np.float32)
    compare(spy, _kernels.moe_route, P, S, 2, "mixture", 1e-9, native=False)
    with pytest.raises(ValueError, match="Unknown aggregation method: median"):
        _kernels.moe_route(P, S, 2, "median", 1e-9)


# ---------------------------------------------------------------------------
# Metric sums over blocks of rows


def _error_sums(term, eps=1e-3):
    return lambda T, P, w, state: _kernels.error_sums(T, P, w, term, eps, state)


METRIC_STAGES = {
    "abs": (_error_sums("abs"), 2),
    "sq": (_error_sums("sq"), 2),
    "ape": (_error_sums("ape"), 2),
    "squares": (_kernels.squares_sums, 5),
}


def compare_sums(spy, stage, blocks, native=True):
    """Feed the same blocks to the stage, compiled and forced to NumPy.

    Each runs on its own state, starting from zeros; after every block the
    returned sums and the whole state must be the same bit for bit.
    """
    name = next(name for name, (f, _) in METRIC_STAGES.items() if f is stage)
    rows = METRIC_STAGES[name][1]
    k = blocks[0][0].shape[1]
    states = np.zeros((rows, k + 1)), np.zeros((rows, k + 1))
    for T, P, w in blocks:
        del spy.calls[:]
        got = stage(T, P, w, states[0])
        assert bool(spy.calls) is native, spy.calls
        del spy.calls[:]
        with _kernels._numpy_only():
            expected = stage(T, P, w, states[1])
        assert spy.calls == []
        assert got == expected or (got is not None and np.array_equal(got, expected, equal_nan=True))
        assert_same(states[0], states[1])
    return got, states[0]


def _metric_blocks(rng, n_blocks, n, k, weights, constant):
    """Blocks of log-like targets and predictions, some columns constant."""
    blocks = []
    for _ in range(n_blocks):
        T = rng.normal(size=(n, k)) * 10.0 ** rng.randint(-3, 4, size=k)
        T[:, :constant] = 0.7  # the same value in every block
        P = T + rng.normal(size=(n, k))
        w = None
        if weights:
            w = rng.choice([0.0, 0.3, 1.0, 2.5], size=n)
        blocks.append((T, P, w))
    return blocks


@settings(max_examples=30, deadline=None)
@given(
    name=st.sampled_from(list(METRIC_STAGES)),
    n_blocks=st.integers(1, 3),
    # leaves of up to 128 rows, split pairwise above (1000 and 4099: several levels)
    n=st.sampled_from([1, 5, 8, 9, 127, 128, 129, 300, 1000, 4099]),
    k=st.sampled_from([1, 2, 3, 5, 9]),
    weights=st.booleans(),
    constant=st.integers(0, 2),
    seed=st.integers(0, 2**32 - 1),
)
def test_metric_sums_match_numpy(name, n_blocks, n, k, weights, constant, seed):
    rng = np.random.RandomState(seed)
    blocks = _metric_blocks(rng, n_blocks, n, k, weights, constant)
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(_kernels, "_native", spy)
        sums, state = compare_sums(spy, METRIC_STAGES[name][0], blocks)
    assert sums is not None
    if name == "squares" and (not weights or any(w.any() for _, _, w in blocks)):
        # the spread of a constant column is exactly zero, in any block
        assert not np.any(state[3:, :min(constant, k)])


@pytest.mark.parametrize("name", list(METRIC_STAGES))
@pytest.mark.parametrize("case", ["nan target", "inf prediction", "nan weight", "inf weight",
                                  "overflow"])
def test_metric_sums_not_finite(spy, name, case):
    # the kernel leaves such a block to NumPy: both end in the same state,
    # and the stage says so by returning None, in this block and later ones
    rng = np.random.RandomState(3)
    blocks = _metric_blocks(rng, 3, 20, 2, case.endswith("weight"), 0)
    T, P, w = blocks[1]
    if case == "nan target":
        T[4, 1] = np.nan
    elif case == "inf prediction":
        P[7, 0] = np.inf
    elif case == "overflow":
        T[2, 0], P[2, 0] = 1e308, -1e308
    else:
        w[5] = np.nan if case == "nan weight" else np.inf
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for i in range(3):
            sums, _ = compare_sums(spy, METRIC_STAGES[name][0], blocks[: i + 1])
            assert (sums is None) is (i >= 1)


def test_metric_sums_issue_numpy_warnings_when_not_finite():
    # a zero denominator: the formulation divides as NumPy does, and warns
    state = np.zeros((2, 2))
    T, P = np.array([[0.0], [1.0]]), np.array([[2.0], [1.0]])
    with pytest.warns(RuntimeWarning, match="divide by zero encountered in divide"):
        assert _kernels.error_sums(T, P, None, "ape", 0.0, state) is None
    assert state[0, 0] == np.inf


@pytest.mark.parametrize("layout", ["F", "strided", "misaligned"])
def test_metric_sums_other_layouts_are_copied(spy, layout):
    rng = np.random.RandomState(5)
    (T, P, w), = _metric_blocks(rng, 1, 40, 3, True, 1)
    make = {"F": np.asfortranarray, "strided": lambda a: np.repeat(a, 2, axis=0)[::2],
            "misaligned": misaligned}[layout]
    blocks = [(make(T), make(P), make(w) if layout != "F" else w[::1])]
    for stage, _ in METRIC_STAGES.values():
        compare_sums(spy, stage, blocks)


@pytest.mark.parametrize("args, native", [
    # float64 blocks of one shape only; the state is the kernel's to check
    ((np.ones((4, 2), np.float32), np.ones((4, 2)), None), False),
    ((np.ones((4, 2)), np.ones((4, 2)), np.ones(4, np.float32)), False),
    ((np.ones(4), np.ones(4), None), False),
    ((np.ones((4, 2)), np.ones((4, 3)), None), False),
    ((np.ones((4, 2)), np.ones((4, 2)), np.ones(3)), False),
])
def test_metric_sums_leave_other_blocks_to_numpy(args, native):
    assert _kernels._ErrorSums.is_usable_for(*args, "sq", 0.0, np.zeros((2, 3))) is native
    assert _kernels._SquaresSums.is_usable_for(*args, np.zeros((5, 3))) is native
    assert not _kernels._ErrorSums.is_usable_for(np.ones((4, 2)), np.ones((4, 2)), None, "mean",
                                                 0.0, np.zeros((2, 3)))
    assert not _kernels._ErrorSums.is_usable_for(np.ones((4, 2)), np.ones((4, 2)), None, "sq", 0,
                                                 np.zeros((2, 3)))


# ---------------------------------------------------------------------------
# Misaligned input: copied or read as bytes before it reaches a kernel


def _misaligned_cases():
    rng = np.random.RandomState(11)
    X, y = rng.normal(size=(6, 3)), rng.normal(size=(6, 2))
    base, neigh, alpha = rng.randint(0, 6, 4), rng.randint(0, 6, 4), rng.rand(4)
    order = rng.permutation(10)
    P, S = rng.normal(size=(3, 5, 2)), rng.rand(3, 5, 2)
    hist, edges = np.histogram(X[:, 0], bins=3)
    p = _probabilities("random", 6, rng)
    M = misaligned
    return {
        "smote": (_kernels.smote_stack, (M(X), M(base), M(neigh), M(alpha), M(order)),
                  {"y": M(y)}),
        "smote labels": (_kernels.smote_stack, (M(X), base, neigh, alpha, order),
                         {"y": M(y[:, 0]), "y_new": M(alpha)}),
        "smote rows": (_kernels.smote_rows, (M(X), base, neigh, M(alpha)), {}),
        "gather": (_kernels.gather_stack, (M(X), M(base), M(order)), {"y": M(y)}),
        "gaussian": (_kernels.gaussian_stack, (M(X), M(base), M(y[:4, [0, 1, 0]]), M(order)),
                     {}),
        "histogram": (_kernels.histogram_row_weights,
                      ([(M(X), 0, M(hist), M(edges)), (M(X[:, 1]), None, hist, edges)], 1.0,
                       "max"), {}),
        "moe": (_kernels.moe_route, (M(P), M(S), 2, "mixture", 1e-9), {}),
        "weighted choice": (lambda *a: _kernels.weighted_choice(np.random.RandomState(0), *a),
                            (6, 20, M(p)), {}),
        "error sums": (lambda *a: _kernels.error_sums(*a, "ape", 0.1, np.zeros((2, 3))),
                       (M(X[:, :2]), M(y), M(alpha[:1].repeat(6))), {}),
        "squares sums": (lambda *a: _kernels.squares_sums(*a, np.zeros((5, 3))),
                         (M(X[:, :2]), M(y), M(X[:, 2] ** 2)), {}),
    }


@pytest.mark.parametrize("name", list(_misaligned_cases()))
def test_misaligned_inputs_reach_the_kernels_safely(spy, name):
    stage, args, kwargs = _misaligned_cases()[name]
    compare(spy, stage, *args, **kwargs)


# ---------------------------------------------------------------------------
# Shapes and indices the kernels refuse: exceptions, never a crash

f64 = np.float64
i64 = np.int64


def _smote(X, base, neigh, alpha, order, out):
    """The feature-only form of the SMOTE kernel."""
    no_y = np.empty((X.shape[0], 0))
    return _native.smote_stack(X, no_y, base, neigh, alpha, order, out, np.empty((out.shape[0], 0)))


def _gather(X, source, order, out, keep=True):
    """The form of the gather kernel without targets."""
    no_y = np.empty((X.shape[0], 0), np.uint8)
    return _native.gather_stack(
        X, no_y, source, order, keep, out, np.empty((out.shape[0], 0), np.uint8)
    )


def _labels(new_width, out_rows):
    """The label form of the SMOTE kernel on 3 rows plus 2 synthetic ones."""
    idx2 = np.array([0, 1], dtype=i64)
    return _native.smote_stack_labels(
        np.zeros((3, 2)),
        np.zeros((3, 8), np.uint8),
        np.zeros((2, new_width), np.uint8),
        idx2,
        idx2,
        np.zeros(2),
        np.empty(0, dtype=i64),
        np.zeros((out_rows, 2)),
        np.zeros((out_rows, 8), np.uint8),
    )


def _read_only(A):
    A.flags.writeable = False
    return A


def _odd(A):
    """A view of a copy of ``A`` one byte past an aligned address (see ``misaligned``)."""
    return misaligned(A)


def _weighted_draws(p, u=(0.25, 0.75), cdf=None, out=None):
    p = np.asarray(p, dtype=np.float64)
    u = np.asarray(u, dtype=np.float64)
    cdf = np.zeros(p.shape[0]) if cdf is None else cdf
    out = np.zeros(u.shape[0], dtype=np.int64) if out is None else out
    _native.weighted_draws(p, u, cdf, out)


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
            lambda: _smote(X, idx2, idx2[:1], a2, empty, np.zeros((5, 2))),
        ),
        (
            "smote out",
            ValueError,
            lambda: _smote(X, idx2, idx2, a2, empty, np.zeros((4, 2))),
        ),
        (
            "smote base",
            IndexError,
            lambda: _smote(
                X, np.array([0, 3], dtype=i64), idx2, a2, empty, np.zeros((5, 2))
            ),
        ),
        (
            "smote negative",
            IndexError,
            lambda: _smote(
                X, idx2, np.array([-1, 0], dtype=i64), a2, empty, np.zeros((5, 2))
            ),
        ),
        (
            "smote order length",
            ValueError,
            lambda: _smote(
                X, idx2, idx2, a2, np.arange(4, dtype=i64), np.zeros((5, 2))
            ),
        ),
        (
            "smote order range",
            IndexError,
            lambda: _smote(
                X, idx2, idx2, a2, np.arange(1, 6, dtype=i64), np.zeros((5, 2))
            ),
        ),
        (
            "smote rows with order",
            ValueError,
            lambda: _smote(X, idx2, idx2, a2, idx2, np.zeros((2, 2))),
        ),
        (
            "smote dtype",
            TypeError,
            lambda: _smote(
                X.astype(np.float32), idx2, idx2, a2, empty, np.zeros((5, 2))
            ),
        ),
        (
            "smote layout",
            TypeError,
            lambda: _smote(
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
            lambda: _native.gaussian_stack(X, idx2, np.zeros((2, 2)), empty, np.zeros((5, 3))),
        ),
        (
            "gather out",
            ValueError,
            lambda: _gather(np.zeros((3, 16), np.uint8), idx2, empty, np.zeros((5, 8), np.uint8)),
        ),
        (
            "gather order",
            IndexError,
            lambda: _gather(
                np.zeros((3, 16), np.uint8),
                idx2,
                np.full(5, 9, dtype=i64),
                np.zeros((5, 16), np.uint8),
            ),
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
        (
            "smote Y rows",
            ValueError,
            lambda: _native.smote_stack(
                X, np.zeros((2, 1)), idx2, idx2, a2, empty, np.zeros((5, 2)), np.zeros((5, 1))
            ),
        ),
        (
            "smote Y_out columns",
            ValueError,
            lambda: _native.smote_stack(
                X, np.zeros((3, 1)), idx2, idx2, a2, empty, np.zeros((5, 2)), np.zeros((5, 2))
            ),
        ),
        (
            "labels without stacking",
            ValueError,
            lambda: _labels(new_width=8, out_rows=2),
        ),
        ("labels width", ValueError, lambda: _labels(new_width=4, out_rows=5)),
        (
            "gather rows without keep",
            ValueError,
            lambda: _gather(np.zeros((3, 8), np.uint8), idx2, empty, np.zeros((5, 8), np.uint8),
                            keep=False),
        ),
        (
            "gather source",
            IndexError,
            lambda: _gather(np.zeros((3, 8), np.uint8), np.array([-1, 0], dtype=i64), empty,
                            np.zeros((5, 8), np.uint8)),
        ),
        (
            "gather Y rows",
            ValueError,
            lambda: _native.gather_stack(
                np.zeros((3, 8), np.uint8),
                np.zeros((2, 8), np.uint8),
                idx2,
                empty,
                True,
                np.zeros((5, 8), np.uint8),
                np.zeros((5, 8), np.uint8),
            ),
        ),
        ("smote misaligned X", ValueError, lambda: _smote(_odd(X), idx2, idx2, a2, empty,
                                                          np.zeros((5, 2)))),
        ("smote misaligned alpha", ValueError, lambda: _smote(X, idx2, idx2, _odd(a2), empty,
                                                              np.zeros((5, 2)))),
        ("smote misaligned base", ValueError, lambda: _smote(X, _odd(idx2), idx2, a2, empty,
                                                             np.zeros((5, 2)))),
        (
            "gaussian misaligned noise",
            ValueError,
            lambda: _native.gaussian_stack(X, idx2, _odd(np.zeros((2, 2))), empty,
                                           np.zeros((5, 2))),
        ),
        (
            "gather misaligned order",
            ValueError,
            lambda: _gather(np.zeros((3, 8), np.uint8), idx2, _odd(np.arange(5, dtype=i64)),
                            np.zeros((5, 8), np.uint8)),
        ),
        (
            "hist misaligned data",
            ValueError,
            lambda: _native.histogram_accumulate(_odd(X), [0], edges, table, "sum", False,
                                                 np.zeros(3)),
        ),
        (
            "hist misaligned edges",
            ValueError,
            lambda: _native.histogram_accumulate(X, [0], [_odd(edges[0])], table, "sum", False,
                                                 np.zeros(3)),
        ),
        (
            "moe misaligned stds",
            ValueError,
            lambda: _native.moe_route(cube, _odd(cube), np.zeros((0, 0)), 1, "simple", 1e-9,
                                      out31, out31),
        ),
        ("draws negative p", ValueError, lambda: _weighted_draws([0.5, -0.2, 0.7])),
        ("draws negative first p", ValueError, lambda: _weighted_draws([-0.5, 1.0, 0.5])),
        ("draws nan p", ValueError, lambda: _weighted_draws([np.nan, 1.0])),
        ("draws zero sum", ValueError, lambda: _weighted_draws([0.0, 0.0])),
        ("draws infinite p", ValueError, lambda: _weighted_draws([np.inf, 1.0])),
        ("draws sum overflows", ValueError, lambda: _weighted_draws([1e308, 1e308])),
        ("sums state shape", ValueError,
         lambda: _native.error_sums(X, X, None, "sq", 0.0, np.zeros((2, 2)))),
        ("sums state rows", ValueError,
         lambda: _native.squares_sums(X, X, None, np.zeros((2, 3)))),
        ("sums shapes", ValueError,
         lambda: _native.squares_sums(X, np.zeros((2, 2)), None, np.zeros((5, 3)))),
        ("sums weights", ValueError,
         lambda: _native.error_sums(X, X, np.ones(2), "abs", 0.0, np.zeros((2, 3)))),
        ("sums term", ValueError,
         lambda: _native.error_sums(X, X, None, "mean", 0.0, np.zeros((2, 3)))),
        ("sums misaligned state", ValueError,
         lambda: _native.error_sums(X, X, None, "sq", 0.0, np.frombuffer(
             bytearray(49), offset=1).reshape(2, 3))),
        ("sums misaligned weights", ValueError,
         lambda: _native.error_sums(X, X, _odd(np.ones(3)), "sq", 0.0, np.zeros((2, 3)))),
        ("sums read-only state", TypeError,
         lambda: _native.error_sums(X, X, None, "sq", 0.0, _read_only(np.zeros((2, 3))))),
        ("draws empty p", ValueError, lambda: _weighted_draws([])),
        ("draw of one", ValueError, lambda: _weighted_draws([1.0], u=[0.5, 1.0])),
        ("draw below zero", ValueError, lambda: _weighted_draws([1.0, 1.0], u=[-0.25, 0.5])),
        ("draw nan", ValueError, lambda: _weighted_draws([1.0, 1.0], u=[0.5, np.nan])),
        ("draws out", ValueError, lambda: _weighted_draws([1.0], out=np.zeros(3, i64))),
        ("draws cdf length", ValueError, lambda: _weighted_draws([0.5, 0.5], cdf=np.zeros(3))),
        ("draws misaligned p", ValueError, lambda: _weighted_draws(_odd(np.array([0.5, 1.0])))),
        ("draws misaligned cdf", ValueError,
         lambda: _weighted_draws([0.5, 1.0], cdf=np.frombuffer(bytearray(17), offset=1))),
        ("probability sum misaligned", ValueError,
         lambda: _native.probability_sum(_odd(np.array([0.5, 0.5])))),
        ("draws read-only cdf", TypeError,
         lambda: _weighted_draws([0.5, 1.0], cdf=_read_only(np.zeros(2)))),
        ("bin counts edges", ValueError,
         lambda: _native.bin_counts(np.ones(3), np.array([0.0, 2.0, 1.0]), np.zeros(2, i64))),
        ("bin counts span", ValueError,
         lambda: _native.bin_counts(np.ones(3), np.array([-1e308, 1e308]), np.zeros(1, i64))),
        ("bin counts length", ValueError,
         lambda: _native.bin_counts(np.ones(3), np.linspace(0, 1, 4), np.zeros(2, i64))),
        ("bin counts over the edges", ValueError, _counts_over_edges),
    ]


def _counts_over_edges():
    # Counts written over the edges still to be read.
    buf = np.zeros(6)
    buf[1:] = np.linspace(1.0, 2.0, 5)
    _native.bin_counts(np.ones(10), buf[1:], buf.view(np.int64)[1:5])


@pytest.mark.parametrize("name, error, call", _bad_calls(), ids=[c[0] for c in _bad_calls()])
def test_kernels_raise_on_bad_input(name, error, call):
    with pytest.raises(error):
        call()


def test_failed_call_leaves_output_untouched_before_writing():
    out = np.full((5, 2), 7.0)
    X = np.zeros((3, 2))
    with pytest.raises(IndexError):
        _smote(
            X, np.array([0, 1]), np.array([0, 9]), np.zeros(2), np.empty(0, dtype=i64), out
        )
    assert np.all(out == 7.0)


big = 2**53
DTYPE_CASES = [
    (np.array([1, 5, 9, 2, 7], dtype=np.int64), np.array([0.0, 2.5, 5.0, 10.0]), True),
    (np.array([1, 5, 9, 2, 7], dtype=np.int8), np.array([0, 3, 6, 9], dtype=np.int16), True),
    (
        np.array([1, 5, 9, 2, 7], dtype=np.uint32),
        np.array([0.0, 3.0, 9.0], dtype=np.float32),
        True,
    ),
    (
        np.array([0.1, 0.7, 0.3], dtype=np.float32),
        np.array([0.1, 0.3, 0.7], dtype=np.float32),
        True,
    ),
    (np.array([0.1, 0.7, 0.3], dtype=np.float16), np.array([0.0, 0.5, 1.0]), True),
    # Distinct in int64, equal once rounded to float64: NumPy's formulation answers.
    (
        np.array([big, big + 1, big + 2, big + 3], dtype=np.int64),
        np.array([big, big + 1, big + 2, big + 3]),
        False,
    ),
    # NumPy itself compares uint64 with int64 in float64: the kernel may.
    (
        np.array([big + 1, big + 2], dtype=np.uint64),
        np.array([big, big + 1, big + 3], dtype=np.int64),
        True,
    ),
]


@pytest.mark.parametrize("values, edges, native", DTYPE_CASES)
def test_histogram_value_and_edge_dtypes(spy, values, edges, native):
    hist = np.arange(2, len(edges) + 1)
    other = np.linspace(0.0, 1.0, len(values))  # a float64 column beside it
    columns = [
        (values, None, hist, edges),
        (other, None, np.array([1, 2]), np.array([0.0, 0.5, 1.0])),
    ]
    compare(spy, _kernels.histogram_weights, values, hist, edges, 0.5, native=native)
    for agg in ("mean", "max", "geometric"):
        compare(spy, _kernels.histogram_row_weights, columns, 0.5, agg, native=native)


# ---------------------------------------------------------------------------
# The augmenters run the compiled stages and give what the formulations give


def _augmenter_cases():
    from dorvel.augmentation import (
        SMOTEAugmentedClassifier,
        gaussian_augment,
        histogram_augment,
        resample_augment,
        smote_augment,
    )
    from sklearn.dummy import DummyClassifier

    def classifier(labels, shuffle):
        def fit(X, y, sample_weight=None):
            clf = SMOTEAugmentedClassifier(
                DummyClassifier(), factor=3.0, k_neighbors=3, random_state=0, shuffle=shuffle,
                store_augmented=True,
            ).fit(X, labels[y.astype(int) % len(labels)], sample_weight=sample_weight)
            return clf.augmented_X_, clf.augmented_y_

        return fit

    return {
        "smote": (lambda X, y, sw, sh: smote_augment(X, y, factor=3.5, k_neighbors=3, shuffle=sh,
                                                     random_state=0, sample_weight=sw),
                  {"smote_stack"}),
        "smote classifier": (lambda X, y, sw, sh: classifier(np.array([3, 1, 2]), sh)(X, y, sw),
                             {"smote_stack_labels"}),
        "smote classifier str": (
            lambda X, y, sw, sh: classifier(np.array(["b", "aa", "c"]), sh)(X, y, sw),
            {"smote_stack_labels"},
        ),
        "histogram grow": (lambda X, y, sw, sh: histogram_augment(
            X, y, factor=2.5, shuffle=sh, random_state=0, sample_weight=sw, target="xy",
            agg="max"), {"bin_counts", "histogram_accumulate", "weighted_draws", "gather_stack"}),
        "histogram shrink": (lambda X, y, sw, sh: histogram_augment(
            X, y, factor=0.6, shuffle=sh, random_state=0, sample_weight=sw),
            {"bin_counts", "histogram_accumulate", "gather_stack"}),
        "resample grow": (lambda X, y, sw, sh: resample_augment(
            X, y, factor=2.5, shuffle=sh, random_state=0, sample_weight=sw), {"gather_stack"}),
        "resample shrink": (lambda X, y, sw, sh: resample_augment(
            X, y, factor=0.6, shuffle=sh, random_state=0, sample_weight=sw), {"gather_stack"}),
        "gaussian": (lambda X, y, sw, sh: gaussian_augment(
            X, y, factor=2.5, X_std=0.3, rel_std=True, shuffle=sh, random_state=0,
            sample_weight=sw), {"gaussian_stack", "gather_stack"}),
    }


@pytest.mark.parametrize("shuffle", [True, False])
@pytest.mark.parametrize("layout", ["1d", "2d", "misaligned"])
@pytest.mark.parametrize("name", list(_augmenter_cases()))
def test_augmenters_run_the_compiled_stages(spy, name, layout, shuffle):
    augment, kernels = _augmenter_cases()[name]
    rng = np.random.RandomState(4)
    X = rng.normal(size=(40, 3))
    y = rng.randint(0, 3, size=40).astype(float) + rng.rand(40) * (name.startswith("smote "))
    if layout == "2d" and "classifier" not in name:
        y = np.c_[y, rng.normal(size=40)]
    if layout == "misaligned":
        X, y = misaligned(X), misaligned(y)
    sw = rng.rand(40)
    result = augment(X, y, sw, shuffle)
    assert kernels <= set(spy.calls), spy.calls
    del spy.calls[:]
    with _kernels._numpy_only():
        expected = augment(X, y, sw, shuffle)
    assert spy.calls == []
    assert_same(tuple(result), tuple(expected))
