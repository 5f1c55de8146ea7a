"""The metric sum kernels against their NumPy formulations."""

import warnings
from fractions import Fraction
from unittest import mock

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dorvel import _kernels
from dorvel.metrics import _log_metrics, fraction_of_variance_unexplained

from .kernel_checks import assert_same, _Spy, misaligned

_EPS = np.finfo(float).eps


# ---------------------------------------------------------------------------
# Metric sums over blocks of rows


def _error_sums(term, eps=1e-3):
    return lambda T, P, w, state: _kernels.error_sums(T, P, w, term, eps, state)


METRIC_STAGES = {
    "abs": (_error_sums("abs"), 2),
    "sq": (_error_sums("sq"), 2),
    "ape": (_error_sums("ape"), 2),
    "squares": (_kernels.squares_sums, 6),
}


def compare_sums(spy, stage, blocks, native=True, start=None):
    """Feed the same blocks to the stage, compiled and forced to NumPy.

    Each runs on its own state, starting from zeros (or from a copy of
    ``start``); after every block the returned sums and the whole state must
    be the same bit for bit.
    """
    name = next(name for name, (f, _) in METRIC_STAGES.items() if f is stage)
    rows = METRIC_STAGES[name][1]
    k = blocks[0][0].shape[1]
    if start is None:
        start = np.zeros((rows, k + 1))
    states = start.copy(), start.copy()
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


@pytest.mark.parametrize("name", list(METRIC_STAGES))
@pytest.mark.parametrize("n, total", [(7, 1.0), (8, 1.0 + 3 * 2.0**-52)])
@pytest.mark.parametrize("k", [1, 3])
def test_metric_sums_weighted_eight_row_boundary(spy, name, n, total, k):
    # NumPy adds fewer than eight values one after the other and eight or
    # more in eight interleaved partial sums: the weights 1 and 2**-53 (the
    # others) sum to 1.0 one after the other, but to 1 + 3 * 2**-52 in eight
    # partial sums.  Every term is its row's weight here (T - P = 1), so the
    # weight sum and every column sum show which way the kernel took.
    w = np.array([1.0] + [2.0**-53] * (n - 1))
    T, P = np.ones((n, k)), np.zeros((n, k))
    sums, _ = compare_sums(spy, METRIC_STAGES[name][0], [(T, P, w)])
    assert sums[:k] == [total] * k and sums[-1] == total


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
        spy.install(mp)
        sums, state = compare_sums(spy, METRIC_STAGES[name][0], blocks)
    assert sums is not None
    if name == "squares" and (not weights or any(w.any() for _, _, w in blocks)):
        # the mean (less the shift) and the spread of a constant column are
        # exactly zero, in any block
        assert not np.any(state[2:5, :min(constant, k)])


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
    assert _kernels._SquaresSums.is_usable_for(*args, np.zeros((6, 3))) is native
    assert not _kernels._ErrorSums.is_usable_for(np.ones((4, 2)), np.ones((4, 2)), None, "mean",
                                                 0.0, np.zeros((2, 3)))
    assert not _kernels._ErrorSums.is_usable_for(np.ones((4, 2)), np.ones((4, 2)), None, "sq", 0,
                                                 np.zeros((2, 3)))


# ---------------------------------------------------------------------------
# Sums of squares: blocks far from the running shift


def _exact_moments(blocks, j):
    """Total weight, weighted mean and weighted sum of squared deviations
    from that mean of column ``j`` over all the blocks, exactly."""
    t = [Fraction(v) for T, _, _ in blocks for v in T[:, j].tolist()]
    w = [Fraction(v) for T, _, w in blocks
         for v in (np.ones(T.shape[0]) if w is None else w).tolist()]
    w_sum = sum(w)
    mean = sum(a * b for a, b in zip(w, t)) / w_sum
    return w_sum, mean, sum(a * (b - mean) ** 2 for a, b in zip(w, t))


