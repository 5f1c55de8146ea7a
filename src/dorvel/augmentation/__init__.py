"""Training-set augmenters and the meta-estimators built on them.

Five augmenters resize or rebalance a training set and return the new
``(X, y, sample_weight)``: :func:`gaussian_augment`, :func:`smote_augment`,
:func:`histogram_augment`, :func:`resample_augment` and
:func:`category_balance_augment`.  Each comes with a regressor and a
classifier that augment the training data, then fit a clone of a wrapped
estimator on it.  A refit that fails (a parameter the augmenter refuses,
say) leaves a fitted meta-estimator as it was: the earlier fit goes on
predicting.
"""

from ._category_balance_augmentation import (
    CategoryBalanceAugmentedClassifier,
    CategoryBalanceAugmentedRegressor,
    category_balance_augment,
)
from ._gaussian_augmentation import (
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    gaussian_augment,
)
from ._histogram_augmentation import (
    HistogramAugmentedClassifier,
    HistogramAugmentedRegressor,
    histogram_augment,
)
from ._meta_estimator_mixins import UnwrapMetaEstimatorMixin
from ._resample_augmentation import (
    ResampleAugmentedClassifier,
    ResampleAugmentedRegressor,
    resample_augment,
)
from ._smote_augmentation import (
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
    smote_augment,
)

__all__ = [
    "smote_augment",
    "gaussian_augment",
    "histogram_augment",
    "resample_augment",
    "category_balance_augment",
    "SMOTEAugmentedRegressor",
    "SMOTEAugmentedClassifier",
    "GaussianAugmentedRegressor",
    "GaussianAugmentedClassifier",
    "HistogramAugmentedRegressor",
    "HistogramAugmentedClassifier",
    "ResampleAugmentedRegressor",
    "ResampleAugmentedClassifier",
    "CategoryBalanceAugmentedRegressor",
    "CategoryBalanceAugmentedClassifier",
    "UnwrapMetaEstimatorMixin",
]
