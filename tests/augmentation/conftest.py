"""Test doubles shared by the augmentation tests.

The doubles stand in for the estimator that a meta-estimator wraps.  Every
call of their ``fit`` (and of the recorder's ``predict``) is appended to one
log, which the ``fit_calls`` fixture clears around each test and hands to
the tests that read it.  The other fixtures hand out the classes, so that a
test can build an instance with the parameters it needs (the meta-estimators
clone it).
"""

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

_CALLS = []


class Recorder(RegressorMixin, BaseEstimator):
    """Regressor that records what its ``fit`` and ``predict`` receive.

    Each ``fit`` appends ``dict(X=, y=, sample_weight=, fit_params=, obj=)``
    to the log, then raises ``TypeError`` for weights when
    ``accept_weights`` is false or for extra keywords when
    ``accept_fit_params`` is false, or raises ``fail_with`` when it is set;
    otherwise it keeps its inputs as ``X_``, ``y_``, ``sample_weight_`` and
    ``fit_params_``.  ``predict`` appends ``dict(predict=X)``, keeps ``X``
    as ``predict_X_`` and returns zeros.
    """

    def __init__(self, accept_weights=True, accept_fit_params=True, fail_with=None):
        self.accept_weights = accept_weights
        self.accept_fit_params = accept_fit_params
        self.fail_with = fail_with

    def fit(self, X, y, sample_weight=None, **fit_params):
        _CALLS.append(
            dict(X=X, y=y, sample_weight=sample_weight, fit_params=fit_params, obj=self)
        )
        if fit_params and not self.accept_fit_params:
            raise TypeError(f"unexpected {sorted(fit_params)}")
        if sample_weight is not None and not self.accept_weights:
            raise TypeError("no sample_weight")
        if self.fail_with is not None:
            raise self.fail_with("inner failure")
        self.X_, self.y_ = X, y
        self.sample_weight_, self.fit_params_ = sample_weight, fit_params
        return self

    def predict(self, X):
        _CALLS.append(dict(predict=X))
        self.predict_X_ = X
        return np.zeros(len(X))


class RecorderClassifier(ClassifierMixin, Recorder):
    """:class:`Recorder` as a classifier."""


class NoWeights(RegressorMixin, BaseEstimator):
    """Regressor whose ``fit`` takes no ``sample_weight`` (nor other keywords).

    Each ``fit`` appends ``dict(X=, y=, obj=)`` to the log, keeps its inputs
    as ``X_`` and ``y_`` and counts itself in ``n_fits_``.
    """

    def fit(self, X, y):
        _CALLS.append(dict(X=X, y=y, obj=self))
        self.X_, self.y_ = X, y
        self.n_fits_ = getattr(self, "n_fits_", 0) + 1
        return self

    def predict(self, X):
        return np.zeros(len(X))


class AlwaysTypeError(RegressorMixin, BaseEstimator):
    """Regressor whose ``fit`` always raises ``TypeError`` ("call <n>").

    Each ``fit`` appends ``dict(sample_weight=, fit_params=)`` to the log.
    """

    def fit(self, X, y, sample_weight=None, **fit_params):
        _CALLS.append(dict(sample_weight=sample_weight, fit_params=fit_params))
        raise TypeError(f"call {len(_CALLS)}")

    def predict(self, X):
        return np.zeros(len(X))


@pytest.fixture(autouse=True)
def fit_calls():
    """The log of the doubles' calls during the test, in call order."""
    _CALLS.clear()
    yield _CALLS
    _CALLS.clear()


@pytest.fixture(scope="session")
def recorder():
    """The :class:`Recorder` class."""
    return Recorder


@pytest.fixture(scope="session")
def recorder_classifier():
    """The :class:`RecorderClassifier` class."""
    return RecorderClassifier


@pytest.fixture(scope="session")
def no_weights():
    """The :class:`NoWeights` class."""
    return NoWeights


@pytest.fixture(scope="session")
def always_type_error():
    """The :class:`AlwaysTypeError` class."""
    return AlwaysTypeError