def _far_blocks(case, rng):
    """Blocks of two columns: column 0 as the case says, column 1 ordinary."""
    def block(col0, w):
        col0 = np.asarray(col0, dtype=float)
        T = np.column_stack([col0, rng.uniform(1.0, 2.0, col0.shape[0])])
        return T, T + rng.normal(size=T.shape), None if w is None else np.asarray(w, float)

    near = lambda n: rng.uniform(0.0, 1.0, n)  # noqa: E731
    n = 40
    if case == "far first row of negligible weight":
        return [block([5e15, 0.1, 0.2, 0.3, 0.4], [1e-50, 1, 1, 1, 1])]
    if case == "far first row, logarithms":
        return [block(np.log1p([1e300, 1e-10, 2e-10, 3e-10, 4e-10]), [1e-40, 1, 1, 1, 1])]
    if case == "far first block of negligible weight":
        return [block(5e15 + near(n), np.full(n, 1e-40)), block(near(n), np.ones(n)),
                block(near(n), np.ones(n))]
    if case == "far first block, a zero-weight row first":
        return [block(np.r_[0.5, np.full(n, 5e15)], np.r_[0.0, np.full(n, 1e-40)]),
                block(near(n), np.ones(n))]
    if case == "far later block of negligible weight":
        return [block(near(n), np.ones(n)), block(5e15 + near(n), np.full(n, 1e-40)),
                block(near(n), np.ones(n))]
    if case == "far constant block":
        return [block(near(n), rng.uniform(0.5, 2.0, n)),
                block(np.full(n, 3e9), rng.uniform(0.5, 2.0, n))]
    if case == "far blocks of comparable weight":
        return [block(1e12 + near(n), np.full(n, 1.0)), block(near(n), np.full(n, 0.9)),
                block(near(n), np.full(n, 0.8)), block(1e12 + near(n), None)]
    if case == "far row of subnormal weight in a block of its own":
        # (values as the metrics scale them: the largest near 2**400)
        return [block(1e-40 * near(n), np.ones(n)), block([1e120], [1e-320])]
    if case == "first block whose spread rounds to zero":
        # every deviation from the first row rounds to -0.5: the block's
        # spread around its mean, rounded, is exactly 0 (the exact one is
        # about 5e-36)
        return [block([0.5, 0.0, 1e-18, 2e-18, 3e-18], [5e-324, 1, 1, 1, 1])]
    if case == "two blocks of tiny weight":
        # the product of the blocks' weights underflows to 0, yet the term of
        # the difference of their means makes up most of the spread: 1e-198
        # of the exact 1.01e-198
        return [block([0.0, 1.0], [1e-200] * 2), block([10.0, 11.0], [1e-200] * 2)]
    if case == "far row of tiny weight, then a heavy narrow block":
        # the first pass around the far row puts the block's mean within
        # about 1 of its own: only a second pass reaches the scale of its
        # deviations (1e-9)
        return [block([1e16], [1e-200]), block(1.001 + 1e-9 * near(5), np.full(5, 1e6))]
    if case == "heavy far row":
        # a single row carries no spread to put at risk: it is re-centred
        # because it outweighs the state and lies far from the shift
        return [block(near(n), np.ones(n)), block([7e15 + 1], [1e12])]
    if case == "heavy row beside a running mean far from the shift":
        # the running mean lies 1.2e15 from the shift: the difference of the
        # shifts, 3.5e15 less 1.87, is rounded (by 0.13), and the merge needs
        # that rounding error
        return [block([7e15, 0.0], None), block([0.0], None), block([1.86755799], [1e6])]
    if case == "far row of tiny weight beside tiny weights":
        # the block's weight times its spread around the first pass's shift
        # underflows to 0 (7e-160 times 4.9e-169): the risk must show all
        # the same, or the shift stays 1500 ulps from the block's mean
        return [block([7e15, -1e-3, -1e-3, -1e-3], [1e-200, 3e-160, 1e-160, 3e-160]),
                block([-5.7e-5, -1.3e-3], [3.5e-160, 3.5e-160])]
    raise AssertionError(case)


