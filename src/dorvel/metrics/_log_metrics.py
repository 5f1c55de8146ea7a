"""Regression errors and R² computed on log-transformed targets and predictions.

Every metric runs the same pipeline: validate the inputs, move targets and
predictions into log space (log1p or base 10) under a NaN policy, form a
per-sample term, reduce it to one value per output and aggregate over the
outputs.  The transform, the term and the weighted reduction are fused in one
private kernel per metric family (:func:`_log_error_per_output` for the error
metrics, :func:`_sums_of_squares` for R² and the fraction of variance
unexplained); the kernels walk the rows in cache-sized blocks, in one pass,
so that no full-size temporary is ever allocated.  NumPy takes the logarithms
of each block; the compiled stages :func:`dorvel._kernels.error_sums` and
:func:`dorvel._kernels.squares_sums` form the terms and add the block's
sums, column by column, into running ones.

Ordinary inputs (numeric arrays or lists of one or two dimensions) take a
fast path that skips scikit-learn's generic input checks: the kernel runs on
them directly and its sums show whether every input was finite and inside
the logarithm's domain.  When they were not, or when an input is of any other
kind, the call starts again on the generic path, so that every error, warning
and result is the generic path's own.
"""

import contextlib
import math
import warnings
from typing import Iterable, Literal, Optional, Union

import numpy as np
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.utils.validation import check_array, check_consistent_length

from .._kernels import error_sums, error_totals, squares_sums, squares_totals
from .._validation import (
    _WEIGHT_HIGH,
    _WEIGHT_LOW,
    _is_option,
    _same_kind,
    _shown,
    _weight_exponent,
)

__all__ = [
    "mean_absolute_log_error",
    "mean_squared_log_error",
    "mean_absolute_percentage_log_error",
    "log_r2_score",
    "root_mean_squared_log_error",
    "mean_absolute_log10_error",
    "mean_squared_log10_error",
    "mean_absolute_percentage_log10_error",
    "log10_r2_score",
    "root_mean_squared_log10_error",
]

MultioutputType = Union[
    Literal["raw_values", "uniform_average"], np.ndarray, Iterable[float]
]

_EPS = np.finfo(float).eps
_F64 = np.dtype(np.float64)
_NAN_POLICIES = {"raise", "drop"}
_TRANSFORMS = {"log1p": np.log1p, "log10": np.log10}
# Elements per block in the fused kernels: two float64 blocks of this size
# stay in a core's L2 cache.
_BLOCK_ELEMENTS = 1 << 15
_R2_FEW_SAMPLES = "R^2 score is not well-defined with less than two samples."
_ZERO_WEIGHTS = "Weights sum to zero, can't be normalized"
_MULTIOUTPUT_VALUES = (
    "multioutput must be 'raw_values', 'uniform_average' or an array-like of "
    "output weights"
)
# R² and the fractions of variance unexplained do not change when every
# value of the metric's space is scaled alike.  Values whose magnitudes stay
# within [2**-400, 2**400] have sums of squares that neither overflow nor
# lose precision to underflow (a sum below 2**-900 shows that they may
# have); others are scaled by a power of two first.
_VALUES_LOW = 2.0**-400
_VALUES_HIGH = 2.0**400
_TINY_SUM = 2.0**-900


# ---------------------------------------------------------------------------
# Shared pipeline
# ---------------------------------------------------------------------------


def _check_y_true_pred_sample_weight(
    y_true,
    y_pred,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    allow_nan: bool = False,
):
    """Validate targets, predictions, sample weights and output weights.

    Returns ``(y_true, y_pred, sample_weight, multioutput)`` with the targets
    and predictions as 2-D float arrays of equal shape, the sample weights as
    None or a 1-D float array of length n_samples, and ``multioutput`` as one
    of the two strings or a 1-D float array of length n_outputs.  NaN values
    pass only when ``allow_nan`` is true; infinite values never pass.
    """
    try:
        check_consistent_length(y_true, y_pred)
    except TypeError as exc:
        _name_the_collection(exc, y_true=y_true, y_pred=y_pred)
        raise
    force = "allow-nan" if allow_nan else True
    with _converted_to_floats("y_true", y_true):
        y_true = check_array(y_true, ensure_2d=False, dtype=float, ensure_all_finite=force)
    with _converted_to_floats("y_pred", y_pred):
        y_pred = check_array(y_pred, ensure_2d=False, dtype=float, ensure_all_finite=force)
    return _check_shapes_and_weights(y_true, y_pred, sample_weight, multioutput)


def _name_the_collection(exc, **inputs):
    """Re-raise ``exc``, a refusal of scikit-learn's length check, naming
    the first of ``inputs`` that is not a collection of samples (a number,
    a 0-d array or another object without a length).  Returns when every
    input is one, so that the caller re-raises ``exc`` itself."""
    for name, value in inputs.items():
        try:
            check_consistent_length(value)
        except TypeError:
            raise TypeError(
                f"{name} must be an array-like of shape (n_samples,) or "
                f"(n_samples, n_outputs), got {_shown(value)}"
            ) from exc


