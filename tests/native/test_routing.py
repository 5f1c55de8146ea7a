"""The mixture-of-experts routing kernel against its NumPy formulation."""

import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dorvel import _kernels, _native

from .kernel_checks import _Spy, assert_same, compare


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
    if ties:  # equal and NaN uncertainties; zeros of both signs in both
        S = rng.choice([0.0, -0.0, 0.25, 0.5, np.nan], size=shape)
        P = rng.choice([0.0, -0.0, 1.0], size=shape)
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


@pytest.mark.parametrize("method", ["simple", "inverse_variance", "mixture"])
@pytest.mark.parametrize("shape", [(3, 4), (3, 4, 2)])
def test_moe_route_means_of_negative_zero(spy, method, shape):
    # NumPy's sums start from +0.0: experts that all answer -0.0 give +0.0.
    P = np.full(shape, -0.0)
    S = np.random.RandomState(2).rand(*shape)
    for k in (1, 2, 3):
        mean, _ = compare(spy, _kernels.moe_route, P, S, k, method, 1e-9)
        assert not np.signbit(mean).any()


@pytest.mark.parametrize("method", ["simple", "inverse_variance", "mixture"])
@pytest.mark.parametrize("own_key", [False, True])
def test_moe_route_kernel_takes_at_most_every_expert(method, own_key):
    # Called directly, the kernel itself caps n_active at the number of
    # experts: no slot left empty, no buffer sized by n_active.
    rng = np.random.RandomState(5)
    E, n, m = 3, 5, 2
    means, stds = rng.normal(size=(E, n, m)), rng.rand(E, n, m)
    key = np.empty((0, 0)) if own_key else np.ascontiguousarray(stds[:, :, 0])

    def run(n_active):
        out_mean, out_std = np.empty((n, m)), np.empty((n, m))
        _native.moe_route(means, stds, key, n_active, method, 1e-9, out_mean, out_std)
        return out_mean, out_std

    expected = run(E)
    for n_active in (E + 1, 2**62):
        assert_same(run(n_active), expected)


@pytest.mark.parametrize("shape", [(3, 4), (3, 4, 2)])
def test_moe_route_mixture_floor_of_negative_zero(spy, shape):
    # A zero spread floored at epsilon = -0.0: the sign of the zero is
    # whichever NumPy's maximum gives.
    P, S = np.ones(shape), np.zeros(shape)
    compare(spy, _kernels.moe_route, P, S, 2, "mixture", -0.0, native=False)
    compare(spy, _kernels.moe_route, P, S, 2, "mixture", 0.0, native=True)