FAR_BLOCKS = ["far first row of negligible weight", "far first row, logarithms",
              "far first block of negligible weight", "far first block, a zero-weight row first",
              "far later block of negligible weight", "far constant block",
              "far blocks of comparable weight", "far row of subnormal weight in a block of its own",
              "first block whose spread rounds to zero", "two blocks of tiny weight",
              "far row of tiny weight, then a heavy narrow block", "heavy far row",
              "heavy row beside a running mean far from the shift",
              "far row of tiny weight beside tiny weights"]


@pytest.mark.parametrize("case", FAR_BLOCKS)
def test_squares_sums_far_blocks(spy, case):
    # a block whose mean lies far from the running shift is taken again
    # around its own mean and merged by the difference of the means: the
    # spread keeps its precision (the same bit for bit as NumPy's
    # formulation), whatever weight the far rows carry, and so does the
    # running mean (shift plus row 2), in standard deviations
    blocks = _far_blocks(case, np.random.RandomState(0))
    sums, state = compare_sums(spy, _kernels.squares_sums, blocks)
    for j in range(2):
        w_sum, mean, exact = _exact_moments(blocks, j)
        assert abs(Fraction(sums[2 + j]) - exact) <= 8 * _EPS * exact, (j, sums[2 + j], float(exact))
        error = Fraction(state[5, j]) + Fraction(state[2, j]) - mean
        assert error * error * w_sum <= (8 * _EPS) ** 2 * exact, (j, float(error), float(mean))


def test_squares_sums_state_sharing_memory_with_the_block():
    # the state lies over the block's last rows: the answer is that of
    # separate arrays holding the same values
    rng = np.random.RandomState(3)
    for stage in ("error", "squares"):
        buf = np.zeros(30)
        T = buf[:16].reshape(8, 2)
        T[:] = rng.normal(size=(8, 2))
        P = T[::-1] * 2
        w = np.linspace(0.5, 2.0, 8)
        state = buf[10:28].reshape(6, 3) if stage == "squares" else buf[10:16].reshape(2, 3)
        T_apart, state_apart = T.copy(), state.copy()
        if stage == "squares":
            expected = _kernels.squares_sums(T_apart, P, w, state_apart)
            got = _kernels.squares_sums(T, P, w, state)
        else:
            expected = _kernels.error_sums(T_apart, P, w, "ape", 0.1, state_apart)
            got = _kernels.error_sums(T, P, w, "ape", 0.1, state)
        assert got == expected
        assert_same(state, state_apart)


@pytest.mark.parametrize("w", [None, np.full(20, 50.0)], ids=["lighter", "as heavy"])
def test_squares_sums_far_block_not_outweighing_the_running_state(spy, w):
    # a running state whose mean lies far from its shift (a state no
    # sequence of blocks from zeros reaches, made by hand): a block that
    # does not outweigh it (lighter, or of the same weight, 1000) is
    # re-centred all the same, and the shift then moves to the running
    # mean, which keeps its value
    rng = np.random.RandomState(1)
    T = 1e12 + 2e9 * rng.normal(size=(20, 1))
    P = T + 1.0
    results = []
    for forced in (False, True):
        state = np.zeros((6, 2))
        state[2, 0], state[3, 0], state[0, 1], state[1, 1] = 1e12, 1e20, 1000.0, 1.0
        del spy.calls[:]
        if forced:
            with _kernels._numpy_only():
                sums = _kernels.squares_sums(T, P, w, state)
        else:
            sums = _kernels.squares_sums(T, P, w, state)
        assert bool(spy.calls) is not forced
        results.append((sums, state))
    (sums, state), (expected_sums, expected_state) = results
    assert sums == expected_sums
    assert_same(state, expected_state)
    w_rows = [Fraction(1)] * 20 if w is None else [Fraction(v) for v in w.tolist()]
    mean = (Fraction(1000 * 10**12) + sum(a * Fraction(v) for a, v in zip(w_rows, T[:, 0].tolist()))
            ) / (1000 + sum(w_rows))
    assert state[5, 0] != 0.0
    assert abs(Fraction(state[5, 0]) + Fraction(state[2, 0]) - mean) <= 2.0**-52 * 1e12


# ---------------------------------------------------------------------------
# Sums of squares: random sequences of blocks