def _converts_to_floats(value):
    """Whether NumPy turns ``value`` into an array of floats."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            np.asarray(value, dtype=float)
    except Exception:
        return False
    return True


@contextlib.contextmanager
def _converted_to_floats(name, value):
    """Name ``name`` in the errors met while ``value`` is converted to floats.

    An integer too large for a float is reported as a ``ValueError`` that
    names ``name``.  A ``TypeError`` or ``ValueError`` met while ``value``
    is converted (an element that is no real number, such as a complex
    number, a string that spells no number or another object, or nested
    sequences of different lengths) is raised again, of the same type, with
    a message that names ``name``.  Every other error, scikit-learn's own
    refusals of values that NumPy does convert among them (NaN, infinity,
    complex arrays, three dimensions), passes unchanged.  Only a failing
    conversion pays for the test.
    """
    try:
        yield
    except OverflowError as exc:
        raise ValueError(f"{name} holds a number too large for a float") from exc
    except (TypeError, ValueError) as exc:
        if _converts_to_floats(value):
            raise
        raise _same_kind(exc, f"{name} must be an array-like of real numbers: {exc}") from exc


def _check_shapes_and_weights(y_true, y_pred, sample_weight, multioutput):
    """The checks that follow the conversion of targets and predictions."""
    if y_true.ndim == 1:
        y_true = y_true[:, np.newaxis]  # as reshape(-1, 1), a little cheaper
    if y_pred.ndim == 1:
        y_pred = y_pred[:, np.newaxis]
    if y_true.shape != y_pred.shape:
        raise ValueError(
            f"y_true and y_pred have different shapes: {y_true.shape} vs {y_pred.shape}"
        )
    if sample_weight is not None:
        with _converted_to_floats("sample_weight", sample_weight):
            sample_weight = np.asarray(sample_weight, dtype=float)
        if sample_weight.ndim != 1 or sample_weight.shape[0] != y_true.shape[0]:
            raise ValueError("sample_weight must be 1D with length equal to n_samples")
        if _has_negative(sample_weight):
            raise ValueError("sample_weight must be non-negative")
    if isinstance(multioutput, str):
        if multioutput not in ("raw_values", "uniform_average"):
            raise ValueError(
                "multioutput must be 'raw_values' or 'uniform_average' when a string"
            )
    elif multioutput is None:
        raise ValueError(_MULTIOUTPUT_VALUES + ", got None")
    else:
        try:
            items = list(multioutput)
        except TypeError as exc:  # a number or another object, not a sequence
            raise TypeError(_MULTIOUTPUT_VALUES + f", got {_shown(multioutput)}") from exc
        with _converted_to_floats("multioutput", items):
            multioutput = np.asarray(items, dtype=float)
        if multioutput.ndim != 1 or multioutput.shape[0] != y_true.shape[1]:
            raise ValueError(
                "multioutput weights must be 1D with length equal to n_outputs"
            )
    return y_true, y_pred, sample_weight, multioutput


def _has_negative(a):
    """``np.any(a < 0)`` of a non-empty array, in one pass without a temporary."""
    low = np.min(a)
    if low != low:  # a NaN: the minimum of the others decides
        return bool(np.any(a < 0))
    return bool(low < 0)


def _scaled(weights, exponent):
    """``weights`` times ``2**-exponent`` (exact), as float64; themselves for 0."""
    if not exponent:
        return weights
    with np.errstate(over="ignore", under="ignore"):
        return np.ldexp(np.asarray(weights, dtype=np.float64), -exponent)


def _usable_weights(sample_weight, y_true, y_pred, family, nan_policy):
    """The checked sample weights, scaled by a power of two when they must be.

    Weights only count by their ratios, but their sum can overflow (two
    weights of 1e308) and their products with the terms can overflow or
    underflow (subnormal weights), which would make a finite weighted mean
    come out infinite, NaN or zero.  When the largest weight of the rows
    that take part lies outside ``[_WEIGHT_LOW, _WEIGHT_HIGH]``, all the
    weights are scaled by the power of two that brings it into [0.5, 1):
    scaling by a power of two is exact and changes no weighted mean.  Under
    the "drop" policy the rows that take part are those whose values all
    lie inside the logarithm's domain.

    The fast path spares this pass over the weights: it runs on the
    weights as they are and declines when their sum shows that they may lie
    outside that range (:func:`_ordinary_weight_sum`).
    """
    if sample_weight is None:
        return None
    taking_part = sample_weight
    if family is not None and nan_policy == "drop":
        kept = _kept_rows(y_true, y_pred, family)
        if kept.any():
            taking_part = sample_weight[kept]
    return _scaled(sample_weight, _weight_exponent(np.max(taking_part)))


def _ordinary_weight_sum(w_sum, n_rows):
    """Whether weights that sum to ``w_sum`` over ``n_rows`` rows are used
    as they are (:func:`_usable_weights`).

    Their largest lies between ``w_sum / n_rows`` and ``w_sum``: when both
    lie in ``[_WEIGHT_LOW, _WEIGHT_HIGH]`` it does too.  False (unknown)
    otherwise.
    """
    return n_rows * _WEIGHT_LOW <= w_sum <= _WEIGHT_HIGH


def _kept_rows(y_true, y_pred, family):
    """Row mask of the rows whose values all lie inside the domain of
    ``family``'s logarithm (and are finite): those the "drop" policy keeps."""
    low = -1.0 if family == "log1p" else 0.0
    return ((y_true > low) & (y_true < math.inf)).all(axis=1) & (
        (y_pred > low) & (y_pred < math.inf)
    ).all(axis=1)


def _values_exponents(y_true, y_pred, transform=None):
    """The powers of two that scale the values of each output as they must.

    The values are ``y_true`` and ``y_pred`` themselves, or their images
    under ``transform`` (``np.log1p``); NaN values are left out.  Per
    output: 0 when the largest magnitude among its values lies in
    ``[_VALUES_LOW, _VALUES_HIGH]`` (or is zero), else the exponent that
    brings it into [2**399, 2**400).  Returns None when every exponent is 0.
    """
    # both maps are increasing and keep 0: the largest magnitude is that of
    # the smallest value or of the largest
    low = np.fmin(np.fmin.reduce(y_true, axis=0), np.fmin.reduce(y_pred, axis=0))
    high = np.fmax(np.fmax.reduce(y_true, axis=0), np.fmax.reduce(y_pred, axis=0))
    if transform is not None:
        low, high = transform(low), transform(high)
    top = np.fmax(np.abs(low), np.abs(high))
    scale = (top > 0) & (top < math.inf) & ((top < _VALUES_LOW) | (top > _VALUES_HIGH))
    if not scale.any():
        return None
    return np.where(scale, 400 - np.frexp(top)[1], 0)


