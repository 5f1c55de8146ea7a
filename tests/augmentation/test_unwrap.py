"""``UnwrapMetaEstimatorMixin.unwrap``."""

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

from dorvel.augmentation import GaussianAugmentedRegressor, UnwrapMetaEstimatorMixin

X = np.array([[0.0], [1.0], [2.0], [3.0]])
y = np.array([0.0, 1.0, 2.0, 3.0])


def _wrap(estimator):
    return GaussianAugmentedRegressor(estimator, factor=1.0, shuffle=False)


class _Plain(RegressorMixin, BaseEstimator):
    """Estimator with a configurable ``_unwrappable`` and a recording ``unwrap``."""

    def __init__(self, flag=None):
        self.flag = flag

    def fit(self, X, y):
        if self.flag is not None:
            self._unwrappable = self.flag
        self.fitted_ = True
        return self

    def unwrap(self, deep=True):
        self.unwrap_calls_ = getattr(self, "unwrap_calls_", []) + [deep]
        return "unwrapped"


@pytest.mark.parametrize("deep", [True, False])
def test_plain_inner_is_returned(deep):
    outer = _wrap(LinearRegression()).fit(X, y)
    assert outer.unwrap(deep=deep) is outer.estimator_


def test_nested_wrappers():
    outer = _wrap(_wrap(LinearRegression())).fit(X, y)
    inner = outer.estimator_
    assert isinstance(inner, GaussianAugmentedRegressor)
    assert outer.unwrap() is inner.estimator_
    assert isinstance(outer.unwrap(), LinearRegression)
    assert outer.unwrap(deep=False) is inner


@pytest.mark.parametrize("flag", [None, 1, "yes", False])
def test_inner_flag_other_than_true_stops_descent(flag):
    outer = _wrap(_Plain(flag=flag)).fit(X, y)
    assert outer.unwrap() is outer.estimator_
    assert not hasattr(outer.estimator_, "unwrap_calls_")


def test_inner_wrapper_marked_not_unwrappable_is_returned():
    outer = _wrap(_wrap(LinearRegression())).fit(X, y)
    outer.estimator_._unwrappable = False
    assert outer.unwrap() is outer.estimator_


@pytest.mark.parametrize("deep", [True, 1, "x"])
def test_truthy_deep_descends_with_literal_true(deep):
    outer = _wrap(_Plain(flag=True)).fit(X, y)
    assert outer.unwrap(deep=deep) == "unwrapped"
    assert outer.estimator_.unwrap_calls_ == [True]
    assert outer.estimator_.unwrap_calls_[0] is True


@pytest.mark.parametrize("deep", [False, 0, None, ""])
def test_falsy_deep_does_not_descend(deep):
    outer = _wrap(_Plain(flag=True)).fit(X, y)
    assert outer.unwrap(deep=deep) is outer.estimator_
    assert not hasattr(outer.estimator_, "unwrap_calls_")


@pytest.mark.parametrize("flag", [False, 0, None, ""])
@pytest.mark.parametrize("where", ["instance", "class"])
def test_own_flag_false_raises(flag, where):
    if where == "class":
        cls = type("MyRegressor", (GaussianAugmentedRegressor,), {"_unwrappable": flag})
        name = "MyRegressor"
    else:
        cls = GaussianAugmentedRegressor
        name = "GaussianAugmentedRegressor"
    est = cls(LinearRegression(), factor=1.0).fit(X, y)
    if where == "instance":
        est._unwrappable = flag
    with pytest.raises(ValueError) as exc:
        est.unwrap()
    assert str(exc.value) == f"{name} is not unwrappable"


def test_own_flag_one_proceeds():
    est = _wrap(LinearRegression()).fit(X, y)
    est._unwrappable = 1
    assert est.unwrap() is est.estimator_


def test_unfitted_raises_not_fitted_before_flag():
    est = _wrap(LinearRegression())
    est._unwrappable = False
    with pytest.raises(NotFittedError):
        est.unwrap()


def test_failed_fit_leaves_nothing_to_unwrap():
    est = GaussianAugmentedRegressor(LinearRegression(), factor=0)
    with pytest.raises(ValueError, match="factor must be positive"):
        est.fit(X, y)
    assert est.n_features_in_ == 1
    with pytest.raises(AttributeError) as exc:
        est.unwrap()
    assert str(exc.value) == (
        "GaussianAugmentedRegressor has no fitted estimator to unwrap"
    )


def test_none_estimator_is_returned():
    est = _wrap(LinearRegression()).fit(X, y)
    est.estimator_ = None
    assert est.unwrap() is None


def test_inner_errors_propagate():
    class NoDeep:
        _unwrappable = True

        def unwrap(self):
            return self

    class NoUnwrap:
        _unwrappable = True

    est = _wrap(LinearRegression()).fit(X, y)
    est.estimator_ = NoDeep()
    with pytest.raises(TypeError):
        est.unwrap()
    est.estimator_ = NoUnwrap()
    with pytest.raises(AttributeError):
        est.unwrap()
    assert isinstance(est.unwrap(deep=False), NoUnwrap)


def test_unwrap_changes_nothing_and_follows_refit():
    est = _wrap(LinearRegression()).fit(X, y)
    first = est.unwrap()
    assert est.unwrap() is first
    est.fit(X, 2 * y)
    assert est.unwrap() is not first
    assert est.unwrap() is est.estimator_


def test_mixin_shape():
    assert UnwrapMetaEstimatorMixin.__bases__ == (object,)
    assert UnwrapMetaEstimatorMixin._unwrappable is True
