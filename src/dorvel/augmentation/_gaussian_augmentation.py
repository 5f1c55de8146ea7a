"""Gaussian augmentation: resize a training set and add noise to new rows."""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.utils._param_validation import Interval, Real, StrOptions, validate_params
from sklearn.utils.validation import (
    check_array,
    check_is_fitted,
    check_random_state,
    check_X_y,
)

from ._meta_estimator_mixins import UnwrapMetaEstimatorMixin
from ._base import (
    _check_finite,
    _check_finite_output,
    _check_sample_weight_mode,
    _draw_probabilities,
    _fit_augmented,
    _keeps_earlier_fit,
    _output_weights,
    _predict,
    _real,
    _row_count,
    _row_weights,
    _with_sources,
)
from .. import _kernels
from .._validation import _RealInterval


def _widened(A):
    """``A`` in float64 when its own dtype could wrap or overflow a product.

    Relative noise scales each source cell by the standard deviation; in a
    boolean, integer or half-precision dtype that product can wrap around
    or overflow to infinity, so those arrays are scaled in float64.  Wider
    floating-point arrays are used as they are.
    """
    if A.dtype.kind in "biu" or (A.dtype.kind == "f" and A.dtype.itemsize < 4):
        return A.astype(np.float64)
    return A


# The legacy generator's normal draws lie within 12.01 standard deviations
# (its polar method draws squared radii of at least 2**-104).  Noise of an
# absolute standard deviation below this bound therefore stays below 2**970,
# half a unit in the last place of the largest float, and cannot carry a
# finite value past it.
_NOISE_MAY_OVERFLOW = 2.0**966


def _noise_std(std):
    """A checked standard deviation ``std`` as the noise draws take it.

    None, Python's and NumPy's own numbers and NumPy arrays come back as
    they are; any other real number (a fraction, a decimal), which NumPy
    cannot mix into its arrays, comes back as the float it rounds to, so
    that it gives the noise of that float.
    """
    if std is None or isinstance(std, (int, float, np.generic, np.ndarray)):
        return std
    return float(std)


def _relative_scale(A, indices, std):
    """Standard deviation of the relative noise of every new cell.

    ``abs(A[indices] * std)`` (the product in ``A``'s own dtype, see
    :func:`_widened`), handed to the generator's ``normal`` as it takes it:
    a scale wider than float64 (``np.longdouble``) is rounded to float64,
    which ``normal`` would otherwise refuse; narrower ones it converts
    exactly itself.
    """
    scale = _kernels.noise_scale(_widened(A), indices, std)
    if not np.can_cast(scale.dtype, np.float64):
        scale = scale.astype(np.float64)
    return scale


