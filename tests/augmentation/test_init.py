"""Public names of ``dorvel.augmentation``."""

import importlib

import pytest

import dorvel.augmentation as aug

# Public names in their documented order, with the private module of each.
EXPECTED = [
    ("smote_augment", "_smote_augmentation"),
    ("gaussian_augment", "_gaussian_augmentation"),
    ("histogram_augment", "_histogram_augmentation"),
    ("resample_augment", "_resample_augmentation"),
    ("category_balance_augment", "_category_balance_augmentation"),
    ("SMOTEAugmentedRegressor", "_smote_augmentation"),
    ("SMOTEAugmentedClassifier", "_smote_augmentation"),
    ("GaussianAugmentedRegressor", "_gaussian_augmentation"),
    ("GaussianAugmentedClassifier", "_gaussian_augmentation"),
    ("HistogramAugmentedRegressor", "_histogram_augmentation"),
    ("HistogramAugmentedClassifier", "_histogram_augmentation"),
    ("ResampleAugmentedRegressor", "_resample_augmentation"),
    ("ResampleAugmentedClassifier", "_resample_augmentation"),
    ("CategoryBalanceAugmentedRegressor", "_category_balance_augmentation"),
    ("CategoryBalanceAugmentedClassifier", "_category_balance_augmentation"),
    ("UnwrapMetaEstimatorMixin", "_meta_estimator_mixins"),
]
EXPECTED_NAMES = [name for name, _ in EXPECTED]
MODULE_OF = dict(EXPECTED)


@pytest.mark.parametrize("name", EXPECTED_NAMES)
def test_name_is_the_module_object(name):
    module = importlib.import_module(f"dorvel.augmentation.{MODULE_OF[name]}")
    assert getattr(aug, name) is getattr(module, name)


def test_no_public_name_outside_all():
    public = {
        name for name, value in vars(aug).items()
        if not name.startswith(("_", "@")) and not isinstance(value, type(aug))
    }
    assert public == set(aug.__all__)


def test_all_lists_the_sixteen_names_in_order():
    assert aug.__all__ == EXPECTED_NAMES
