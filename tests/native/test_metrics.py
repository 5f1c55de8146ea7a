"""The metric sum kernels against their NumPy formulations."""

import warnings
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dorvel import _kernels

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


def _exact_spread(blocks, j):
    """Weighted sum of squared deviations from the weighted mean of column
    ``j`` over all the blocks, exactly."""
    t = [Fraction(v) for T, _, _ in blocks for v in T[:, j].tolist()]
    w = [Fraction(v) for T, _, w in blocks
         for v in (np.ones(T.shape[0]) if w is None else w).tolist()]
    w_sum = sum(w)
    mean = sum(a * b for a, b in zip(w, t)) / w_sum
    return sum(a * (b - mean) ** 2 for a, b in zip(w, t))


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
    raise AssertionError(case)


FAR_BLOCKS = ["far first row of negligible weight", "far first row, logarithms",
              "far first block of negligible weight", "far first block, a zero-weight row first",
              "far later block of negligible weight", "far constant block",
              "far blocks of comparable weight", "far row of subnormal weight in a block of its own"]


@pytest.mark.parametrize("case", FAR_BLOCKS)
def test_squares_sums_far_blocks(spy, case):
    # a block whose mean lies far from the running shift is taken again
    # around its own mean and merged by the difference of the means: the
    # spread keeps its precision (the same bit for bit as NumPy's
    # formulation), whatever weight the far rows carry
    blocks = _far_blocks(case, np.random.RandomState(0))
    sums, state = compare_sums(spy, _kernels.squares_sums, blocks)
    for j in range(2):
        exact = _exact_spread(blocks, j)
        assert abs(Fraction(sums[2 + j]) - exact) <= 8 * _EPS * exact, (j, sums[2 + j], float(exact))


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


def test_squares_sums_far_block_lighter_than_the_running_state(spy):
    # a running state whose mean lies far from its shift (a state no
    # sequence of blocks from zeros reaches, made by hand): a block that
    # does not outweigh it is re-centred all the same, and the shift then
    # moves to the running mean, which keeps its value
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
                sums = _kernels.squares_sums(T, P, None, state)
        else:
            sums = _kernels.squares_sums(T, P, None, state)
        assert bool(spy.calls) is not forced
        results.append((sums, state))
    (sums, state), (expected_sums, expected_state) = results
    assert sums == expected_sums
    assert_same(state, expected_state)
    mean = (Fraction(1000 * 10**12) + sum(Fraction(v) for v in T[:, 0].tolist())) / 1020
    assert state[5, 0] != 0.0
    assert abs(Fraction(state[5, 0]) + Fraction(state[2, 0]) - mean) <= 2.0**-52 * 1e12
