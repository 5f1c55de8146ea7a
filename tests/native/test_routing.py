"""The mixture-of-experts routing kernel against its NumPy formulation."""

import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dorvel import _kernels

from .kernel_checks import _Spy, compare


# ---------------------------------------------------------------------------
# Mixture-of-experts confidence routing


@settings(max_examples=25, deadline=None)
@given(
    E=st.integers(1, 9),
    n=st.integers(2, 30),
    m=st.sampled_from([None, 1, 2, 3, 8, 9, 20]),
    k=st.integers(1, 11),
    method=st.sampled_from(["simple", "inverse_variance", "mixture"]),
    ties=st.booleans(),
    seed=st.integers(0, 2**32 - 1),
)
def test_moe_route_matches_numpy(E, n, m, k, method, ties, seed):
    rng = np.random.RandomState(seed)
    shape = (E, n) if m is None else (E, n, m)
    P = rng.normal(size=shape) * 100
    S = rng.rand(*shape)
    if ties:  # equal and NaN uncertainties, zeros of both signs
        S = rng.choice([0.0, -0.0, 0.25, 0.5, np.nan], size=shape)
    spy = _Spy()
    with pytest.MonkeyPatch.context() as mp, np.errstate(invalid="ignore", divide="ignore"):
        spy.install(mp)
        compare(spy, _kernels.moe_route, P, S, k, method, 1e-9)


@pytest.mark.parametrize("method", ["simple", "inverse_variance", "mixture"])
@pytest.mark.parametrize(
    "shape, native",
    [((4, 1), False), ((4, 1, 1), False), ((3, 1, 130), True), ((1, 5), True), ((2, 0), False),
     ((2, 3, 0), False)],
)
def test_moe_route_small_and_wide(spy, method, shape, native):
    rng = np.random.RandomState(6)
    P, S = rng.normal(size=shape), rng.rand(*shape)
    for k in (1, 2, 5, 2**70):  # a slice bound: any size keeps every expert
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # mean over no outputs
            compare(spy, _kernels.moe_route, P, S, k, method, 1e-9, native=native)


def test_moe_route_float32_and_unknown_method(spy):
    rng = np.random.RandomState(7)
    P, S = rng.normal(size=(3, 6)).astype(np.float32), rng.rand(3, 6).astype(np.float32)
    compare(spy, _kernels.moe_route, P, S, 2, "mixture", 1e-9, native=False)
    with pytest.raises(ValueError, match="Unknown aggregation method: median"):
        _kernels.moe_route(P, S, 2, "median", 1e-9)