def gaussian_augment(
    X,
    y,
    factor=10.0,
    sample_weight=None,
    sample_weight_mode="passthrough",
    X_std=None,
    y_std=None,
    rel_std=False,
    shuffle=True,
    random_state=None,
):
    """Resize a training set, adding Gaussian noise to the rows it adds.

    The output holds ``max(1, round(n_samples * factor))`` rows (rounded
    half to even). With that many rows the input is only reordered (when
    ``shuffle``) or returned as it is; with fewer, a subset is drawn without
    replacement; with more, every input row is kept once and further rows
    are drawn with replacement and appended. Only these appended rows
    receive noise, on the features (``X_std``), on the targets (``y_std``)
    or both. The caller's arrays are never modified.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        Training features.

    y : array-like of shape (n_samples,) or (n_samples, n_outputs)
        Training targets. A one-dimensional ``y`` comes back one-dimensional.

    factor : float, default=10.0
        Ratio of output rows to input rows; must be positive and finite,
        and ask for no more rows than an array can hold.

    sample_weight : array-like of shape (n_samples,), default=None
        Per-row weights.

    sample_weight_mode : {"passthrough", "consume"}, default="passthrough"
        Compared case-insensitively. ``"passthrough"``: the weights follow
        their rows (new rows carry the weight of their source row), and no
        weights in gives no weights out; the weights must hold one entry per
        row. ``"consume"``: the weights are validated (one finite,
        non-negative entry per row, not all zero) and used as draw
        probabilities where rows are drawn, and all-ones weights come out;
        only their ratios count, even when their sum is beyond the range
        of floats: long doubles, Python integers beyond int64 and
        fractions are taken as float64 weights of the same ratios, and
        entries that are no real numbers are refused.

    X_std : float, default=None
        Standard deviation of the noise added to the features of new rows;
        must be finite, and small enough for the noisy rows to be finite.
        Only a value greater than 0 adds noise; the features then come back
        as float64.

    y_std : float, default=None
        Standard deviation of the noise added to the targets of new rows;
        must be finite, and small enough for the noisy targets to be
        finite. Only a value greater than 0 adds noise, and then ``y`` must
        be numeric.

    rel_std : bool, default=False
        If true, ``X_std`` and ``y_std`` are relative: each new cell's noise
        has standard deviation ``std * abs(value)`` of its source cell.

    shuffle : bool, default=True
        Permute the output rows (rows, targets and weights together).

    random_state : int, RandomState instance or None, default=None
        Source of every random draw.

    Returns
    -------
    X_out : ndarray of shape (n_target, n_features)
        Resized features.

    y_out : ndarray of shape (n_target,) or (n_target, n_outputs)
        Resized targets, aligned with ``X_out``.

    sample_weight_out : ndarray of shape (n_target,) or None
        Weights aligned with ``X_out``; None in ``"passthrough"`` mode
        without weights.

    Raises
    ------
    ValueError
        If ``factor`` is not positive or too large, ``factor``, ``X_std``
        or ``y_std`` is not finite, the noise of ``X_std`` or ``y_std``
        overflows (raised after the draws), ``sample_weight_mode`` is
        unknown, or the weights are invalid for the chosen mode.
    TypeError
        If ``factor``, ``X_std`` or ``y_std`` is not a real number.

    Examples
    --------
    >>> import numpy as np
    >>> from dorvel.augmentation import gaussian_augment
    >>> X = np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]])
    >>> y = np.array([0.0, 1.0, 2.0])
    >>> X_aug, y_aug, sw = gaussian_augment(
    ...     X, y, factor=2.0, X_std=0.1, shuffle=False, random_state=0)
    >>> X_aug.shape, y_aug.shape, sw is None
    ((6, 2), (6,), True)
    >>> bool((X_aug[:3] == X).all())
    True
    """
    _check_finite("X_std", X_std, allow_none=True)
    _check_finite("y_std", y_std, allow_none=True)
    x_scale, y_scale = _noise_std(X_std), _noise_std(y_std)
    y_numeric = y_scale is not None and y_scale > 0.0
    X, y = check_X_y(X, y, multi_output=True, y_numeric=y_numeric)
    y_was_1d = y.ndim == 1
    if y_was_1d:
        y = y.reshape(-1, 1)
    n_samples = X.shape[0]

    real_factor = _real("factor", factor)
    if factor <= 0:
        raise ValueError("factor must be positive, got %r" % (factor,))
    random_state = check_random_state(random_state)
    n_target = max(1, _row_count(n_samples * real_factor, "factor", factor))

    mode = _check_sample_weight_mode(sample_weight_mode, ("passthrough", "consume"))
    consume = mode == "consume"

    # Consumed weights are validated on every path; passed-through weights
    # must follow their rows one to one.
    p = sw = None
    if sample_weight is not None:
        if consume:
            p = _draw_probabilities(sample_weight, n_samples)
        else:
            sw = _row_weights(sample_weight, n_samples)

    def _unshape(targets):
        return targets.reshape(-1) if y_was_1d else targets

    if n_target == n_samples:
        if shuffle:
            indices = _kernels.permutation(random_state, n_samples)
            sw_out = _output_weights(consume, sw, indices, n_samples)
            return X[indices], _unshape(y[indices]), sw_out
        return X, _unshape(y), _output_weights(consume, sw, None, n_samples)

    if n_target < n_samples:
        indices = _kernels.choice_without_replacement(random_state, n_samples, n_target, p)
        X_sel = X[indices]
        y_sel = y[indices]
        if shuffle:
            order = _kernels.permutation(random_state, n_target)
            X_sel = X_sel[order]
            y_sel = y_sel[order]
            indices = indices[order]
        return X_sel, _unshape(y_sel), _output_weights(consume, sw, indices, n_target)

    n_new = n_target - n_samples
    if consume:
        indices = _kernels.weighted_choice(random_state, n_samples, n_new, p)
    else:
        indices = random_state.randint(0, n_samples, size=n_new)
    # Noise only on the new rows, drawn features first; then the input rows
    # and the new rows are written once, straight into their (permuted)
    # place, the noisy ones in float64.
    X_noise = y_noise = None
    if x_scale is not None and x_scale > 0:
        noise_std = _relative_scale(X, indices, x_scale) if rel_std else x_scale
        X_noise = random_state.normal(0, noise_std, (n_new, X.shape[1]))
    if y_scale is not None and y_scale > 0:
        noise_std = _relative_scale(y, indices, y_scale) if rel_std else y_scale
        y_noise = random_state.normal(0, noise_std, (n_new, y.shape[1]))

    perm = _kernels.permutation(random_state, n_target) if shuffle else None
    X_combined = _kernels.gaussian_stack(X, indices, X_noise, perm)
    y_combined = _kernels.gaussian_stack(y, indices, y_noise, perm)
    # The inputs are finite: noise of a standard deviation near the largest
    # float overflows into infinities, reported instead of returned.  Only
    # such noise can: the check costs a pass over the output otherwise.
    if X_noise is not None and (rel_std or x_scale >= _NOISE_MAY_OVERFLOW):
        _check_finite_output(X_combined, "X_std", X_std, "noisy rows")
    if y_noise is not None and (rel_std or y_scale >= _NOISE_MAY_OVERFLOW):
        _check_finite_output(y_combined, "y_std", y_std, "noisy targets")
    sw_combined = _output_weights(consume, _with_sources(sw, indices), perm, n_target)
    return X_combined, _unshape(y_combined), sw_combined