def _scaling(y_true, y_pred, sample_weight, transform=None):
    """The scaling of the values (:func:`_values_exponents`) and the rows to sum.

    Returns ``(y_true, y_pred, sample_weight, exponents, n_left_out)``.
    Rows of weight zero take no part in the sums, so they must not decide
    the scaling either: when their values alone would change it (they lie
    far beyond the others' magnitudes, and would otherwise push the others'
    squares into underflow, or their own into overflow), those rows are
    left out, and ``n_left_out`` says how many.  Otherwise the rows are
    returned as they are.
    """
    exponents = _values_exponents(y_true, y_pred, transform)
    if sample_weight is None:
        return y_true, y_pred, sample_weight, exponents, 0
    part = sample_weight != 0
    if part.all() or not part.any():
        return y_true, y_pred, sample_weight, exponents, 0
    y_part, pred_part = y_true[part], y_pred[part]
    own = _values_exponents(y_part, pred_part, transform)
    if (own is None and exponents is None) or (
        own is not None and exponents is not None and np.array_equal(own, exponents)
    ):
        return y_true, y_pred, sample_weight, exponents, 0
    return y_part, pred_part, sample_weight[part], own, int(part.size - part.sum())


def _may_have_underflowed(ss_res, ss_tot, shifts):
    """Whether sums of squares may have lost their values to underflow.

    True when a sum lies below ``_TINY_SUM`` without being zero, or when a
    total sum is zero although the output's shift (the targets' common
    value when they are all equal) is so small that differences between the
    targets could square to zero.
    """
    for res, tot, shift in zip(ss_res, ss_tot, shifts):
        if 0 < res < _TINY_SUM or 0 < tot < _TINY_SUM or (tot == 0 and abs(shift) < _VALUES_LOW):
            return True
    return False


def _plain_array(a):
    """``a`` as a NumPy array when it is an ordinary numeric array or list.

    Ordinary means a NumPy array (not a subclass) or a list whose elements
    make a boolean, integer or floating array of at most 64 bits.  Returns
    None for anything else, so the caller takes the generic path.
    """
    if type(a) is list:
        try:
            a = np.asarray(a)
        except Exception:
            return None
    elif type(a) is not np.ndarray:
        return None
    if a.dtype.kind not in "biuf" or a.dtype.itemsize > 8:
        return None
    return a


def _plain_values(a):
    """:func:`_plain_array` of one or two non-empty dimensions, as float64, or None."""
    if type(a) is not np.ndarray or a.dtype is not _F64:
        a = _plain_array(a)
        if a is None:
            return None
        a = np.asarray(a, dtype=np.float64)
    if not 1 <= a.ndim <= 2 or a.size == 0:
        return None
    return a


def _fast_inputs(y_true, y_pred, sample_weight, multioutput, nan_policy):
    """The checked inputs of an ordinary call, or None.

    Ordinary: targets and predictions are non-empty numeric arrays or lists
    of one or two dimensions (:func:`_plain_array`), sample weights None or
    another such array or list, output weights a string or such an array or
    list, and a valid ``nan_policy``.  Their conversion to float64 is the
    one the generic checks make, but it is not tested for NaN or infinite
    values: the caller runs its kernel in trusting mode, which tells from its
    own sums whether every value was finite.  Any check that fails returns
    None, and the generic path then reports it in its own order.
    """
    if not (isinstance(nan_policy, str) and nan_policy in _NAN_POLICIES):
        return None
    y_true = _plain_values(y_true)
    y_pred = _plain_values(y_pred)
    if y_true is None or y_pred is None:
        return None
    if sample_weight is not None:
        sample_weight = _plain_array(sample_weight)
        if sample_weight is None:
            return None
    if not isinstance(multioutput, str) and _plain_array(multioutput) is None:
        return None
    try:
        return _check_shapes_and_weights(y_true, y_pred, sample_weight, multioutput)
    except Exception:
        return None


def _validate_nan_policy(nan_policy: str):
    """Raise ``ValueError`` unless ``nan_policy`` is "raise" or "drop".

    A value that cannot be compared with them (a list, an array) raises
    ``TypeError``, with the same message followed by the value.
    """
    try:
        valid = nan_policy in _NAN_POLICIES
    except TypeError as exc:  # unhashable
        raise TypeError(
            "nan_policy must be one of {'raise','drop'}, got " + _shown(nan_policy)
        ) from exc
    if not valid:
        raise ValueError("nan_policy must be one of {'raise','drop'}")


def _check_domain(y_true, y_pred, family):
    """Domain rule of ``family`` (the "raise" policy).

    Works on the NaN-ignoring minima, one pass per array and no
    temporaries, which is the same as testing every element.  Returns the
    two minima.
    """
    low_true = np.fmin.reduce(y_true, axis=None)
    low_pred = np.fmin.reduce(y_pred, axis=None)
    if family == "log10":
        if low_true <= 0 or low_pred <= 0:
            raise ValueError(
                "Targets and predictions for log10-space metrics must be strictly positive."
            )
    elif family == "log1p":
        if low_true < -1 or low_pred < -1:
            raise ValueError(
                "Targets and predictions for log1p-space metrics must be >= -1."
            )
    return low_true, low_pred


def _prepare_logs(
    y_true: np.ndarray,
    y_pred: np.ndarray,
    sample_weight: Optional[np.ndarray],
    multioutput: MultioutputType,
    *,
    transform,
    family: str,
    nan_policy: str,
):
    """Transform validated targets and predictions into log space.

    Under "raise" the family's domain rule is enforced and any non-finite
    transformed value is an error.  Under "drop" every row whose transformed
    target or prediction is not finite in some output is removed, together
    with its weight.

    Returns ``(log_true, log_pred, sample_weight, multioutput)``.
    """
    _validate_nan_policy(nan_policy)
    if nan_policy == "raise":
        _check_domain(y_true, y_pred, family)
        log_true = transform(y_true)
        log_pred = transform(y_pred)
        if not (_all_finite(log_true) and _all_finite(log_pred)):
            raise ValueError("Non-finite values encountered after log transform.")
        return log_true, log_pred, sample_weight, multioutput
    log_true = transform(y_true)
    log_pred = transform(y_pred)
    finite_rows = np.all(np.isfinite(log_true), axis=1) & np.all(
        np.isfinite(log_pred), axis=1
    )
    if not np.any(finite_rows):
        raise ValueError("All samples were dropped by nan_policy='drop'.")
    log_true = log_true[finite_rows]
    log_pred = log_pred[finite_rows]
    if sample_weight is not None:
        sample_weight = sample_weight[finite_rows]
    return log_true, log_pred, sample_weight, multioutput