# Offsets of the columns: near zero, at the scale of a large count, and as far
# as 1e16, where neighbouring floats lie 2 apart.
_OFFSETS = [0.0, 0.5, -3.0, 3e9, 7e15, 1e16, -1e16]


@st.composite
def _squares_block(draw):
    """A block of one to six rows and two columns, each column drawn around
    its own offset at its own scale (0: constant; 1e-18: rows that round to
    the offset unless it is small), its first row possibly placed at
    another offset.

    Its weights: none; one order of magnitude per block (from 1e-200, whose
    products underflow, to 1e120, so that the products of a weight and a
    spread stay finite) times factors that put some rows at zero or at
    1e-40 of the others; or "tie": the running weight, split evenly over
    one, two or four rows (filled in by :func:`_tied`).
    """
    kind = draw(st.sampled_from(["none", "weights", "weights", "tie"]))
    n = draw(st.sampled_from([1, 2, 4]) if kind == "tie" else st.sampled_from([1, 1, 2, 3, 5, 6]))
    offset = st.one_of(st.sampled_from(_OFFSETS), st.floats(1e-3, 1e16), st.floats(-1e16, -1e-3))
    offsets = draw(st.lists(offset, min_size=2, max_size=2))
    scales = draw(st.lists(st.sampled_from([0.0, 0.0, 1e-18, 1e-3, 1.0, 1e6]),
                           min_size=2, max_size=2))
    rng = np.random.RandomState(draw(st.integers(0, 2**32 - 1)))
    T = np.asarray(offsets) + np.asarray(scales) * rng.standard_normal((n, 2))
    if draw(st.booleans()):
        T[0] = draw(st.lists(st.sampled_from(_OFFSETS), min_size=2, max_size=2))
    w = None
    if kind == "weights":
        factors = draw(st.lists(st.sampled_from([0.0, 1e-40, 0.5, 1.0, 3.0]),
                                min_size=n, max_size=n))
        exponent = st.one_of(st.sampled_from([-200, -160, 0, 120]), st.integers(-200, 120),
                             st.integers(-2, 18))
        w = 10.0 ** draw(exponent) * np.array(factors)
    return T, T - 0.25, (kind, w)


def _tied(blocks):
    """The blocks with their weights; a "tie" block (after the first) weighs
    exactly what the blocks before it weigh together, as the state adds it."""
    out, w_total = [], 0.0
    for T, P, (kind, w) in blocks:
        if kind == "tie" and w_total != 0.0:
            w = np.full(T.shape[0], w_total / T.shape[0])  # exact: 1, 2 or 4 rows
        w_total += T.shape[0] if w is None else float(np.add.reduce(w))
        out.append((T, P, w))
    return out


@settings(max_examples=300, deadline=None)
@given(blocks=st.lists(_squares_block(), min_size=2, max_size=4))
def test_squares_sums_random_blocks(blocks):
    # Blocks far from the running shift or near it, lighter or heavier than
    # the state or as heavy, of negligible weight or none, re-centred once,
    # twice or not at all: the kernel and the NumPy formulation end in the
    # same state, bit for bit, after every block; the spread lies within 6
    # eps per block of the exact one, and the mean (shift and mean less the
    # shift) within as many eps of a standard deviation of the exact one.
    blocks = _tied(blocks)
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp:
        spy.install(mp)
        sums, state = compare_sums(spy, _kernels.squares_sums, blocks)
    assert sums is not None
    if state[1, 2] == 0.0:  # no block carried weight
        return
    bound = 6 * len(blocks) * Fraction(_EPS)
    for j in range(2):
        w_sum, mean, exact = _exact_moments(blocks, j)
        assert abs(Fraction(sums[2 + j]) - exact) <= bound * exact, (j, sums[2 + j], float(exact))
        error = Fraction(state[5, j]) + Fraction(state[2, j]) - mean
        assert error * error * w_sum <= bound * bound * exact, (j, float(error), float(mean))