def _augment(meta, X, y, sample_weight):
    """``gaussian_augment`` with the parameters of the meta-estimator ``meta``.

    Labels of the classifier never receive noise: it hands on no ``y_std``.
    """
    return gaussian_augment(
        X,
        y,
        factor=meta.factor,
        sample_weight=sample_weight,
        sample_weight_mode=meta.sample_weight_mode,
        X_std=meta.X_std,
        y_std=meta.y_std if isinstance(meta, RegressorMixin) else None,
        rel_std=meta.rel_std,
        shuffle=meta.shuffle,
        random_state=meta.random_state,
    )


class GaussianAugmentedRegressor(
    RegressorMixin, UnwrapMetaEstimatorMixin, BaseEstimator
):
    """Regressor trained on a Gaussian-augmented copy of its training set.

    ``fit`` resizes the training set with :func:`gaussian_augment` and fits
    a clone of ``estimator`` on the result, with the per-row weights the
    augmenter returns, if any. If the inner ``fit`` raises ``TypeError``
    (for instance because it takes no ``sample_weight``), it is retried once
    without weights.

    Parameters
    ----------
    estimator : estimator object
        The regressor to wrap; it is cloned at every ``fit``.

    factor : float, default=10.0
        Ratio of augmented rows to input rows.

    sample_weight_mode : {"passthrough", "consume"}, default="passthrough"
        How the augmenter treats ``sample_weight``
        (see :func:`gaussian_augment`).

    X_std : float, default=None
        Standard deviation of the noise added to the features of new rows.

    y_std : float, default=None
        Standard deviation of the noise added to the targets of new rows.

    rel_std : bool, default=False
        Whether ``X_std`` and ``y_std`` are relative to each value.

    shuffle : bool, default=True
        Whether the augmenter permutes the output rows.

    random_state : int, RandomState instance or None, default=None
        Seed or generator for all draws of the augmenter.

    store_augmented : bool, default=False
        Keep the augmented training set as ``augmented_X_`` and
        ``augmented_y_``.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of ``estimator``.

    n_features_in_ : int
        Number of features seen during ``fit``.

    n_outputs_ : int
        Number of targets seen during ``fit``.

    augmented_X_ : ndarray of shape (n_target, n_features)
        The augmented features; only when ``store_augmented`` is true.

    augmented_y_ : ndarray of shape (n_target,) or (n_target, n_outputs)
        The augmented targets; only when ``store_augmented`` is true.

    Examples
    --------
    >>> from sklearn.datasets import make_regression
    >>> from sklearn.linear_model import Ridge
    >>> from dorvel.augmentation import GaussianAugmentedRegressor
    >>> X, y = make_regression(n_samples=40, n_features=3, random_state=0)
    >>> reg = GaussianAugmentedRegressor(
    ...     Ridge(), factor=3.0, X_std=0.05, random_state=0).fit(X, y)
    >>> reg.predict(X[:2]).shape
    (2,)
    >>> reg.unwrap()
    Ridge()
    """

    _parameter_constraints = {
        "estimator": [BaseEstimator],
        "factor": [_RealInterval(Real, 0.0, None, closed="neither")],
        "sample_weight_mode": [StrOptions({"consume", "passthrough"})],
        "X_std": [_RealInterval(Real, 0.0, None, closed="left"), None],
        "y_std": [_RealInterval(Real, 0.0, None, closed="left"), None],
        "rel_std": ["boolean"],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
        "store_augmented": ["boolean"],
    }

    def __init__(
        self,
        estimator,
        factor=10.0,
        sample_weight_mode="passthrough",
        X_std=None,
        y_std=None,
        rel_std=False,
        shuffle=True,
        random_state=None,
        store_augmented=False,
    ):
        self.estimator = estimator
        self.factor = factor
        self.sample_weight_mode = sample_weight_mode
        self.X_std = X_std
        self.y_std = y_std
        self.rel_std = rel_std
        self.shuffle = shuffle
        self.random_state = random_state
        self.store_augmented = store_augmented

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None, **fit_params):
        """Augment the training set and fit a clone of the estimator on it.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Training targets.

        sample_weight : array-like of shape (n_samples,), default=None
            Per-row weights, handed to :func:`gaussian_augment`.

        **fit_params : dict
            Further keyword arguments for the inner estimator's ``fit``.

        Returns
        -------
        self : object
            The fitted meta-estimator.
        """
        return _fit_augmented(
            self, X, y, sample_weight, _augment, fit_params, multi_output=True
        )

    def predict(self, X):
        """Predict with the fitted inner estimator.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input features, with as many columns as during ``fit``.

        Returns
        -------
        y_pred : ndarray
            The inner estimator's prediction.
        """
        return _predict(self, X)


