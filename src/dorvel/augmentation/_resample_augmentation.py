"""Bootstrap resampling of a training set to a requested size."""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone  # noqa: F401
from sklearn.utils._param_validation import Interval, Real, StrOptions, validate_params
from sklearn.utils.validation import (
    check_array,
    check_is_fitted,
    check_random_state,
    check_X_y,
)

from ._base import (
    _check_n_features_fitted_with,
    _check_sample_weight_mode,
    _draw_probabilities,
    _fit_augmented,
    _keeps_earlier_fit,
    _output_weights,
    _predict,
    _real,
    _row_count,
    _row_weights,
)
from ._meta_estimator_mixins import UnwrapMetaEstimatorMixin
from .. import _kernels
from .._validation import _RealInterval


@validate_params(
    {
        "X": ["array-like"],
        "y": ["array-like"],
        "factor": [_RealInterval(Real, 0.0, None, closed="neither")],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
    },
    prefer_skip_nested_validation=True,
)
def resample_augment(
    X,
    y,
    *,
    factor: float = 10.0,
    shuffle: bool = True,
    random_state=None,
    sample_weight=None,
    sample_weight_mode: str = "passthrough",
):
    """Resize a training set by resampling its rows.

    The output has ``round(n_samples * factor)`` rows (ties to even, at
    least one).  Growing draws a bootstrap sample of that size with
    replacement, shrinking a subsample without replacement; at unchanged
    size the rows are only permuted (or copied when ``shuffle`` is false).

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        Training features.
    y : array-like of shape (n_samples,) or (n_samples, n_outputs)
        Training targets.
    factor : float, default=10.0
        Ratio of output rows to input rows; strictly positive, asking for
        no more rows than an array can hold.
    shuffle : bool, default=True
        Permute the output rows.
    random_state : int, RandomState instance or None, default=None
        Source of the draws: the sample, then the permutation.
    sample_weight : array-like of shape (n_samples,), default=None
        Per-row weights, passed through with their rows or, in "consume"
        mode, used as draw probabilities.
    sample_weight_mode : {"passthrough", "consume"}, default="passthrough"
        What to do with the weights; letter case is ignored.

    Returns
    -------
    X_res : ndarray of shape (n_target, n_features)
        The resampled features.
    y_res : ndarray of shape (n_target,) or (n_target, n_outputs)
        The matching targets, 1-D when ``y`` was 1-D.
    sw_res : ndarray of shape (n_target,) or None
        The weights of the output rows: ones in "consume" mode, the given
        weights re-indexed like the rows in "passthrough" mode, or None.

    Raises
    ------
    ValueError
        For an unknown mode, a ``factor`` that gives no finite number of
        rows, passed-through weights that are not one real number per row,
        or, when rows are drawn in "consume" mode, weights of the wrong
        shape, with entries that are no real numbers, negative, NaN or
        infinite, or all zero.  Only the ratios of consumed weights count:
        weights whose sum is beyond the range of floats, long doubles,
        Python integers beyond int64 and fractions are taken as float64
        weights of the same ratios.

    Examples
    --------
    >>> import numpy as np
    >>> from dorvel.augmentation import resample_augment
    >>> X = np.arange(8.0).reshape(4, 2)
    >>> y = np.array([0.0, 1.0, 2.0, 3.0])
    >>> X_res, y_res, sw = resample_augment(X, y, factor=2.5, random_state=0)
    >>> X_res.shape, y_res.shape, sw
    ((10, 2), (10,), None)
    >>> np.all(X_res[:, 0] == 2 * y_res)
    np.True_
    """
    X, y = check_X_y(X, y, multi_output=True)
    y_was_1d = y.ndim == 1
    if y_was_1d:
        y = y.reshape(-1, 1)
    n_samples = X.shape[0]

    mode = _check_sample_weight_mode(sample_weight_mode, ("passthrough", "consume"))
    consume = mode == "consume"
    rng = check_random_state(random_state)

    n_target = _row_count(n_samples * _real("factor", factor), "factor", factor)
    if factor < 1.0:
        n_target = max(1, n_target)

    # Passed-through weights must follow their rows one to one; consumed
    # weights are validated only where rows are drawn with them.
    sw = None
    if not consume and sample_weight is not None:
        sw = _row_weights(sample_weight, n_samples)

    rows = None  # output row i is input row rows[i]; None: in their order
    if n_target == n_samples:
        if shuffle:
            order = _kernels.permutation(rng, n_samples)
            X_res, y_res = X[order], y[order]
            rows = order
        else:
            X_res, y_res = X.copy(), y.copy()
    else:
        p = None
        if consume and sample_weight is not None:
            p = _draw_probabilities(sample_weight, n_samples)
        if n_target > n_samples:
            indices = _kernels.weighted_choice(rng, n_samples, n_target, p)
        else:
            indices = _kernels.choice_without_replacement(rng, n_samples, n_target, p)
        if shuffle:
            # indices[rng.permutation(n_target)]: the shuffle of an array of
            # that length draws as the permutation does and moves its
            # entries as the permutation orders them, in place.
            _kernels.shuffle(rng, indices)
        # Each output row is written once, straight into its (permuted) place.
        X_res, y_res = _kernels.gather_stack(X, indices, y=y, keep=False)
        rows = indices

    sw_res = _output_weights(consume, sw, rows, X_res.shape[0])
    if y_was_1d:
        return X_res, y_res.reshape(-1), sw_res
    return X_res, y_res, sw_res