def test_squares_sums_heavy_block_beside_a_running_mean_far_from_the_shift(spy):
    # Rows at 0 and -6e15 leave the running mean 3e15 (one standard
    # deviation) from the shift; a heavy block near 0.27, not far from the
    # shift, then outweighs them. The merged mean must keep the precision of
    # the new standard deviation (about 1), for the second such block merges
    # by the difference of the means.
    heavy = np.array([[-0.8], [0.3], [1.3]]), np.full(3, 1e80)
    blocks = [(np.array([[0.0]]), None), (np.array([[-6e15]]), None), heavy, heavy]
    blocks = [(T, T + 1.0, w) for T, w in blocks]
    sums, state = compare_sums(spy, _kernels.squares_sums, blocks)
    w_sum, mean, exact = _exact_moments(blocks, 0)
    assert abs(Fraction(sums[1]) - exact) <= 8 * _EPS * exact, (sums[1], float(exact))
    error = Fraction(state[5, 0]) + Fraction(state[2, 0]) - mean
    assert error * error * w_sum <= (8 * _EPS) ** 2 * exact, (float(error), float(mean))


# ---------------------------------------------------------------------------
# Sums of squares: the edges of the rules for far blocks
#
# Each case is a sequence of blocks, each a list of rows (target, weight),
# whose predictions are the targets plus one. Every block but the last has as
# many rows as the first, so that a metric walking its rows in blocks of that
# size meets the very same blocks. Each case puts one test of the rules just
# on one side of its threshold, where the other side gives other bits: a test
# that decided otherwise (another constant, another weight, the spread
# without its correction, a condition left out) changes the state, and the
# spread in the end. (m: the running mean less the shift, in standard
# deviations of the merged rows.)

_ULP_BELOW_16 = 2.0**-49

FAR_RULE_EDGES = {
    # The first row, the block's shift, lies 4 standard deviations from the
    # block's mean (weights 1 and 16): the spread-at-risk test is on its
    # edge, which the term of the rounding of a spread to zero (eps * w *
    # |mean|) decides a few ulps below 16: outside ten ulps below, inside
    # eleven ulps below.
    "first block on the edge of the risk, outside":
        [[(1.3, 1.0), (0.2, 16 - 10 * _ULP_BELOW_16)]],
    "first block on the edge of the risk, inside":
        [[(1.3, 1.0), (0.2, 16 - 11 * _ULP_BELOW_16)]],
    # The same edge with weights near 1e-160: w * spread, about 1.6e-319, is
    # subnormal, and only the product of the two roots keeps the precision
    # that decides it. Two rows of weight 1 follow (the metric then uses the
    # weights as they are); the first block's spread makes most of the total.
    "first block of tiny weights on the edge of the risk":
        [[(1.0, 1e-160), (0.0, 1.6e-159)], [(0.25, 1.0), (0.25, 1.0)]],
    # m at 1.2 when a block of 28 times the weight comes, far from the
    # running mean: not far enough (4) for the new mean to come from the
    # block's side. The last row carries the new mean into the spread.
    "heavier far block, running mean between 1 and 4 deviations out":
        [[(1.1, 1.0)], [(1.7, 1.0)], [(0.1, 56.0)], [(-0.9, 552.0)]],
    # A block of 74 times the weight, with m beyond 4: the block lies just
    # more than 4 deviations from the running mean with the merged weight,
    # and less with its own.
    "heavier block just far from the running mean":
        [[(-2.3, 3.0)], [(3.0, 1.0)], [(-2.168, 297.0)], [(-3.7, 50.0)]],
    # A heavier block far from the running mean, m just beyond 4 (by an ulp)
    # with the spread's correction and with the merged weight, not without
    # the correction or with the block's own weight.
    "heavier far block, running mean on the edge of far":
        [[(1.5, 2.0)], [(1.4, 3.0)], [(0.6, 1.0)], [(-2.0, 3.0)],
         [(1.4598915942525734, 369.0)], [(3.0, 10.0)]],
    # A heavier block, m beyond 4, the block exactly 4 deviations from the
    # running mean (to the bit, so not beyond) with the spread's correction,
    # beyond without it.
    "heavier block on the edge of far from the running mean":
        [[(-2.6, 3.0)], [(3.4, 2.0)], [(0.6, 1.0)], [(-2.2528961311562816, 234.0)],
         [(3.4, 1.0)]],
    # After a heavier block the new mean lies exactly 4 deviations from the
    # shift (to the bit, with the correction of the running spread): not
    # re-centred; just more than 4 without that correction.
    "heavier block, new mean on the edge of the re-centring":
        [[(-1.8, 3.0)], [(2.6, 1.0)], [(1.3, 1.0)], [(1.1, 1.0)],
         [(-0.28982403073797613, 130.0)], [(-2.9, 2.0)]],
    # After a block of 20 times the weight the new mean lies beyond 4
    # deviations from the shift with the merged weight, within with the
    # block's own: re-centred.
    "heavier block, new mean just far from the shift":
        [[(-4.1, 2.0)], [(-1.3, 1.0)], [(-2.913, 60.0)], [(0.5, 2.0)]],
    # The new mean lies just beyond 1 deviation from the shift (by an ulp,
    # with the spread's correction, not without): the shift moves to it.
    "new mean on the edge of the shift's move":
        [[(-0.8, 1.0)], [(0.4, 3.0)], [(-0.1, 3.0)], [(2.4, 2.0)],
         [(0.3090859216000061, 210.0)], [(-4.1, 50.0)]],
    # m at 1.2 after the second row: the shift moves to the running mean,
    # which the third row's merge then takes relative to it.
    "running mean between 1 and 4 deviations from the shift":
        [[(1.5, 2.0)], [(-1.2, 3.0)], [(-0.7, 9.0)]],
}


