"""The random draws against the legacy generator's own.

Draws by probability, with and without replacement, shuffles and
uniform samples.
"""

import contextlib
import math
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dorvel import _kernels, _native
from dorvel._kernels import _random

from .kernel_checks import assert_same, compare, misaligned, same_as_numpy, _probabilities


# ---------------------------------------------------------------------------
# Draws with replacement by probability


_SIZES = [(1, 5), (7, 40), (300, 1000), (5000, 3), (3001, 4000)]


# Every kind of probabilities at every size over MT19937; over another bit
# generator, which only changes who makes the uniform draws, every size.
@pytest.mark.parametrize(
    "kind, n, size, bit_generator",
    [(kind, n, size, None) for kind in ("uniform", "random", "zeros", "skewed", "one", "tiny")
     for n, size in _SIZES]
    + [("random", n, size, np.random.PCG64) for n, size in _SIZES],
)
def test_weighted_choice_draws_as_the_legacy_generator(
    spy, monkeypatch, kind, n, size, bit_generator
):
    # Over MT19937 the uniform draws are compiled too (whatever their
    # number, here); over another bit generator NumPy makes them and the
    # kernel looks them up.
    monkeypatch.setattr(_random, "_RANDOM_SAMPLE_MIN_DRAWS", 0)
    p = _probabilities(kind, n, np.random.RandomState(n))
    sampler = ["legacy_random_sample"] if bit_generator is None else []
    for a in (n, np.arange(n) * 3):
        rng, rng_numpy = _fresh(17, bit_generator), _fresh(17, bit_generator)
        del spy.calls[:]
        drawn = _kernels.weighted_choice(rng, a, size, p)
        assert spy.calls == ["probability_sum", *sampler, "weighted_draws"]
        assert_same(drawn, rng_numpy.choice(a, size=size, replace=True, p=p))
        # The generator has advanced by exactly the same draws.
        _assert_same_state(rng, rng_numpy)


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("overwrite_p", [True, False])
@pytest.mark.parametrize("p_kind", ["own", "read-only", "misaligned", "subclass"])
def test_weighted_choice_into_out(spy, native, overwrite_p, p_kind):
    # The positions go into ``out``, which is returned; ``p`` changes only
    # when it may, and a read-only or copied ``p`` never does.
    n, size = 500, 700
    p0 = _probabilities("random", n, np.random.RandomState(1))
    p = {
        "own": p0.copy(),
        "read-only": p0.copy(),
        "misaligned": misaligned(p0),
        "subclass": p0.copy().view(type("Sub", (np.ndarray,), {})),
    }[p_kind]
    if p_kind == "read-only":
        p.flags.writeable = False
    out = np.full(size + 2, -1, dtype=np.int64)
    rng, rng_numpy = _fresh(9), _fresh(9)
    context = _kernels._numpy_only() if not native else contextlib.nullcontext()
    with context:
        result = _kernels.weighted_choice(rng, n, size, p, out=out[1:-1], overwrite_p=overwrite_p)
    assert ("weighted_draws" in spy.calls) is native
    assert result.base is out
    assert out[0] == out[-1] == -1
    assert_same(result, rng_numpy.choice(n, size=size, replace=True, p=p0))
    _assert_same_state(rng, rng_numpy)
    if not (native and overwrite_p and p_kind in ("own", "subclass")):
        assert_same(p, p0)


@pytest.mark.parametrize(
    "a, out",
    [
        (np.arange(5) * 2, np.zeros(4, np.int64)),
        (5, np.zeros(5, np.int64)),
        (5, np.zeros(4, np.int32)),
        (5, np.zeros((4, 1), np.int64)),
        (5, np.zeros(8, np.int64)[::2]),
        (5, np.broadcast_to(np.int64(0), (4,))),
    ],
)
def test_weighted_choice_refuses_an_unfit_out(a, out):
    # Positions of an integer population only, into an int64 array of the
    # draws' shape; whatever NumPy would make of the rest.
    before = out.copy()
    for context in (contextlib.nullcontext(), _kernels._numpy_only()):
        with context, pytest.raises(ValueError, match="out must be"):
            _kernels.weighted_choice(np.random.RandomState(0), a, 4, np.full(5, 0.2), out=out)
    assert_same(out, before)


