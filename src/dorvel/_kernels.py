"""Numeric stages of dorvel: compiled kernels beside their NumPy formulations.

Every stage is a small class in the manner of scikit-learn's pairwise
dispatchers: ``is_usable_for(...)`` tells whether the compiled kernel of
:mod:`dorvel._native` takes the arguments (dtypes, dimensions, index arrays,
memory layout), ``compute(...)`` runs that kernel and ``numpy(...)`` is the
NumPy formulation of the same stage. The stage's module-level function
(``smote_stack``, ``gather_stack``, ...) runs the kernel when it is usable
and the formulation otherwise; both give the same results bit for bit. The
kernels perform the element-wise IEEE operations of the formulation in the
same order, and whatever they cannot reproduce exactly (other dtypes,
NumPy's pairwise summation over a single position, bin edges out of order)
is left to NumPy.

Arrays that a float64 kernel reads are copied when they are not
C-contiguous or not aligned for their element type (NumPy can hand out
misaligned views, which the kernels refuse): before the call, or, for the
small blocks of the metric sums, once the kernel has refused them. The row
gathers read rows as bytes and take aligned and misaligned arrays alike.

The compiled core is part of every installation: when it cannot be
imported, importing this module fails with an ``ImportError`` that says how
to rebuild it. The NumPy formulations remain for the inputs the kernels do
not take and as the oracles of the tests, which run them through
``_numpy_only()``.

Callers make their random draws in their documented order. The stages
that draw themselves (``random_sample_into``, ``weighted_choice``,
``shuffle``, ...) make exactly the draws of the legacy ``RandomState``
method they stand for, in its order.
"""

import contextlib
import math
import numbers

import numpy as np

try:
    from . import _native
except ImportError as exc:  # pragma: no cover - tested in a subprocess
    raise ImportError(
        f"dorvel's compiled core (dorvel._native) cannot be imported: {exc}. "
        "It is built when dorvel is installed; rebuild it by reinstalling "
        "dorvel from its source tree ('pip install .', or 'make install' in a "
        "development checkout)."
    ) from exc

__all__ = []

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


def _index(idx):
    return _aligned(idx, np.int64)


def _order(order):
    if order is None:
        return np.empty(0, dtype=np.int64)
    return _index(order)


def _positions(*indices):
    """Whether every index array holds integers (positions, not masks).

    Positions must be non-negative: the kernels raise ``IndexError`` for a
    negative one, where NumPy would count it from the end.
    """
    for i in indices:
        if i is not None:
            i = i if isinstance(i, np.ndarray) else np.asarray(i)
            if i.dtype.kind not in "iu" or i.ndim != 1:
                return False
    return True


def _is_f64(*arrays):
    return all(isinstance(a, np.ndarray) and a.dtype == np.float64 for a in arrays)


def _is_plain(*arrays):
    """Whether every array holds fixed-size elements that can move as bytes."""
    return all(
        isinstance(a, np.ndarray) and a.ndim >= 1 and not a.dtype.hasobject for a in arrays
    )


def _is_count(n):
    """Whether ``n`` is an integer (a bool is not)."""
    return isinstance(n, (numbers.Integral, np.integer)) and not isinstance(n, (bool, np.bool_))


def _row_bytes(A):
    """The rows of C-contiguous ``A`` as a (n_rows, row width in bytes) uint8 view."""
    return A.reshape(A.shape[0], math.prod(A.shape[1:])).view(np.uint8)


def _no_rows(n_rows, dtype=np.float64):
    """A block of ``n_rows`` rows and no columns: a kernel's absent target."""
    return np.empty((n_rows, 0), dtype=dtype)


# ---------------------------------------------------------------------------
# SMOTE synthesis


def _numpy_smote_rows(X, base, neigh, alpha):
    base_rows = X[base]
    return base_rows + alpha[:, np.newaxis] * (X[neigh] - base_rows)


def _smote_parents_usable(X, base, neigh, alpha):
    return (
        _is_f64(X, alpha) and X.ndim == 2 and alpha.ndim == 1 and _positions(base, neigh)
    )


class _SmoteRows(_Stage):
    """The interpolated rows alone, written into ``out`` when given."""

    @staticmethod
    def is_usable_for(X, base, neigh, alpha, out=None):
        if not _smote_parents_usable(X, base, neigh, alpha):
            return False
        # The kernel writes each row as soon as it is computed: an ``out``
        # that shares memory with an input would change inputs still to be
        # read, where NumPy computes every row first.
        return out is None or (
            _is_f64(out)
            and out.flags.c_contiguous
            and out.flags.aligned
            and out.flags.writeable
            and not any(
                np.may_share_memory(out, a)
                for a in (X, base, neigh, alpha)
                if isinstance(a, np.ndarray)
            )
        )

    @staticmethod
    def compute(X, base, neigh, alpha, out=None):
        X, base = _aligned(X), _index(base)
        if out is None:
            out = np.empty((base.shape[0], X.shape[1]), dtype=np.float64)
        _native.smote_stack(
            X,
            _no_rows(X.shape[0]),
            base,
            _index(neigh),
            _aligned(alpha),
            _order(None),
            out,
            _no_rows(base.shape[0]),
        )
        return out

    @staticmethod
    def numpy(X, base, neigh, alpha, out=None):
        rows = _numpy_smote_rows(X, base, neigh, alpha)
        if out is None:
            return rows
        out[...] = rows
        return out


def smote_rows(X, base, neigh, alpha, out=None):
    """Interpolated rows ``X[base] + alpha[:, None] * (X[neigh] - X[base])``.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
    base, neigh : ndarray of shape (n_synthetic,)
    alpha : ndarray of shape (n_synthetic,)
    out : ndarray of shape (n_synthetic, n_columns), default=None
        Array to write the rows into; a new one is made when None.

    Returns
    -------
    ndarray of shape (n_synthetic, n_columns)
    """
    return _SmoteRows.run(np.asarray(X), base, neigh, np.asarray(alpha), out)


