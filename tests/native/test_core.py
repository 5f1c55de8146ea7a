"""The compiled core as a whole.

Its build and import, the switch to NumPy, and the tables over every
kernel: misaligned input, refused arguments, outputs sharing memory with
inputs, other threads rewriting the arguments, and the augmenters running
the compiled stages.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

from dorvel import _kernels, _native
from dorvel._kernels import _base, _histogram, _metrics, _random, _routing, _rows

from . import kernel_checks
from .kernel_checks import assert_same, compare, misaligned, _probabilities


def test_native_module_is_the_expected_build():
    # tools/sanitize.sh sets this to make sure the sanitized build is tested.
    expected = os.environ.get("DORVEL_NATIVE_EXPECTED")
    if expected:
        assert os.path.realpath(_native.__file__) == os.path.realpath(expected)
    assert all(m._native is _native for m in (_base, _rows, _random, _histogram, _metrics, _routing))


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
    assert not _base._FORCE_NUMPY
    with _kernels._numpy_only():
        with _kernels._numpy_only():
            assert _base._FORCE_NUMPY
        assert _base._FORCE_NUMPY
    assert not _base._FORCE_NUMPY


def test_state_names_of_the_package_are_the_live_ones(monkeypatch):
    # The package reads and sets the state where the stages read it.
    with _kernels._numpy_only():
        assert _kernels._FORCE_NUMPY
    assert not _kernels._FORCE_NUMPY
    monkeypatch.setattr(_kernels, "_SHUFFLE_MIN_ITEMS", 3)
    monkeypatch.setattr(_kernels, "_RANDOM_SAMPLE_MIN_DRAWS", 4)
    assert (_random._SHUFFLE_MIN_ITEMS, _random._RANDOM_SAMPLE_MIN_DRAWS) == (3, 4)
    sentinel = object()
    monkeypatch.setattr(_kernels, "_native", sentinel)
    assert all(m._native is sentinel for m in (_base, _rows, _random, _histogram, _metrics, _routing))
    monkeypatch.undo()
    assert _kernels._native is _native and _rows._native is _native
    assert (_kernels._SHUFFLE_MIN_ITEMS, _kernels._RANDOM_SAMPLE_MIN_DRAWS) == (8_000, 16_000)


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
        "squares sums": (lambda *a: _kernels.squares_sums(*a, np.zeros((6, 3))),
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
         lambda: _native.squares_sums(X, np.zeros((2, 2)), None, np.zeros((6, 3)))),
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


# ---------------------------------------------------------------------------
# Arguments that only the NumPy formulations take: the stages answer as NumPy


def _numpy_only_arguments():
    rng = np.random.RandomState(12)
    X = rng.normal(size=(4, 3))
    base, neigh, alpha = np.array([0, 3]), np.array([1, 2]), np.array([0.25, 0.5])
    hist, edges = np.histogram(X[:, 2], bins=3)
    return {
        # Targets of more rows than X: NumPy's formulation stacks them all.
        "smote targets of other rows": (
            _kernels.smote_stack, (X, base, neigh, alpha), {"y": rng.normal(size=(6, 2))}, False),
        "smote labels of other rows": (
            _kernels.smote_stack, (X, base, neigh, alpha),
            {"y": np.arange(6), "y_new": np.array([7, 8])}, False),
        # NumPy's histogram flattens the values.
        "histogram of 2-D values": (_kernels.histogram, (X, 3), {}, False),
        # Noise broadcast over the copied rows.
        "gaussian noise of one column": (
            _kernels.gaussian_stack, (X, base, rng.normal(size=(2, 1))), {}, False),
        "gaussian noise of one row": (
            _kernels.gaussian_stack, (X, base, rng.normal(size=(1, 3))), {}, False),
        # A column position counted from the end, as NumPy counts it.
        "row weights at a negative column": (
            _kernels.histogram_row_weights,
            ([(X, -1, hist, edges), (X, 0, *np.histogram(X[:, 0], bins=2))], 1.0, "mean"), {},
            True),
    }


@pytest.mark.parametrize("name", list(_numpy_only_arguments()))
def test_stages_answer_as_numpy_where_the_kernels_cannot(spy, name):
    stage, args, kwargs, native = _numpy_only_arguments()[name]
    compare(spy, stage, *args, native=native, **kwargs)


# ---------------------------------------------------------------------------
# Outputs sharing memory with inputs: refused by the kernels, left to NumPy
# by the stages


def _on(buf, offset, shape, dtype=np.float64):
    """An array of ``shape`` and ``dtype`` over the bytes of ``buf`` from byte ``offset`` on."""
    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape)) * dtype.itemsize
    return buf.view(np.uint8)[offset:offset + nbytes].view(dtype).reshape(shape)


def _overlapping_calls():
    """Calls whose output shares bytes with an input or another output.

    Each takes a zeroed buffer of 4 KiB that holds the arrays named in the
    case; the others are fresh.
    """
    X, idx2, empty = np.zeros((3, 2)), np.zeros(2, dtype=i64), np.empty(0, dtype=i64)
    u8, u32, u64 = np.uint8, np.uint32, np.uint64
    cube = np.zeros((2, 3, 1))

    def smote(X=X, alpha=np.zeros(2), base=idx2, X_out=None, Y_out=np.zeros((5, 0))):
        X_out = np.zeros((5, 2)) if X_out is None else X_out
        Y = np.zeros((3, Y_out.shape[1]))
        return _native.smote_stack(X, Y, base, idx2, alpha, empty, X_out, Y_out)

    def draws(p=None, u=None, cdf=None, out=None):
        p = np.array([0.5, 0.5]) if p is None else p
        u = np.array([0.25, 0.75]) if u is None else u
        cdf = np.zeros(p.shape[0]) if cdf is None else cdf
        out = np.zeros(u.shape[0], dtype=i64) if out is None else out
        return _native.weighted_draws(p, u, cdf, out)

    def found(drawn=idx2, seen=None, p=None, found=None):
        seen = np.zeros(1, dtype=u8) if seen is None else seen
        p = np.full(8, 0.125) if p is None else p
        found = np.zeros(4, dtype=i64) if found is None else found
        return _native.new_draws(drawn, seen, p, found, 0)

    def hist(data=None, tables=None, acc=None):
        data = np.zeros((3, 2)) if data is None else data
        tables = [np.ones(1), np.ones(1)] if tables is None else tables
        acc = np.zeros(3) if acc is None else acc
        edges = [np.array([0.0, 1.0])] * 2
        return _native.histogram_accumulate(data, [0, 1], edges, tables, "sum", False, acc)

    def moe(means=cube, out_mean=None, out_std=None):
        out_mean = np.zeros((3, 1)) if out_mean is None else out_mean
        out_std = np.zeros((3, 1)) if out_std is None else out_std
        return _native.moe_route(means, cube, np.zeros((0, 0)), 1, "simple", 1e-9, out_mean,
                                 out_std)

    return [
        ("gather_stack", "X_out", "X",
         lambda b: _gather(_on(b, 0, (3, 16), u8), idx2, empty, _on(b, 16, (5, 16), u8))),
        ("gather_stack", "X_out", "Y_out",
         lambda b: _native.gather_stack(np.zeros((3, 8), u8), np.zeros((3, 8), u8), idx2, empty,
                                        True, _on(b, 0, (5, 8), u8), _on(b, 32, (5, 8), u8))),
        ("smote_stack", "X_out", "X",
         lambda b: smote(X=_on(b, 0, (3, 2)), X_out=_on(b, 16, (5, 2)))),
        ("smote_stack", "X_out", "base",
         lambda b: smote(base=_on(b, 0, (2,), i64), X_out=_on(b, 8, (5, 2)))),
        ("smote_stack", "Y_out", "alpha",
         lambda b: smote(alpha=_on(b, 0, (2,)), Y_out=_on(b, 8, (5, 1)))),
        ("smote_stack_labels", "labels_out", "labels",
         lambda b: _native.smote_stack_labels(X, _on(b, 0, (3, 8), u8), np.zeros((2, 8), u8),
                                              idx2, idx2, np.zeros(2), empty, np.zeros((5, 2)),
                                              _on(b, 8, (5, 8), u8))),
        ("gaussian_stack", "out", "noise",
         lambda b: _native.gaussian_stack(X, idx2, _on(b, 0, (2, 2)), empty, _on(b, 8, (5, 2)))),
        ("gaussian_stack", "out", "order",
         lambda b: _native.gaussian_stack(X, idx2, np.zeros((2, 2)), _on(b, 0, (5,), i64),
                                          _on(b, 32, (5, 2)))),
        ("weighted_draws", "cdf", "out",
         lambda b: draws(cdf=_on(b, 0, (2,)), out=_on(b, 0, (2,), i64))),
        ("weighted_draws", "cdf", "p",  # p itself may serve, not a shifted view
         lambda b: draws(p=_fill(_on(b, 0, (3,)), 0.5), cdf=_on(b, 8, (3,)))),
        ("weighted_draws", "out", "u",  # u itself may serve, not a shifted view
         lambda b: draws(u=_on(b, 8, (2,)), out=_on(b, 0, (2,), i64))),
        ("weighted_draws", "out", "p",
         lambda b: draws(p=_fill(_on(b, 0, (2,)), 0.5), out=_on(b, 8, (2,), i64))),
        ("new_draws", "found", "drawn",
         lambda b: found(drawn=_on(b, 0, (2,), i64), found=_on(b, 8, (4,), i64))),
        ("new_draws", "seen", "p",
         lambda b: found(seen=_on(b, 0, (1,), u8), p=_fill(_on(b, 0, (8,)), 0.125))),
        ("legacy_shuffle", "x", "key",
         lambda b: _native.legacy_shuffle(_on(b, 2400, (20,), u64), _on(b, 0, (624,), u32), 0)),
        ("legacy_intervals", "out", "key",
         lambda b: _native.legacy_intervals(_on(b, 0, (624,), u32), 0, 50,
                                            _on(b, 2488, (4,), u64))),
        ("legacy_random_sample", "out", "key",
         lambda b: _native.legacy_random_sample(_on(b, 8, (624,), u32), 0, _on(b, 0, (4,)))),
        ("histogram_accumulate", "acc", "data",
         lambda b: hist(data=_on(b, 0, (3, 2)), acc=_on(b, 40, (3,)))),
        ("histogram_accumulate", "acc", "tables",
         lambda b: hist(tables=[np.ones(1), _fill(_on(b, 0, (1,)), 1.0)], acc=_on(b, 0, (3,)))),
        ("bin_counts", "hist", "values",
         lambda b: _native.bin_counts(_on(b, 0, (4,)), np.linspace(0.0, 1.0, 3),
                                      _on(b, 24, (2,), i64))),
        ("error_sums", "state", "T",
         lambda b: _native.error_sums(_on(b, 0, (4, 2)), np.zeros((4, 2)), None, "sq", 0.0,
                                      _on(b, 32, (2, 3)))),
        ("squares_sums", "state", "W",
         lambda b: _native.squares_sums(np.zeros((4, 2)), np.zeros((4, 2)), _on(b, 136, (4,)),
                                        _on(b, 0, (6, 3)))),
        ("moe_route", "out_mean", "means",
         lambda b: moe(means=_on(b, 0, (2, 3, 1)), out_mean=_on(b, 40, (3, 1)))),
        ("moe_route", "out_mean", "out_std",
         lambda b: moe(out_mean=_on(b, 0, (3, 1)), out_std=_on(b, 16, (3, 1)))),
    ]


def _fill(a, value):
    a[...] = value
    return a


@pytest.mark.parametrize(
    "kernel, output, other, call",
    _overlapping_calls(),
    ids=[f"{k}: {o} over {i}" for k, o, i, _ in _overlapping_calls()],
)
def test_kernels_refuse_outputs_sharing_memory(kernel, output, other, call):
    with pytest.raises(ValueError, match=f"^{kernel}: {output} must not share memory with {other}$"):
        call(np.zeros(512))


def test_kernels_take_the_sharing_their_contract_allows():
    # The weighted draws may take p as their cdf and u as their positions,
    # each the very same array; arrays without elements share no memory.
    rng = np.random.RandomState(0)
    p = rng.rand(50)
    u = rng.rand(200)
    expected_cdf = p.cumsum()
    expected_cdf /= expected_cdf[-1]
    expected = expected_cdf.searchsorted(u, side="right")
    positions = u.view(np.int64)
    _native.weighted_draws(p, u, p, positions)
    assert_same(positions, expected)
    assert_same(p, expected_cdf)
    X = np.arange(48, dtype=np.uint8).reshape(3, 16)
    X_out = np.zeros((5, 16), np.uint8)
    source = np.array([2, 0])
    _native.gather_stack(X, X[:, :0], source, np.empty(0, dtype=i64), True, X_out, X_out[:, :0])
    assert_same(X_out, np.concatenate([X, X[source]]))


def _stage_overlaps():
    """Stage calls whose output shares memory with an input, with fresh arrays on every call."""
    p0 = _probabilities("random", 60, np.random.RandomState(2))
    X = np.random.RandomState(3).normal(size=(6, 3))

    def choice(overwrite_p):
        # The positions' first entries lie over the last probabilities.
        buf = np.zeros(100)
        p = _fill(buf[:60], p0)
        out = buf.view(np.int64)[50:100]
        rng = np.random.RandomState(5)
        drawn = _kernels.weighted_choice(rng, 60, 50, p, out=out, overwrite_p=overwrite_p)
        return drawn, buf, rng.random_sample(2)

    def smote_rows():
        # The rows are written over their base positions.
        buf = np.zeros(17)
        base = _fill(buf.view(np.int64)[12:17], [0, 5, 2, 3, 1])
        out = buf[:15].reshape(5, 3)
        rows = _kernels.smote_rows(X, base, np.array([1, 2, 3, 4, 5]), np.linspace(0, 1, 5), out)
        return rows, buf

    def sums(stage):
        # The state lies over the block's last rows.
        buf = np.zeros(30)
        T = _fill(buf[:16].reshape(8, 2), np.r_[X[:, :2].ravel(), [0.5] * 4].reshape(8, 2))
        w = np.linspace(0.5, 2.0, 8)
        if stage == "error":
            state = buf[10:16].reshape(2, 3)
            return _kernels.error_sums(T, T[::-1] * 2, w, "ape", 0.1, state), buf
        state = buf[10:28].reshape(6, 3)
        return _kernels.squares_sums(T, T[::-1] * 2, w, state), buf

    return {
        "weighted choice": lambda: choice(False),
        "weighted choice, overwrite_p": lambda: choice(True),
        "smote rows": smote_rows,
        "error sums": lambda: sums("error"),
        "squares sums": lambda: sums("squares"),
    }


@pytest.mark.parametrize("name", list(_stage_overlaps()))
def test_stages_give_numpys_answer_for_outputs_sharing_memory(name):
    run = _stage_overlaps()[name]
    result = run()
    with _kernels._numpy_only():
        expected = run()
    assert_same(result, expected)


# ---------------------------------------------------------------------------
# Another thread rewriting the arguments while a kernel reads them
#
# The kernels read the caller's arrays with the GIL released. A thread
# that writes out-of-range indices (or out-of-order bin edges, or huge
# cumulative probabilities) between a kernel's checks and its reads may
# make the call fail or give other values, never read or write out of
# bounds. An access out of bounds may crash the interpreter or corrupt its
# heap unnoticed until much later, so each race runs in a child process:
# a crash, a corrupted heap found when an array is freed, a wrong count or
# weight, or a sanitizer report fails the test of that race. The child
# reports in how many calls the writer's value landed between the checks
# and the read: a race that was never provoked tested nothing.


@pytest.mark.parametrize("name", kernel_checks.RACES)
def test_a_thread_rewriting_the_arguments_never_crashes_a_kernel(name):
    code = (
        f"from {kernel_checks.__name__} import _native, run_race\n"
        f"assert _native.__file__ == {_native.__file__!r}, _native.__file__\n"
        f"print(run_race({name!r}))\n"
    )
    # The same interpreter, build and import path as this run (under the
    # sanitizers too, whose settings the environment carries).
    flags = ["-S"] if sys.flags.no_site else []
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True,
                            text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    if int(result.stdout.split()[-1]) == 0:
        if len(os.sched_getaffinity(0)) == 1:
            pytest.skip(f"the {name} race cannot be provoked with one CPU here: the writer "
                        "never ran while the kernel was between its checks and its read")
        pytest.fail(f"the {name} race was never provoked: the writer's value never landed "
                    "between the kernel's checks and its read")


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
