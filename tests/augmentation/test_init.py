"""Public names of ``dorvel.augmentation``."""

import importlib
import subprocess
import sys
import textwrap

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


def _run(code):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, check=True,
    )
    return result.stdout


def test_all_is_ordered_subset_of_documented_names():
    assert isinstance(aug.__all__, list)
    assert len(set(aug.__all__)) == len(aug.__all__)
    assert set(aug.__all__) <= set(EXPECTED_NAMES)
    positions = [EXPECTED_NAMES.index(name) for name in aug.__all__]
    assert positions == sorted(positions)


def test_gaussian_names_and_mixin_exported():
    for name in ("gaussian_augment", "GaussianAugmentedRegressor",
                 "GaussianAugmentedClassifier", "UnwrapMetaEstimatorMixin"):
        assert name in aug.__all__


@pytest.mark.parametrize("name", EXPECTED_NAMES)
def test_name_is_the_module_object(name):
    assert name in aug.__all__
    module = importlib.import_module(f"dorvel.augmentation.{MODULE_OF[name]}")
    assert getattr(aug, name) is getattr(module, name)
    assert getattr(aug, MODULE_OF[name]) is module


def test_no_public_name_outside_all():
    public = {
        name for name, value in vars(aug).items()
        if not name.startswith(("_", "@")) and not isinstance(value, type(aug))
    }
    assert public == set(aug.__all__)


def test_star_import_binds_exactly_all():
    out = _run(
        """
        before = set(globals())
        from dorvel.augmentation import *
        import dorvel.augmentation as aug
        bound = set(globals()) - before - {"before", "aug"}
        print(sorted(bound) == sorted(aug.__all__))
        """
    )
    assert out.strip() == "True"


def test_all_sixteen_names():
    missing = [name for name in EXPECTED_NAMES if not hasattr(aug, name)]
    assert missing == []
    assert aug.__all__ == EXPECTED_NAMES
    # Names are bound module by module (modules in alphabetical order), and
    # within a module the classifier, the regressor, then the function.
    bound = [name for name in vars(aug) if name in MODULE_OF]
    assert bound == [
        "CategoryBalanceAugmentedClassifier", "CategoryBalanceAugmentedRegressor",
        "category_balance_augment",
        "GaussianAugmentedClassifier", "GaussianAugmentedRegressor", "gaussian_augment",
        "HistogramAugmentedClassifier", "HistogramAugmentedRegressor",
        "histogram_augment",
        "UnwrapMetaEstimatorMixin",
        "ResampleAugmentedClassifier", "ResampleAugmentedRegressor", "resample_augment",
        "SMOTEAugmentedClassifier", "SMOTEAugmentedRegressor", "smote_augment",
    ]


def test_failed_submodule_import_leaves_nothing_registered():
    out = _run(
        """
        import sys
        import dorvel
        sys.modules["dorvel.augmentation._gaussian_augmentation"] = None
        try:
            import dorvel.augmentation
        except ImportError:
            print("raised")
        print("dorvel.augmentation" in sys.modules)
        del sys.modules["dorvel.augmentation._gaussian_augmentation"]
        import dorvel.augmentation
        print(len(dorvel.augmentation.__all__) > 0)
        """
    )
    assert out.split() == ["raised", "False", "True"]
