"""Metric sums over blocks of rows: error sums and sums of squares."""

import numpy as np

from ._base import _aligned, _native, _shares_memory, _Stage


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
    misaligned array or a state sharing memory with the block). Their
    ``compute`` tries the block as it is first, which spares the layout
    tests on the common, small blocks; once refused, a state that shares
    memory with the block goes to the NumPy formulation, and any other
    block to the kernel again as this gives it (which raises at once what
    copying cannot mend).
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
            if _shares_memory(state, T, P, w):
                return _numpy_error_sums(T, P, w, term, eps, state)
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


# Sums of squares relative to a shift lose precision when the shift lies far
# from the values. A block is taken again around its own mean (at most
# _RECENTRE_LIMIT times) when the rounding of its deviations puts its spread
# at risk (_spread_at_risk), or when it outweighs everything merged so far
# and the merged mean would lie more than _FAR standard deviations from the
# shift (_mean_beyond). The shift moves to the running mean when that lies
# more than one standard deviation from it: the mean less the shift is
# rounded at the scale of that distance, and each merge feeds that rounding
# into the spread. For the same reason, when a block outweighs everything
# merged so far, lies more than _FAR standard deviations from the running
# mean, and the running mean as far from the shift, the new mean is taken
# from the block's side.
_FAR = 4.0
_EPS = float(np.finfo(np.float64).eps)
_MIN_NORMAL = float(np.finfo(np.float64).tiny)
_RECENTRE_LIMIT = 64


def _spread_at_risk(mu, spread, w, merged):
    """Columns whose spread the rounding of their deviations may spoil.

    That rounding moves the ``spread`` of a block of weight ``w`` whose
    mean lies ``mu`` from the shift by at most ``eps * |mu| * (sqrt(w *
    spread) + eps * w * |mu|)`` (the second term bounds a spread that the
    rounding took to zero); the column is at risk when that exceeds
    ``_FAR * eps * merged``. ``sqrt(w * spread)`` is taken as the product
    of the two roots where the product underflows (tiny weights and a
    tiny spread), which would otherwise hide the risk.
    """
    a = np.abs(mu)
    product = w * spread
    root = np.where(product >= _MIN_NORMAL, np.sqrt(product), np.sqrt(w) * np.sqrt(spread))
    return a * (root + _EPS * w * a) > _FAR * merged


def _mean_beyond(m, w, spread, deviations):
    """Columns whose mean ``m`` (from the shift), of weight ``w`` and spread
    ``spread``, lies more than ``deviations`` standard deviations from the
    shift."""
    return m * m * w > deviations * deviations * spread


def _merge_term(delta, w_total, w_block, w_new):
    """The term of the squared difference of two means in a merge.

    ``delta ** 2 * w_total * w_block / w_new``; when the product of the
    weights would lose precision to underflow, the square takes the smaller
    weight and then the larger one's share of the total.
    """
    product = w_total * w_block
    if product >= _MIN_NORMAL:
        return delta * delta * (product / w_new)
    return delta * delta * min(w_total, w_block) * (max(w_total, w_block) / w_new)


def _numpy_moments(T, w, shift, w_block):
    """Mean less ``shift`` and spread around the mean of every column of a block."""
    e = T - shift
    mu = _numpy_column_sums(_weighted(e, w)) / w_block
    return mu, _numpy_column_sums(_weighted(np.square(e - mu), w))


