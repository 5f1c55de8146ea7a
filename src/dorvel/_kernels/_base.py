"""Machinery shared by the numeric stages.

The compiled core (importing this module fails with an ``ImportError``
that says how to rebuild it when :mod:`dorvel._native` cannot be
imported), the stage class, the switch that forces NumPy, and the
checks of the stages' arguments.
"""

import contextlib
import numbers

import numpy as np

try:
    from .. import _native
except ImportError as exc:  # pragma: no cover - tested in a subprocess
    raise ImportError(
        f"dorvel's compiled core (dorvel._native) cannot be imported: {exc}. "
        "It is built when dorvel is installed; rebuild it by reinstalling "
        "dorvel from its source tree ('pip install .', or 'make install' in a "
        "development checkout)."
    ) from exc


_FORCE_NUMPY = False


@contextlib.contextmanager
def _numpy_only():
    """Run every stage through its NumPy formulation inside the block.

    The formulations are the oracles against which the tests check the
    kernels; this switch lets them call the very same stage functions.
    """
    global _FORCE_NUMPY
    previous = _FORCE_NUMPY
    _FORCE_NUMPY = True
    try:
        yield
    finally:
        _FORCE_NUMPY = previous


class _Stage:
    """A numeric stage: its kernel, the kernel's eligibility check, its NumPy formulation.

    Subclasses define ``is_usable_for``, ``compute`` and ``numpy`` as static
    methods with one signature, whose arguments ``run`` passes on by position.
    """

    @classmethod
    def run(cls, *args):
        if not _FORCE_NUMPY and cls.is_usable_for(*args):
            return cls.compute(*args)
        return cls.numpy(*args)


def _aligned(a, dtype=None):
    """``a`` as a C-contiguous array aligned for its element type.

    Copied (and converted to ``dtype`` when given) only when it is not one
    already.
    """
    if dtype is not None or type(a) is not np.ndarray:
        a = np.asarray(a, dtype=dtype)
    flags = a.flags
    if flags.c_contiguous and flags.aligned:
        return a
    return np.array(a, order="C")  # a new array is aligned


def _shares_memory(out, *inputs):
    """Whether the array ``out`` may share memory with an array among ``inputs``.

    The kernels write their outputs while they read their inputs and refuse
    an output that shares memory with one: such calls go to NumPy. Only the
    bounds of the arrays are compared (``np.may_share_memory``): no work in
    the size of the arrays, and arrays that merely interleave go to NumPy
    too, which gives the same answer.
    """
    return any(np.may_share_memory(out, a) for a in inputs if isinstance(a, np.ndarray))


def _is_f64(*arrays):
    return all(isinstance(a, np.ndarray) and a.dtype == np.float64 for a in arrays)


def _is_count(n):
    """Whether ``n`` is an integer (a bool is not)."""
    return isinstance(n, (numbers.Integral, np.integer)) and not isinstance(n, (bool, np.bool_))
