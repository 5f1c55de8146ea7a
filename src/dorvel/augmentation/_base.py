"""Steps shared by the augmenting meta-estimators.

Each augmenting regressor and classifier keeps its own bases, constructor
and parameter constraints; the steps their ``fit`` and ``predict`` have in
common live here as plain functions that take the meta-estimator instance.
"""

import numpy as np
from sklearn.base import clone
from sklearn.utils.validation import check_array, check_is_fitted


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


def _store_augmented(meta, X_aug, y_aug):
    """Keep the augmented training set on the instance when asked to."""
    if meta.store_augmented:
        meta.augmented_X_ = X_aug
        meta.augmented_y_ = y_aug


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


def _store_and_fit(meta, X_aug, y_aug, sw_aug, fit_params):
    """Store the augmented set when asked to, then fit and set ``estimator_``."""
    _store_augmented(meta, X_aug, y_aug)
    meta.estimator_ = _fit_clone(meta.estimator, X_aug, y_aug, sw_aug, fit_params)
    return meta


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
