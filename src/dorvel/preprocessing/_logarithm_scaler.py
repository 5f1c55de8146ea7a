"""Logarithmic feature transformer."""

import math
from numbers import Real

import numpy as np
from sklearn.base import BaseEstimator, OneToOneFeatureMixin, TransformerMixin
from sklearn.utils._param_validation import (
    StrOptions,
    validate_parameter_constraints,
    validate_params,
)
from sklearn.utils.validation import check_array, check_is_fitted

from .._validation import _RealInterval


class _FloatInterval(_RealInterval):
    """An interval of real numbers that are also finite as floats.

    ``eps`` and ``vmin`` are used as floats: an integer or a fraction beyond
    the range of floats (or a wider float beyond it) would otherwise pass
    the interval and then fail with an ``OverflowError``, or turn infinite,
    where it is used.  Such a value is refused with the interval's own
    message.  A fraction within it is taken as the float it rounds to.
    """

    def is_satisfied_by(self, val):
        if not super().is_satisfied_by(val):
            return False
        try:
            return math.isfinite(float(val))
        except OverflowError:
            return False


_PARAMETER_CONSTRAINTS = {
    "mode": [StrOptions({"log", "log10", "log1p"})],
    "inverted": ["boolean"],
    "eps": [_FloatInterval(Real, 0.0, None, closed="left")],
    "vmin": [_FloatInterval(Real, 0.0, None, closed="left"), None],
}


class LogarithmScaler(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):
    """Map every value through a logarithm, optionally negated and clipped.

    ``transform`` optionally negates the input, clips it from below so that
    the argument of the logarithm stays above a floor, and applies the
    logarithm. ``inverse_transform`` applies the matching exponential and
    then the optional negation. Every column follows the same rule; nothing
    is learned from the data besides the number of columns.

    Parameters
    ----------
    mode : {"log10", "log", "log1p"}, default="log10"
        The logarithm: base 10, natural, or natural of one plus the value.

    inverted : bool, default=False
        Whether to negate the input before the logarithm (and the output
        after the exponential in ``inverse_transform``).

    eps : float, default=0.0
        Floor of the logarithm's argument ``1 + x`` in the "log1p" mode:
        values below ``eps - 1`` are raised to it. Ignored by the "log10"
        and "log" modes.

    vmin : float or None, default=None
        Floor of the logarithm's argument. In the "log10" and "log" modes
        values below ``vmin`` are raised to it; in the "log1p" mode the
        floor of ``1 + x`` is the larger of ``eps`` and ``vmin``. None
        disables this floor.

    Attributes
    ----------
    n_features_in_ : int
        Number of columns seen during ``fit``.

    Notes
    -----
    The parameters are validated when the estimator is constructed and
    again by ``fit``, ``transform`` and ``inverse_transform``, so values set
    later (for instance through ``set_params``) are held to the same rules,
    with the same messages. ``eps`` and ``vmin`` are used as floats: an
    integer or a fraction counts as the float it rounds to, and one beyond
    the range of floats is refused. The clip leaves NaN unchanged, and values
    outside the domain of the logarithm give -inf (at zero) or NaN, as NumPy
    computes them.

    Examples
    --------
    >>> import numpy as np
    >>> from dorvel.preprocessing import LogarithmScaler
    >>> X = np.array([[1.0, 10.0], [100.0, 0.5]])
    >>> scaler = LogarithmScaler(vmin=1.0).fit(X)
    >>> scaler.transform(X)
    array([[0., 1.],
           [2., 0.]])
    >>> scaler.inverse_transform([[2.0, -1.0]])
    array([[100. ,   0.1]])
    >>> LogarithmScaler("log1p").fit_transform([[0.0], [np.e - 1.0]])
    array([[0.],
           [1.]])
    """

    @validate_params(_PARAMETER_CONSTRAINTS, prefer_skip_nested_validation=True)
    def __init__(self, mode="log10", *, inverted=False, eps=0.0, vmin=None):
        self.mode = mode
        self.inverted = inverted
        self.eps = eps
        self.vmin = vmin

    def _check_params(self):
        """Check the parameters as the constructor does, with its messages.

        Values set after construction (``set_params``, assignment) would
        otherwise be used unchecked: an unknown ``mode`` would silently
        compute ``log1p``.
        """
        validate_parameter_constraints(
            _PARAMETER_CONSTRAINTS,
            {name: getattr(self, name) for name in _PARAMETER_CONSTRAINTS},
            caller_name=LogarithmScaler.__init__.__qualname__,
        )

    def fit(self, X, y=None):
        """Record the number of columns of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input data. NaN and infinite values are accepted.

        y : None
            Ignored.

        Returns
        -------
        self : LogarithmScaler
            The fitted transformer.

        Raises
        ------
        InvalidParameterError
            When a parameter breaks the rules of the constructor.
        """
        self._check_params()
        X = check_array(X, ensure_2d=True, dtype=float, ensure_all_finite=False)
        self.n_features_in_ = X.shape[1]
        return self

    def _lower_bound(self):
        """Return the clip bound on the (possibly negated) values, or None."""
        if self.mode in ("log10", "log"):
            return None if self.vmin is None else float(self.vmin)
        if self.vmin is None and self.eps <= 0.0:
            return None
        delta = max(float(self.eps), float(self.vmin or 0.0))
        return -1.0 + delta

    def _forward(self, Z):
        """Clip ``Z`` from below and apply the logarithm, into a new array."""
        lb = self._lower_bound()
        if self.mode == "log10":
            func = np.log10
        elif self.mode == "log":
            func = np.log
        else:
            func = np.log1p
        if lb is None:
            return func(Z)
        return func(np.clip(Z, lb, None))

    def transform(self, X):
        """Apply the optional negation, the clip and the logarithm.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input data. NaN and infinite values are accepted.

        Returns
        -------
        X_out : ndarray of shape (n_samples, n_features)
            The transformed values, as a new array of 64-bit floats.
        """
        check_is_fitted(self, attributes=["n_features_in_"])
        self._check_params()
        X = check_array(X, ensure_2d=True, dtype=float, ensure_all_finite=False)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, expected {self.n_features_in_}."
            )
        Z = -X if self.inverted else X
        return self._forward(Z)

    def inverse_transform(self, X):
        """Apply the exponential matching the mode, then the optional negation.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Values in logarithmic space.

        Returns
        -------
        X_out : ndarray of shape (n_samples, n_features)
            The values mapped back, as a new array of 64-bit floats. Values
            that the clip of ``transform`` raised come back as the bound.
        """
        check_is_fitted(self, attributes=["n_features_in_"])
        self._check_params()
        X = check_array(X, ensure_2d=True, dtype=float, ensure_all_finite=False)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, expected {self.n_features_in_}."
            )
        if self.mode == "log10":
            Z = np.power(10.0, X)
        elif self.mode == "log":
            Z = np.exp(X)
        else:
            Z = np.expm1(X)
        return -Z if self.inverted else Z
