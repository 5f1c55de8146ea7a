"""Rules and steps shared by the augmenters and their meta-estimators.

The augmenters validate their numeric parameters and sample weights here,
and hand weights on to their output rows through one rule.  Each augmenting
regressor and classifier keeps its own bases, constructor and parameter
constraints; the steps their ``fit`` and ``predict`` have in common live here
as plain functions that take the meta-estimator instance.
"""

import functools
import math
import numbers

import numpy as np
from sklearn.base import clone, is_classifier
from sklearn.utils.validation import (
    _check_sample_weight,
    check_array,
    check_is_fitted,
    check_X_y,
)

from .._validation import _attributes_kept_on_failure, _real_operand


# ---------------------------------------------------------------------------
# Numeric parameters


def _real(name, value):
    """Return ``float(value)``, or raise an error naming the parameter.

    Strings, complex numbers, arrays and objects without a float value are
    refused with ``TypeError``; booleans and integers count as real numbers,
    and an integer too large in magnitude for a float is refused with
    ``ValueError``.
    """
    if isinstance(value, (str, bytes)) or np.ndim(value) != 0 or np.iscomplexobj(value):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(
            f"{name}={value!r} is too large in magnitude for a floating-point number"
        ) from None
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {value!r}") from None


def _operand(name, value):
    """``value`` to compute with, checked as :func:`_real` checks it.

    A real number (Python's, NumPy's, a fraction) comes back as it is, so
    that what is computed with it stays as it was; any other number with a
    float value (a ``Decimal``, say), which does not mix with floats in
    arithmetic, comes back as that float.
    """
    _real(name, value)
    return _real_operand(name, value)


def _check_finite(name, value, *, allow_none=False):
    """Raise unless ``value`` is a finite real number (or None when allowed)."""
    if value is None and allow_none:
        return
    if not math.isfinite(_real(name, value)):
        raise ValueError(f"{name} must be finite, got {value!r}")


