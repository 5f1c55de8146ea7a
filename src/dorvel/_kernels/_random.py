"""Random draws made as the legacy ``RandomState`` methods make them.

Draws by probability, with and without replacement, and the legacy
generator's shuffles and uniform samples, each making the draws of the
method it stands for, in its order.
"""

import numpy as np

from ._base import _aligned, _is_count, _is_f64, _native, _shares_memory, _Stage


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
        # The draws are written into ``out`` before ``p`` is read: an ``out``
        # sharing memory with ``p`` goes to NumPy, which reads ``p`` first.
        return _weighted_population(rng, a, size, p) is not None and (
            out is None or not _shares_memory(out, p)
        )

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
