"""scikit-learn's own estimator checks over every estimator of the library.

Each estimator is checked with small settings so that the whole run stays
fast. Checks that contradict a documented behaviour of an estimator are
listed in ``EXPECTED_FAILED_CHECKS`` with the reason; they run in strict
xfail mode, so a check that starts to pass is reported.
"""

import warnings

import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import BayesianRidge, LogisticRegression, Ridge
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils.estimator_checks import parametrize_with_checks

from dorvel.augmentation import (
    CategoryBalanceAugmentedClassifier,
    CategoryBalanceAugmentedRegressor,
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    HistogramAugmentedClassifier,
    HistogramAugmentedRegressor,
    ResampleAugmentedClassifier,
    ResampleAugmentedRegressor,
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
)
from dorvel.ensemble import MixtureOfExpertsRegressor, VotingRegressor
from dorvel.neural_network import (
    LinearScalingMLPClassifier,
    LinearScalingMLPRegressor,
)
from dorvel.preprocessing import LogarithmScaler


_MLP_SETTINGS = dict(
    n_hidden_layers=2,
    hidden_layer_width=16,
    shrink_factor=0.5,
    learning_rate_init=0.01,
    max_iter=100,
    random_state=0,
)


def _estimators():
    return [
        GaussianAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
        GaussianAugmentedClassifier(LogisticRegression(), factor=2.0, random_state=0),
        SMOTEAugmentedRegressor(Ridge(), factor=1.5, random_state=0),
        SMOTEAugmentedClassifier(LogisticRegression(), factor=1.5, random_state=0),
        HistogramAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
        HistogramAugmentedClassifier(LogisticRegression(), factor=2.0, random_state=0),
        ResampleAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
        ResampleAugmentedClassifier(LogisticRegression(), factor=2.0, random_state=0),
        CategoryBalanceAugmentedRegressor(Ridge(), columns=[0], random_state=0),
        CategoryBalanceAugmentedClassifier(
            LogisticRegression(), columns=[0], random_state=0
        ),
        CategoryBalanceAugmentedRegressor(
            Ridge(), columns=[0], sample_weight_mode="generate"
        ),
        CategoryBalanceAugmentedClassifier(
            LogisticRegression(), columns=[0], sample_weight_mode="generate"
        ),
        VotingRegressor(
            [("ridge", Ridge()), ("tree", DecisionTreeRegressor(max_depth=3))]
        ),
        MixtureOfExpertsRegressor(
            BayesianRidge(), n_estimators=3, split="random", random_state=0
        ),
        MixtureOfExpertsRegressor(
            BayesianRidge(),
            n_estimators=3,
            n_clusters=2,
            routing="distance",
            random_state=0,
        ),
        LinearScalingMLPRegressor(**_MLP_SETTINGS),
        LinearScalingMLPClassifier(**_MLP_SETTINGS),
        LogarithmScaler(),
    ]


_RANDOM_DRAWS = (
    "the augmenter draws rows at random, so a weighted row and a repeated row "
    "lead to different draws"
)
_TWO_D_Y = "a column-vector y is kept as a 2-D multi-output target, without a warning"
_FEATURE_COUNT_MESSAGE = (
    "predict reports a wrong column count as 'X has n features, but this "
    "estimator was fitted with m features'"
)
_PASSTHROUGH_IGNORES_WEIGHTS = (
    "in 'passthrough' mode the category balance ignores sample_weight"
)
_NEEDS_LEN = "the grouping columns are read from X, which must have a length"
_UNHASHABLE_CELL = (
    "object cells are grouped as they are; an unhashable cell fails with the "
    "dict's TypeError"
)
_GROUP_SIZES = (
    "balancing weights count the rows of each group, so a repeated row enlarges "
    "its group and a weighted row does not"
)