def _all_finite(a):
    """True when every element of ``a`` is finite.

    A finite sum settles it in one pass without temporaries (sums of
    logarithms cannot overflow); otherwise the elements are tested one by
    one, which also covers a sum that overflowed.
    """
    with np.errstate(over="ignore", invalid="ignore"):
        if np.isfinite(np.sum(a)):
            return True
    return bool(np.isfinite(a).all())


def _weighted_mean_per_output(values: np.ndarray, sample_weight: Optional[np.ndarray]):
    """Plain or sample-weighted mean of each column of ``values``."""
    if sample_weight is None:
        return np.mean(values, axis=0)
    return np.average(values, axis=0, weights=sample_weight)


def _aggregate_multioutput(per_output: np.ndarray, multioutput: MultioutputType):
    """Combine per-output values as ``multioutput`` asks.

    "raw_values" returns ``per_output`` itself, "uniform_average" its mean as
    a float, and an array of output weights the weighted mean as a float.
    """
    if isinstance(multioutput, str):
        if multioutput == "raw_values":
            return per_output
        return _mean(per_output.tolist())
    weights = np.asarray(multioutput, dtype=float)
    if weights.size:
        # only the ratios of the output weights count (see _usable_weights)
        weights = _scaled(weights, _weight_exponent(np.max(np.abs(weights))))
    return float(np.average(per_output, weights=weights))


def _aggregate_floats(values, multioutput):
    """:func:`_aggregate_multioutput` of per-output values given as a list of floats.

    The mean of "uniform_average" is taken from the list itself; the array
    is made only when it is needed.
    """
    if isinstance(multioutput, str) and multioutput != "raw_values":
        return _mean(values)
    return _aggregate_multioutput(np.array(values, dtype=float), multioutput)


def _mean(values):
    """``float(np.mean(values))`` of a list of floats, without NumPy's call overhead.

    NumPy adds fewer than eight values one after the other, starting from
    -0.0, and adds the result to 0.0: done on Python floats here, the same
    IEEE operations in the same order.  Longer lists are left to NumPy.
    """
    n = len(values)
    if n >= 8:
        return float(np.add.reduce(np.array(values, dtype=float)) / n)
    total = -0.0
    for v in values:
        total += v
    return float((0.0 + total) / n)


# ---------------------------------------------------------------------------
# Fused kernels
# ---------------------------------------------------------------------------