class _SmoteStack(_Stage):
    """``X`` (and ``y``) stacked on the synthetic rows, in ``order``, in one pass."""

    @staticmethod
    def is_usable_for(X, base, neigh, alpha, order=None, y=None, y_new=None):
        if not (_smote_parents_usable(X, base, neigh, alpha) and _positions(order)):
            return False
        if y is None:
            return True
        if y_new is None:  # targets interpolated like the features
            return _is_f64(y) and y.ndim == 2 and y.shape[0] == X.shape[0]
        return (
            _is_plain(y, y_new)
            and y.shape[0] == X.shape[0]
            and y.shape[1:] == y_new.shape[1:]
            and not np.result_type(y, y_new).hasobject
        )

    @staticmethod
    def compute(X, base, neigh, alpha, order=None, y=None, y_new=None):
        X, base, neigh = _aligned(X), _index(base), _index(neigh)
        alpha, order = _aligned(alpha), _order(order)
        n_rows = X.shape[0] + base.shape[0]
        X_out = np.empty((n_rows, X.shape[1]), dtype=np.float64)
        if y is not None and y_new is not None:
            dtype = np.result_type(y, y_new)
            y, y_new = _aligned(y, dtype), _aligned(y_new, dtype)
            y_out = np.empty((n_rows,) + y.shape[1:], dtype=dtype)
            _native.smote_stack_labels(
                X,
                _row_bytes(y),
                _row_bytes(y_new),
                base,
                neigh,
                alpha,
                order,
                X_out,
                _row_bytes(y_out),
            )
            return X_out, y_out
        if y is None:
            Y, Y_out = _no_rows(X.shape[0]), _no_rows(n_rows)
        else:
            Y = _aligned(y)
            Y_out = np.empty((n_rows, Y.shape[1]), dtype=np.float64)
        _native.smote_stack(X, Y, base, neigh, alpha, order, X_out, Y_out)
        return X_out if y is None else (X_out, Y_out)

    @staticmethod
    def numpy(X, base, neigh, alpha, order=None, y=None, y_new=None):
        def stacked(A, new_rows):
            out = np.concatenate([A, new_rows])
            return out if order is None else out[order]

        X_out = stacked(X, _numpy_smote_rows(X, base, neigh, alpha))
        if y is None:
            return X_out
        if y_new is None:
            y_new = _numpy_smote_rows(y, base, neigh, alpha)
        return X_out, stacked(y, y_new)


def smote_stack(X, base, neigh, alpha, order=None, *, y=None, y_new=None):
    """Stack ``X`` on its interpolated rows, optionally reordered, with its targets.

    The features are ``np.vstack([X, X[base] + alpha[:, None] * (X[neigh] -
    X[base])])`` taken in ``order`` (all rows when ``order`` is None). The
    targets, when ``y`` is given, are stacked the same way in the same pass:
    interpolated with the same parents and factors, or, when ``y_new`` is
    given, ``np.concatenate([y, y_new])`` (labels of any fixed-size dtype).

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
        Parent rows.
    base, neigh : ndarray of shape (n_synthetic,)
        Row positions of the two parents of every synthetic row.
    alpha : ndarray of shape (n_synthetic,)
        Interpolation factor of every synthetic row.
    order : ndarray of shape (n_samples + n_synthetic,), default=None
        Row order of the result.
    y : ndarray of shape (n_samples, n_outputs) or (n_samples,), default=None
        Targets of the parent rows; two-dimensional when they are
        interpolated.
    y_new : ndarray of shape (n_synthetic, ...), default=None
        Targets of the synthetic rows, when they are given rather than
        interpolated.

    Returns
    -------
    X_out : ndarray of shape (n_samples + n_synthetic, n_columns)
        Alone when ``y`` is None.
    y_out : ndarray of shape (n_samples + n_synthetic, ...)
    """
    return _SmoteStack.run(np.asarray(X), base, neigh, np.asarray(alpha), order, y, y_new)


# ---------------------------------------------------------------------------
# Row gathers (resampling, and growth without noise)


def _numpy_gather(A, source, order, keep):
    rows = A[source]
    if keep:
        rows = np.concatenate([A, rows])
    return rows if order is None else rows[order]


class _GatherStack(_Stage):
    """Rows of ``X`` (and ``y``) by position, as bytes, in one pass."""

    @staticmethod
    def is_usable_for(X, source, order=None, y=None, keep=True):
        # A copy of a non-contiguous X would double the peak memory: NumPy
        # gathers such an X itself. NumPy's concatenation (``keep``) gives
        # native byte order, which moving bytes cannot: such arrays go to
        # NumPy as well.
        return (
            _is_plain(X)
            and X.flags.c_contiguous
            and (not keep or X.dtype.isnative)
            and (
                y is None
                or (
                    _is_plain(y)
                    and y.shape[0] == X.shape[0]
                    and (not keep or y.dtype.isnative)
                )
            )
            and _positions(source, order)
        )

    @staticmethod
    def compute(X, source, order=None, y=None, keep=True):
        source = _index(source)
        n_rows = (X.shape[0] if keep else 0) + source.shape[0]
        X_out = np.empty((n_rows,) + X.shape[1:], dtype=X.dtype)
        if y is None:
            Y, Y_out = _no_rows(X.shape[0], np.uint8), _no_rows(n_rows, np.uint8)
        else:
            y = np.ascontiguousarray(y)
            y_out = np.empty((n_rows,) + y.shape[1:], dtype=y.dtype)
            Y, Y_out = _row_bytes(y), _row_bytes(y_out)
        _native.gather_stack(
            _row_bytes(X), Y, source, _order(order), keep, _row_bytes(X_out), Y_out
        )
        return X_out if y is None else (X_out, y_out)

    @staticmethod
    def numpy(X, source, order=None, y=None, keep=True):
        X_out = _numpy_gather(X, source, order, keep)
        return X_out if y is None else (X_out, _numpy_gather(y, source, order, keep))


def gather_stack(X, source, order=None, *, y=None, keep=True):
    """Rows of ``X`` (and of ``y``) by position, in one pass.

    Returns ``np.concatenate([X, X[source]])[order]`` when ``keep`` is true,
    ``X[source][order]`` otherwise (without ``[order]`` when ``order`` is
    None), and the same rows of ``y`` when it is given: the values and dtype
    of NumPy's own indexing, each output row written once.

    Parameters
    ----------
    X : ndarray of shape (n_samples, ...)
    source : ndarray of shape (n_drawn,)
        Row positions of the drawn rows.
    order : ndarray of int, default=None
        Row order of the result: a permutation of its rows.
    y : ndarray of shape (n_samples, ...), default=None
        Targets gathered with the same rows.
    keep : bool, default=True
        Whether the result starts with all rows of ``X``.

    Returns
    -------
    X_out : ndarray
        Alone when ``y`` is None.
    y_out : ndarray
    """
    return _GatherStack.run(np.asarray(X), source, order, y, keep)


# ---------------------------------------------------------------------------
# Draws with replacement by probability

_P_TOLERANCE = 0.5 * float(np.sqrt(np.finfo(np.float64).eps))


def _weighted_population(rng, a, size, p):
    """The population size of a weighted draw the kernels can make, or None.

    The kernels take a legacy ``RandomState`` (its subclasses and other
    generators may draw otherwise), an integer or one-dimensional array
    population of 1 to 2**32 - 1 members, an integer ``size`` of at least 1
    and float64 probabilities, one per member, that NumPy's own checks
    accept: none negative or NaN and a sum off 1 by at most half their
    tolerance (the kernel sums in another order than NumPy).
    """
    if type(rng) is not np.random.RandomState:
        return None
    if not _is_count(size):
        return None
    if _is_count(a):
        n = int(a)
    elif type(a) is np.ndarray and a.ndim == 1:
        n = a.shape[0]
    else:
        return None
    if not (
        size >= 1
        and _is_f64(p)
        and p.ndim == 1
        and p.shape[0] == n
        and 1 <= n < 2**32
        # NaN, for a negative or NaN entry, fails the test.
        and abs(_native.probability_sum(_aligned(p)) - 1.0) <= _P_TOLERANCE
    ):
        return None
    return n