class GaussianAugmentedClassifier(
    ClassifierMixin, UnwrapMetaEstimatorMixin, BaseEstimator
):
    """Classifier trained on a Gaussian-augmented copy of its training set.

    ``fit`` resizes the training set with :func:`gaussian_augment` (noise,
    if any, on the features only; labels are never perturbed) and fits a
    clone of ``estimator`` on the result, with the per-row weights the
    augmenter returns, if any. If the inner ``fit`` raises ``TypeError``
    (for instance because it takes no ``sample_weight``), it is retried once
    without weights.

    Parameters
    ----------
    estimator : estimator object
        The classifier to wrap; it is cloned at every ``fit``.

    factor : float, default=10.0
        Ratio of augmented rows to input rows.

    sample_weight_mode : {"passthrough", "consume"}, default="passthrough"
        How the augmenter treats ``sample_weight``
        (see :func:`gaussian_augment`).

    X_std : float, default=None
        Standard deviation of the noise added to the features of new rows.

    rel_std : bool, default=False
        Whether ``X_std`` is relative to each value.

    shuffle : bool, default=True
        Whether the augmenter permutes the output rows.

    random_state : int, RandomState instance or None, default=None
        Seed or generator for all draws of the augmenter.

    store_augmented : bool, default=False
        Keep the augmented training set as ``augmented_X_`` and
        ``augmented_y_``.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of ``estimator``.

    classes_ : ndarray of shape (n_classes,)
        The sorted unique labels seen during ``fit``.

    n_features_in_ : int
        Number of features seen during ``fit``.

    augmented_X_ : ndarray of shape (n_target, n_features)
        The augmented features; only when ``store_augmented`` is true.

    augmented_y_ : ndarray of shape (n_target,)
        The augmented labels; only when ``store_augmented`` is true.

    Examples
    --------
    >>> from sklearn.datasets import make_classification
    >>> from sklearn.linear_model import LogisticRegression
    >>> from dorvel.augmentation import GaussianAugmentedClassifier
    >>> X, y = make_classification(n_samples=40, n_features=4, random_state=0)
    >>> clf = GaussianAugmentedClassifier(
    ...     LogisticRegression(), factor=2.0, X_std=0.1, random_state=0).fit(X, y)
    >>> clf.classes_
    array([0, 1])
    >>> clf.predict(X[:3]).shape
    (3,)
    """

    _parameter_constraints = {
        "estimator": [BaseEstimator],
        "factor": [_RealInterval(Real, 0.0, None, closed="neither")],
        "sample_weight_mode": [StrOptions({"consume", "passthrough"})],
        "X_std": [_RealInterval(Real, 0.0, None, closed="left"), None],
        "rel_std": ["boolean"],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
        "store_augmented": ["boolean"],
    }

    def __init__(
        self,
        estimator,
        factor=10.0,
        sample_weight_mode="passthrough",
        X_std=None,
        rel_std=False,
        shuffle=True,
        random_state=None,
        store_augmented=False,
    ):
        self.estimator = estimator
        self.factor = factor
        self.sample_weight_mode = sample_weight_mode
        self.X_std = X_std
        self.rel_std = rel_std
        self.shuffle = shuffle
        self.random_state = random_state
        self.store_augmented = store_augmented

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None, **fit_params):
        """Augment the training set and fit a clone of the estimator on it.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features.

        y : array-like of shape (n_samples,)
            Training labels.

        sample_weight : array-like of shape (n_samples,), default=None
            Per-row weights, handed to :func:`gaussian_augment`.

        **fit_params : dict
            Further keyword arguments for the inner estimator's ``fit``.

        Returns
        -------
        self : object
            The fitted meta-estimator.
        """
        return _fit_augmented(
            self, X, y, sample_weight, _augment, fit_params, multi_output=False
        )

    def predict(self, X):
        """Predict with the fitted inner estimator.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input features, with as many columns as during ``fit``.

        Returns
        -------
        y_pred : ndarray of shape (n_samples,)
            The inner estimator's prediction.
        """
        return _predict(self, X)
