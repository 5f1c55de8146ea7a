"""Helpers of the tests of the compiled kernels.

Every stage function of ``dorvel._kernels`` is run twice on the same
arguments: once as the library runs it and once inside ``_numpy_only()``,
which forces the NumPy formulation. The comparisons are exact (bit for bit,
NaN in the same places), and each one also asserts which branch ran: a spy
on ``dorvel._native`` records the kernels that were called, so a gate that
wrongly sent everything to NumPy (or a forced NumPy run that reached a
kernel) fails the test.

The ``spy`` fixture (in this package's conftest) installs a ``_Spy``.

``run_race`` calls a kernel while another thread writes a bad value into
one of its arguments between the kernel's checks and its reads; the tests
run it in a child process.
"""

import functools
import re
import threading
import time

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
#
# A kernel checks its arguments, releases the GIL and reads them again in its
# pass. A bad value written between the check and the read must make the
# call fail or give other values, never read or write out of bounds. Written
# at random moments, such a value seldom lands in that window: with one CPU
# the writer runs only when the kernel's thread is preempted, which a pass
# shorter than a time slice seldom is. So the writer here waits until the
# kernel has written its first output (its checks are then behind it),
# writes the bad value once into an entry that the pass reads near its end,
# and then looks whether the pass is still far from that entry: if so, the
# value has landed in the window. Between its looks it sleeps; each time its
# timer wakes it, it takes the CPU from the kernel's thread, so the value
# lands with one CPU as with many.

RACES = ["gather source", "gather order", "smote base", "smote order", "gaussian source",
         "new draws", "histogram edges", "bin counts edges", "weighted draws cdf"]


class _Race:
    """A kernel call, and the write that races it.

    ``prepare()`` puts back the marks in the outputs that ``started`` and
    ``pending`` look at (and whatever else a call must find as it was);
    ``run()`` calls the kernel and checks what it can of the result. The
    writer writes ``value`` into ``array[entry]``, after which ``run()`` may
    raise ``errors``. ``started()`` tells that the kernel has written its
    first output, ``pending()`` that it is still far from reading
    ``array[entry]``.
    """

    def __init__(self, run, array, entry, value, started, pending, prepare, errors=()):
        self.run, self.array, self.entry, self.value = run, array, entry, value
        self.started, self.pending, self.prepare, self.errors = started, pending, prepare, errors