def _on_legacy_state(rng, kernel):
    """Run ``kernel(key, pos)`` on the MT19937 state of ``rng``; whether it ran.

    The kernel draws from a copy of the state, read with
    ``rng.get_state(legacy=False)``: the 624 words of the key (which it
    advances in place) and the position in them; it returns the new
    position, and the advanced state goes back with ``rng.set_state`` (a
    cached Gaussian stays as it was). All of it happens under the
    generator's own lock, as NumPy's methods hold it while they draw, so no
    other thread draws in between. False, with nothing drawn, for a
    generator over another bit generator: the caller then draws through
    NumPy, after this has released the lock (which need not be reentrant).
    """
    lock = getattr(getattr(rng, "_bit_generator", None), "lock", None)
    if lock is None:
        return False
    with lock:
        # The state tells the bit generator: read it once, here.
        state = rng.get_state(legacy=False)
        if state["bit_generator"] != "MT19937":
            return False
        mt = state["state"]
        key = np.array(mt["key"], dtype=np.uint32)
        mt["pos"] = kernel(key, int(mt["pos"]))
        mt["key"] = key
        rng.set_state(state)
    return True


# Below this many draws NumPy's own random_sample is faster: moving the
# generator's state out and back in takes a few tens of microseconds.
_RANDOM_SAMPLE_MIN_DRAWS = 16_000


class _RandomSample(_Stage):
    """``u[...] = rng.random_sample(len(u))``: the same draws, the same final state.

    The legacy generator draws each float64 from two successive 32-bit
    outputs ``a`` and ``b`` of MT19937 as
    ``((a >> 5) * 67108864.0 + (b >> 6)) / 9007199254740992.0``. The kernel
    makes those draws on the generator's state as :func:`shuffle` does. It
    takes a ``RandomState`` over MT19937 and a writeable, aligned,
    C-contiguous float64 array of at least ``_RANDOM_SAMPLE_MIN_DRAWS``
    entries; other generators and arrays go to ``rng.random_sample``.
    """

    @staticmethod
    def is_usable_for(rng, u):
        return (
            type(rng) is np.random.RandomState
            and type(u) is np.ndarray
            and u.dtype == np.float64
            and u.ndim == 1
            and u.shape[0] >= _RANDOM_SAMPLE_MIN_DRAWS
            and u.flags.c_contiguous
            and u.flags.aligned
            and u.flags.writeable
        )

    @staticmethod
    def compute(rng, u):
        if not _on_legacy_state(rng, lambda key, pos: _native.legacy_random_sample(key, pos, u)):
            _RandomSample.numpy(rng, u)

    @staticmethod
    def numpy(rng, u):
        u[...] = rng.random_sample(u.shape[0])


def random_sample_into(rng, u):
    """Fill ``u`` with the draws of ``rng.random_sample(len(u))``.

    The same draws, and the same state of ``rng`` afterwards; like NumPy's
    method it holds the generator's lock while it draws.

    Parameters
    ----------
    rng : numpy.random.RandomState
    u : ndarray of shape (n,), float64
    """
    _RandomSample.run(rng, u)


def _positions_out(out, size):
    """Whether ``out`` can take ``size`` drawn positions."""
    return (
        type(out) is np.ndarray
        and out.dtype == np.int64
        and out.shape == (size,)
        and out.flags.c_contiguous
        and out.flags.aligned
        and out.flags.writeable
    )


def _members(a, idx):
    """The members of population ``a`` at positions ``idx``, as ``choice`` returns them.

    The positions themselves (as C longs) for an integer population.
    """
    idx = idx.astype(np.long, copy=False)
    return a[idx] if isinstance(a, np.ndarray) else idx


class _WeightedChoice(_Stage):
    """``rng.choice(a, size=size, replace=True, p=p)``: the same draws, the same result.

    The legacy generator's method (frozen with the legacy random stream)
    forms the cumulative distribution ``cdf = p.cumsum(); cdf /= cdf[-1]``,
    draws ``random_sample(size)`` and looks every draw up with
    ``cdf.searchsorted(draws, side="right")``. The compiled kernel forms the
    same cumulative distribution (the same running sum and divisions) and
    finds the same positions through a look-up table instead of a binary
    search over the whole array; the generator draws exactly as it does in
    ``choice`` (compiled, for MT19937). Probabilities that NumPy's own
    checks could refuse (negative, NaN, a sum off 1 by more than half their
    tolerance), other generators and other arguments go to ``rng.choice``
    itself.
    """

    @staticmethod
    def is_usable_for(rng, a, size, p, out=None, overwrite_p=False):
        return _weighted_population(rng, a, size, p) is not None

    @staticmethod
    def compute(rng, a, size, p, out=None, overwrite_p=False):
        given = p
        p = _aligned(p)
        idx = np.empty(int(size), dtype=np.int64) if out is None else out
        # The draws first, then the kernel writes every position over its
        # own draw.
        draws = idx.view(np.float64)
        random_sample_into(rng, draws)
        # A copy made here is working memory too (a view of the caller's
        # memory, such as the plain view of a subclass, is not).
        own = overwrite_p or not np.may_share_memory(p, given)
        cdf = p if own and p.flags.writeable else np.empty(p.shape[0])
        _native.weighted_draws(p, draws, cdf, idx)
        return idx if out is not None else _members(a, idx)

    @staticmethod
    def numpy(rng, a, size, p, out=None, overwrite_p=False):
        drawn = rng.choice(a, size=size, replace=True, p=p)
        if out is None:
            return drawn
        out[...] = drawn
        return out


def weighted_choice(rng, a, size, p, *, out=None, overwrite_p=False):
    """``rng.choice(a, size=size, replace=True, p=p)``, faster on large inputs.

    The same draws from ``rng`` and the same result as the legacy method.

    Parameters
    ----------
    rng : numpy.random.RandomState
    a : int or ndarray of shape (n,)
        The population: ``range(a)`` or the entries of ``a``.
    size : int
        Number of draws.
    p : ndarray of shape (n,)
        Probability of every member of the population.
    out : ndarray of shape (size,), default=None
        For an integer ``a``: a writeable, aligned, C-contiguous int64
        array into which the drawn positions are written; it is returned.
    overwrite_p : bool, default=False
        Whether ``p`` may serve as working memory: its values are undefined
        afterwards.

    Returns
    -------
    ndarray of shape (size,)

    Raises
    ------
    ValueError
        If ``out`` is given for a population that is not an integer, or is
        not such an array of shape ``(size,)``.
    """
    if out is not None and not (_is_count(a) and _is_count(size) and _positions_out(out, size)):
        raise ValueError(
            "out must be a writeable, aligned, C-contiguous int64 array of shape "
            "(size,), for an integer population"
        )
    return _WeightedChoice.run(rng, a, size, p, out, overwrite_p)


