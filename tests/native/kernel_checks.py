"""Helpers of the tests of the compiled kernels.

Every stage function of ``dorvel._kernels`` is run twice on the same
arguments: once as the library runs it and once inside ``_numpy_only()``,
which forces the NumPy formulation. The comparisons are exact (bit for bit,
NaN in the same places), and each one also asserts which branch ran: a spy
on ``dorvel._native`` records the kernels that were called, so a gate that
wrongly sent everything to NumPy (or a forced NumPy run that reached a
kernel) fails the test.

The ``spy`` fixture (in this package's conftest) installs a ``_Spy``.
"""

import re

import numpy as np
import pytest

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