def _numpy_squares_sums(T, P, w, state):
    k = T.shape[1]
    # The new state is formed in a copy and written at the end: ``state``
    # may share memory with the block.
    new = state.copy()
    _numpy_compensated_add(new[0, :k], new[1, :k], _numpy_column_sums(_weighted(np.square(T - P), w)))
    w_block = _weight_sum(T, w)
    if w_block != 0.0:
        started = new[1, k] != 0.0
        if started:
            shift = new[5, :k].copy()
        else:
            shift = T[0 if w is None else int(np.argmax(w != 0))].copy()
        mu, spread = _numpy_moments(T, w, shift, w_block)
        w_total = new[0, k]
        if started:
            w_new = w_total + w_block
            share = w_block / w_new
            outweighs = w_block > w_total
            m = new[2, :k].copy()
            c = new[5, :k].copy()
        # Only the terms issue floating-point warnings: the tests and the
        # re-centring are bookkeeping (a re-centred pass repeats the terms).
        with np.errstate(all="ignore"):
            if started:
                delta = mu - m
                merged = (new[3, :k] + new[4, :k]) + (
                    spread + _merge_term(delta, w_total, w_block, w_new)
                )
                again = _spread_at_risk(mu, spread, w_block, merged)
                if outweighs:
                    again |= _mean_beyond(m + delta * share, w_new, merged, _FAR)
            else:
                again = _spread_at_risk(mu, spread, w_block, spread)
            # re-centre those columns around their own means
            for _ in range(_RECENTRE_LIMIT):
                if not again.any():
                    break
                moved = shift + mu
                again &= moved != shift
                if not again.any():
                    break
                shift = np.where(again, moved, shift)
                mu, spread = _numpy_moments(T, w, shift, w_block)
                again &= _spread_at_risk(mu, spread, w_block, spread)
        if not started:
            # the shift: the block's mean, rounded; the mean less the shift
            # is the rounding error of that sum (exact)
            new[5, :k] = shift
            new[2, :k] = 0.0
            _numpy_compensated_add(new[5, :k], new[2, :k], mu)
            new[3, :k] = spread
            new[4, :k] = 0.0
            new[0, k] = w_block
            new[1, k] = 1.0
        else:
            recentred = shift != c
            delta = mu - m
            if recentred.any():
                # a re-centred block: the difference of the shifts, its
                # rounding error carried exactly
                hi, lo = shift.copy(), np.zeros(k)
                _numpy_compensated_add(hi, lo, -c)
                with np.errstate(all="ignore"):
                    delta = np.where(recentred, hi + ((mu - m) + lo), delta)
            _numpy_compensated_add(
                new[3, :k], new[4, :k], spread + _merge_term(delta, w_total, w_block, w_new)
            )
            new[2, :k] = m + delta * share
            with np.errstate(all="ignore"):
                moved = recentred & outweighs
                spread_new = new[3, :k] + new[4, :k]
                if outweighs:
                    # the running mean from the heavier block's side, rounded
                    # at the scale of the block's mean: relative to its own
                    # shift where it was re-centred (the shift moves to it),
                    # and where it lies far from a running mean that lies
                    # far from the shift
                    from_block = moved | (_mean_beyond(m, w_new, spread_new, _FAR)
                                          & _mean_beyond(delta, w_new, spread_new, _FAR))
                    new[2, :k] = np.where(from_block, mu - delta * (w_total / w_new), new[2, :k])
                    new[5, :k] = np.where(moved, shift, c)
                far = ~moved & _mean_beyond(new[2, :k], w_new, spread_new, 1.0)
                if far.any():
                    # the shift moves to the running mean, which keeps its
                    # value: the rounding error of the sum stays in row 2
                    c_far, m_far = c.copy(), np.zeros(k)
                    _numpy_compensated_add(c_far, m_far, new[2, :k])
                    new[5, :k] = np.where(far, c_far, new[5, :k])
                    new[2, :k] = np.where(far, m_far, new[2, :k])
            new[0, k] = w_new
    state[...] = new
    if not np.isfinite(new).all():
        return None
    return squares_totals(new)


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
            if _shares_memory(state, T, P, w):
                return _numpy_squares_sums(T, P, w, state)
            sums = _native.squares_sums(*_behaved(T, P, w), state)
        return _numpy_squares_sums(T, P, w, state) if sums is None else sums

    numpy = staticmethod(_numpy_squares_sums)


def squares_sums(T, P, w, state):
    """Merge a block's sums of squares for R² into ``state``.

    Per column: the residual sum ``sum(w * (T - P) ** 2)`` is added to the
    running one by compensated addition; when the block carries weight, its
    mean and spread (sum of ``w * (T - mean) ** 2``) are merged into the
    running ones by the difference of the means.

    Every block is taken relative to a shift per column, so that the means
    are rounded at the scale of the targets' deviations, however far the
    targets lie from zero: the first block that carries weight around its
    first row of non-zero weight, whose mean, rounded, becomes the running
    shift, and every later block around that. A block is taken again
    around its own mean when its deviations from the shift would be rounded
    too coarsely for its spread, or when it outweighs everything merged so
    far and the merged mean would lie far from the shift; it then merges
    with the difference of the shifts carried exactly, and when it
    outweighs the rest the shift moves to it. The shift also moves to the
    running mean (exactly) when that lies more than one standard deviation
    from it, as it comes to when the targets drift from block to block. So
    rows far from the others, whatever their weight and wherever they lie,
    cost no precision: the sums do not depend on the order of the rows
    beyond rounding. Ordinary blocks, near the shift, take none of these
    steps.

    Every column is summed as ``np.add.reduce`` sums a contiguous run.
    Targets that are all equal (among the rows of non-zero weight) keep a
    spread of exactly 0. ``state`` may share memory with the block: the
    new state is written once the block has been read.

    Parameters
    ----------
    T, P : ndarray of shape (n_rows, n_columns), float64
    w : ndarray of shape (n_rows,), float64, or None
    state : ndarray of shape (6, n_columns + 1), float64, C-contiguous
        Rows 0 and 1: the residual sums and their corrections; row 2: the
        means less the shifts; rows 3 and 4: the spreads and their
        corrections; row 5: the shifts; column ``n_columns``: the total
        weight (row 0) and 1.0 once a block carried weight (row 1). Start
        from zeros; updated in place.

    Returns
    -------
    list of float or None
        The running residual sums of squares (``state[0] + state[1]``) and
        spreads (``state[3] + state[4]``) of the columns, followed by the
        total weight; None when a value of ``state`` is not finite.
    """
    return _SquaresSums.run(T, P, w, state)
