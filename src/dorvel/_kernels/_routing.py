"""Mixture-of-experts confidence routing and its aggregation rules."""

import math
import numbers

import numpy as np

from ._base import _aligned, _is_f64, _native, _Stage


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
        At least 1; a value above n_experts takes every expert.
    method : {"simple", "inverse_variance", "mixture"}
    epsilon : float

    Returns
    -------
    mean, std : ndarray of shape (n_samples[, n_outputs])

    Notes
    -----
    The result is NumPy's bit for bit, with one exception: where the inputs
    hold infinities or NaN, a NaN of the result may differ from NumPy's in
    its sign bit or payload.  An ``epsilon`` of -0.0 is left to NumPy: which
    zero its floor ``np.maximum(0.0, -0.0)`` gives depends on the loop NumPy
    runs.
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
            # which zero np.maximum(0.0, -0.0) gives depends on NumPy's loop
            and not (epsilon == 0 and math.copysign(1.0, epsilon) < 0)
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
            min(int(n_active), means.shape[0]),  # a slice bound: at most every expert
            method,
            float(epsilon),
            out_mean,
            out_std,
        )
        if all_preds.ndim == 2:
            return out_mean.reshape(n_samples), out_std.reshape(n_samples)
        return out_mean, out_std

    numpy = staticmethod(_numpy_moe_route)