def _augment(meta, X, y, sample_weight):
    """``resample_augment`` with the parameters of the meta-estimator ``meta``."""
    return resample_augment(
        X,
        y,
        factor=meta.factor,
        shuffle=meta.shuffle,
        random_state=meta.random_state,
        sample_weight=sample_weight,
        sample_weight_mode=meta.sample_weight_mode,
    )


_PARAMETER_CONSTRAINTS = {
    "estimator": [BaseEstimator],
    "factor": [_RealInterval(Real, 0.0, None, closed="neither")],
    "shuffle": ["boolean"],
    "random_state": ["random_state"],
    "sample_weight_mode": [StrOptions({"consume", "passthrough"})],
    "store_augmented": ["boolean"],
}


class ResampleAugmentedRegressor(RegressorMixin, UnwrapMetaEstimatorMixin, BaseEstimator):
    """Regressor fitted on a resampled training set.

    ``fit`` resizes the training set with :func:`resample_augment` to
    ``factor`` times its row count and fits a clone of ``estimator`` on the
    result; ``predict`` delegates to that clone.

    Parameters
    ----------
    estimator : estimator object
        Regressor to fit on the resampled data.
    factor : float, default=10.0
        Ratio of training rows after resampling to rows given.
    shuffle : bool, default=True
        Permute the resampled rows.
    random_state : int, RandomState instance or None, default=None
        Source of the draws of the resampling.
    sample_weight_mode : {"passthrough", "consume"}, default="passthrough"
        "passthrough" hands the weights of the drawn rows to the clone;
        "consume" draws rows in proportion to the weights and fits the
        clone with unit weights.
    store_augmented : bool, default=False
        Keep the resampled training set as ``augmented_X_`` and
        ``augmented_y_``.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of ``estimator``.
    n_features_in_ : int
        Number of features seen during ``fit``.
    n_outputs_ : int
        Number of target columns.
    augmented_X_, augmented_y_ : ndarray
        The resampled training set (only when ``store_augmented`` is true).

    Examples
    --------
    >>> from sklearn.linear_model import LinearRegression
    >>> from dorvel.augmentation import ResampleAugmentedRegressor
    >>> X = [[0.0], [1.0], [2.0], [3.0]]
    >>> y = [1.0, 3.0, 5.0, 7.0]
    >>> reg = ResampleAugmentedRegressor(LinearRegression(), factor=2.0,
    ...                                  random_state=0)
    >>> reg.fit(X, y).predict([[4.0]])
    array([9.])
    """

    _parameter_constraints = dict(_PARAMETER_CONSTRAINTS)

    def __init__(
        self,
        estimator,
        factor: float = 10.0,
        shuffle: bool = True,
        random_state=None,
        sample_weight_mode: str = "passthrough",
        store_augmented: bool = False,
    ):
        self.estimator = estimator
        self.factor = factor
        self.shuffle = shuffle
        self.random_state = random_state
        self.sample_weight_mode = sample_weight_mode
        self.store_augmented = store_augmented

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Resample the training set, then fit a clone of ``estimator``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Training targets.
        sample_weight : array-like of shape (n_samples,), default=None
            Per-row weights, handled as ``sample_weight_mode`` says.

        Returns
        -------
        self : object
            The fitted regressor.
        """
        return _fit_augmented(
            self, X, y, sample_weight, _augment, multi_output=True, y_numeric=True
        )

    def predict(self, X):
        """Predict with the fitted clone.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input data.

        Returns
        -------
        y_pred : ndarray
            What the fitted clone's ``predict`` returns.
        """
        return _predict(self, X, _check_n_features_fitted_with)


class ResampleAugmentedClassifier(ClassifierMixin, UnwrapMetaEstimatorMixin, BaseEstimator):
    """Classifier fitted on a resampled training set.

    ``fit`` resizes the training set with :func:`resample_augment` to
    ``factor`` times its row count and fits a clone of ``estimator`` on the
    result; ``predict`` delegates to that clone.

    Parameters
    ----------
    estimator : estimator object
        Classifier to fit on the resampled data.
    factor : float, default=10.0
        Ratio of training rows after resampling to rows given.
    shuffle : bool, default=True
        Permute the resampled rows.
    random_state : int, RandomState instance or None, default=None
        Source of the draws of the resampling.
    sample_weight_mode : {"passthrough", "consume"}, default="passthrough"
        "passthrough" hands the weights of the drawn rows to the clone;
        "consume" draws rows in proportion to the weights and fits the
        clone with unit weights.
    store_augmented : bool, default=False
        Keep the resampled training set as ``augmented_X_`` and
        ``augmented_y_``.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of ``estimator``.
    classes_ : ndarray
        Sorted unique training labels.
    n_features_in_ : int
        Number of features seen during ``fit``.
    augmented_X_, augmented_y_ : ndarray
        The resampled training set (only when ``store_augmented`` is true).

    Examples
    --------
    >>> from sklearn.neighbors import KNeighborsClassifier
    >>> from dorvel.augmentation import ResampleAugmentedClassifier
    >>> X = [[0.0], [1.0], [10.0], [11.0]]
    >>> y = ["a", "a", "b", "b"]
    >>> clf = ResampleAugmentedClassifier(KNeighborsClassifier(n_neighbors=1),
    ...                                   factor=3.0, random_state=0)
    >>> clf.fit(X, y).predict([[0.5], [10.5]])
    array(['a', 'b'], dtype='<U1')
    >>> clf.classes_
    array(['a', 'b'], dtype='<U1')
    """

    _parameter_constraints = dict(_PARAMETER_CONSTRAINTS)

    def __init__(
        self,
        estimator,
        factor: float = 10.0,
        shuffle: bool = True,
        random_state=None,
        sample_weight_mode: str = "passthrough",
        store_augmented: bool = False,
    ):
        self.estimator = estimator
        self.factor = factor
        self.shuffle = shuffle
        self.random_state = random_state
        self.sample_weight_mode = sample_weight_mode
        self.store_augmented = store_augmented

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Resample the training set, then fit a clone of ``estimator``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features.
        y : array-like of shape (n_samples,)
            Training labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Per-row weights, handled as ``sample_weight_mode`` says.

        Returns
        -------
        self : object
            The fitted classifier.
        """
        return _fit_augmented(self, X, y, sample_weight, _augment, multi_output=False)

    def predict(self, X):
        """Predict with the fitted clone.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input data.

        Returns
        -------
        y_pred : ndarray
            What the fitted clone's ``predict`` returns.
        """
        return _predict(self, X, _check_n_features_fitted_with)
