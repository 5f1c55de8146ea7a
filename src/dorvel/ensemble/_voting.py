"""Voting regressor that can adopt fitted regressors and report their spread."""

import numbers

import numpy as np
from sklearn.base import is_regressor
from sklearn.ensemble import VotingRegressor as _BaseVotingRegressor
from sklearn.utils._param_validation import validate_params
from sklearn.utils.validation import check_is_fitted

from .._validation import (
    _attributes_kept_on_failure,
    _check_job_count,
    _shown,
    _weight_exponent,
)


def _is_real(value):
    """Whether ``value`` is a real number (a bool, an integer, a float, a
    fraction or a decimal, NumPy's included); complex numbers are not."""
    if isinstance(value, (numbers.Real, np.bool_)):
        return True
    return isinstance(value, numbers.Number) and not isinstance(value, numbers.Complex)


def _check_weights(weights):
    """Refuse ``weights`` unless it is None or a 1-D array-like of real numbers.

    Strings, bytes, complex numbers, None and other objects among the
    entries raise ``TypeError``; nested sequences (ragged or not) and a
    single number raise ``ValueError``.  Both name ``weights``.  Whether
    the numbers are finite is left to :func:`_usable_weights`, and their
    count to the callers.
    """
    if weights is None:
        return
    not_1d = "weights must be a 1-D array-like of real numbers, got "
    try:
        array = np.asarray(weights)
    except (TypeError, ValueError) as exc:  # ragged nesting, among others
        raise ValueError(not_1d + _shown(weights)) from exc
    if array.ndim != 1:
        raise ValueError(not_1d + _shown(weights))
    kind = array.dtype.kind
    if kind in "biuf" or (kind == "O" and all(_is_real(w) for w in array)):
        return
    raise TypeError("weights must be real numbers, got " + _shown(weights))


def _usable_weights(weights, given):
    """The members' weights as the weighted statistics use them.

    Weights only count by their ratios, but their sum can overflow (three
    weights of 1e308) and their products with the predictions can overflow
    or underflow (subnormal weights), which would make a finite weighted
    mean come out infinite, NaN or inexact.  When the largest magnitude
    among them lies outside [2**-64, 2**64], every weight is scaled by the
    power of two that brings it into [0.5, 1) (:func:`_weight_exponent`):
    the scaling is exact and changes no weighted mean.  Weights inside that range are
    returned as they are, so ordinary weights give the results of
    ``np.average`` bit for bit; integers too large for NumPy's integer
    types, which it would hold as Python objects, come back as float64.

    ``given`` is the ``weights`` parameter, shown in the error raised when
    a weight is not finite (NaN, infinite, or an integer beyond the float
    range).
    """
    if weights is None:
        return None
    array = np.asarray(weights)
    if array.dtype.kind in "biufO":
        try:
            values = array.astype(np.float64)
        except OverflowError:  # an integer beyond the float range
            raise ValueError(f"weights must be finite, got {given}")
    else:
        values = array
    if not np.all(np.isfinite(values)):
        raise ValueError(f"weights must be finite, got {given}")
    if array.dtype.kind not in "biufO" or values.size == 0:
        return weights
    exponent = _weight_exponent(np.max(np.abs(values)))
    if not exponent:
        return values if array.dtype.kind == "O" else weights
    with np.errstate(under="ignore"):
        # a floating array keeps its precision, and the mean its dtype
        return np.ldexp(array if array.dtype.kind == "f" else values, -exponent)


