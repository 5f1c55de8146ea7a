"""Training-set augmenters and the meta-estimators built on them."""

from ._meta_estimator_mixins import UnwrapMetaEstimatorMixin

__all__ = [
    "UnwrapMetaEstimatorMixin",
]