# ---------------------------------------------------------------------------
# Draws without replacement by probability


class _WeightedChoiceWithoutReplacement(_Stage):
    """``rng.choice(a, size=size, replace=False, p=p)``: the same draws, the same result.

    The legacy generator's method (frozen with the legacy random stream)
    draws in rounds until it holds ``size`` distinct positions: each round
    draws ``random_sample(size - found)``, sets the probabilities of the
    positions found so far to zero, looks the draws up as a draw with
    replacement does (``cdf = np.cumsum(p); cdf /= cdf[-1]``, then
    ``cdf.searchsorted(draws, side="right")``) and appends the positions it
    has not found yet, in order of their first occurrence (NumPy's
    ``unique`` with ``return_index``, sorted back into draw order). The
    compiled kernels make each look-up as :func:`weighted_choice` does and
    keep the first occurrences with a bitmap of the population instead of a
    sort; the generator draws exactly as it does in ``choice``. Arguments
    the kernels do not take (see :func:`weighted_choice`) and a ``size``
    larger than the population or than its number of positive
    probabilities go to ``rng.choice`` itself, with NumPy's errors.
    """

    @staticmethod
    def is_usable_for(rng, a, size, p):
        n = _weighted_population(rng, a, size, p)
        return n is not None and size <= n and np.count_nonzero(p > 0) >= size

    @staticmethod
    def compute(rng, a, size, p):
        size = int(size)
        p = np.array(p, order="C")  # zeroed where found, round by round
        n = p.shape[0]
        cdf = np.empty(n)
        seen = np.zeros((n + 7) // 8, dtype=np.uint8)
        found = np.empty(size, dtype=np.int64)
        rounds = np.empty(size, dtype=np.int64)
        n_found = 0
        while n_found < size:
            # The round's draws first, then the kernel writes every position
            # over its own draw.
            drawn = rounds[: size - n_found]
            draws = drawn.view(np.float64)
            random_sample_into(rng, draws)
            _native.weighted_draws(p, draws, cdf, drawn)
            n_found = _native.new_draws(drawn, seen, p, found, n_found)
        return _members(a, found)

    @staticmethod
    def numpy(rng, a, size, p):
        return rng.choice(a, size=size, replace=False, p=p)


def weighted_choice_without_replacement(rng, a, size, p):
    """``rng.choice(a, size=size, replace=False, p=p)``, faster on large inputs.

    The same draws from ``rng``, the same result and the same errors as the
    legacy method.

    Parameters
    ----------
    rng : numpy.random.RandomState
    a : int or ndarray of shape (n,)
        The population: ``range(a)`` or the entries of ``a``.
    size : int
        Number of distinct members drawn.
    p : ndarray of shape (n,)
        Probability of every member of the population.

    Returns
    -------
    ndarray of shape (size,)
    """
    return _WeightedChoiceWithoutReplacement.run(rng, a, size, p)


# ---------------------------------------------------------------------------
# Gaussian growth path


def _numpy_gaussian_stack(X, source, noise=None, order=None):
    new_rows = X[source].copy()
    if noise is not None:
        new_rows = new_rows.astype(np.float64)
        new_rows += noise
    stacked = np.vstack([X, new_rows])
    if order is not None:
        stacked = stacked[order]
    return stacked


class _GaussianStack(_Stage):
    """``X`` stacked on noisy copies of its rows, in ``order``, in one pass."""

    @staticmethod
    def is_usable_for(X, source, noise=None, order=None):
        if X.ndim != 2 or not _positions(source, order):
            return False
        if noise is None:
            return _GatherStack.is_usable_for(X, source, order)
        return _is_f64(X, noise) and noise.shape == (np.shape(source)[0], X.shape[1])

    @staticmethod
    def compute(X, source, noise=None, order=None):
        if noise is None:
            return _GatherStack.compute(X, source, order)
        X, source = _aligned(X), _index(source)
        out = np.empty((X.shape[0] + source.shape[0], X.shape[1]), dtype=np.float64)
        _native.gaussian_stack(X, source, _aligned(noise), _order(order), out)
        return out

    numpy = staticmethod(_numpy_gaussian_stack)


def gaussian_stack(X, source, noise=None, order=None):
    """Stack ``X`` on copies of its rows ``source``, with optional noise.

    Returns ``np.vstack([X, X[source] (+ noise)])`` taken in ``order``. With
    noise the copied rows are cast to float64 before the noise is added, so
    the result is float64; without noise it keeps the dtype of ``X``.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
    source : ndarray of shape (n_new,)
        Row positions of the copied rows.
    noise : ndarray of shape (n_new, n_columns), default=None
        Noise added to the copied rows.
    order : ndarray of shape (n_samples + n_new,), default=None
        Row order of the result.

    Returns
    -------
    ndarray of shape (n_samples + n_new, n_columns)
    """
    X = np.asarray(X)
    return _GaussianStack.run(X, source, None if noise is None else np.asarray(noise), order)


def noise_scale(X, source, std):
    """Per-cell scale of relative noise: ``np.abs(X[source] * std)``.

    Plain NumPy (a compiled pass was not worth its upkeep): the product and
    the absolute value are taken in place on the gathered rows whenever the
    product keeps their dtype, so the result is the only array made.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_columns)
    source : ndarray of shape (n_new,)
    std : real scalar

    Returns
    -------
    ndarray of shape (n_new, n_columns)
    """
    rows = np.asarray(X)[source]
    if np.result_type(rows, std) != rows.dtype:
        return np.abs(rows * std)
    np.multiply(rows, std, out=rows)
    return np.abs(rows, out=rows)


# ---------------------------------------------------------------------------
# Shuffles with the legacy generator's draws

# Below this length NumPy's own shuffle is faster: moving the generator's
# state out and back in through its public API takes a few tens of
# microseconds.
_SHUFFLE_MIN_ITEMS = 8_000


class _Shuffle(_Stage):
    """``rng.shuffle(x)``: the same draws, the same order, the same final state.

    The legacy generator shuffles a one-dimensional array by Fisher-Yates
    (for i from n - 1 down to 1, swap items i and a j drawn uniformly in
    [0, i] by masked rejection from its MT19937 outputs). The kernel makes
    those draws from a copy of the generator's state, taken with
    ``rng.get_state(legacy=False)``, and hands the advanced state back with
    ``rng.set_state`` (a cached Gaussian stays as it was), under the
    generator's lock. It takes long,
    writeable, aligned, C-contiguous arrays of 8-byte items (index arrays)
    of a ``RandomState`` over MT19937; other arrays and generators, a
    ``RandomState`` over another bit generator included, go to
    ``rng.shuffle`` itself.
    """

    @staticmethod
    def is_usable_for(rng, x):
        if type(rng) is not np.random.RandomState or type(x) is not np.ndarray:
            return False
        flags = x.flags
        return (
            x.ndim == 1
            and x.shape[0] >= _SHUFFLE_MIN_ITEMS
            and x.dtype.itemsize == 8
            and not x.dtype.hasobject
            and flags.c_contiguous
            and flags.aligned
            and flags.writeable
        )

    @staticmethod
    def compute(rng, x):
        items = x.view(np.uint64)
        if not _on_legacy_state(rng, lambda key, pos: _native.legacy_shuffle(items, key, pos)):
            _Shuffle.numpy(rng, x)

    @staticmethod
    def numpy(rng, x):
        rng.shuffle(x)


def shuffle(rng, x):
    """Shuffle ``x`` in place as ``rng.shuffle(x)`` does, faster on long index arrays.

    The same draws from ``rng``, the same order of ``x`` and the same state
    of ``rng`` afterwards; like ``rng.shuffle``, it holds the generator's
    lock while it draws.

    Parameters
    ----------
    rng : numpy.random.RandomState
    x : ndarray or mutable sequence
    """
    _Shuffle.run(rng, x)


def permutation(rng, n):
    """``rng.permutation(n)`` for an integer ``n``: ``np.arange(n)``, shuffled.

    Parameters
    ----------
    rng : numpy.random.RandomState
    n : int

    Returns
    -------
    ndarray of shape (n,)
    """
    if not _is_count(n):
        return rng.permutation(n)
    order = np.arange(n)
    shuffle(rng, order)
    return order


def choice_without_replacement(rng, n, size, p=None):
    """``rng.choice(n, size=size, replace=False, p=p)`` for integers ``n`` and ``size``.

    Without probabilities the legacy generator draws a permutation of
    ``range(n)`` and returns its first ``size`` entries: that permutation is
    drawn by :func:`permutation`. With probabilities the draws are those of
    :func:`weighted_choice_without_replacement`. Anything else goes to
    ``rng.choice``.

    Parameters
    ----------
    rng : numpy.random.RandomState
    n : int
    size : int
    p : ndarray of shape (n,), default=None

    Returns
    -------
    ndarray of shape (size,)
    """
    if (
        p is None
        and _is_count(n)
        and _is_count(size)
        and 0 <= size <= n
        and n >= 1
    ):
        return permutation(rng, n)[:size]
    if p is not None:
        return weighted_choice_without_replacement(rng, n, size, p)
    return rng.choice(n, size=size, replace=False, p=p)


# ---------------------------------------------------------------------------
# Histogram weights

_GEOMETRIC_FLOOR = 1e-12


def _inverse_counts(hist, smoothing_coeff):
    smoothed_hist = hist.astype(float) + float(smoothing_coeff)
    return 1.0 / smoothed_hist


def _numpy_bin_weights(values, hist, bin_edges, smoothing_coeff):
    values = np.asarray(values)
    if len(hist) == 0:
        return np.ones(values.shape[0], dtype=float)
    bin_idx = np.searchsorted(bin_edges, values, side="right") - 1
    bin_idx = np.clip(bin_idx, 0, len(hist) - 1)
    return _inverse_counts(hist, smoothing_coeff)[bin_idx]


def histogram_weights(values, hist, bin_edges, smoothing_coeff):
    """Inverse smoothed count of the histogram bin of every value.

    The bin of a value is its insertion position among ``bin_edges`` (NumPy's
    ``searchsorted`` with ``side="right"``) minus one, clipped to the bins:
    the last bin is closed, values outside the edges go to the first or last
    bin and NaN goes to the last. Without bins every weight is 1.0.

    Parameters
    ----------
    values : array-like of shape (n_values,)
    hist : ndarray of shape (n_bins,)
        Bin counts.
    bin_edges : ndarray of shape (n_bins + 1,)
    smoothing_coeff : float
        Added to every count before inversion.

    Returns
    -------
    ndarray of shape (n_values,), float64
    """
    columns = [(np.asarray(values), None, hist, bin_edges)]
    return _HistogramRowWeights.run(columns, smoothing_coeff, "mean", True)


class _Histogram(_Stage):
    """``np.histogram(values, bins)``: the same counts and edges.

    For a number of bins or the name of a bin estimator NumPy's histogram
    spaces the bins evenly (``np.histogram_bin_edges`` gives their edges,
    and every error of NumPy's own) and counts the values with a formula of
    its own, not a search among the edges; the kernel counts with that same
    formula. It takes one-dimensional float64 values, copied first when
    they are not contiguous and aligned (as ``np.histogram`` flattens them
    into a copy); other values and arrays of edges go to ``np.histogram``
    itself.
    """

    @staticmethod
    def is_usable_for(values, bins):
        return (
            type(values) is np.ndarray
            and values.dtype == np.float64
            and values.ndim == 1
            and (isinstance(bins, str) or _is_count(bins))
        )

    @staticmethod
    def compute(values, bins):
        values = _aligned(values)
        edges = np.histogram_bin_edges(values, bins)
        span = edges[-1] - edges[0]
        if not (np.isfinite(span) and span > 0):
            return _Histogram.numpy(values, bins)
        hist = np.zeros(edges.shape[0] - 1, dtype=np.intp)
        _native.bin_counts(values, edges, hist)
        return hist, edges

    @staticmethod
    def numpy(values, bins):
        return np.histogram(values, bins=bins)


def histogram(values, bins):
    """``np.histogram(values, bins=bins)``, faster for evenly spaced bins.

    Parameters
    ----------
    values : array-like of shape (n_values,)
    bins : int, str or array-like
        As for :func:`numpy.histogram`.

    Returns
    -------
    hist : ndarray of shape (n_bins,)
    bin_edges : ndarray of shape (n_bins + 1,)
    """
    return _Histogram.run(values, bins)


def _check_agg(agg):
    if agg not in ("mean", "max", "geometric"):
        raise ValueError(f"Unsupported agg='{agg}'. Expected one of ['geometric','mean','max']")


def aggregate_weight_vectors(weight_vectors, agg):
    """Combine per-column weight vectors into one weight per row.

    Arithmetic mean ("mean"), maximum ("max") or geometric mean with a floor
    of 1e-12 under every factor ("geometric") of the stacked vectors. The
    floor and the logarithms are taken in place on the function's own stack,
    so no further (n_vectors, n_rows) temporaries are held.

    Parameters
    ----------
    weight_vectors : sequence of ndarray of shape (n_rows,)
    agg : {"mean", "max", "geometric"}

    Returns
    -------
    ndarray of shape (n_rows,) or None
        None when ``weight_vectors`` is empty (``agg`` is then not checked).
    """
    if len(weight_vectors) == 0:
        return None
    W = np.vstack(weight_vectors)
    _check_agg(agg)
    if agg == "mean":
        return np.mean(W, axis=0)
    if agg == "max":
        return np.max(W, axis=0)
    W = np.maximum(W, _GEOMETRIC_FLOOR, out=W if W.dtype.kind == "f" else None)
    np.log(W, out=W)
    return np.exp(np.mean(W, axis=0))


def _numpy_histogram_row_weights(columns, smoothing_coeff, agg):
    vectors = []
    for data, j, hist, bin_edges in columns:
        values = data if j is None else data[:, j]
        vectors.append(_numpy_bin_weights(values, hist, bin_edges, smoothing_coeff))
    return aggregate_weight_vectors(vectors, agg)


def _exact_in_float64(dtype):
    return (dtype.kind == "f" and dtype.itemsize <= 8) or (
        dtype.kind in "iu" and dtype.itemsize <= 4
    )


def _compares_as_float64(values_dtype, edges_dtype):
    """Whether searchsorted gives the same answers on float64 copies.

    True when NumPy itself compares in float64 (the common type of the two is
    float64) or when both convert to float64 exactly, which keeps every
    comparison as it was.
    """
    if values_dtype.kind not in "iuf" or edges_dtype.kind not in "iuf":
        return False
    if np.result_type(values_dtype, edges_dtype) == np.float64:
        return True
    return _exact_in_float64(values_dtype) and _exact_in_float64(edges_dtype)


def _edges_usable(values_dtype, hist, bin_edges):
    """Whether the kernel bins a column as NumPy's ``searchsorted`` does.

    Not when the edges are out of order or hold NaN: NumPy then decides
    where each value goes.
    """
    hist = np.asarray(hist)
    bin_edges = np.asarray(bin_edges)
    if hist.ndim != 1 or bin_edges.ndim != 1 or hist.dtype.kind not in "iuf":
        return False
    if len(hist) == 0:
        return True
    if bin_edges.shape[0] != hist.shape[0] + 1:
        return False
    if not _compares_as_float64(values_dtype, bin_edges.dtype):
        return False
    edges = bin_edges.astype(np.float64, copy=False)
    return bool((edges[1:] >= edges[:-1]).all())  # false for NaN too


def _native_table(hist, bin_edges, smoothing_coeff, agg):
    """Float64 edges and weight table of a column that the kernel bins."""
    hist = np.asarray(hist)
    if len(hist) == 0:
        table = np.ones(1, dtype=float)
        edges = np.zeros(2, dtype=np.float64)
    else:
        edges = _aligned(bin_edges, np.float64)
        table = _inverse_counts(hist, smoothing_coeff)
    if agg == "geometric":
        table = np.log(np.maximum(table, _GEOMETRIC_FLOOR))
    return edges, table


def _column_values(data, j):
    """The values of one listed column when the kernel can bin them, else None."""
    if not isinstance(data, np.ndarray) or data.dtype.kind not in "iuf":
        return None
    if j is None:
        return data if data.ndim == 1 else None
    if (
        data.ndim != 2
        or isinstance(j, (bool, np.bool_))
        or not isinstance(j, (numbers.Integral, np.integer))
        or not -data.shape[1] <= j < data.shape[1]
    ):
        return None
    return data[:, j]


class _HistogramRowWeights(_Stage):
    """Binning of every listed column and aggregation per row, in O(n_rows) memory.

    With ``single`` true the one listed column's weights are returned as
    they are (no aggregation).
    """

    @staticmethod
    def is_usable_for(columns, smoothing_coeff, agg, single=False):
        n_rows = None
        for data, j, hist, bin_edges in columns:
            values = _column_values(data, j)
            if values is None or not _edges_usable(data.dtype, hist, bin_edges):
                return False
            if n_rows is None:
                n_rows = values.shape[0]
            elif values.shape[0] != n_rows:
                return False
        # A single row is reduced by NumPy's pairwise summation: leave it to NumPy.
        return n_rows is not None and (n_rows >= 2 or len(columns) == 1)

    @staticmethod
    def compute(columns, smoothing_coeff, agg, single=False):
        # A float64 matrix in C order is read in place, column by column of
        # the list; any other column is copied to float64 on its own.
        groups = []
        for data, j, hist, bin_edges in columns:
            edges, table = _native_table(hist, bin_edges, smoothing_coeff, agg)
            if (
                j is not None
                and data.dtype == np.float64
                and data.flags.c_contiguous
                and data.flags.aligned
            ):
                matrix, col = data, int(j) % data.shape[1]
            else:
                values = _column_values(data, j)
                matrix, col = _aligned(values, np.float64).reshape(-1, 1), 0
            if not groups or groups[-1][0] is not matrix:
                groups.append((matrix, [], [], []))
            groups[-1][1].append(col)
            groups[-1][2].append(edges)
            groups[-1][3].append(table)
        acc = np.empty(groups[0][0].shape[0], dtype=np.float64)
        combine = "max" if agg == "max" else "sum"
        for g, (matrix, cols, edges, tables) in enumerate(groups):
            _native.histogram_accumulate(matrix, cols, edges, tables, combine, g > 0, acc)
        if single:
            return acc
        if agg in ("mean", "geometric"):
            np.true_divide(acc, len(columns), out=acc)
        if agg == "geometric":
            np.exp(acc, out=acc)
        return acc

    @staticmethod
    def numpy(columns, smoothing_coeff, agg, single=False):
        if single:
            data, j, hist, bin_edges = columns[0]
            values = data if j is None else data[:, j]
            return _numpy_bin_weights(values, hist, bin_edges, smoothing_coeff)
        return _numpy_histogram_row_weights(columns, smoothing_coeff, agg)


def histogram_row_weights(columns, smoothing_coeff, agg):
    """Per-row histogram weights of several columns, aggregated.

    Every column contributes the inverse smoothed count of the bin of each of
    its values (see :func:`histogram_weights`); the per-column weights are
    combined per row by their arithmetic mean ("mean"), their maximum
    ("max") or their geometric mean with a floor of 1e-12 under every factor
    ("geometric"), column by column in list order. Memory stays O(n_rows).

    Parameters
    ----------
    columns : list of tuple (data, j, hist, bin_edges)
        ``data[:, j]`` (or ``data`` itself when ``j`` is None) are the values
        of the column, ``hist`` and ``bin_edges`` its histogram.
    smoothing_coeff : float
    agg : {"mean", "max", "geometric"}

    Returns
    -------
    ndarray of shape (n_rows,) or None
        None when ``columns`` is empty.
    """
    if len(columns) == 0:
        return None
    _check_agg(agg)
    return _HistogramRowWeights.run(columns, smoothing_coeff, agg)


# ---------------------------------------------------------------------------
# Mixture-of-experts confidence routing

_AGGREGATIONS = ("simple", "inverse_variance", "mixture")


def _numpy_moe_route(all_preds, all_stds, n_active, method, epsilon):
    if all_stds.ndim == 3:
        mean_stds = np.mean(all_stds, axis=2)
        active_indices = np.argsort(mean_stds, axis=0, kind="stable")[:n_active, :]
        gather_idx = active_indices[:, :, None]
        means = np.take_along_axis(all_preds, gather_idx, axis=0)
        stds = np.take_along_axis(all_stds, gather_idx, axis=0)
    else:
        active_indices = np.argsort(all_stds, axis=0, kind="stable")[:n_active, :]
        means = np.take_along_axis(all_preds, active_indices, axis=0)
        stds = np.take_along_axis(all_stds, active_indices, axis=0)
    if method == "simple":
        return simple_aggregation(means, stds)
    if method == "inverse_variance":
        return inverse_variance_aggregation(means, stds, epsilon)
    return mixture_aggregation(means, stds, epsilon)


def simple_aggregation(means, stds):
    """Mean of the means; root mean square of the standard deviations.

    ``means`` and ``stds`` have the expert axis first; the results drop it.
    """
    return np.mean(means, axis=0), np.sqrt(np.mean(stds**2, axis=0))


def inverse_variance_aggregation(means, stds, epsilon):
    """Means weighted by ``1 / (variance + epsilon)`` per position."""
    variances = stds**2
    inv_variances = 1.0 / (variances + epsilon)
    weights = inv_variances / np.sum(inv_variances, axis=0, keepdims=True)
    final_mean = np.sum(weights * means, axis=0)
    final_variance = 1.0 / np.sum(inv_variances, axis=0)
    return final_mean, np.sqrt(final_variance)


def mixture_aggregation(means, stds, epsilon, weights=None):
    """Mean and spread of the weighted mixture of the experts' answers.

    ``weights`` is None (equal weights) or one weight per expert, divided by
    their sum. The variance is ``sum_k w_k * (v_k + (m_k - mean)**2)``,
    floored at ``epsilon``.
    """
    variances = stds**2
    n_experts = means.shape[0]
    if weights is None:
        weights = np.ones(n_experts) / n_experts
    else:
        weights = np.asarray(weights)
        weights = weights / np.sum(weights)
    weights = weights.reshape((-1,) + (1,) * (means.ndim - 1))
    final_mean = np.sum(weights * means, axis=0)
    final_variance = np.sum(weights * (variances + (means - final_mean) ** 2), axis=0)
    final_variance = np.maximum(final_variance, epsilon)
    return final_mean, np.sqrt(final_variance)


def moe_route(all_preds, all_stds, n_active, method, epsilon):
    """Confidence routing: combine, per sample, the least uncertain experts.

    For every sample the ``n_active`` experts with the smallest standard
    deviation (averaged over the outputs for multi-output experts; NaN last,
    ties in expert order) are combined by ``method``: "simple" (mean and
    root mean square), "inverse_variance" (weights 1 / (s**2 + epsilon)) or
    "mixture" (equal weights; the mixture variance, the weighted sum of
    ``s**2 + (mean_k - mean)**2``, floored at ``epsilon``).

    Parameters
    ----------
    all_preds, all_stds : ndarray of shape (n_experts, n_samples[, n_outputs])
    n_active : int
    method : {"simple", "inverse_variance", "mixture"}
    epsilon : float

    Returns
    -------
    mean, std : ndarray of shape (n_samples[, n_outputs])
    """
    if method not in _AGGREGATIONS:
        raise ValueError(f"Unknown aggregation method: {method}")
    return _MoeRoute.run(np.asarray(all_preds), np.asarray(all_stds), n_active, method, epsilon)


class _MoeRoute(_Stage):
    """Confidence routing and aggregation per sample, in one pass."""

    @staticmethod
    def is_usable_for(all_preds, all_stds, n_active, method, epsilon):
        return (
            _is_f64(all_preds, all_stds)
            and all_preds.shape == all_stds.shape
            and all_preds.ndim in (2, 3)
            and all_preds.shape[0] >= 1
            and isinstance(n_active, (numbers.Integral, np.integer))
            and not isinstance(n_active, (bool, np.bool_))
            and n_active >= 1
            and isinstance(epsilon, (numbers.Real, np.floating))
            and not isinstance(epsilon, (bool, np.bool_, np.longdouble))
            and np.prod(all_preds.shape[1:]) >= 2
        )

    @staticmethod
    def compute(all_preds, all_stds, n_active, method, epsilon):
        if all_preds.ndim == 3:
            key = np.empty((0, 0), dtype=np.float64)  # the kernel averages the outputs
            means, stds = all_preds, all_stds
        else:
            key = all_stds
            means, stds = all_preds[:, :, None], all_stds[:, :, None]
        n_samples, n_outputs = means.shape[1], means.shape[2]
        out_mean = np.empty((n_samples, n_outputs), dtype=np.float64)
        out_std = np.empty((n_samples, n_outputs), dtype=np.float64)
        _native.moe_route(
            _aligned(means),
            _aligned(stds),
            _aligned(key),
            int(n_active),
            method,
            float(epsilon),
            out_mean,
            out_std,
        )
        if all_preds.ndim == 2:
            return out_mean.reshape(n_samples), out_std.reshape(n_samples)
        return out_mean, out_std

    numpy = staticmethod(_numpy_moe_route)


# ---------------------------------------------------------------------------
# Metric sums over blocks of rows
#
# The metrics of dorvel.metrics walk their rows in blocks and carry their
# sums from block to block in a small state array. Every column of a block
# is summed as ``np.add.reduce`` sums a contiguous run (pairwise); running
# sums grow by Neumaier's compensated addition. Each stage returns the
# values of its running sums as a list of floats, or None once a value of
# the state is not finite. The kernels commit a block only when the whole
# state stays finite; a block that would make it non-finite is left to the
# NumPy formulation, which ends in the same state and issues NumPy's own
# floating-point warnings on the way.

_ERROR_TERMS = ("abs", "sq", "ape")


def _numpy_column_sums(values):
    """Sum of each column of ``values``, each summed as a contiguous run."""
    return np.add.reduce(np.ascontiguousarray(values.T), axis=1)


def _numpy_compensated_add(total, comp, x):
    """Add ``x`` into ``total`` in place, Neumaier's correction into ``comp``.

    A sum that is no longer finite keeps the correction it had, so that its
    value ``total + comp`` is what plain addition gives. Only the
    bookkeeping is silenced: an overflow or a non-finite value has already
    shown in the terms or their sums.
    """
    with np.errstate(invalid="ignore", over="ignore"):
        t = total + x
        correction = np.where(np.abs(total) >= np.abs(x), (total - t) + x, (x - t) + total)
        comp[...] = np.where(np.isfinite(t), comp + correction, comp)
    total[...] = t


def _weighted(terms, w):
    return terms if w is None else terms * w[:, np.newaxis]


def _weight_sum(T, w):
    return float(T.shape[0]) if w is None else float(np.add.reduce(w))


_F64 = np.dtype(np.float64)


def _metric_block_usable(T, P, w):
    """Whether a metric kernel takes the block.

    Built-in float64 arrays of one shape (identity of the dtype: a float64
    dtype with metadata goes to NumPy) in any layout: a block the kernel
    cannot read in place is copied. The kernels check the state themselves.
    """
    try:
        return (
            T.dtype is _F64
            and P.dtype is _F64
            and T.ndim == 2
            and P.shape == T.shape
            and (w is None or (w.dtype is _F64 and w.shape == T.shape[:1]))
        )
    except AttributeError:  # not arrays
        return False


def _behaved(T, P, w):
    """The block as the kernels read it: C-contiguous and aligned (copied if not).

    The kernels read such blocks in place and refuse any other layout
    (nanobind's ``TypeError``, or the kernel's ``ValueError`` for a
    misaligned array). Their ``compute`` tries the block as it is first,
    which spares the layout tests on the common, small blocks, and calls
    the kernel again on this (which raises at once what copying cannot
    mend).
    """
    return _aligned(T), _aligned(P), None if w is None else _aligned(w)


def error_totals(state):
    """The running sums of an :func:`error_sums` state, as a list of floats.

    Each value is its sum plus its correction; the weights come last.
    """
    return (state[0] + state[1]).tolist()


def _numpy_error_sums(T, P, w, term, eps, state):
    d = T - P
    if term == "abs":
        terms = np.abs(d)
    elif term == "sq":
        terms = np.square(d)
    else:
        terms = np.abs(d / np.maximum(np.abs(T), eps))
    sums = np.append(_numpy_column_sums(_weighted(terms, w)), _weight_sum(T, w))
    _numpy_compensated_add(state[0], state[1], sums)
    if not np.isfinite(state).all():
        return None
    return error_totals(state)


class _ErrorSums(_Stage):
    """One block's per-column sums of an error term, added into the running ones."""

    @staticmethod
    def is_usable_for(T, P, w, term, eps, state):
        return _metric_block_usable(T, P, w) and term in _ERROR_TERMS and type(eps) is float

    @staticmethod
    def compute(T, P, w, term, eps, state):
        try:
            sums = _native.error_sums(T, P, w, term, eps, state)
        except (TypeError, ValueError):
            sums = _native.error_sums(*_behaved(T, P, w), term, eps, state)
        return _numpy_error_sums(T, P, w, term, eps, state) if sums is None else sums

    numpy = staticmethod(_numpy_error_sums)


def error_sums(T, P, w, term, eps, state):
    """Add a block's sums of an error term per column, and its weight, into ``state``.

    The terms are ``|T - P|`` ("abs"), ``(T - P) ** 2`` ("sq") or
    ``|(T - P) / np.maximum(|T|, eps)|`` ("ape"), each multiplied by the
    row's weight when ``w`` is given. Every column's terms are summed as
    ``np.add.reduce`` sums a contiguous run and added, with the block's
    weight sum (its row count when ``w`` is None), into the running sums by
    compensated addition.

    Parameters
    ----------
    T, P : ndarray of shape (n_rows, n_columns), float64
        Targets and predictions of the block.
    w : ndarray of shape (n_rows,), float64, or None
        Weights of the rows.
    term : {"abs", "sq", "ape"}
    eps : float
        Floor of the denominator of "ape".
    state : ndarray of shape (2, n_columns + 1), float64, C-contiguous
        Running sums (row 0) and their corrections (row 1); column
        ``n_columns`` holds the weights. Updated in place; the value of a
        sum is ``state[0] + state[1]``.

    Returns
    -------
    list of float or None
        The running sums, ``(state[0] + state[1]).tolist()`` (the weights
        last), or None when a value of ``state`` is not finite.
    """
    return _ErrorSums.run(T, P, w, term, eps, state)


def squares_totals(state):
    """The running sums of a :func:`squares_sums` state, as a list of floats.

    The residual sums of squares of the columns, then their spreads (each
    a sum plus its correction), then the total weight.
    """
    k = state.shape[1] - 1
    return (
        (state[0, :k] + state[1, :k]).tolist()
        + (state[3, :k] + state[4, :k]).tolist()
        + [float(state[0, k])]
    )


def _numpy_squares_sums(T, P, w, state):
    k = T.shape[1]
    _numpy_compensated_add(state[0, :k], state[1, :k], _numpy_column_sums(_weighted(np.square(T - P), w)))
    w_block = _weight_sum(T, w)
    if w_block != 0.0:
        started = state[1, k] != 0.0
        if started:
            shift = state[2, :k].copy()
        else:
            shift = T[0 if w is None else int(np.argmax(w != 0))].copy()
        e = T - shift
        mu = _numpy_column_sums(_weighted(e, w)) / w_block
        spread = _numpy_column_sums(_weighted(np.square(e - mu), w))
        if not started:
            state[2, :k] = shift + mu
            state[3, :k] = spread
            state[4, :k] = 0.0
            state[0, k] = w_block
            state[1, k] = 1.0
        else:
            w_total = state[0, k]
            w_new = w_total + w_block
            state[2, :k] = shift + mu * (w_block / w_new)
            _numpy_compensated_add(
                state[3, :k], state[4, :k], spread + mu * mu * (w_total * w_block / w_new)
            )
            state[0, k] = w_new
    if not np.isfinite(state).all():
        return None
    return squares_totals(state)


class _SquaresSums(_Stage):
    """One block's residual sums of squares, weight, mean and spread, merged."""

    @staticmethod
    def is_usable_for(T, P, w, state):
        return _metric_block_usable(T, P, w)

    @staticmethod
    def compute(T, P, w, state):
        try:
            sums = _native.squares_sums(T, P, w, state)
        except (TypeError, ValueError):
            sums = _native.squares_sums(*_behaved(T, P, w), state)
        return _numpy_squares_sums(T, P, w, state) if sums is None else sums

    numpy = staticmethod(_numpy_squares_sums)


def squares_sums(T, P, w, state):
    """Merge a block's sums of squares for R² into ``state``.

    Per column: the residual sum ``sum(w * (T - P) ** 2)`` is added to the
    running one by compensated addition; when the block carries weight, its
    mean and spread (sum of ``w * (T - mean) ** 2``) are taken around the
    running mean (around the block's first row of non-zero weight when there
    is none yet) and merged into the running ones. Every column is summed as
    ``np.add.reduce`` sums a contiguous run. Targets that are all equal
    (among the rows of non-zero weight) keep a spread of exactly 0.

    Parameters
    ----------
    T, P : ndarray of shape (n_rows, n_columns), float64
    w : ndarray of shape (n_rows,), float64, or None
    state : ndarray of shape (5, n_columns + 1), float64, C-contiguous
        Rows 0 and 1: the residual sums and their corrections; row 2: the
        means; rows 3 and 4: the spreads and their corrections; column
        ``n_columns``: the total weight (row 0) and 1.0 once a block carried
        weight (row 1). Start from zeros; updated in place.

    Returns
    -------
    list of float or None
        The running residual sums of squares (``state[0] + state[1]``) and
        spreads (``state[3] + state[4]``) of the columns, followed by the
        total weight; None when a value of ``state`` is not finite.
    """
    return _SquaresSums.run(T, P, w, state)
