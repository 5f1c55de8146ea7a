"""Mixin shared by every augmenting meta-estimator."""

from sklearn.utils.validation import check_is_fitted


class UnwrapMetaEstimatorMixin:
    """Give a fitted meta-estimator access to the estimator it trained.

    The host class stores its fitted inner estimator in ``estimator_``.
    :meth:`unwrap` returns that object, and with ``deep=True`` keeps
    descending while the inner estimator is itself unwrappable (its
    ``_unwrappable`` attribute is exactly ``True``).

    Examples
    --------
    >>> from sklearn.linear_model import LinearRegression
    >>> from dorvel.augmentation import GaussianAugmentedRegressor
    >>> inner = GaussianAugmentedRegressor(LinearRegression(), factor=1.0)
    >>> outer = GaussianAugmentedRegressor(inner, factor=1.0)
    >>> outer.fit([[0.0], [1.0], [2.0]], [0.0, 1.0, 2.0]).unwrap()
    LinearRegression()
    >>> type(outer.unwrap(deep=False)).__name__
    'GaussianAugmentedRegressor'
    """

    _unwrappable = True

    def unwrap(self, deep=True):
        """Return the fitted inner estimator.

        Parameters
        ----------
        deep : bool, default=True
            When true and the inner estimator is itself unwrappable, return
            the result of its own ``unwrap`` instead.

        Returns
        -------
        estimator : object
            The fitted inner estimator itself (not a copy).

        Raises
        ------
        sklearn.exceptions.NotFittedError
            If the meta-estimator is not fitted.
        ValueError
            If this instance is marked as not unwrappable.
        AttributeError
            If the instance holds no fitted ``estimator_``.
        """
        check_is_fitted(self)
        if not self._unwrappable:
            raise ValueError(f"{self.__class__.__name__} is not unwrappable")
        if not hasattr(self, "estimator_"):
            raise AttributeError(
                f"{self.__class__.__name__} has no fitted estimator to unwrap"
            )
        if deep:
            inner = self.estimator_
            if getattr(inner, "_unwrappable", False) is True:
                return inner.unwrap(deep=True)
        return self.estimator_