def _edge_blocks(case):
    blocks = []
    for rows in FAR_RULE_EDGES[case]:
        T = np.array([[t] for t, _ in rows])
        blocks.append((T, T + 1.0, np.array([w for _, w in rows])))
    return blocks


@pytest.mark.parametrize("case", FAR_RULE_EDGES)
def test_squares_sums_far_rule_edges(spy, case):
    compare_sums(spy, _kernels.squares_sums, _edge_blocks(case))


@pytest.mark.parametrize("case", FAR_RULE_EDGES)
def test_fraction_of_variance_unexplained_far_rule_edges(spy, case):
    # the metric walks the rows in the case's blocks: the NumPy formulation
    # gives the compiled core's fraction, bit for bit, which is that of the
    # case's running sums
    blocks = _edge_blocks(case)
    y_true = np.concatenate([T[:, 0] for T, _, _ in blocks])
    weights = np.concatenate([w for _, _, w in blocks])
    results = []
    with mock.patch.object(_log_metrics, "_BLOCK_ELEMENTS", blocks[0][0].shape[0]):
        for forced in (False, True):
            del spy.calls[:]
            if forced:
                with _kernels._numpy_only():
                    results.append(fraction_of_variance_unexplained(
                        y_true, y_true + 1.0, sample_weight=weights))
            else:
                results.append(fraction_of_variance_unexplained(
                    y_true, y_true + 1.0, sample_weight=weights))
            assert bool(spy.calls) is not forced
    state = np.zeros((6, 2))
    for T, P, w in blocks:
        sums = _kernels.squares_sums(T, P, w, state)
    assert results[0] == results[1] == sums[0] / sums[1], results


def test_squares_sums_lighter_far_block_beside_a_running_mean_far_from_the_shift(spy):
    # A running mean 5.1e11 from its shift, 5100 standard deviations (a state
    # no sequence of blocks from zeros reaches, made by hand), and a lighter
    # block far from it: the new mean is not taken from the block's side,
    # and the block is not re-centred for the new mean's distance from the
    # shift (the block outweighs nothing).
    start = np.zeros((6, 2))
    start[2, 0], start[3, 0], start[5, 0], start[0, 1], start[1, 1] = 5.1e11, 1e18, 3.0, 100.0, 1.0
    T = np.array([[602000005000.0], [601999991000.0], [602000012000.0]])
    compare_sums(spy, _kernels.squares_sums, [(T, T + 1.0, None)], start=start)