def _legacy_draws(p, u):
    """The positions and cumulative distribution of the legacy generator's choice."""
    cdf = p.cumsum()
    cdf /= cdf[-1]
    return cdf.searchsorted(u, side="right"), cdf


def _draws(p, u, in_place=False):
    cdf = np.full(p.shape[0], np.nan)
    u = u.copy()
    out = u.view(np.int64) if in_place else np.empty(u.shape[0], dtype=np.int64)
    _native.weighted_draws(p, u, cdf, out)
    return out, cdf


def _table_size(n):
    """The number of intervals of the kernel's look-up table for n entries."""
    return 2 ** max(0, int(np.ceil(np.log2(n / 4)))) if n > 4 else 1


@pytest.mark.parametrize("n", [1, 2, 5, 8, 9, 1000, 1024, 4096, 5000])
@pytest.mark.parametrize("shape", ["points", "spike", "zeros at the ends", "one", "dense run"])
def test_weighted_draws_on_the_table_points(n, shape):
    # Probabilities in multiples of 1 / B (but "zeros at the ends", "dense run") sum
    # exactly, so that entries of cdf lie on the points t / B of the table;
    # runs of equal entries (zero probabilities, also first and last),
    # intervals holding no entry or many, and draws exactly on the points
    # and on the entries are where a table is easy to get wrong.
    rng = np.random.RandomState(n)
    B = _table_size(n)
    counts = np.zeros(n)
    if shape == "points":
        np.add.at(counts, rng.randint(0, n, size=B), 1)
    elif shape == "spike":
        counts[rng.randint(n)] = B
    elif shape == "zeros at the ends":
        inner = slice(n // 3, max(n // 3 + 1, n - n // 3))
        counts[inner] = rng.randint(0, 3, size=counts[inner].shape[0])
        counts[n // 3] += 1
        counts[0] = -0.0 if counts[0] == 0 else counts[0]
    elif shape == "dense run":
        # All but the first and last entry crowd into one interval of the
        # table: draws meet up to n - 2 entries there.
        counts[:] = rng.rand(n) * 1e-9
        counts[0] = counts[-1] = 1.0
    else:
        counts[:] = 1
    p = counts / counts.sum()
    expected_cdf = _legacy_draws(p, np.zeros(1))[1]
    points = np.arange(B) / B
    u = np.r_[points, np.nextafter(points[1:], 0), expected_cdf[expected_cdf < 1.0],
              rng.rand(4 * n)]
    rng.shuffle(u)
    expected, expected_cdf = _legacy_draws(p, u)
    for in_place in (False, True):
        out, cdf = _draws(p, u, in_place)
        assert_same(out, expected)
        assert_same(cdf, expected_cdf)


@pytest.mark.parametrize(
    "n, kind",
    [(n, kind) for n in (3, 100, 4097, 200_000) for kind in ("random", "skewed", "wide")],
)
def test_weighted_draws_cumulative_distribution_is_numpys(n, kind):
    # The kernel's running sum and divisions round as NumPy's cumsum and
    # in-place division do, bit for bit; p need not sum to 1.
    rng = np.random.RandomState(n)
    w = {
        "random": rng.rand(n),
        "skewed": rng.rand(n) ** 30,
        "wide": 10.0 ** rng.uniform(-300, 300, size=n),
    }[kind]
    for p in (w, w / w.sum()):
        u = rng.rand(2000)
        out, cdf = _draws(p, u)
        expected, expected_cdf = _legacy_draws(p, u)
        assert_same(cdf, expected_cdf)
        assert_same(out, expected)


@settings(max_examples=150, deadline=None)
@given(
    w=st.lists(
        st.one_of(st.just(0.0), st.floats(1e-300, 1e300)), min_size=1, max_size=80
    ).filter(lambda w: 0 < sum(w) < 1e307),
    seed=st.integers(0, 2**32 - 1),
)
def test_weighted_draws_property(w, seed):
    p = np.array(w)
    u = np.random.RandomState(seed).random_sample(50)
    expected, expected_cdf = _legacy_draws(p, u)
    u = np.r_[u, expected_cdf[expected_cdf < 1.0]]
    out, cdf = _draws(p, u, in_place=True)
    assert_same(out, _legacy_draws(p, u)[0])
    assert_same(cdf, expected_cdf)


def _arguments_left_to_numpy(case, p, size, a):
    """The arguments ``p``, ``size`` and ``a`` of a weighted choice, changed as ``case`` says.

    Each change makes arguments that the kernels leave to ``rng.choice``.
    """
    if case == "float32":
        p = p.astype(np.float32)
    elif case == "negative":
        p = np.array([0.5, 0.75, -0.25, 0.0])
    elif case == "nan":
        p = np.array([0.5, 0.5, np.nan, 0.0])
    elif case == "sum":
        p = np.full(4, 0.3)
    elif case == "size0":
        size = 0
    elif case == "2d":
        a = np.arange(8).reshape(4, 2)
    return p, size, a


@pytest.mark.parametrize(
    "case",
    ["float32", "negative", "nan", "sum", "size0", "generator", "2d"],
)
def test_weighted_choice_leaves_other_arguments_to_numpy(spy, case):
    p, size, a = _arguments_left_to_numpy(case, np.full(4, 0.25), 6, 4)
    rng_type = np.random.RandomState
    if case == "generator":
        rng_type = type("Sub", (np.random.RandomState,), {})
    rng, rng_numpy = rng_type(5), np.random.RandomState(5)
    try:
        expected = rng_numpy.choice(a, size=size, replace=True, p=p)
    except ValueError as exc:
        with pytest.raises(ValueError, match=str(exc)):
            _kernels.weighted_choice(rng, a, size, p)
    else:
        assert_same(_kernels.weighted_choice(rng, a, size, p), expected)
    assert "weighted_draws" not in spy.calls


@pytest.mark.parametrize(
    "excess, native",
    [(0.0, True), (0.45, True), (-0.45, True), (0.55, False), (-0.55, False), (1.5, False)],
)
def test_weighted_choice_sum_tolerance(spy, excess, native):
    # Probabilities whose sum is off 1 by ``excess`` times the square root of
    # the machine epsilon: NumPy accepts them up to 1 and refuses them beyond;
    # the kernel takes them up to half of that, well inside NumPy's test.
    n = 1000
    p = np.full(n, (1.0 + excess * np.sqrt(np.finfo(np.float64).eps)) / n)
    rng, rng_numpy = np.random.RandomState(3), np.random.RandomState(3)
    try:
        expected = rng_numpy.choice(n, size=50, replace=True, p=p)
    except ValueError as exc:
        with pytest.raises(ValueError, match=str(exc)):
            _kernels.weighted_choice(rng, n, 50, p)
    else:
        assert_same(_kernels.weighted_choice(rng, n, 50, p), expected)
    assert ("weighted_draws" in spy.calls) is native


@pytest.mark.parametrize(
    "case",
    ["random", "skewed", "wide", "negative zero", "negative", "negative tiny", "nan", "inf",
     "empty", "odd length"],
)
def test_probability_sum(case):
    rng = np.random.RandomState(0)
    p = {
        "random": rng.rand(5000),
        "skewed": rng.rand(100_000) ** 20,
        "wide": 10.0 ** rng.uniform(-200, 200, size=3000),
        "negative zero": np.r_[rng.rand(2000), -0.0],
        "negative": np.r_[rng.rand(2000), -0.5, 1.0],
        "negative tiny": np.r_[-1e-300, rng.rand(3000)],
        "nan": np.r_[rng.rand(1500), np.nan],
        "inf": np.r_[rng.rand(1500), np.inf],
        "empty": np.zeros(0),
        "odd length": rng.rand(1029),
    }[case]
    total = _native.probability_sum(p)
    if case in ("negative", "negative tiny", "nan"):
        assert np.isnan(total)
    elif case == "inf":
        assert total == np.inf
    else:
        exact = math.fsum(p)
        assert abs(total - exact) <= 4 * np.finfo(np.float64).eps * exact


# ---------------------------------------------------------------------------
# Draws without replacement by probability


def _sparse_probabilities(kind, n, rng):
    """Probabilities that make the legacy method draw in several rounds."""
    if kind == "heavy and tiny":  # a few entries take nearly all the mass
        w = np.full(n, 1e-9)
        w[rng.choice(n, size=5, replace=False)] = 1.0
    elif kind == "zeros":  # zeros among the entries, first and last included
        w = rng.rand(n) * (rng.rand(n) < 0.4)
        w[0] = w[-1] = 0.0
        w[1] = 1.0
    elif kind == "histogram":  # inverse bin counts of a long-tailed column
        x = rng.lognormal(size=n)
        hist, edges = np.histogram(x, bins="auto")
        w = 1.0 / hist[np.clip(np.searchsorted(edges, x, side="right") - 1, 0, hist.size - 1)]
    else:
        w = rng.rand(n) ** 12
    return w / w.sum()


@pytest.mark.parametrize(
    "kind, n, size",
    [
        ("heavy and tiny", 2000, 50),
        ("heavy and tiny", 2000, 6),
        ("skewed", 3000, 2999),
        ("skewed", 3000, 1),
        ("zeros", 1000, 1),
        ("zeros", 1000, "all non-zero"),
        ("zeros", 1000, "all non-zero but one"),
        ("histogram", 20_000, 10_000),
        ("skewed", 1, 1),
    ],
)
def test_weighted_choice_without_replacement_draws_as_the_legacy_generator(
    spy, monkeypatch, kind, n, size
):
    monkeypatch.setattr(_random, "_RANDOM_SAMPLE_MIN_DRAWS", 0)
    rng = np.random.RandomState(n)
    p = _sparse_probabilities(kind, n, rng)
    n_positive = int(np.count_nonzero(p > 0))
    size = {"all non-zero": n_positive, "all non-zero but one": n_positive - 1}.get(size, size)
    for a in (n, rng.normal(size=n)):
        ours, theirs = _fresh(7), _fresh(7)
        del spy.calls[:]
        drawn = _kernels.weighted_choice_without_replacement(ours, a, size, p)
        assert_same(drawn, theirs.choice(a, size=size, replace=False, p=p))
        _assert_same_state(ours, theirs)
        rounds = spy.calls.count("weighted_draws")
        assert spy.calls == (
            ["probability_sum"] + ["legacy_random_sample", "weighted_draws", "new_draws"] * rounds
        )
        assert (rounds > 1) is (size > 1)  # the case draws in rounds as meant
    assert_same(p, _sparse_probabilities(kind, n, np.random.RandomState(n)))


@settings(max_examples=100, deadline=None)
@given(
    w=st.lists(st.one_of(st.just(0.0), st.floats(1e-300, 1e300)), min_size=1, max_size=60)
    .filter(lambda w: 0 < sum(w) < 1e307),
    seed=st.integers(0, 2**32 - 1),
    data=st.data(),
)
def test_weighted_choice_without_replacement_property(w, seed, data):
    p = np.array(w) / sum(w)
    size = data.draw(st.integers(1, max(1, int(np.count_nonzero(p > 0)))))
    ours, theirs = np.random.RandomState(seed), np.random.RandomState(seed)
    same_as_numpy(lambda: _kernels.weighted_choice_without_replacement(ours, len(w), size, p),
                  lambda: theirs.choice(len(w), size=size, replace=False, p=p))
    _assert_same_state(ours, theirs)


@pytest.mark.parametrize(
    "case",
    ["size0", "size above n", "size above non-zero", "negative size", "float size", "tuple size",
     "float32", "negative", "nan", "sum", "subclass", "generator", "2d", "list", "p too short"],
)
def test_weighted_choice_without_replacement_leaves_other_arguments_to_numpy(spy, case):
    p, size, a = _arguments_left_to_numpy(case, np.array([0.5, 0.25, 0.0, 0.25]), 2, 4)
    make_rng = {
        "subclass": lambda: type("Sub", (np.random.RandomState,), {})(5),
        "generator": lambda: np.random.default_rng(5),
    }.get(case, lambda: np.random.RandomState(5))
    if case == "size above n":
        size = 5
    elif case == "size above non-zero":
        size = 4
    elif case == "negative size":
        size = -1
    elif case == "float size":
        size = 2.0
    elif case == "tuple size":
        size = (1, 2)
    elif case == "list":
        a = [10, 20, 30, 40]
    elif case == "p too short":
        p = p[:3] / p[:3].sum()
    rng, rng_numpy = make_rng(), make_rng()
    same_as_numpy(lambda: _kernels.weighted_choice_without_replacement(rng, a, size, p),
                  lambda: rng_numpy.choice(a, size=size, replace=False, p=p))
    assert "weighted_draws" not in spy.calls and "new_draws" not in spy.calls
    assert_same(rng.random(2) if case == "generator" else rng.random_sample(2),
                rng_numpy.random(2) if case == "generator" else rng_numpy.random_sample(2))


@pytest.mark.parametrize(
    "case, error, message",
    [("drawn out of range", IndexError, r"drawn\[1\] = 8 is out of range"),
     ("drawn negative", IndexError, r"drawn\[0\] = -1 is out of range"),
     ("seen too short", ValueError, "seen must hold one bit per probability"),
     ("no room", ValueError, "found must have room"),
     ("start beyond found", ValueError, "found must have room"),
     ("negative start", ValueError, "found must have room")],
)
def test_new_draws_refuses_bad_arguments(case, error, message):
    p, seen = np.full(8, 0.125), np.zeros(1, dtype=np.uint8)
    drawn, found, start = np.array([3, 1, 3]), np.zeros(5, dtype=np.int64), 2
    if case == "drawn out of range":
        drawn = np.array([3, 8])
    elif case == "drawn negative":
        drawn = np.array([-1])
    elif case == "seen too short":
        p = np.full(9, 1 / 9)
    elif case == "no room":
        start = 3
    elif case == "start beyond found":
        drawn, start = drawn[:0], 6
    elif case == "negative start":
        start = -1
    with pytest.raises(error, match=message):
        _native.new_draws(drawn, seen, p, found, start)
    # Nothing was written.
    assert not seen.any() and not found.any() and (p > 0).all()


def test_new_draws_keeps_first_occurrences_and_zeroes_them():
    p = np.linspace(0.0, 1.0, 20)
    seen = np.zeros(3, dtype=np.uint8)
    found = np.full(12, -1, dtype=np.int64)
    assert _native.new_draws(np.array([19, 4, 19, 8, 4, 0]), seen, p, found, 0) == 4
    assert _native.new_draws(np.array([8, 13, 16, 13, 4]), seen, p, found, 4) == 6
    assert found.tolist() == [19, 4, 8, 0, 13, 16] + [-1] * 6
    assert np.flatnonzero(np.unpackbits(seen, bitorder="little")).tolist() == [0, 4, 8, 13, 16, 19]
    assert np.flatnonzero(p == 0).tolist() == [0, 4, 8, 13, 16, 19]


# ---------------------------------------------------------------------------
# Shuffles with the legacy generator's draws


def _assert_same_state(rng, expected):
    """The two generators are in one state, down to the cached Gaussian."""
    a, b = rng.get_state(legacy=False), expected.get_state(legacy=False)
    if a["bit_generator"] != "MT19937":
        assert a == b
    else:
        a, b = rng.get_state(), expected.get_state()
        assert a[0] == b[0] and a[2:] == b[2:]
        assert_same(a[1], b[1])
    assert_same(rng.standard_normal(3), expected.standard_normal(3))


def _fresh(seed, bit_generator=None):
    """A generator with a Gaussian cached (one standard_normal call made)."""
    rng = np.random.RandomState(seed if bit_generator is None else bit_generator(seed))
    rng.standard_normal()
    return rng


# Lengths around the block of draws made ahead (64), a refill of the
# generator's state (624 outputs), the least length the kernel takes (8000
# by default) and bounds crossing powers of two (2**16, 2**17).
SHUFFLE_LENGTHS = [0, 1, 2, 3, 63, 64, 65, 129, 625, 1000, 7_999, 8_000, 8_001, 65_537, 131_073]


# Every length once; the seeds and the 8-byte dtypes (moved alike, as bytes)
# take turns among them.
@pytest.mark.parametrize(
    "n, seed, dtype",
    [(n, (0, 1, 2**32 - 1)[i % 3], ("int64", "float64", "M8[ns]")[i % 3])
     for i, n in enumerate(SHUFFLE_LENGTHS)],
)
def test_shuffle_draws_as_the_legacy_generator(spy, monkeypatch, n, seed, dtype):
    # Every length through the kernel, then with the default least length.
    default = _random._SHUFFLE_MIN_ITEMS
    for least, native in ((0, True), (default, n >= default)):
        monkeypatch.setattr(_random, "_SHUFFLE_MIN_ITEMS", least)
        x = np.random.RandomState(n).permutation(n).astype(dtype)
        expected, rng, rng_numpy = x.copy(), _fresh(seed), _fresh(seed)
        del spy.calls[:]
        assert _kernels.shuffle(rng, x) is None
        assert spy.calls == (["legacy_shuffle"] if native else [])
        rng_numpy.shuffle(expected)
        assert_same(x, expected)
        _assert_same_state(rng, rng_numpy)


def test_shuffle_continues_the_stream_at_every_position(spy, monkeypatch):
    # Shuffles that start and end anywhere in the generator's 624 words.
    monkeypatch.setattr(_random, "_SHUFFLE_MIN_ITEMS", 0)
    rng, rng_numpy = _fresh(3), _fresh(3)
    sizes = np.random.RandomState(0).randint(0, 1500, size=40)
    for n in sizes:
        x, expected = np.arange(n), np.arange(n)
        _kernels.shuffle(rng, x)
        rng_numpy.shuffle(expected)
        assert_same(x, expected)
    assert spy.calls == ["legacy_shuffle"] * len(sizes)
    _assert_same_state(rng, rng_numpy)


def test_random_sample_continues_the_stream_at_every_position(spy, monkeypatch):
    # Uniform draws that start anywhere in the generator's 624 words, odd
    # positions included (each bounded integer between them takes one word),
    # as ``random_sample`` makes them.
    monkeypatch.setattr(_random, "_RANDOM_SAMPLE_MIN_DRAWS", 0)
    rng, rng_numpy = _fresh(11), _fresh(11)
    sizes = np.random.RandomState(1).randint(0, 1500, size=30)
    for size in sizes:
        u = np.empty(size)
        _kernels.random_sample_into(rng, u)
        assert_same(u, rng_numpy.random_sample(size))
        assert rng.randint(1000) == rng_numpy.randint(1000)
    assert spy.calls == ["legacy_random_sample"] * len(sizes)
    _assert_same_state(rng, rng_numpy)


@pytest.mark.parametrize(
    "case, native",
    [("plain", True), ("short", False), ("PCG64", False), ("subclass", False),
     ("float32", False), ("strided", False), ("read-only", False)],
)
def test_random_sample_into_other_arguments(spy, monkeypatch, case, native):
    # NumPy fills what the kernel does not take (or fails as it fails).
    monkeypatch.setattr(_random, "_RANDOM_SAMPLE_MIN_DRAWS", 701 if case == "short" else 700)
    def make():
        rng = {
            "PCG64": lambda: _fresh(2, np.random.PCG64),
            "subclass": lambda: type("Sub", (np.random.RandomState,), {})(2),
        }.get(case, lambda: _fresh(2))()
        u = {"float32": np.zeros(700, np.float32), "strided": np.zeros(1400)[::2]}.get(
            case, np.zeros(700)
        )
        u.flags.writeable = case != "read-only"
        return rng, u

    def fill():
        rng, u = make()
        try:
            _kernels.random_sample_into(rng, u)
        except ValueError as exc:  # both sides fail alike on a read-only array
            return str(exc)
        return u, rng.random_sample(3)

    compare(spy, fill, native=native)


def _held_elsewhere(lock):
    """Whether ``lock`` is held, as another thread sees it."""
    held = []

    def try_lock():
        got = lock.acquire(blocking=False)
        held.append(not got)
        if got:
            lock.release()

    other = threading.Thread(target=try_lock)
    other.start()
    other.join()
    return held[0]


@pytest.mark.parametrize(
    "kernel, draw",
    [
        ("legacy_shuffle", lambda rng: _kernels.shuffle(rng, np.arange(100))),
        ("legacy_random_sample", lambda rng: _kernels.weighted_choice(rng, 5, 10, np.full(5, 0.2))),
    ],
)
def test_compiled_draws_hold_the_generator_lock(monkeypatch, kernel, draw):
    # Another thread must not draw between the read of the state and its
    # return: the kernel runs while the generator's lock is held.
    monkeypatch.setattr(_random, "_SHUFFLE_MIN_ITEMS", 0)
    monkeypatch.setattr(_random, "_RANDOM_SAMPLE_MIN_DRAWS", 0)
    rng = _fresh(4)
    held = []
    compiled = getattr(_native, kernel)

    def probe(*args):
        held.append(_held_elsewhere(rng._bit_generator.lock))
        return compiled(*args)

    monkeypatch.setattr(_native, kernel, probe)
    draw(rng)
    assert held == [True]


def test_numpy_shuffles_once_the_lock_is_released(monkeypatch):
    # A generator the kernel does not take is shuffled by NumPy once the
    # lock is released: NumPy's shuffle takes the lock itself, and older
    # NumPy releases make it a plain, non-reentrant lock.
    monkeypatch.setattr(_random, "_SHUFFLE_MIN_ITEMS", 0)
    held = []
    rng = _fresh(4, np.random.PCG64)
    numpy_shuffle = _kernels._Shuffle.numpy

    def numpy_probe(rng, x):
        held.append(_held_elsewhere(rng._bit_generator.lock))
        numpy_shuffle(rng, x)

    monkeypatch.setattr(_kernels._Shuffle, "numpy", staticmethod(numpy_probe))
    x, expected = np.arange(100), np.arange(100)
    _kernels.shuffle(rng, x)
    _fresh(4, np.random.PCG64).shuffle(expected)
    assert held == [False]
    assert_same(x, expected)


@pytest.mark.parametrize(
    "case",
    ["pcg64", "philox", "generator", "subclass", "int32", "strided", "2d", "list", "read-only",
     "misaligned", "object", "short"],
)
def test_shuffle_leaves_other_arguments_to_numpy(spy, monkeypatch, case):
    if case != "short":
        monkeypatch.setattr(_random, "_SHUFFLE_MIN_ITEMS", 0)
    n = 5000
    make_rng = {
        "pcg64": lambda: _fresh(5, np.random.PCG64),
        "philox": lambda: _fresh(5, np.random.Philox),
        "generator": lambda: np.random.default_rng(5),
        "subclass": lambda: type("Sub", (np.random.RandomState,), {})(5),
    }.get(case, lambda: _fresh(5))

    def make_x():
        x = np.arange(2 * n)
        if case == "int32":
            return x.astype(np.int32)
        if case == "strided":
            return x[::2]
        if case == "2d":
            return x.reshape(n, 2)
        if case == "list":
            return x.tolist()
        if case == "read-only":
            x.flags.writeable = False
        if case == "misaligned":
            return misaligned(x)
        if case == "object":
            return x.astype(object)
        if case == "short":
            return x[: _random._SHUFFLE_MIN_ITEMS - 1].copy()
        return x

    def shuffled(shuffle, x):
        shuffle(x)
        return np.asarray(x, dtype=np.int64)

    rng, rng_numpy = make_rng(), make_rng()
    same_as_numpy(lambda: shuffled(lambda x: _kernels.shuffle(rng, x), make_x()),
                  lambda: shuffled(rng_numpy.shuffle, make_x()))
    assert spy.calls == []
    assert_same(rng.random(3) if case == "generator" else rng.random_sample(3),
                rng_numpy.random(3) if case == "generator" else rng_numpy.random_sample(3))


@pytest.mark.parametrize(
    "n, native",
    [(0, False), (1, False), (7_999, False), (8_000, True), (np.int64(20_001), True),
     (20_001.0, False), (True, False), ([3, 1, 2], False), (np.arange(9_000), False)],
)
def test_permutation_draws_as_the_legacy_generator(spy, n, native):
    rng, rng_numpy = _fresh(9), _fresh(9)
    same_as_numpy(lambda: _kernels.permutation(rng, n), lambda: rng_numpy.permutation(n))
    assert spy.calls == (["legacy_shuffle"] if native else [])
    _assert_same_state(rng, rng_numpy)


@pytest.mark.parametrize(
    "n, size, weighted, native",
    [(20_001, 5, False, True), (9_000, 9_000, False, True), (9_000, 0, False, True),
     (10, 3, False, False), (9_000, 5, True, True), (10, 3, True, True), (5, 6, False, False),
     (0, 0, False, False), (-1, 0, False, False), (9_000, -1, False, False),
     (9_000, 9_001, True, False)],
)
def test_choice_without_replacement_draws_as_the_legacy_generator(spy, n, size, weighted, native):
    p = np.random.RandomState(0).dirichlet(np.ones(max(n, 1))) if weighted else None
    rng, rng_numpy = _fresh(4), _fresh(4)
    same_as_numpy(lambda: _kernels.choice_without_replacement(rng, n, size, p),
                  lambda: rng_numpy.choice(n, size=size, replace=False, p=p))
    kernel = "new_draws" if weighted else "legacy_shuffle"
    assert (kernel in spy.calls) is native, spy.calls
    _assert_same_state(rng, rng_numpy)


@pytest.mark.parametrize(
    "case, message",
    [("short key", "key must hold 624 words"), ("pos -1", "pos must lie in"),
     ("pos 625", "pos must lie in"), ("misaligned", "x is not aligned"),
     ("out too long", "out must have at most top entries")],
)
def test_legacy_draw_kernels_refuse_bad_states(case, message):
    key = np.random.RandomState(0).get_state()[1]
    pos, x = 624, np.arange(10, dtype=np.uint64)
    if case == "short key":
        key = key[:-1].copy()
    elif case.startswith("pos"):
        pos = int(case.split()[1])
    elif case == "misaligned":  # writeable, one byte past an aligned address
        x = np.frombuffer(bytearray(88), dtype=np.uint64, offset=1, count=10)
    with pytest.raises(ValueError, match=message):
        if case == "out too long":
            _native.legacy_intervals(key, pos, 9, x)
        else:
            _native.legacy_shuffle(x, key, pos)


@pytest.mark.parametrize(
    "top", [2**32 + 3, 2**33 - 1, 2**33, 3 * 2**40 + 12_345, 2**63 + 7, 2**64 - 1]
)
def test_draws_above_32_bits_as_the_legacy_generator(top):
    # Bounds beyond 2**32 - 1 (arrays of more than 2**32 items) draw 64-bit
    # outputs; the legacy generator's randint draws its bounded 64-bit
    # integers in the same way, one bound at a time, down to 32-bit bounds.
    rng, rng_numpy = _fresh(6), _fresh(6)
    state = rng.get_state(legacy=False)
    key = state["state"]["key"]
    out = np.empty(8, dtype=np.uint64)
    state["state"]["pos"] = _native.legacy_intervals(key, state["state"]["pos"], top, out)
    rng.set_state(state)
    expected = [rng_numpy.randint(0, top - k + 1, dtype=np.uint64) for k in range(8)]
    assert out.tolist() == [int(e) for e in expected]
    _assert_same_state(rng, rng_numpy)
