"""Fraction of variance unexplained, in linear, log1p and base-10 space."""

from __future__ import annotations

from typing import Iterable, Literal, Optional, Union  # noqa: F401

import numpy as np
from sklearn.exceptions import UndefinedMetricWarning  # noqa: F401  (warned through _r2_sums)

from ._log_metrics import (
    MultioutputType,
    _aggregate_floats,
    _aggregate_multioutput,  # noqa: F401  (part of the shared pipeline)
    _check_y_true_pred_sample_weight,  # noqa: F401  (part of the shared pipeline)
    _prepare_logs,  # noqa: F401  (part of the shared pipeline)
    _PRECISION_LIMITS,
    _r2_sums,
    _SAMPLE_WEIGHT_PARAM,
)


def _fvu_from_sums(ss_res, ss_tot):
    """``ss_res / ss_tot`` per output; 0.0 or 1.0 where ``ss_tot`` is zero.

    Where ``ss_tot`` is zero the value is 0.0 when ``ss_res`` is zero too
    and 1.0 otherwise (NaN counts as non-zero).  Worked on Python floats, as
    the R² scores are.
    """
    return [r / t if t != 0 else (0.0 if r == 0.0 else 1.0) for r, t in zip(ss_res, ss_tot)]


def _fvu(y_true, y_pred, sample_weight, multioutput, nan_policy, *, family):
    sums = _r2_sums(y_true, y_pred, sample_weight, multioutput, nan_policy, family=family)
    if sums is None:
        return float("nan")
    ss_res, ss_tot, multioutput = sums
    return _aggregate_floats(_fvu_from_sums(ss_res, ss_tot), multioutput)


_DOC = """{summary}

    The residual sum of squares of each output divided by its total sum of
    squares (one minus R²){space}.  An output whose total sum of squares is
    zero gives 0.0 when its residuals are all zero and 1.0 otherwise; the
    total sum of squares is exactly zero when all the output's targets are
    equal (among the samples of non-zero weight).  The sums keep the
    precision of a two-pass sum however far from zero the values lie and in
    whatever order the samples come, and an output whose values are too
    large or too small for their squares is scaled by a power of two first,
    which leaves its fraction unchanged (only values or weights of one
    output whose ratios span more than the floating-point range can still
    overflow or underflow).  With fewer than two samples{after} an
    ``UndefinedMetricWarning`` is issued and NaN is returned; sample
    weights that sum to zero{kept} raise ``ZeroDivisionError``.

    {precision}

    Parameters
    ----------
    y_true : array-like of shape (n_samples,) or (n_samples, n_outputs)
        Ground-truth target values.

    y_pred : array-like of shape (n_samples,) or (n_samples, n_outputs)
        Predicted values.

{sample_weight}
    multioutput : {{"raw_values", "uniform_average"}} or array-like of shape \
(n_outputs,), default="uniform_average"
        "raw_values" returns one value per output, "uniform_average" their
        mean, and an array-like their average weighted by it.
{nan_policy}
    Returns
    -------
    fvu : float or ndarray of shape (n_outputs,)
        A float, or one value per output when ``multioutput`` is "raw_values".

    Examples
    --------
{examples}
"""

# What the three docstrings share beyond the template.
_SHARED = dict(
    precision=_PRECISION_LIMITS.format(name="fraction", best="0.0", equal="1.0"),
    sample_weight=_SAMPLE_WEIGHT_PARAM,
)

_NAN_POLICY = """
    nan_policy : {{"raise", "drop"}}, default="raise"
        "raise" rejects NaN inputs and values outside the domain of the
        logarithm ({domain}); "drop" removes every sample whose transformed
        target or prediction is not finite in some output, with its weight.
"""


def fraction_of_variance_unexplained(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
):
    return _fvu(y_true, y_pred, sample_weight, multioutput, None, family=None)


fraction_of_variance_unexplained.__doc__ = _DOC.format(
    **_SHARED,
    summary="Fraction of variance unexplained of ``y_pred`` against ``y_true``.",
    space="",
    after="",
    kept="",
    nan_policy="",
    examples="""\
    >>> from dorvel.metrics import fraction_of_variance_unexplained
    >>> fraction_of_variance_unexplained([1, 2, 3, 4], [1, 2, 3, 4])
    0.0
    >>> fraction_of_variance_unexplained([1, 2, 3, 4], [2, 2, 3, 3])
    0.4""",
)


def log_fraction_of_variance_unexplained(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _fvu(y_true, y_pred, sample_weight, multioutput, nan_policy, family="log1p")


log_fraction_of_variance_unexplained.__doc__ = _DOC.format(
    **_SHARED,
    summary="Fraction of variance unexplained in log1p space.",
    space=" of ``log1p(y_pred)`` against ``log1p(y_true)``",
    after=" (after dropping)",
    kept=" (also those of the samples kept)",
    nan_policy=_NAN_POLICY.format(
        domain="values below -1; -1 itself maps to minus infinity and is refused"
    ),
    examples="""\
    >>> from dorvel.metrics import log_fraction_of_variance_unexplained
    >>> round(log_fraction_of_variance_unexplained([0, 1, 3, 7], [0, 1, 7, 3]), 4)
    0.4""",
)


def log10_fraction_of_variance_unexplained(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _fvu(y_true, y_pred, sample_weight, multioutput, nan_policy, family="log10")


log10_fraction_of_variance_unexplained.__doc__ = _DOC.format(
    **_SHARED,
    summary="Fraction of variance unexplained in base-10 log space.",
    space=" of ``log10(y_pred)`` against ``log10(y_true)``",
    after=" (after dropping)",
    kept=" (also those of the samples kept)",
    nan_policy=_NAN_POLICY.format(domain="values that are not strictly positive"),
    examples="""\
    >>> from dorvel.metrics import log10_fraction_of_variance_unexplained
    >>> log10_fraction_of_variance_unexplained([1, 10, 100], [1, 10, 1000])
    0.5""",
)