def _race(name):
    """The ``_Race`` of ``name``."""
    n, i64 = 100_000, np.int64
    far = 1000  # entries still to go when the value lands: far more than a write takes
    rng = np.random.RandomState(0)
    kind, _, what = name.partition(" ")

    if kind in ("gather", "smote", "gaussian"):
        # Output row 2n - 1 is read from the last entry of the rewritten
        # index; a NaN in a watched output row marks it as not written yet.
        X, alpha, rows = rng.normal(size=(n, 2)), rng.rand(n), rng.randint(0, n, size=n)
        X_out, empty = np.empty((2 * n, 2)), np.empty(0, dtype=i64)
        index = rng.permutation(2 * n) if what == "order" else rows.copy()
        huge = 10**12  # far past any mapped memory, as an offset in rows

        def prepare():
            X_out[0] = X_out[-far] = np.nan

        if kind == "gather":
            source, order = (index, empty) if what == "source" else (rows, index)
            run = functools.partial(
                _native.gather_stack, _rows._row_bytes(X), np.empty((n, 0), np.uint8), source,
                order, True, _rows._row_bytes(X_out), np.empty((2 * n, 0), np.uint8))
            huge = -huge
        elif kind == "smote":
            base, order = (index, empty) if what == "base" else (rows, index)
            Y, Y_out = X[:, :1].copy(), np.empty((2 * n, 1))
            run = functools.partial(_native.smote_stack, X, Y, base, rows, alpha, order, X_out,
                                    Y_out)
        else:
            run = functools.partial(_native.gaussian_stack, X, index, X, empty, X_out)
        return _Race(run, index, -1, huge, lambda: not np.isnan(X_out[0, 0]),
                     lambda: np.isnan(X_out[-far, 0]), prepare, IndexError)
    if kind == "new":
        # Every draw is new: found[i] is written as drawn[i] is read.
        drawn, p = rng.permutation(n), np.full(n, 1.0 / n)
        seen, found = np.zeros(n // 8 + 1, np.uint8), np.empty(n, i64)

        def prepare():
            seen[:] = 0
            found[0] = found[-far] = -1

        return _Race(lambda: _native.new_draws(drawn, seen, p, found, 0), drawn, -1, 10**12,
                     lambda: found[0] >= 0, lambda: found[-far] < 0, prepare, IndexError)
    if kind == "histogram":
        # Every value lies in the first bin, whose weight is 1. A first edge
        # read as 5.0 in the pass would take the entry before the table,
        # which is NaN.
        values, edges = np.full((n, 1), 0.5), np.arange(11.0)
        table = np.r_[np.nan, np.ones(10), np.nan][1:-1]
        acc = np.empty(n)

        def prepare():
            acc[0] = acc[-far] = -1.0

        def accumulate():
            _native.histogram_accumulate(values, [0], [edges], [table], "sum", False, acc)
            assert (acc == 1.0).all(), acc[acc != 1.0]

        return _Race(accumulate, edges, 0, 5.0, lambda: acc[0] != -1.0,
                     lambda: acc[-far] == -1.0, prepare)
    if kind == "bin":
        # Every value lies in the first bin; a first edge read as 5.0 in the
        # pass would count values in the entry before hist, which lies in
        # the same block of memory (a count written there breaks no heap).
        values, edges = np.full(n, 0.5), np.arange(257.0)
        padded = np.zeros(258, i64)
        hist = padded[1:-1]

        def prepare():
            padded[:] = 0

        def counts():
            _native.bin_counts(values, edges, hist)
            assert hist[0] == n and padded.sum() == n, padded

        return _Race(counts, edges, 0, 5.0, lambda: hist[0] > 0, lambda: hist[0] < n - far,
                     prepare)
    # The kernel writes the running sums of p into cdf (the last one last),
    # then reads them back to divide them by the total and place them in its
    # table: the running sums past the first few are above 1 until then.
    # The rewritten sums would place their table points about 2.6 GB past
    # the table, in memory that is not mapped.
    p, u, cdf, positions = rng.rand(n), rng.rand(n), np.zeros(n), np.empty(n, i64)
    sums = slice(n - 4096, n)

    def prepare():
        cdf[-1] = 0.0

    def draws():
        _native.weighted_draws(p, u, cdf, positions)
        assert 0 <= positions.min() and positions.max() < n

    return _Race(draws, cdf, sums, 1e9, lambda: cdf[-1] != 0.0,
                 lambda: cdf[sums.start - far] > 1.0, prepare)


def run_race(name, landings=3, seconds=10.0):
    """Calls the kernel of race ``name`` while another thread writes its bad value.

    Calls it again until the value has landed between the kernel's checks
    and its read in ``landings`` calls, or for ``seconds`` at most; returns
    the number of calls in which it landed. The argument is put back as it
    was before each call.
    """
    race = _race(name)
    kept = np.copy(race.array[race.entry])
    # The lock keeps the writer's look, write and second look within one call.
    lock, stop = threading.Lock(), threading.Event()
    state = {"armed": False, "landed": 0}

    def write():
        while not stop.is_set():
            with lock:
                if state["armed"] and race.started():
                    race.array[race.entry] = race.value
                    state["armed"] = False
                    state["landed"] += bool(race.pending())
            # Asleep, the writer leaves the CPU to the kernel; its timer wakes
            # it in the middle of the pass, with one CPU too.
            time.sleep(1e-4)

    writer = threading.Thread(target=write)
    writer.start()
    deadline = time.monotonic() + seconds
    try:
        while state["landed"] < landings and time.monotonic() < deadline:
            with lock:
                race.prepare()
                race.array[race.entry] = kept
                state["armed"] = True
            try:
                race.run()
            except race.errors:
                pass
            with lock:
                state["armed"] = False
    finally:
        stop.set()
        writer.join()
    return state["landed"]
