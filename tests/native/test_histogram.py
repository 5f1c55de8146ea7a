"""The histogram kernels against their NumPy formulations.

Histogram counts, the weights of a column's bins and row weights.
"""

import re
import warnings

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from dorvel import _kernels

from .kernel_checks import assert_same, _Spy, compare, misaligned, same_as_numpy


# ---------------------------------------------------------------------------
# Histogram weights


def _histogram_values():
    rng = np.random.RandomState(2)
    X = rng.normal(size=(300, 4))
    return {
        "lognormal": rng.lognormal(size=5000),
        "column": X[:, 2],
        "few values": rng.randint(0, 4, size=1000) * 0.1,
        "constant": np.full(20, 3.0),
        "one value": np.array([7.5]),
        "signed zeros": np.array([-0.0, 0.0, -0.0, 1.0]),
        "evenly spaced": np.linspace(0.0, 1.0, 1001),
        "large": np.array([1e20, 1e20, -1e20]),
        "nan": np.array([1.0, np.nan, 2.0]),
        "infinite": np.array([1.0, np.inf]),
        "empty": np.array([]),
        "int64": rng.randint(0, 50, size=200),
        "float32": rng.normal(size=200).astype(np.float32),
        "misaligned": misaligned(rng.normal(size=200)),
        "reversed": rng.normal(size=200)[::-1],
        "broadcast": np.broadcast_to(np.float64(2.5), (30,)),
        "overflowing span": np.array([-1e308, 1e308, 0.0]),
    }


_FLOAT64_HISTOGRAMS = {"lognormal", "column", "few values", "constant", "one value",
                       "signed zeros", "evenly spaced", "large", "empty", "misaligned",
                       "reversed", "broadcast"}


_BINS = ["auto", "fd", "sturges", "doane", "sqrt", 1, 10, np.int64(7), True, [0.0, 0.5, 2.0]]
# Invalid bins fail before any value is looked at: each once on the kernel's
# path (float64 values) and once on NumPy's (other values).
_INVALID_BINS = [(kind, bins) for bins in (0, 2.5, "unknown") for kind in ("column", "int64")]


@pytest.mark.parametrize(
    "kind, bins",
    [(kind, bins) for bins in _BINS for kind in _histogram_values()] + _INVALID_BINS,
)
def test_histogram_counts_as_numpy(spy, kind, bins):
    # Evenly spaced bins of float64 values are counted by the kernel with
    # NumPy's own formula; everything else, errors included, is NumPy's.
    values = _histogram_values()[kind]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            expected = np.histogram(values, bins=bins)
        except (TypeError, ValueError, IndexError) as exc:
            with pytest.raises(type(exc), match=re.escape(str(exc))):
                _kernels.histogram(values, bins)
            return
        native = (
            kind in _FLOAT64_HISTOGRAMS
            and isinstance(bins, (str, int, np.integer))
            and not isinstance(bins, bool)
        )
        compare(spy, _kernels.histogram, values, bins, native=native)
        assert_same(_kernels.histogram(values, bins), expected)


@settings(max_examples=200, deadline=None)
@given(
    values=st.lists(st.floats(-1e6, 1e6), min_size=1, max_size=80),
    # Estimators whose number of bins the data's size bounds ("auto" and
    # "fd" can ask for billions of bins on a few values: see the table above).
    bins=st.one_of(st.integers(1, 40), st.sampled_from(["sturges", "sqrt", "rice"])),
    scale=st.sampled_from([1.0, 1e-7, 3.0, 1e9]),
)
@example(values=[562950.0], bins=9, scale=1e9)  # bins narrower than the spacing of floats
def test_histogram_counts_property(values, bins, scale):
    # Values on and beside the edges, within the range of the data: every
    # one counted in NumPy's bin. Bins too narrow for the data's magnitude
    # fail as NumPy fails.
    values = np.array(values) * scale
    try:
        edges = np.histogram_bin_edges(values, bins)
    except ValueError:
        edges = values[:0]
    near = np.r_[edges, np.nextafter(edges, np.inf), np.nextafter(edges, -np.inf)]
    values = np.r_[values, near[(near >= values.min()) & (near <= values.max())]]
    same_as_numpy(lambda: _kernels.histogram(values, bins), lambda: np.histogram(values, bins=bins))