class VotingRegressor(_BaseVotingRegressor):
    """Voting regressor that can adopt fitted regressors and report their spread.

    It trains its regressors as scikit-learn's ``VotingRegressor`` does, or
    adopts regressors that are already fitted (:meth:`assume_fitted`,
    :meth:`add_models`) without training them again.  :meth:`predict`
    stacks the members' predictions, optionally passes the stack through a
    scaling function, and returns the weighted mean over the members and, on
    request, their weighted (population) standard deviation.

    Parameters
    ----------
    estimators : list of (str, estimator) tuples
        The members: a name and a regressor each.

    weights : array-like of shape (n_estimators,), default=None
        Weight of each member; None weighs them equally.  Weights are divided
        by their sum and must be finite real numbers, one per member
        (strings, bytes, complex numbers or nested sequences are refused by
        :meth:`fit`, :meth:`assume_fitted`, :meth:`add_models` and
        :meth:`predict`, before they do any work).  Weights of any magnitude
        within the float range may be given: when the largest lies outside
        [2**-64, 2**64], all are scaled by one power of two before they are
        used, which changes no weighted mean.

    n_jobs : int, default=None
        Number of jobs used by :meth:`fit` to train the members: None, a
        positive count, or a negative one counted back from the number of
        CPUs (-1 uses them all).  :meth:`fit` refuses 0 and counts above
        500,000 (more than joblib can dispatch), naming ``n_jobs``, before
        it trains anything, and so None when joblib's active configuration
        (``parallel_config(n_jobs=...)``) sets a count above 500,000.  The
        check starts no process or thread.

    verbose : bool, default=False
        Report the training of each member in :meth:`fit`.

    Attributes
    ----------
    estimators_ : list of regressors
        The members that predict: trained by :meth:`fit`, or the objects
        listed in ``estimators`` themselves after :meth:`assume_fitted`.

    n_outputs_ : int
        Number of targets seen by :meth:`fit`.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.linear_model import LinearRegression
    >>> from sklearn.tree import DecisionTreeRegressor
    >>> from dorvel.ensemble import VotingRegressor
    >>> X = np.arange(8, dtype=float).reshape(-1, 1)
    >>> y = 2 * X.ravel()
    >>> lin = LinearRegression().fit(X, y)
    >>> tree = DecisionTreeRegressor(max_depth=1).fit(X, y)
    >>> vr = VotingRegressor([("lin", lin), ("tree", tree)]).assume_fitted()
    >>> mean, std = vr.predict([[1.0], [6.0]], return_std=True)
    >>> mean
    array([ 2.5, 11.5])
    >>> std
    array([0.5, 0.5])
    """

    @validate_params(
        {
            "estimators": [list],
            "weights": ["array-like", None],
            "n_jobs": [None, int],
            "verbose": ["boolean"],
        },
        prefer_skip_nested_validation=False,
    )
    def __init__(self, estimators, *, weights=None, n_jobs=None, verbose=False):
        super().__init__(
            estimators=estimators, weights=weights, n_jobs=n_jobs, verbose=verbose
        )

    def fit(self, X, y, **fit_params):
        """Train a clone of every member on ``X`` and ``y``.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training inputs.

        y : ndarray of shape (n_samples,)
            Training targets; it must have a ``shape`` attribute.

        **fit_params : dict
            Passed to the base class's ``fit``.

        Returns
        -------
        self : VotingRegressor
            The fitted ensemble.

        Raises
        ------
        ValueError
            For an ``n_jobs`` of 0 (or False) or above 500,000 (also when
            joblib's configuration sets it), for ``weights`` that are not
            1-D, and whatever scikit-learn's ``VotingRegressor.fit`` refuses.
        TypeError
            For ``weights`` that are not real numbers, or an ``n_jobs``
            that is neither None nor a number.

        Notes
        -----
        A fit that fails changes no fitted attribute: the members of an
        earlier fit or adoption keep answering, together with the
        ``n_outputs_`` and the other fitted attributes set with them, and an
        ensemble that was never fitted stays unfitted.
        """
        shape = y.shape
        with _attributes_kept_on_failure(self):
            self.n_outputs_ = 1 if len(shape) == 1 else shape[1]
            _check_weights(self.weights)
            _check_job_count(self.n_jobs)
            return super().fit(X, y, **fit_params)

    def assume_fitted(self) -> "VotingRegressor":
        """Adopt the regressors listed in ``estimators`` as they are.

        Nothing is cloned or trained; every listed regressor must already be
        fitted.

        Returns
        -------
        self : VotingRegressor
            The ensemble, whose ``estimators_`` now holds the listed objects.

        Raises
        ------
        ValueError
            "Failed to validate estimators: ..." when the list is invalid, a
            member has no ``predict`` or is not fitted; ``estimators_`` is
            then unchanged.  Also, unwrapped, when ``weights`` is not 1-D.
        TypeError
            When ``weights`` holds entries that are not real numbers.
        """
        _check_weights(self.weights)
        try:
            names, clfs = self._validate_estimators()
            for name, clf in zip(names, clfs):
                if not hasattr(clf, "predict"):
                    raise ValueError(f"Estimator {name} does not have a predict method")
                try:
                    check_is_fitted(clf)
                except Exception as e:
                    raise ValueError(f"Estimator {name} is not fitted: {e}")
            self.estimators_ = list(clfs)
        except Exception as e:
            raise ValueError(f"Failed to validate estimators: {e}")
        return self

    def add_models(self, estimators) -> "VotingRegressor":
        """Append fitted regressors to ``estimators`` and adopt all members.

        The pairs are appended in place to the list held by the
        ``estimators`` parameter.  A call that fails changes nothing.

        Parameters
        ----------
        estimators : list of (str, estimator) tuples
            Fitted regressors to add.

        Returns
        -------
        self : VotingRegressor
            The ensemble.

        Raises
        ------
        ValueError
            When ``estimators`` is not a list, a name is not a string, an
            estimator is not a regressor, ``weights`` is set with fewer
            entries than the members after the addition, or adoption fails
            (see :meth:`assume_fitted`).
        """
        if not isinstance(estimators, list):
            raise ValueError("estimators must be a list")
        for name, estimator in estimators:
            if not isinstance(name, str):
                raise ValueError(f"Estimator name must be a string, got {type(name)}")
            if not is_regressor(estimator):
                raise ValueError(f"Estimator {name} is not a regressor")
        _check_weights(self.weights)
        n_before = len(self.estimators)
        n_after = n_before + len(estimators)
        if estimators and self.weights is not None and len(self.weights) < n_after:
            raise ValueError(
                f"weights has {len(self.weights)} entries but the ensemble would "
                f"have {n_after} estimators; set weights with one entry per "
                "estimator before adding models"
            )
        self.estimators.extend(estimators)
        try:
            self.assume_fitted()
        except BaseException:
            del self.estimators[n_before:]
            raise
        return self

    def predict_raw(self, X, **predict_params):
        """Stack the members' predictions.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs, handed unchanged to every member.

        **predict_params : dict
            Passed to every member's ``predict``.

        Returns
        -------
        predictions : ndarray of shape (n_samples, n_members) or \
                (n_samples, n_members, n_outputs)
            Axis 1 runs over the members in the order of ``estimators_``.
        """
        check_is_fitted(self, "estimators_")
        preds_list = [est.predict(X, **predict_params) for est in self.estimators_]
        ndim = np.asarray(preds_list[0]).ndim
        if ndim == 1:
            return np.stack(preds_list, axis=1)
        if ndim == 2:
            stacked = np.stack(preds_list, axis=0)
            return np.transpose(stacked, (1, 0, 2))
        raise ValueError(
            "Unsupported estimator prediction shape; expected 1D or 2D predictions"
        )

    def predict(self, X, return_std=False, scale_func=None, **predict_params):
        """Weighted mean (and standard deviation) of the members' predictions.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs, handed unchanged to every member.

        return_std : bool, default=False
            Also return the weighted population standard deviation over the
            members.

        scale_func : callable, default=None
            Applied to the stacked predictions (see :meth:`predict_raw`)
            before they are combined, e.g. ``np.log1p``.

        **predict_params : dict
            Passed to every member's ``predict``.

        Returns
        -------
        mean : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            Weighted mean over the members.

        std : ndarray of the same shape
            Weighted standard deviation, only when ``return_std`` is true.

        Raises
        ------
        ValueError
            When ``scale_func`` is not callable or fails, when ``weights``
            holds NaN or infinity or is not 1-D, or when a member's
            prediction is neither one- nor two-dimensional.
        TypeError
            When ``weights`` holds entries that are not real numbers; the
            members have not predicted then.
        """
        _check_weights(self.weights)  # set_params may have changed them
        predictions = self.predict_raw(X, **predict_params)
        if scale_func is not None:
            if not callable(scale_func):
                raise ValueError("scale_func must be callable")
            try:
                predictions = scale_func(predictions)
            except Exception as e:
                raise ValueError(f"scale_func failed: {e}")
        return self._compute_weighted_statistics(predictions, return_std=return_std)

    def _compute_weighted_statistics(self, predictions, return_std=False):
        """Weighted mean over axis 1 and, on request, the weighted std.

        Weights out of the ordinary range are first scaled by a power of two
        (:func:`_usable_weights`), for the mean and the spread alike.
        """
        weights = _usable_weights(self._weights_not_none, self.weights)
        mean = np.average(predictions, axis=1, weights=weights)
        if not return_std:
            return mean
        if weights is None:
            variance = np.var(predictions, axis=1)
        else:
            if predictions.ndim == 2:
                deviations = predictions - mean[:, np.newaxis]
            else:
                deviations = predictions - mean[:, np.newaxis, :]
            variance = np.average(deviations**2, axis=1, weights=weights)
        return mean, np.sqrt(variance)
