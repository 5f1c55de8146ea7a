"""Helpers of the tests of the compiled kernels.

Every stage function of ``dorvel._kernels`` is run twice on the same
arguments: once as the library runs it and once inside ``_numpy_only()``,
which forces the NumPy formulation. The comparisons are exact (bit for bit,
NaN in the same places), and each one also asserts which branch ran: a spy
on ``dorvel._native`` records the kernels that were called, so a gate that
wrongly sent everything to NumPy (or a forced NumPy run that reached a
kernel) fails the test.

The ``spy`` fixture (in this package's conftest) installs a ``_Spy``.

``run_race`` calls a kernel while another thread rewrites one of its
arguments; the tests run it in a child process.
"""

import re
import sys
import threading

import numpy as np
import pytest

from dorvel import _kernels, _native
from dorvel._kernels import _rows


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


# The kernels of the compiled core.
KERNELS = tuple(name for name in dir(_native) if not name.startswith("_"))


class _Spy:
    """Records the kernels of ``dorvel._native`` called while it is installed.

    ``install(monkeypatch)`` replaces every kernel of the module by one that
    records its name and calls it, so that the stages see it whichever module
    of ``dorvel._kernels`` they live in.
    """

    def __init__(self):
        self.calls = []

    def install(self, monkeypatch):
        for name in KERNELS:
            monkeypatch.setattr(_native, name, self._recording(name, getattr(_native, name)))

    def _recording(self, name, kernel):
        def call(*args, **kwargs):
            self.calls.append(name)
            return kernel(*args, **kwargs)

        return call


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


def same_as_numpy(ours, theirs):
    """``ours()`` returns what ``theirs()`` returns, or raises what it raises."""
    try:
        expected = theirs()
    except (TypeError, ValueError, IndexError) as exc:
        with pytest.raises(type(exc), match=re.escape(str(exc))):
            ours()
    else:
        assert_same(ours(), expected)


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


# ---------------------------------------------------------------------------
# Races: a kernel called while another thread rewrites one of its arguments.

RACES = ["gather source", "gather order", "smote base", "smote order", "gaussian source",
         "new draws", "histogram edges", "bin counts edges", "weighted draws cdf"]


def _race(name):
    """A kernel call on long arrays, the array a racing thread rewrites, the
    entry (or entries) it rewrites, the value it writes there, and the
    errors the call may raise meanwhile."""
    n, i64 = 100_000, np.int64
    rng = np.random.RandomState(0)
    X, alpha, rows = rng.normal(size=(n, 2)), rng.rand(n), rng.randint(0, n, size=n)
    X_out, Y_out = np.empty((2 * n, 2)), np.empty((2 * n, 1))
    spot = n // 2  # read after the kernel's checks, late enough in the pass
    empty = np.empty(0, dtype=i64)
    huge = 10**12  # far past any mapped memory, as an offset in rows
    kind, _, what = name.partition(" ")
    index = rng.permutation(2 * n) if what == "order" else rows.copy()

    if kind == "gather":
        source, order = (index, empty) if what == "source" else (rows, index)
        return (lambda: _native.gather_stack(
            _rows._row_bytes(X), np.empty((n, 0), np.uint8), source, order, True,
            _rows._row_bytes(X_out), np.empty((2 * n, 0), np.uint8)), index, spot, -huge,
            IndexError)
    if kind == "smote":
        base, order = (index, empty) if what == "base" else (rows, index)
        Y = X[:, :1].copy()
        return (lambda: _native.smote_stack(X, Y, base, rows, alpha, order, X_out, Y_out),
                index, spot, huge, IndexError)
    if kind == "gaussian":
        return (lambda: _native.gaussian_stack(X, index, X, empty, X_out), index, spot, huge,
                IndexError)
    if kind == "new":
        seen, p, found = np.zeros(n // 8 + 1, np.uint8), np.full(n, 1.0 / n), np.empty(n, i64)
        return (lambda: _native.new_draws(index, seen, p, found, 0), index, spot, huge,
                IndexError)
    if kind == "histogram":
        values, edges = np.full((n, 1), 0.5), np.arange(11.0)  # every value in the first bin
        return (lambda: _native.histogram_accumulate(values, [0], [edges], [np.ones(10)], "sum",
                                                     False, np.empty(n)),
                edges, 0, 5.0, ValueError)
    if kind == "bin":
        # Every value lies in the first bin; a first edge read as 5.0 in the
        # pass would count values in the entry before hist. hist is made
        # anew for each call and is too large for NumPy's cache of small
        # blocks: that entry is the allocator's header of its block, which
        # freeing hist then finds broken.
        values, edges = np.full(n, 0.5), np.arange(257.0)

        def counts():
            hist = np.zeros(256, i64)
            _native.bin_counts(values, edges, hist)
            assert hist[0] == n and not hist[1:].any(), hist

        return counts, edges, 0, 5.0, ValueError
    p, u, cdf, positions = rng.rand(n), rng.rand(n), np.zeros(n), np.empty(n, i64)

    def draws():
        _native.weighted_draws(p, u, cdf, positions)
        assert 0 <= positions.min() and positions.max() < n

    # Cumulative probabilities that would place their table points about
    # 2.6 GB past the table, in memory that is not mapped.
    return draws, cdf, slice(spot, spot + 4096), 1e9, ()


def _rewriting(array, entry, value, stop):
    """Writes ``value`` into ``array[entry]`` and puts it back, over and over, until ``stop``."""
    kept = np.copy(array[entry])
    while not stop.is_set():
        array[entry] = value
        array[entry] = kept


def run_race(name):
    """Calls the kernel of race ``name`` while another thread rewrites its argument."""
    call, array, entry, value, errors = _race(name)
    stop = threading.Event()
    writer = threading.Thread(target=_rewriting, args=(array, entry, value, stop))
    # The kernel's thread takes the GIL back from the writer at once.
    sys.setswitchinterval(1e-5)
    writer.start()
    try:
        for _ in range(20):
            try:
                call()
            except errors:
                pass
    finally:
        stop.set()
        writer.join()