def _columns(X, bins):
    columns = []
    for j in range(X.shape[1]):
        hist, edges = np.histogram(X[:, j], bins=bins)
        columns.append((X, j, hist, edges))
    return columns


@settings(max_examples=25, deadline=None)
@example(n=7, d=2, seed=1, bins="fd", smoothing=1e13, agg="geometric")  # factors under the floor
@given(
    n=st.integers(1, 40),
    d=st.integers(1, 5),
    seed=st.integers(0, 2**32 - 1),
    bins=st.sampled_from([1, 2, 3, 10, "auto", "fd", "sturges"]),
    smoothing=st.sampled_from([0.0, 0.5, 1.0, 1e13, np.nan]),
    agg=st.sampled_from(["mean", "max", "geometric"]),
)
def test_histogram_row_weights_matches_numpy(n, d, seed, bins, smoothing, agg):
    rng = np.random.RandomState(seed)
    # Few distinct values: many of them fall exactly on bin edges.
    X = rng.randint(0, 5, size=(n, d)).astype(float) * rng.choice([0.1, 1.0, 3.0])
    columns = _columns(X, bins)
    y = rng.lognormal(size=n)
    hist, edges = np.histogram(y, bins=bins)
    columns.append((y, None, hist, edges))
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp, np.errstate(divide="ignore"):
        spy.install(mp)
        # A single row is left to NumPy's own reduction.
        compare(spy, _kernels.histogram_row_weights, columns, smoothing, agg, native=n >= 2)


@pytest.mark.parametrize("agg", ["mean", "max", "geometric"])
@pytest.mark.parametrize(
    "edges, native",
    [
        (np.array([0.0, 1.0, 2.0]), True),
        (np.array([0, 1, 2]), True),
        (np.array([0.0, 1.0, 1.0, 2.0]), True),
        (np.array([-np.inf, 0.0, np.inf]), True),
        (np.array([0.5]), True),
        (np.array([1.0, 1.0]), True),
        (np.array([-1e308, 1e308]), True),
        (np.array([2.0, 1.0, 3.0]), False),  # not monotonic: NumPy's formulation answers
        (np.array([0.0, np.nan, 2.0]), False),  # NaN edge: NumPy's formulation answers
    ],
)
def test_histogram_weights_edge_rules(spy, agg, edges, native):
    # Values below, on, between and above the edges, infinities and NaN.
    values = np.array([-5.0, -0.0, 0.0, 0.5, 1.0, 1.5, 2.0, 7.0, np.nan, np.inf, -np.inf, np.nan])
    hist = np.arange(1, len(edges)) if len(edges) > 1 else np.array([], dtype=np.int64)
    hist = np.concatenate([hist[:1] * 0, hist[1:]]) if len(hist) > 1 else hist  # an empty bin
    for smoothing in (0.0, 1.0):
        with np.errstate(divide="ignore", invalid="ignore"):
            compare(spy, _kernels.histogram_weights, values, hist, edges, smoothing,
                    native=native)
            columns = [(values, None, hist, edges), (values[::-1].copy(), None, hist, edges)]
            compare(spy, _kernels.histogram_row_weights, columns, smoothing, agg,
                    native=native)


def test_geometric_mean_floors_every_factor(spy):
    # A smoothing of 1e13 brings every weight below 1e-12: each factor is
    # floored, and the geometric mean of the floors is the floor itself.
    X = np.arange(12.0).reshape(6, 2)
    weights = compare(spy, _kernels.histogram_row_weights, _columns(X, 3), 1e13, "geometric")
    np.testing.assert_allclose(weights, 1e-12, rtol=1e-13)


def test_geometric_aggregation_of_integer_weights():
    # Integer vectors are floored and averaged in floating point.
    weights = _kernels.aggregate_weight_vectors([np.array([1, 4, 0]), np.array([4, 1, 1])],
                                                "geometric")
    np.testing.assert_allclose(weights, [2.0, 2.0, 1e-6], rtol=1e-13)


def test_histogram_nan_goes_to_the_last_bin():
    values = np.array([np.nan, 0.0, 3.0])
    weights = _kernels.histogram_weights(
        values, np.array([1, 0, 1]), np.array([0.0, 1.0, 2.0, 3.0]), 1.0
    )
    assert_same(weights, np.array([0.5, 0.5, 0.5]))