EXPECTED_FAILED_CHECKS = {
    "GaussianAugmentedRegressor": {
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_DRAWS,
        "check_supervised_y_2d": _TWO_D_Y,
    },
    "SMOTEAugmentedRegressor": {
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_DRAWS,
        "check_supervised_y_2d": _TWO_D_Y,
        "check_n_features_in_after_fitting": _FEATURE_COUNT_MESSAGE,
        "check_requires_y_none": (
            "fit validates its arguments with scikit-learn's parameter "
            "validation, whose message for y=None is its own"
        ),
    },
    "SMOTEAugmentedClassifier": {
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_DRAWS,
        "check_n_features_in_after_fitting": _FEATURE_COUNT_MESSAGE,
        "check_all_zero_sample_weights_error": (
            "'passthrough' weights are not validated; synthetic rows weigh 1"
        ),
    },
    "HistogramAugmentedRegressor": {
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_DRAWS,
        "check_supervised_y_2d": _TWO_D_Y,
        "check_n_features_in_after_fitting": _FEATURE_COUNT_MESSAGE,
        "check_regressors_int": (
            "the target is histogrammed as given, and NumPy's bins are at least "
            "1 wide for integers, so int and float targets draw different rows"
        ),
    },
    "HistogramAugmentedClassifier": {
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_DRAWS,
        "check_n_features_in_after_fitting": _FEATURE_COUNT_MESSAGE,
        "check_classifiers_classes": (
            "with target='y' the labels are histogrammed, so they must be numeric"
        ),
    },
    "ResampleAugmentedRegressor": {
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_DRAWS,
        "check_supervised_y_2d": _TWO_D_Y,
        "check_n_features_in_after_fitting": _FEATURE_COUNT_MESSAGE,
    },
    "ResampleAugmentedClassifier": {
        "check_n_features_in_after_fitting": _FEATURE_COUNT_MESSAGE,
    },
    "CategoryBalanceAugmentedRegressor": {
        "check_sample_weight_equivalence_on_dense_data": _PASSTHROUGH_IGNORES_WEIGHTS,
        "check_all_zero_sample_weights_error": _PASSTHROUGH_IGNORES_WEIGHTS,
        "check_sample_weights_shape": _PASSTHROUGH_IGNORES_WEIGHTS,
        "check_supervised_y_2d": _TWO_D_Y,
        "check_regressor_data_not_an_array": _NEEDS_LEN,
        "check_sample_weights_not_an_array": _NEEDS_LEN,
        "check_dtype_object": _UNHASHABLE_CELL,
    },
    "CategoryBalanceAugmentedClassifier": {
        "check_sample_weight_equivalence_on_dense_data": _PASSTHROUGH_IGNORES_WEIGHTS,
        "check_all_zero_sample_weights_error": _PASSTHROUGH_IGNORES_WEIGHTS,
        "check_sample_weights_shape": _PASSTHROUGH_IGNORES_WEIGHTS,
        "check_classifier_data_not_an_array": _NEEDS_LEN,
        "check_sample_weights_not_an_array": _NEEDS_LEN,
        "check_dtype_object": _UNHASHABLE_CELL,
    },
    "CategoryBalanceAugmentedRegressor[generate]": {
        "check_sample_weight_equivalence_on_dense_data": _GROUP_SIZES,
        "check_supervised_y_2d": _TWO_D_Y,
        "check_regressor_data_not_an_array": _NEEDS_LEN,
        "check_sample_weights_not_an_array": _NEEDS_LEN,
        "check_dtype_object": _UNHASHABLE_CELL,
        "check_fit2d_1feature": (
            "the only column is a grouping column, removed before the inner fit"
        ),
        "check_estimators_nan_inf": (
            "NaN cells are allowed and group together; here the grouping column "
            "holding them is removed before the inner fit"
        ),
    },
    "CategoryBalanceAugmentedClassifier[generate]": {
        "check_sample_weight_equivalence_on_dense_data": _GROUP_SIZES,
        "check_classifier_data_not_an_array": _NEEDS_LEN,
        "check_sample_weights_not_an_array": _NEEDS_LEN,
        "check_dtype_object": _UNHASHABLE_CELL,
    },
    "VotingRegressor": {
        "check_do_not_raise_errors_in_init_or_set_params": (
            "the constructor validates its arguments"
        ),
        "check_regressors_train": "fit reads y.shape first, so y must be an array",
        "check_regressor_data_not_an_array": (
            "fit reads y.shape first, so y must be an array"
        ),
        "check_transformer_data_not_an_array": (
            "fit reads y.shape first, so y must be an array"
        ),
        "check_estimators_empty_data_messages": (
            "fit reads y.shape first, so a list y raises AttributeError"
        ),
        "check_requires_y_none": (
            "fit reads y.shape first, so y=None raises AttributeError"
        ),
    },
    "MixtureOfExpertsRegressor": {
        "check_n_features_in": "n_features_in_ is not among its fitted attributes",
        "check_n_features_in_after_fitting": (
            "n_features_in_ is not among its fitted attributes"
        ),
    },
    "LinearScalingMLPRegressor": {
        "check_dont_overwrite_parameters": (
            "fit writes the computed sizes into hidden_layer_sizes, which the "
            "base class trains with"
        ),
    },
    "LinearScalingMLPClassifier": {
        "check_dont_overwrite_parameters": (
            "fit writes the computed sizes into hidden_layer_sizes, which the "
            "base class trains with"
        ),
        "check_supervised_y_2d": (
            "the output count of a column-vector y is its column count, so the "
            "network shape differs from that of the 1-D y"
        ),
        "check_requires_y_none": (
            "y=None is zero-dimensional and fails with IndexError when its "
            "column count is read"
        ),
    },
    "LogarithmScaler": {
        "check_do_not_raise_errors_in_init_or_set_params": (
            "the constructor validates its arguments"
        ),
        "check_estimators_nan_inf": "NaN and infinity pass through the logarithm",
        "check_n_features_in_after_fitting": (
            "a wrong column count is reported as 'X has n features, expected m.'"
        ),
    },
}


def _key(estimator):
    """The entry of ``EXPECTED_FAILED_CHECKS`` that applies to ``estimator``."""
    name = type(estimator).__name__
    if getattr(estimator, "sample_weight_mode", None) == "generate":
        return f"{name}[generate]"
    return name


def _expected_failed_checks(estimator):
    return EXPECTED_FAILED_CHECKS.get(_key(estimator), {})


@pytest.mark.filterwarnings("ignore:(invalid value|divide by zero) encountered in log")
@parametrize_with_checks(
    _estimators(),
    expected_failed_checks=_expected_failed_checks,
    xfail_strict=True,
)
def test_sklearn_estimator_checks(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        check(estimator)