def _as_count(value):
    """A bool (Python's or NumPy's) as the plain int it stands for; any other
    value unchanged."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    return value


def _check_integer(name, value):
    """Return the integer ``value`` as a plain int, or raise ``TypeError``.

    A bool, Python's or NumPy's, counts as the integer it stands for.
    """
    if not isinstance(value, (numbers.Integral, np.bool_)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    return int(value)


def _check_finite_output(A, name, value, what):
    """Raise ``ValueError`` naming the parameter when ``A`` is not all finite.

    ``A`` holds the ``what`` (rows, say) that the parameter ``name``, given
    as ``value``, made from finite inputs: a value so large that they
    overflow is reported instead of returning infinities.
    """
    if not np.isfinite(A).all():
        raise ValueError(
            f"{name}={value!r} is too large: the {what} it gives are not finite"
        )


def _finite_size(product, name, value):
    """Return a row count ``product`` scaled by ``value`` once it is finite.

    ``product`` is a number of rows times the parameter ``value``; a NaN or
    infinite product is reported as a ``ValueError`` naming the parameter
    instead of failing when it is rounded to an integer.
    """
    if not math.isfinite(product):
        if math.isfinite(_real(name, value)):
            raise ValueError(
                f"{name}={value!r} is too large: the number of rows it asks "
                "for is not finite"
            )
        raise ValueError(f"{name} must be finite, got {value!r}")
    return product


# The most rows (or bins) an augmenter can be asked for: an array of more
# 8-byte entries than this (its positions, say) would be larger than the
# largest size in bytes NumPy can describe, so it cannot exist at all.  Fewer
# may still not fit in memory; NumPy then says so with a ``MemoryError``.
_MAX_COUNT = np.iinfo(np.intp).max // 8


def _check_count(count, name, value, what="rows"):
    """Return ``count`` unless it is more than any array can hold.

    ``count`` is the number of ``what`` that the parameter ``name`` (given
    as ``value``) asks for; too many is reported as a ``ValueError`` naming
    the parameter, instead of NumPy's overflow or dimension errors.
    """
    if count > _MAX_COUNT:
        raise ValueError(
            f"{name}={value!r} is too large: it asks for more {what} than an "
            "array can hold"
        )
    return count


def _row_count(product, name, value):
    """``int(round(product))``: the number of rows ``value`` asks for, checked.

    ``product`` is a number of rows times the parameter ``value`` (rounded
    half to even); it must be finite (:func:`_finite_size`) and the rows no
    more than an array can hold (:func:`_check_count`).
    """
    return _check_count(int(round(_finite_size(product, name, value))), name, value)


# ---------------------------------------------------------------------------
# Sample weights


def _check_sample_weight_mode(sample_weight_mode, accepted):
    """Return ``sample_weight_mode`` lower-cased after checking it is accepted.

    ``accepted`` lists the accepted lower-case values in the order in which
    the error message names them.
    """
    mode = str(sample_weight_mode).lower()
    if mode not in accepted:
        listed = ",".join(f"'{value}'" for value in accepted)
        raise ValueError(f"sample_weight_mode must be one of {{{listed}}}")
    return mode


def _weights_array(sample_weight):
    """``np.asarray(sample_weight)``, refusing integers beyond the float range.

    The caller's own array comes back when no conversion is needed, in its
    own dtype.  Only an object array (a list of Python integers too large
    for int64 and uint64, say) can hold such an integer: its entries are
    converted to float once as a test, and an ``OverflowError`` there is
    reported as a ``ValueError`` naming ``sample_weight``.  The test's
    result is dropped, so ordinary object weights come back unchanged.
    """
    sw = np.asarray(sample_weight)
    if sw.dtype.kind == "O":
        try:
            sw.astype(np.float64)
        except OverflowError:
            raise ValueError(
                "sample_weight holds a number too large for a float"
            ) from None
        except (TypeError, ValueError):
            # Entries without a float value are left to the caller's rule.
            pass
    return sw


def _row_weights(sample_weight, n_samples, dtype=None):
    """``sample_weight`` as an array of one real weight per row.

    The weights are converted with ``np.asarray`` (to ``dtype`` when given;
    the caller's own array comes back when no conversion is needed);
    complex weights and integers too large for a float
    (:func:`_weights_array`) are refused, and the shape must be
    ``(n_samples,)``.  Sign, finiteness and sum are left to the caller's
    rule.
    """
    sw = _weights_array(sample_weight)
    if sw.dtype.kind == "c":
        raise ValueError("sample_weight must hold real numbers, got complex values")
    if dtype is not None:
        sw = np.asarray(sample_weight, dtype=dtype)
    if sw.shape != (n_samples,):
        raise ValueError(
            f"sample_weight should have shape ({n_samples},), got {sw.shape}"
        )
    return sw


def _check_non_negative(sw):
    """Raise ``ValueError`` when any weight is below 0 (NaN is not)."""
    if np.any(sw < 0):
        raise ValueError("sample_weight must be non-negative")
    return sw


def _below_overflow(sw):
    """Finite weights scaled by a power of two so that their sum is a finite float.

    The power of two brings the largest weight below ``2**(m - 2 - b)``,
    where ``m`` is the maximum exponent of their type, at most that of
    float64 (so that the sum is finite as a Python float, and the scaled
    weights are within the range of float64), and ``b`` the number of bits
    of their count: their sum is then below ``2**(m - 2)``.  Scaling by a
    power of two keeps the ratios of the weights exactly, except that a
    weight below about ``2**-1074`` of the largest one (once scaled to
    float64) keeps only a few bits or becomes zero: its share of the sum is
    below the smallest float anyway.
    """
    largest = np.max(sw, initial=0)
    top = min(int(np.finfo(sw.dtype).maxexp), 1024) - 2
    shift = int(np.frexp(largest)[1]) - top + len(sw).bit_length()
    with np.errstate(under="ignore"):
        return np.ldexp(sw, -shift)


def _weight_value(entry):
    """A weight held by an object (a Python integer, a fraction) as a float.

    The float it rounds to.  An entry that is no real number (a string,
    None, a complex number), or a finite one too large for a float (a long
    double, say), is refused with a ``ValueError`` naming
    ``sample_weight``; NaN and infinities come back as they are.
    """
    try:
        value = _real("sample_weight", entry)
    except TypeError:
        raise ValueError(
            f"sample_weight must hold real numbers, got {entry!r}"
        ) from None
    if math.isinf(value) and entry != value:
        raise ValueError("sample_weight holds a number too large for a float")
    return value


def _float_weights(sw):
    """Consumed weights in a type that NumPy casts to float64 safely.

    Weights of such a type (floating-point types up to float64, integers,
    booleans) come back unchanged.  Only the ratios of consumed weights
    count, so any others are taken as float64 weights of the same ratios:

    - finite long doubles are scaled by a power of two
      (:func:`_below_overflow`) and rounded to float64, so that weights
      beyond the range of float64, or whose sum is, keep their ratios;
    - the entries of any other type (Python integers beyond int64,
      fractions, objects) are each taken as the float they round to
      (:func:`_weight_value`).

    NaN and infinite weights are left for their sum to refuse, as for
    float64 weights.
    """
    if np.can_cast(sw.dtype, np.float64):
        return sw
    if sw.dtype.kind != "f":
        return np.array([_weight_value(entry) for entry in sw], dtype=np.float64)
    _check_non_negative(sw)
    if not np.isfinite(np.max(sw, initial=0)):
        return sw
    return _below_overflow(sw).astype(np.float64)


def _probabilities(sw):
    """Consumed weights ``sw``, one per row, as draw probabilities.

    They are taken as float64 weights of the same ratios when of another
    type (:func:`_float_weights`), must be non-negative, and are divided by
    their sum, which must be positive and finite: NaN and infinite weights
    are refused through it.  Finite weights whose sum goes beyond the range
    of their type are taken by their ratios (:func:`_weight_sum`).
    """
    sw, total = _weight_sum(_check_non_negative(_float_weights(sw)))
    if not np.isfinite(total) or total <= 0:
        raise ValueError("Sum of sample_weight must be positive")
    return sw / total


def _weight_sum(sw):
    """``float(sw.sum())`` of non-negative weights, and the weights it sums.

    Only the ratios of consumed weights count, so weights whose sum goes
    beyond the range of their type are summed in a form of the same ratios:

    - finite floating-point weights whose sum overflows are scaled by a
      power of two (:func:`_below_overflow`);
    - integers whose sum wraps around in their type are summed exactly,
      as Python integers.

    Any other weights (NaN or infinite ones included) are summed as they
    are, and come back unchanged, so that their shares stay bit for bit
    those of ``sw / sw.sum()``.

    Returns
    -------
    sw : ndarray
        The weights that were summed: ``sw`` itself, or ``sw`` scaled by a
        power of two.
    total : float
        Their sum.
    """
    with np.errstate(over="ignore"):
        total = float(sw.sum())
    kind = sw.dtype.kind
    if kind == "f" and total == math.inf:
        if np.isfinite(np.max(sw)):
            sw = _below_overflow(sw)
            total = float(sw.sum())
    elif kind in "iu" and float(np.max(sw, initial=0)) * len(sw) >= 2.0**62:
        # The sum may have wrapped around: the exact sum instead.
        total = float(sum(sw.tolist()))
    return sw, total


def _draw_probabilities(sample_weight, n_samples):
    """Validate weights that are consumed as draw probabilities.

    The weights must hold one real entry per row, finite and none below 0,
    with a positive sum; they are returned divided by that sum, as float64
    or narrower (:func:`_probabilities`).  The checks run in the order
    shape, entries that are no real numbers, sign and sum (so NaN and
    infinite weights are refused through their sum).  Only the ratios of
    the weights count: long doubles, Python integers beyond int64 and
    fractions are taken as float64 weights of the same ratios, and finite
    weights whose sum is beyond the range of their type as weights scaled
    by a power of two (:func:`_weight_sum`).
    """
    return _probabilities(_row_weights(sample_weight, n_samples))


def _take(weights, rows):
    """Weights at the output ``rows``: None stays None, ``rows`` None keeps all."""
    if weights is None or rows is None:
        return weights
    return weights[rows]


def _with_sources(weights, sources):
    """Weights of the input rows followed by those of the rows appended.

    Each appended row is a copy of input row ``sources[i]`` and carries its
    weight; None stays None.
    """
    if weights is None:
        return None
    return np.concatenate([weights, weights[sources]])


def _output_weights(consume, weights, rows, n_out):
    """Weights of the output rows of a row-drawing augmenter.

    Consumed weights have served as draw probabilities: every output row
    then weighs 1.0.  Otherwise the given weights (or None) follow their
    rows: output row ``i`` carries ``weights[rows[i]]``.
    """
    if consume:
        return np.ones(n_out, dtype=float)
    return _take(weights, rows)


# ---------------------------------------------------------------------------
# Inputs


def _n_rows(X):
    """``len(X)``, with a shape error for a scalar ``X``."""
    try:
        return len(X)
    except TypeError:
        raise ValueError(
            f"X must be 2D of shape (n_samples, n_features), got a 0D value {X!r}"
        ) from None


# ---------------------------------------------------------------------------
# Meta-estimators


def _keeps_earlier_fit(fit):
    """Decorate a meta-estimator's ``fit`` so that a failed refit changes nothing.

    When the instance already holds a fitted ``estimator_`` and ``fit``
    raises (a parameter refused by the augmenter, say), every attribute is
    put back as it was, so that the earlier fit goes on predicting as
    before; its ``n_features_in_`` and the other recorded attributes stay
    those of the data its ``estimator_`` was fitted on.  A first fit that
    fails leaves what it had set.
    """

    @functools.wraps(fit)
    def fit_keeping_earlier(self, *args, **kwargs):
        if "estimator_" not in vars(self):
            return fit(self, *args, **kwargs)
        with _attributes_kept_on_failure(self):
            return fit(self, *args, **kwargs)

    return fit_keeping_earlier


def _set_classes(meta, y):
    """Record the sorted unique training labels of a classifier as ``classes_``.

    Scikit-learn's scorers and model-selection tools read ``classes_`` on
    every classifier, so each augmenting classifier sets it from the labels
    it was given (before augmentation, which never invents labels).
    """
    meta.classes_ = np.unique(np.asarray(y))


def _n_outputs(y):
    """Number of target columns of a validated ``y``."""
    return 1 if np.ndim(y) == 1 else y.shape[1]


def _validate_and_record(meta, X, y, sample_weight=None, *,
                         validate_sample_weight=False, record_outputs=True,
                         **check_params):
    """Validate the training data and record the shape of the problem.

    ``check_X_y`` receives ``check_params``; with ``validate_sample_weight``
    given weights are then checked against the validated ``X`` (one float
    per row; an integer too large for a float is refused by name).  Then
    ``n_features_in_`` is set, followed by ``classes_`` for a classifier
    or, when ``record_outputs``, ``n_outputs_`` for a regressor.

    Returns
    -------
    X, y : ndarray
        The validated arrays.
    sample_weight : ndarray or None
        The weights, validated when asked to, else as given.
    """
    X, y = check_X_y(X, y, **check_params)
    if validate_sample_weight and sample_weight is not None:
        _weights_array(sample_weight)  # integers beyond floats, refused by name
        sample_weight = _check_sample_weight(sample_weight, X)
    meta.n_features_in_ = X.shape[1]
    if is_classifier(meta):
        _set_classes(meta, y)
    elif record_outputs:
        meta.n_outputs_ = _n_outputs(y)
    return X, y, sample_weight


def _fit_clone(estimator, X_aug, y_aug, sw_aug, fit_params):
    """Clone ``estimator`` and fit the clone on the augmented data.

    Weights are passed whenever ``sw_aug`` is not None.  If the fit raises
    ``TypeError`` (for instance an estimator whose ``fit`` takes no
    ``sample_weight``), the same clone is fitted once more with the data and
    ``fit_params`` only; an error of that second call propagates with the
    first one as its context.

    Returns
    -------
    fitted : estimator
        The clone (not the value its ``fit`` returned).
    """
    fitted = clone(estimator)
    try:
        if sw_aug is not None:
            fitted.fit(X_aug, y_aug, sample_weight=sw_aug, **fit_params)
        else:
            fitted.fit(X_aug, y_aug, **fit_params)
    except TypeError:
        fitted.fit(X_aug, y_aug, **fit_params)
    return fitted


def _store_and_fit(meta, X_aug, y_aug, sw_aug, fit_params=None, *, X_train=None,
                   **fitted_attributes):
    """Store the augmented set when asked to, fit the clone, set ``estimator_``.

    ``augmented_X_`` and ``augmented_y_`` are kept when ``store_augmented``
    is true.  The clone is fitted on ``X_train`` (``X_aug`` when None).
    ``fitted_attributes`` are set on the instance only once the clone is
    fitted, just before ``estimator_``, so that a failed fit leaves them with
    the earlier fit's ``estimator_``.
    """
    if meta.store_augmented:
        meta.augmented_X_ = X_aug
        meta.augmented_y_ = y_aug
    fitted = _fit_clone(
        meta.estimator,
        X_aug if X_train is None else X_train,
        y_aug,
        sw_aug,
        fit_params or {},
    )
    for name, value in fitted_attributes.items():
        setattr(meta, name, value)
    meta.estimator_ = fitted
    return meta


def _fit_augmented(meta, X, y, sample_weight, augment, fit_params=None, **validation):
    """The ``fit`` of an augmenting meta-estimator, around its augmenter.

    Validates and records the training data (``validation`` goes to
    :func:`_validate_and_record`), calls ``augment(meta, X, y,
    sample_weight)`` with the validated data for the triple ``(X_aug,
    y_aug, sw_aug)``, stores the augmented set when asked to and fits a
    clone of ``meta.estimator`` on it, with the weights when there are any
    and ``fit_params``.

    Returns
    -------
    meta : object
        The fitted meta-estimator.
    """
    X, y, sample_weight = _validate_and_record(meta, X, y, sample_weight, **validation)
    X_aug, y_aug, sw_aug = augment(meta, X, y, sample_weight)
    return _store_and_fit(meta, X_aug, y_aug, sw_aug, fit_params)


def _check_n_features(meta, X):
    """Raise ``ValueError`` when ``X`` has another column count than in fit."""
    if X.shape[1] != meta.n_features_in_:
        raise ValueError(
            f"X has {X.shape[1]} features, but {meta.__class__.__name__} "
            f"is expecting {meta.n_features_in_} features as input."
        )


def _predict(meta, X, check_features=None):
    """Check the fit and the input, then delegate to ``estimator_.predict``.

    ``check_features(meta, X)`` tests the column count of the validated
    ``X``; it defaults to :func:`_check_n_features`.
    """
    check_is_fitted(meta)
    X = check_array(X)
    (check_features or _check_n_features)(meta, X)
    return meta.estimator_.predict(X)


def _check_n_features_fitted_with(meta, X):
    """Raise ``ValueError`` when ``X`` has another column count than in fit.

    Same test as :func:`_check_n_features`, worded as "X has {n} features,
    but this estimator was fitted with {m} features" (no full stop).
    """
    if X.shape[1] != meta.n_features_in_:
        raise ValueError(
            f"X has {X.shape[1]} features, but this estimator was fitted "
            f"with {meta.n_features_in_} features"
        )