def test_histogram_max_propagates_nan_and_infinity(spy):
    # An empty bin with no smoothing weighs inf; a NaN smoothing makes every
    # weight of a column NaN, while a column without bins weighs 1 throughout.
    values = np.array([-1.0, 0.2, 0.7, 3.0])
    with_empty_bin = (values, None, np.array([2, 0]), np.array([0.0, 0.5, 1.0]))
    no_bins = (values, None, np.array([], dtype=np.int64), np.array([0.0]))
    with np.errstate(divide="ignore"):
        for smoothing in (0.0, np.nan):
            for columns in ([with_empty_bin, no_bins], [no_bins, with_empty_bin]):
                result = compare(spy, _kernels.histogram_row_weights, columns, smoothing, "max")
                assert np.isnan(result).all() == np.isnan(smoothing)


@pytest.mark.parametrize(
    "make, native",
    [
        (np.asfortranarray, True),
        (lambda X: np.repeat(X, 2, axis=1)[:, ::2], True),
        (misaligned, True),
        (lambda X: X.astype(np.float32), True),
        (lambda X: X.astype(np.int64), True),
    ],
    ids=["fortran", "strided", "misaligned", "float32", "int64"],
)
def test_histogram_other_layouts_and_dtypes(spy, make, native):
    rng = np.random.RandomState(5)
    X = make(rng.randint(0, 20, size=(30, 3)).astype(float))
    columns = _columns(X, "auto")
    for agg in ("mean", "max", "geometric"):
        compare(spy, _kernels.histogram_row_weights, columns, 1.0, agg, native=native)


@pytest.mark.parametrize("n", [0, 1, 2])
def test_histogram_few_rows(spy, n):
    X = np.arange(3.0 * n).reshape(n, 3)
    columns = [(X, j, np.array([n, 1]), np.array([0.0, 1.0, 2.0])) for j in range(3)]
    for agg in ("mean", "max", "geometric"):
        compare(spy, _kernels.histogram_row_weights, columns, 1.0, agg, native=n >= 2)


def test_histogram_row_weights_empty_and_bad_agg():
    assert _kernels.histogram_row_weights([], 1.0, "Mean") is None
    X = np.zeros((2, 1))
    with pytest.raises(
        ValueError, match=r"Unsupported agg='Mean'\. Expected one of \['geometric','mean','max'\]"
    ):
        _kernels.histogram_row_weights([(X, 0, np.array([2]), np.array([0.0, 1.0]))], 1.0, "Mean")


big = 2**53
DTYPE_CASES = [
    (np.array([1, 5, 9, 2, 7], dtype=np.int64), np.array([0.0, 2.5, 5.0, 10.0]), True),
    (np.array([1, 5, 9, 2, 7], dtype=np.int8), np.array([0, 3, 6, 9], dtype=np.int16), True),
    (
        np.array([1, 5, 9, 2, 7], dtype=np.uint32),
        np.array([0.0, 3.0, 9.0], dtype=np.float32),
        True,
    ),
    (
        np.array([0.1, 0.7, 0.3], dtype=np.float32),
        np.array([0.1, 0.3, 0.7], dtype=np.float32),
        True,
    ),
    (np.array([0.1, 0.7, 0.3], dtype=np.float16), np.array([0.0, 0.5, 1.0]), True),
    # Distinct in int64, equal once rounded to float64: NumPy's formulation answers.
    (
        np.array([big, big + 1, big + 2, big + 3], dtype=np.int64),
        np.array([big, big + 1, big + 2, big + 3]),
        False,
    ),
    # NumPy itself compares uint64 with int64 in float64: the kernel may.
    (
        np.array([big + 1, big + 2], dtype=np.uint64),
        np.array([big, big + 1, big + 3], dtype=np.int64),
        True,
    ),
]


@pytest.mark.parametrize("values, edges, native", DTYPE_CASES)
def test_histogram_value_and_edge_dtypes(spy, values, edges, native):
    hist = np.arange(2, len(edges) + 1)
    other = np.linspace(0.0, 1.0, len(values))  # a float64 column beside it
    columns = [
        (values, None, hist, edges),
        (other, None, np.array([1, 2]), np.array([0.0, 0.5, 1.0])),
    ]
    compare(spy, _kernels.histogram_weights, values, hist, edges, 0.5, native=native)
    for agg in ("mean", "max", "geometric"):
        compare(spy, _kernels.histogram_row_weights, columns, 0.5, agg, native=native)