def _block_rows(n_outputs):
    return max(1, _BLOCK_ELEMENTS // n_outputs)


def _block_domain(block_true, block_pred, family):
    """Domain rule of ``family`` on one block of finite inputs.

    Raises the domain error at once; returns whether a log1p input is
    exactly -1 (which maps to minus infinity), so that the caller reports
    that only after every block passed the domain rule.
    """
    low = min(np.fmin.reduce(block_true, axis=None), np.fmin.reduce(block_pred, axis=None))
    if family == "log10":
        if low <= 0:
            raise ValueError(
                "Targets and predictions for log10-space metrics must be strictly positive."
            )
        return False
    if low < -1:
        raise ValueError("Targets and predictions for log1p-space metrics must be >= -1.")
    return low == -1


def _finite_rows(log_true, log_pred):
    """Row mask of a block, or None when every value of the block is finite."""
    if np.isfinite(log_true.sum()) and np.isfinite(log_pred.sum()):
        return None
    return np.isfinite(log_true).all(axis=1) & np.isfinite(log_pred).all(axis=1)


def _blocks(y_true, y_pred, sample_weight, family, mode, exponents=None):
    """The rows in blocks, moved into log space when ``family`` is given.

    Returns an iterable of ``(t, p, w)`` for each block that keeps rows: its
    targets, predictions and weights (None when unweighted).  Without a
    family and ``exponents`` ``t`` and ``p`` are views of the inputs;
    ``exponents`` (one per output) scale the values of each output, after
    the transform, by that power of two.

    ``mode`` says what is checked:

    - "raise": the family's domain rule, block by block (the first domain
      error is raised at once; a log1p input of exactly -1 is reported
      after every block passed the rule);
    - "drop": rows whose transformed target or prediction is not finite in
      some output are removed with their weights, and an error is raised
      when no row is left;
    - "trust": nothing; the caller tells from its sums whether every value
      was finite.
    """
    transform = None if family is None else _TRANSFORMS[family]
    if mode == "trust" and y_true.size <= _BLOCK_ELEMENTS and exponents is None:
        # A single block with nothing to check: no generator, no buffers.
        if transform is None:
            return ((y_true, y_pred, sample_weight),)
        return ((transform(y_true), transform(y_pred), sample_weight),)
    return _walk_blocks(y_true, y_pred, sample_weight, transform, family, mode, exponents)


def _walk_blocks(y_true, y_pred, sample_weight, transform, family, mode, exponents):
    """The generator behind :func:`_blocks`; the logarithms (or scaled
    values) of each block are written into two reused buffers."""
    n_samples, n_outputs = y_true.shape
    step = _block_rows(n_outputs)
    rows = min(step, n_samples)
    if transform is not None or exponents is not None:
        scratch_t = np.empty((rows, n_outputs))
        scratch_p = np.empty((rows, n_outputs))
    check_domain = mode == "raise" and transform is not None
    drop = mode == "drop"
    minus_one = False
    n_kept = 0
    for start in range(0, n_samples, step):
        stop = min(start + step, n_samples)
        t = y_true[start:stop]
        p = y_pred[start:stop]
        w = None if sample_weight is None else sample_weight[start:stop]
        if check_domain:
            minus_one |= _block_domain(t, p, family)
            if minus_one:
                continue  # only the domain rule is left to check
        if transform is not None:
            t = transform(t, out=scratch_t[: stop - start])
            p = transform(p, out=scratch_p[: stop - start])
        if exponents is not None:
            t = np.ldexp(t, exponents, out=scratch_t[: stop - start])
            p = np.ldexp(p, exponents, out=scratch_p[: stop - start])
        if drop:
            keep = _finite_rows(t, p)
            if keep is not None:
                t = t[keep]
                p = p[keep]
                if w is not None:
                    w = w[keep]
            n_kept += t.shape[0]
            if t.shape[0] == 0:
                continue
        yield t, p, w
    if minus_one:
        raise ValueError("Non-finite values encountered after log transform.")
    if drop and n_kept == 0:
        raise ValueError("All samples were dropped by nan_policy='drop'.")


def _checked_eps(eps, report_data_errors):
    """``eps`` as a finite float.

    When it cannot be used, ``report_data_errors`` runs first, so that a
    fault of the data is reported before a fault of ``eps``.
    """
    if type(eps) is not float and np.ndim(eps) != 0:
        # (older NumPy converts an array of one element, with a warning)
        report_data_errors()
        raise TypeError(f"eps must be a real number, got {_shown(eps)}")
    try:
        value = float(eps)
    except OverflowError:  # an integer beyond the float range
        value = math.inf if eps > 0 else -math.inf
    except (TypeError, ValueError) as exc:  # no real number
        report_data_errors()
        raise _same_kind(exc, f"eps must be a real number, got {_shown(eps)}") from exc
    except Exception:
        report_data_errors()
        raise
    if not math.isfinite(value):
        report_data_errors()
        raise ValueError(f"eps must be a finite number, got {value!r}")
    return value


def _log_error_per_output(y_true, y_pred, sample_weight, nan_policy, options, trusted=False):
    """Weighted mean per output of an error term in log space.

    The fused equivalent of :func:`_prepare_logs` followed by the term and
    :func:`_weighted_mean_per_output`, with the same errors in the same order.
    ``options`` is ``(family, term, eps)``: the log family, the term, "abs"
    (absolute difference), "sq" (squared difference) or "ape" (absolute
    difference relative to ``max(|log_true|, eps)``), and ``eps`` (unused
    by the other terms).  The rows are processed in blocks: each block is
    transformed, and
    :func:`dorvel._kernels.error_sums` adds its per-output sums of the term
    and its weight into running sums.

    With ``trusted`` the inputs have not been tested for finite values, the
    domain and the policy are not applied, and None is returned, instead of
    any error, unless every sum is finite and usable.

    Returns a list of floats, one value per output.
    """
    family, term, eps = options
    if term == "ape":
        if trusted:
            # Only plain numbers, whose conversion cannot warn or fail.
            if not isinstance(eps, (int, float, np.integer, np.floating)):
                return None
            try:
                eps = float(eps)
            except OverflowError:  # an integer beyond the float range
                return None
            if not math.isfinite(eps):
                return None
        else:
            _validate_nan_policy(nan_policy)
            eps = _checked_eps(
                eps,
                lambda: _prepare_logs(
                    y_true, y_pred, sample_weight, None,
                    transform=_TRANSFORMS[family], family=family, nan_policy=nan_policy,
                ),
            )
    else:
        eps = 0.0
        if not trusted:
            _validate_nan_policy(nan_policy)

    state = np.zeros((2, y_true.shape[1] + 1))
    mode = "trust" if trusted else nan_policy
    for t, p, w in _blocks(y_true, y_pred, sample_weight, family, mode):
        sums = error_sums(t, p, w, term, eps, state)
        if sums is None and trusted:
            return None
    if sums is None:  # a value is not finite: the sums, read from the state
        sums = error_totals(state)
    w_sum = sums.pop()  # the row count when unweighted
    if w_sum == 0.0:
        if trusted:
            return None
        raise ZeroDivisionError(_ZERO_WEIGHTS)
    if trusted and sample_weight is not None and not _ordinary_weight_sum(w_sum, y_true.shape[0]):
        return None  # weights the generic path may have to scale
    # A handful of values: Python floats (the same IEEE arithmetic) cost a
    # fraction of NumPy calls on tiny arrays.
    per_output = [s / w_sum for s in sums]
    if not math.isfinite(sum(per_output, w_sum)):  # finite only if every term is
        if trusted:
            return None
        # the same values, with NumPy's own floating-point warnings
        return (np.array(sums) / w_sum).tolist()
    return per_output


def _sums_of_squares(
    y_true, y_pred, sample_weight, nan_policy, options, trusted=False, exponents=None,
    n_left_out=0,
):
    """Residual and total sums of squares per output, in one pass.

    ``options`` is ``(family,)``.  With ``family`` "log1p" or "log10" this is the fused equivalent of
    :func:`_prepare_logs` followed by the (weighted) sums of squares of the
    R² score, with the same errors in the same order; with ``family`` None
    the inputs are used as they are and ``nan_policy`` is ignored.

    Each block contributes its weight, its mean and its spread (sum of
    squared deviations from its own mean), which
    :func:`dorvel._kernels.squares_sums` merges into the running ones.
    Every output is taken relative to a shift near its targets' mean (a
    block far from it is taken again around its own mean), so that the
    merged means keep the precision of the targets' deviations, however far
    from zero the targets lie and wherever rows far from the others lie,
    whatever their weight: the sums do not depend on the order of the rows
    beyond rounding.  An output whose weighted target values are all equal
    has deviations, means and spreads of exactly zero: its total sum of
    squares is exactly 0.  Rows of weight zero take no part in either sum.

    The values of an output too large or too small for their squares are
    first scaled by a power of two (``exponents``, one per output; by
    default those of :func:`_values_exponents`, in the linear space at
    once, in log1p space once the sums show that the logarithms may have
    been too small), which changes no ratio of the output's sums: they are
    returned scaled.  With ``trusted`` such sums return None.  Rows of
    weight zero whose values alone would call for another scaling are left
    out of the sums (:func:`_scaling`); ``n_left_out`` of them were left
    out before the call, and count among the retained rows.

    Returns ``(n_samples, ss_res, ss_tot)`` where ``n_samples`` counts the
    retained rows and the sums are lists of floats, one per output, or None
    when fewer than two rows remain.
    Raises ``ZeroDivisionError`` when the weights of two or more retained
    rows sum to zero.  With ``trusted`` see :func:`_log_error_per_output`.
    """
    (family,) = options
    if family is None:
        mode = "trust" if trusted else "raise"
    else:
        if not trusted:
            _validate_nan_policy(nan_policy)
        mode = "trust" if trusted else nan_policy
    scaled = exponents is not None  # the scaling is settled
    if not (scaled or trusted or family is not None):
        y_true, y_pred, sample_weight, exponents, n_left_out = _scaling(
            y_true, y_pred, sample_weight
        )
        scaled = True
    n_outputs = y_true.shape[1]
    state = np.zeros((6, n_outputs + 1))
    n_kept = n_left_out
    for t, p, w in _blocks(y_true, y_pred, sample_weight, family, mode, exponents):
        n_kept += t.shape[0]
        sums = squares_sums(t, p, w, state)
        if sums is None and trusted:
            return None
    if sums is None:  # a value is not finite: the same sums, read from the state
        sums = squares_totals(state)
    w_total = sums.pop()
    weighted = w_total != 0.0  # some block carried weight
    ss_res, ss_tot = sums[:n_outputs], sums[n_outputs:]
    if trusted and not (
        weighted
        and math.isfinite(sum(sums))
        and (sample_weight is None or _ordinary_weight_sum(w_total, n_kept))
    ):
        return None  # a value not finite, or weights that may need scaling
    if n_kept < 2:
        return n_kept, None, None
    if not weighted:
        raise ZeroDivisionError(_ZERO_WEIGHTS)
    if (
        not scaled
        and family != "log10"  # base-10 logarithms are never too small or too large
        and _may_have_underflowed(ss_res, ss_tot, state[5, :n_outputs].tolist())
    ):
        if trusted:
            return None  # the generic path scales the values when they must be
        if mode == "drop":
            kept = _kept_rows(y_true, y_pred, family)
            y_true, y_pred = y_true[kept], y_pred[kept]
            sample_weight = None if sample_weight is None else sample_weight[kept]
        y_true, y_pred, sample_weight, exponents, n_left_out = _scaling(
            y_true, y_pred, sample_weight, np.log1p
        )
        if exponents is not None:
            return _sums_of_squares(
                y_true, y_pred, sample_weight, nan_policy, options, False, exponents, n_left_out
            )
    return n_kept, ss_res, ss_tot


# The kernels as the fast path runs them: NumPy's floating-point warnings
# silenced (a wrapped function is cheaper than entering np.errstate).
_TRUSTING = {
    kernel: np.errstate(all="ignore")(kernel) for kernel in (_log_error_per_output, _sums_of_squares)
}


def _r2_from_sums(ss_res, ss_tot):
    """R² per output (a list of floats) with the conventions for zero sums of squares.

    1 - ss_res / ss_tot where both sums are non-zero, 0.0 where only the
    total sum is zero, 1.0 where the residual sum is zero (NaN counts as
    non-zero).  The sums are sequences of floats, worked on as Python
    floats: there are few outputs, and float arithmetic is the same IEEE
    arithmetic as NumPy's.
    """
    return [(1.0 - r / t if t != 0 else 0.0) if r != 0 else 1.0 for r, t in zip(ss_res, ss_tot)]


def _run(kernel, y_true, y_pred, sample_weight, multioutput, nan_policy, options):
    """Run ``kernel`` on the fast path when it can, else on the generic one.

    ``kernel(y_true, y_pred, sample_weight, nan_policy, options, trusted)``
    is first tried on the inputs of :func:`_fast_inputs`,
    trusting them, with NumPy's floating-point warnings silenced
    (:data:`_TRUSTING`); when that is not possible or the kernel declines
    (returns None), the inputs go through the generic checks (which admit
    NaN under the "drop" policy) and the kernel runs again on them, raising
    and warning as it must.

    Returns the kernel's result and the checked ``multioutput``.
    """
    fast = _fast_inputs(y_true, y_pred, sample_weight, multioutput, nan_policy)
    if fast is not None:
        result = _TRUSTING[kernel](fast[0], fast[1], fast[2], nan_policy, options, True)
        if result is not None:
            return result, fast[3]
    # any policy but the string "drop" is checked as "raise" until it is
    # validated itself
    drop = _is_option(nan_policy, ("drop",))
    y_true, y_pred, sample_weight, multioutput = _check_y_true_pred_sample_weight(
        y_true, y_pred, sample_weight, multioutput, allow_nan=drop
    )
    if options[0] is not None:
        _validate_nan_policy(nan_policy)  # before the weights read it
    sample_weight = _usable_weights(sample_weight, y_true, y_pred, options[0], nan_policy)
    return kernel(y_true, y_pred, sample_weight, nan_policy, options, False), multioutput


def _log_error(
    y_true, y_pred, sample_weight, multioutput, nan_policy, *, family, term, eps=None, root=False
):
    per_output, multioutput = _run(
        _log_error_per_output, y_true, y_pred, sample_weight, multioutput, nan_policy,
        (family, term, eps),
    )
    if root:
        return _aggregate_multioutput(np.sqrt(per_output), multioutput)
    return _aggregate_floats(per_output, multioutput)


def _r2_sums(y_true, y_pred, sample_weight, multioutput, nan_policy, *, family):
    """Checked sums of squares for R² and the fraction of variance unexplained.

    Returns ``(ss_res, ss_tot, multioutput)``, the sums as lists of floats,
    or None after warning when fewer than two samples remain.  ``family``
    None works on the values as they are, with NaN refused and
    ``nan_policy`` unused.
    """
    if family is None:
        nan_policy = "raise"
    (n_samples, ss_res, ss_tot), multioutput = _run(
        _sums_of_squares, y_true, y_pred, sample_weight, multioutput, nan_policy, (family,)
    )
    if n_samples < 2:
        warnings.warn(_R2_FEW_SAMPLES, UndefinedMetricWarning)
        return None
    return ss_res, ss_tot, multioutput


def _log_r2(y_true, y_pred, sample_weight, multioutput, nan_policy, *, family):
    sums = _r2_sums(y_true, y_pred, sample_weight, multioutput, nan_policy, family=family)
    if sums is None:
        return float("nan")
    ss_res, ss_tot, multioutput = sums
    return _aggregate_floats(_r2_from_sums(ss_res, ss_tot), multioutput)


# ---------------------------------------------------------------------------
# log1p-space metrics
# ---------------------------------------------------------------------------

_PARAMS = """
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
{eps}
    nan_policy : {{"raise", "drop"}}, default="raise"
        "raise" rejects NaN inputs and values outside the domain of the
        logarithm ({domain}); "drop" removes every sample whose transformed
        target or prediction is not finite in some output, with its weight.
"""

_EPS_PARAM = """
    eps : float, default=np.finfo(float).eps
        Lower bound of the denominator ``|log_true|``.  It must be a real
        number (``TypeError``, or ``ValueError`` for a string that spells
        none) and finite (``ValueError`` otherwise); zero or a negative
        value removes the bound, so a transformed target of exactly zero
        gives an infinite (or NaN) term.
"""


# The weights' description, shared with the fractions of variance unexplained.
_SAMPLE_WEIGHT_PARAM = """    sample_weight : array-like of shape (n_samples,), default=None
        Non-negative sample weights.  Only their ratios count, whatever
        their magnitude: weights whose sum would overflow, or subnormal
        ones, give the result of weights of the same ratios.  That holds
        down to about 2**-1022 of the largest weight: a weight below that
        keeps only a few significant bits once the weights are scaled, and
        one below about 2**-1074 of the largest counts as zero.
"""

# Where the precision of R² and of the fractions of variance unexplained
# ends; ``name`` is what the metric returns, ``best`` its value for
# residuals of zero and ``equal`` its value for targets that are all equal.
_PRECISION_LIMITS = """Where precision ends: the product of a small weight and a small squared
    deviation can underflow to zero.  With targets ``[1, 1 + 1e-8, 1 +
    2e-8]``, predictions ``[1, 1 + 2e-8, 1]`` and weights ``[1, 1e-310,
    1e-310]`` both sums of squares are zero and the {name} is {best}.
    Targets whose spread lies below about 2**-900 of the output's largest
    target or prediction (in the space the sums are taken in) count as
    equal: their total sum of squares is zero, and the {name} is {equal}
    unless the residuals are zero too, even where its exact value lies
    beyond the floating-point range.  Residuals below about 2**-900 of an
    output's largest value can be lost when that value lies in a sample of
    negligible weight, so that the {name} comes out as {best} where its
    exact value differs from it by a tiny amount."""


def _params(domain, with_eps=False):
    return _PARAMS.format(
        domain=domain, eps=_EPS_PARAM if with_eps else "", sample_weight=_SAMPLE_WEIGHT_PARAM
    )


_LOG1P = _params("values below -1; -1 itself maps to minus infinity and is refused")
_LOG1P_EPS = _params(
    "values below -1; -1 itself maps to minus infinity and is refused", True
)
_LOG10 = _params("values that are not strictly positive")
_LOG10_EPS = _params("values that are not strictly positive", True)

_RETURNS = """
    Returns
    -------
    {name} : float or ndarray of shape (n_outputs,)
        A float, or one value per output when ``multioutput`` is "raw_values".
"""


def mean_absolute_log_error(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _log_error(
        y_true, y_pred, sample_weight, multioutput, nan_policy, family="log1p", term="abs"
    )


mean_absolute_log_error.__doc__ = (
    """Mean absolute error between ``log1p(y_true)`` and ``log1p(y_pred)``.
"""
    + _LOG1P
    + _RETURNS.format(name="loss")
    + """
    Examples
    --------
    >>> from dorvel.metrics import mean_absolute_log_error
    >>> mean_absolute_log_error([1, 3], [0, 1])
    0.6931...
"""
)


def mean_squared_log_error(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _log_error(
        y_true, y_pred, sample_weight, multioutput, nan_policy, family="log1p", term="sq"
    )


mean_squared_log_error.__doc__ = (
    """Mean squared error between ``log1p(y_true)`` and ``log1p(y_pred)``.
"""
    + _LOG1P
    + _RETURNS.format(name="loss")
    + """
    Examples
    --------
    >>> from dorvel.metrics import mean_squared_log_error
    >>> mean_squared_log_error([3, 5, 2.5, 7], [2.5, 5, 4, 8])
    0.0397...
    >>> mean_squared_log_error([1, 2, 4], [1, 2, float("nan")], nan_policy="drop")
    0.0
"""
)


def mean_absolute_percentage_log_error(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    eps: float = _EPS,
    nan_policy: str = "raise",
):
    return _log_error(
        y_true, y_pred, sample_weight, multioutput, nan_policy,
        family="log1p", term="ape", eps=eps,
    )


mean_absolute_percentage_log_error.__doc__ = (
    """Mean absolute percentage error in log1p space.

    Each term is ``|log1p(y_true) - log1p(y_pred)| / max(|log1p(y_true)|, eps)``,
    a fraction (not multiplied by 100).
"""
    + _LOG1P_EPS
    + _RETURNS.format(name="loss")
    + """
    Examples
    --------
    >>> from dorvel.metrics import mean_absolute_percentage_log_error
    >>> mean_absolute_percentage_log_error([1, 3], [0, 1])
    0.75
"""
)


def log_r2_score(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _log_r2(y_true, y_pred, sample_weight, multioutput, nan_policy, family="log1p")


_R2_NOTES = """
    Notes
    -----
    With fewer than two samples (after dropping) the score is not defined:
    an ``UndefinedMetricWarning`` is issued and NaN is returned.  Sample
    weights that sum to zero (all of them, or all of those kept) leave it
    undefined as well and raise ``ZeroDivisionError``, as the error metrics
    do.  An output whose residual sum of squares is zero scores 1.0; one
    whose total sum of squares is zero but whose residuals are not scores
    0.0.  The total sum of squares of an output is exactly zero when all its
    transformed targets are equal (among the samples of non-zero weight).
    The sums keep the precision of a two-pass sum however far from zero the
    values lie and in whatever order the samples come, and an output whose
    values are too large or too small for their squares is scaled by a
    power of two first, which leaves its score unchanged (only values or
    weights of one output whose ratios span more than the floating-point
    range can still overflow or underflow).

    """ + _PRECISION_LIMITS.format(name="score", best="1.0", equal="0.0") + """
"""

log_r2_score.__doc__ = (
    """R² (coefficient of determination) of ``log1p(y_pred)`` against ``log1p(y_true)``.
"""
    + _LOG1P
    + _RETURNS.format(name="score")
    + _R2_NOTES
    + """
    Examples
    --------
    >>> from dorvel.metrics import log_r2_score
    >>> log_r2_score([0, 1, 3, 7], [0, 1, 3, 7])
    1.0
    >>> round(log_r2_score([0, 1, 3, 7], [0, 1, 7, 3]), 4)
    0.6
"""
)


def root_mean_squared_log_error(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _log_error(
        y_true, y_pred, sample_weight, multioutput, nan_policy,
        family="log1p", term="sq", root=True,
    )


_RMS_NOTES = """
    Notes
    -----
    The square root is taken per output, before the outputs are aggregated.
"""

root_mean_squared_log_error.__doc__ = (
    """Root mean squared error between ``log1p(y_true)`` and ``log1p(y_pred)``.
"""
    + _LOG1P
    + _RETURNS.format(name="loss")
    + _RMS_NOTES
    + """
    Examples
    --------
    >>> from dorvel.metrics import root_mean_squared_log_error
    >>> root_mean_squared_log_error([1, 3], [0, 1])
    0.6931...
"""
)


# ---------------------------------------------------------------------------
# base-10 metrics
# ---------------------------------------------------------------------------


def mean_absolute_log10_error(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _log_error(
        y_true, y_pred, sample_weight, multioutput, nan_policy, family="log10", term="abs"
    )


mean_absolute_log10_error.__doc__ = (
    """Mean absolute error between ``log10(y_true)`` and ``log10(y_pred)``.
"""
    + _LOG10
    + _RETURNS.format(name="loss")
    + """
    Examples
    --------
    >>> from dorvel.metrics import mean_absolute_log10_error
    >>> mean_absolute_log10_error([10, 100], [1, 10])
    1.0
"""
)


def mean_squared_log10_error(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _log_error(
        y_true, y_pred, sample_weight, multioutput, nan_policy, family="log10", term="sq"
    )


mean_squared_log10_error.__doc__ = (
    """Mean squared error between ``log10(y_true)`` and ``log10(y_pred)``.
"""
    + _LOG10
    + _RETURNS.format(name="loss")
    + """
    Examples
    --------
    >>> from dorvel.metrics import mean_squared_log10_error
    >>> mean_squared_log10_error([10, 100], [1, 1000])
    1.0
"""
)


def mean_absolute_percentage_log10_error(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    eps: float = _EPS,
    nan_policy: str = "raise",
):
    return _log_error(
        y_true, y_pred, sample_weight, multioutput, nan_policy,
        family="log10", term="ape", eps=eps,
    )


mean_absolute_percentage_log10_error.__doc__ = (
    """Mean absolute percentage error in base-10 log space.

    Each term is ``|log10(y_true) - log10(y_pred)| / max(|log10(y_true)|, eps)``,
    a fraction (not multiplied by 100).
"""
    + _LOG10_EPS
    + _RETURNS.format(name="loss")
    + """
    Examples
    --------
    >>> from dorvel.metrics import mean_absolute_percentage_log10_error
    >>> mean_absolute_percentage_log10_error([10, 100], [1, 10])
    0.75
    >>> mean_absolute_percentage_log10_error([10, 100], [1, 10], sample_weight=[3, 1])
    0.875
"""
)


def log10_r2_score(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _log_r2(y_true, y_pred, sample_weight, multioutput, nan_policy, family="log10")


log10_r2_score.__doc__ = (
    """R² (coefficient of determination) of ``log10(y_pred)`` against ``log10(y_true)``.
"""
    + _LOG10
    + _RETURNS.format(name="score")
    + _R2_NOTES
    + """
    Examples
    --------
    >>> from dorvel.metrics import log10_r2_score
    >>> log10_r2_score([1, 10, 100], [1, 10, 1000])
    0.5
"""
)


def root_mean_squared_log10_error(
    y_true,
    y_pred,
    *,
    sample_weight: Optional[Iterable[float]] = None,
    multioutput: MultioutputType = "uniform_average",
    nan_policy: str = "raise",
):
    return _log_error(
        y_true, y_pred, sample_weight, multioutput, nan_policy,
        family="log10", term="sq", root=True,
    )


root_mean_squared_log10_error.__doc__ = (
    """Root mean squared error between ``log10(y_true)`` and ``log10(y_pred)``.
"""
    + _LOG10
    + _RETURNS.format(name="loss")
    + _RMS_NOTES
    + """
    Examples
    --------
    >>> from dorvel.metrics import root_mean_squared_log10_error
    >>> root_mean_squared_log10_error([[10, 10], [10, 10]], [[100, 10], [1, 100]],
    ...                               multioutput="raw_values")
    array([1.        , 0.70710678])
"""
)
