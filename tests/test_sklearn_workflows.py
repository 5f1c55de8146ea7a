"""Every estimator of the library inside scikit-learn's everyday workflows.

One table lists each estimator with a small, fast configuration, the kind of
data it takes, one of its own parameters and one parameter of an estimator it
wraps, each with two values to search over. The tests run every entry through
``clone``, parameter access, pickling, ``Pipeline``, ``GridSearchCV``,
``cross_val_score`` with named scorers, data frames with feature names and
the categorical balanced scorer.
"""

import pickle
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.datasets import make_classification, make_regression
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import BayesianRidge, LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
from sklearn.utils.validation import check_is_fitted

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
from dorvel.metrics import make_categorical_balanced_scorer
from dorvel.neural_network import (
    LinearScalingMLPClassifier,
    LinearScalingMLPRegressor,
)
from dorvel.preprocessing import LogarithmScaler

pytestmark = pytest.mark.filterwarnings(
    "ignore::sklearn.exceptions.ConvergenceWarning"
)

N_SAMPLES = 60
FEATURES = ["cat", "f1", "f2", "f3"]


def _category_column():
    """Unbalanced small-integer categories 0, 1 and 2 (36, 16 and 8 rows)."""
    rng = np.random.RandomState(1)
    return np.repeat([0.0, 1.0, 2.0], [36, 16, 8])[rng.permutation(N_SAMPLES)]


def _regression_data():
    X, y = make_regression(
        n_samples=N_SAMPLES, n_features=4, n_informative=3, noise=5.0, random_state=0
    )
    # Column 0 is a category, for the category-balance estimators and the
    # balanced scorer.
    X[:, 0] = _category_column()
    return X, y


def _classification_data():
    X, y = make_classification(
        n_samples=N_SAMPLES,
        n_features=4,
        n_informative=3,
        n_redundant=0,
        n_classes=3,
        n_clusters_per_class=1,
        random_state=0,
    )
    X[:, 0] = _category_column()
    return X, y


def _transform_data():
    X, _ = _regression_data()
    X = np.abs(X)
    return X, X[:, 1] + X[:, 2]


DATA = {
    "regressor": _regression_data,
    "classifier": _classification_data,
    "transformer": _transform_data,
}


@dataclass
class Case:
    """One estimator configuration of the table.

    ``own`` and ``nested`` are (parameter name, two values): a parameter of
    the estimator itself and one of an estimator it wraps (None when it wraps
    none); ``inner`` returns the fitted wrapped estimator that ``nested``
    reaches.
    """

    make: Callable[[], object]
    kind: str
    own: tuple
    nested: tuple | None = None
    inner: Callable[[object], object] | None = None


def _estimator_(est):
    return est.estimator_


def _mlp_kwargs():
    return dict(
        n_hidden_layers=2,
        hidden_layer_width=8,
        shrink_factor=0.5,
        solver="lbfgs",
        max_iter=200,
        random_state=0,
    )


RIDGE_ALPHA = ("estimator__alpha", [0.1, 3.0])
LOGISTIC_INTERCEPT = ("estimator__fit_intercept", [True, False])

CASES = {
    "GaussianAugmentedRegressor": Case(
        lambda: GaussianAugmentedRegressor(
            Ridge(), factor=2.0, X_std=0.05, random_state=0
        ),
        "regressor", ("factor", [1.5, 2.0]), RIDGE_ALPHA, _estimator_,
    ),
    "GaussianAugmentedClassifier": Case(
        lambda: GaussianAugmentedClassifier(
            LogisticRegression(), factor=2.0, X_std=0.05, random_state=0
        ),
        "classifier", ("factor", [1.5, 2.0]), LOGISTIC_INTERCEPT, _estimator_,
    ),
    "SMOTEAugmentedRegressor": Case(
        lambda: SMOTEAugmentedRegressor(Ridge(), factor=1.5, random_state=0),
        "regressor", ("k_neighbors", [3, 5]), RIDGE_ALPHA, _estimator_,
    ),
    "SMOTEAugmentedClassifier": Case(
        lambda: SMOTEAugmentedClassifier(
            LogisticRegression(), factor=1.5, random_state=0
        ),
        "classifier", ("k_neighbors", [3, 5]), LOGISTIC_INTERCEPT, _estimator_,
    ),
    "HistogramAugmentedRegressor": Case(
        lambda: HistogramAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
        "regressor", ("smoothing_coeff", [0.5, 2.0]), RIDGE_ALPHA, _estimator_,
    ),
    "HistogramAugmentedClassifier": Case(
        lambda: HistogramAugmentedClassifier(
            DecisionTreeClassifier(max_depth=3, random_state=0),
            factor=2.0,
            random_state=0,
        ),
        "classifier", ("target", ["x", "xy"]), ("estimator__max_depth", [2, 4]),
        _estimator_,
    ),
    "ResampleAugmentedRegressor": Case(
        lambda: ResampleAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
        "regressor", ("factor", [1.0, 2.0]), RIDGE_ALPHA, _estimator_,
    ),
    "ResampleAugmentedClassifier": Case(
        lambda: ResampleAugmentedClassifier(
            LogisticRegression(), factor=2.0, random_state=0
        ),
        "classifier", ("factor", [1.0, 2.0]), LOGISTIC_INTERCEPT, _estimator_,
    ),
    "CategoryBalanceAugmentedRegressor": Case(
        lambda: CategoryBalanceAugmentedRegressor(
            Ridge(), columns=[0], random_state=0
        ),
        "regressor", ("balance_strength", [0.5, 1.0]), RIDGE_ALPHA, _estimator_,
    ),
    "CategoryBalanceAugmentedClassifier": Case(
        lambda: CategoryBalanceAugmentedClassifier(
            LogisticRegression(), columns=[0], random_state=0
        ),
        "classifier", ("balance_strength", [0.5, 1.0]), LOGISTIC_INTERCEPT,
        _estimator_,
    ),
    "CategoryBalanceAugmentedRegressor[generate]": Case(
        lambda: CategoryBalanceAugmentedRegressor(
            Ridge(), columns=[0], sample_weight_mode="generate"
        ),
        "regressor", ("balance_strength", [0.5, 1.0]), RIDGE_ALPHA, _estimator_,
    ),
    "CategoryBalanceAugmentedClassifier[generate]": Case(
        lambda: CategoryBalanceAugmentedClassifier(
            LogisticRegression(), columns=[0], sample_weight_mode="generate"
        ),
        "classifier", ("balance_strength", [0.5, 1.0]), LOGISTIC_INTERCEPT,
        _estimator_,
    ),
    "VotingRegressor": Case(
        lambda: VotingRegressor(
            [
                ("ridge", Ridge()),
                ("tree", DecisionTreeRegressor(max_depth=3, random_state=0)),
            ]
        ),
        "regressor", ("weights", [None, [2.0, 1.0]]), ("ridge__alpha", [0.1, 3.0]),
        lambda est: est.named_estimators_["ridge"],
    ),
    "MixtureOfExpertsRegressor": Case(
        lambda: MixtureOfExpertsRegressor(
            BayesianRidge(), n_estimators=3, split="random", random_state=0
        ),
        "regressor", ("n_active", [1, 2]), ("estimator__alpha_1", [1e-6, 1e-3]),
        lambda est: est.estimators_[0],
    ),
    "MixtureOfExpertsRegressor[kmeans]": Case(
        lambda: MixtureOfExpertsRegressor(
            BayesianRidge(),
            n_estimators=3,
            n_clusters=2,
            routing="distance",
            random_state=0,
        ),
        "regressor", ("sampling_factor", [1.0, 2.0]),
        ("estimator__alpha_1", [1e-6, 1e-3]), lambda est: est.estimators_[0],
    ),
    "LinearScalingMLPRegressor": Case(
        lambda: LinearScalingMLPRegressor(**_mlp_kwargs()),
        "regressor", ("hidden_layer_width", [4, 8]),
    ),
    "LinearScalingMLPClassifier": Case(
        lambda: LinearScalingMLPClassifier(**_mlp_kwargs()),
        "classifier", ("hidden_layer_width", [4, 8]),
    ),
    "LogarithmScaler": Case(
        lambda: LogarithmScaler("log1p"), "transformer", ("vmin", [0.5, 2.0])
    ),
}

ALL = sorted(CASES)
# Estimators whose fit records the column names of a data frame.
RECORDS_FEATURE_NAMES = {
    "VotingRegressor",
    "LinearScalingMLPRegressor",
    "LinearScalingMLPClassifier",
}
NESTED = [name for name in ALL if CASES[name].nested is not None]
# Fitted on the validated array in "generate" mode, while predict hands the
# caller's X to the wrapped estimator unchanged.
INNER_FITTED_ON_ARRAY = {"CategoryBalanceAugmentedClassifier[generate]"}
SUPERVISED = [name for name in ALL if CASES[name].kind != "transformer"]
SCORERS = {
    "regressor": ["r2", "neg_mean_squared_error"],
    "classifier": ["accuracy", "f1_macro"],
}
SCORED = [
    (name, scoring) for name in SUPERVISED for scoring in SCORERS[CASES[name].kind]
]


def _data(name):
    return DATA[CASES[name].kind]()


def _output(est, X):
    """The estimator's answer on ``X``: its prediction, or its transform."""
    if hasattr(est, "predict"):
        return est.predict(X)
    return est.transform(X)


@pytest.mark.parametrize("name", ALL)
def test_kind_of_estimator(name):
    est = CASES[name].make()
    assert is_regressor(est) == (CASES[name].kind == "regressor")
    assert is_classifier(est) == (CASES[name].kind == "classifier")


@pytest.mark.parametrize("name", ALL)
def test_clone_gives_an_unfitted_equal_copy(name):
    case = CASES[name]
    X, y = _data(name)
    est = case.make().fit(X, y)
    copy = clone(est)
    assert type(copy) is type(est)
    own = est.get_params(deep=False)
    copied = copy.get_params(deep=False)
    assert own.keys() == copied.keys()
    for key, value in own.items():
        if hasattr(value, "get_params"):
            # Wrapped estimators are cloned too: equal parameters, new objects.
            assert copied[key] is not value
            assert copied[key].get_params() == value.get_params()
        elif key == "estimators":
            # The (name, regressor) pairs of an ensemble: same names, new objects.
            assert [n for n, _ in copied[key]] == [n for n, _ in value]
            assert all(c is not v for (_, c), (_, v) in zip(copied[key], value))
        else:
            assert copied[key] == value
    with pytest.raises(NotFittedError):
        check_is_fitted(copy)
    # The clone can be fitted and answers like the original.
    assert_allclose(_output(copy.fit(X, y), X), _output(est, X))


@pytest.mark.parametrize("name", ALL)
def test_set_params_of_own_parameter(name):
    param, (first, second) = CASES[name].own
    est = CASES[name].make()
    assert est.set_params(**{param: second}) is est
    assert est.get_params()[param] == second
    assert getattr(est, param) == second
    assert clone(est).get_params()[param] == second


@pytest.mark.parametrize("name", NESTED)
def test_nested_parameters_reach_the_fitted_inner_estimator(name):
    case = CASES[name]
    param, (first, second) = case.nested
    X, y = _data(name)
    est = case.make()
    assert param in est.get_params(deep=True)
    assert param not in est.get_params(deep=False)
    est.set_params(**{param: second})
    assert est.get_params(deep=True)[param] == second
    est.fit(X, y)
    inner_param = param.split("__", 1)[1]
    assert getattr(case.inner(est), inner_param) == second
    # The parameter also survives clone, as GridSearchCV relies on.
    assert clone(est).get_params(deep=True)[param] == second


@pytest.mark.parametrize("name", ALL)
def test_pickle_round_trip_gives_equal_answers(name):
    X, y = _data(name)
    est = CASES[name].make().fit(X, y)
    restored = pickle.loads(pickle.dumps(est))
    assert type(restored) is type(est)
    assert_array_equal(_output(restored, X), _output(est, X))
    assert restored.get_params(deep=False).keys() == est.get_params(deep=False).keys()


@pytest.mark.parametrize("name", ALL)
def test_pipeline_with_standard_scaler(name):
    X, y = _data(name)
    est = CASES[name].make()
    if CASES[name].kind == "transformer":
        # The scaler takes non-negative input, so it comes before the scaling.
        pipe = make_pipeline(est, StandardScaler(), Ridge())
    else:
        pipe = make_pipeline(StandardScaler(), est)
    pipe.fit(X, y)
    pred = pipe.predict(X)
    assert pred.shape == (N_SAMPLES,)
    if CASES[name].kind != "classifier":
        assert np.all(np.isfinite(pred))
    # The last step answers exactly as the same estimator fitted on the
    # output of the steps before it.
    front = pipe[:-1].transform(X)
    alone = clone(pipe[-1]).fit(front, y)
    assert_allclose(pred, alone.predict(front))
    score = pipe.score(X, y)
    assert np.isfinite(score)
    # Parameters are reachable through the pipeline, down to a wrapped estimator.
    step = pipe.steps[0 if CASES[name].kind == "transformer" else -1][0]
    param, (first, second) = CASES[name].nested or CASES[name].own
    pipe.set_params(**{f"{step}__{param}": second})
    assert pipe.get_params()[f"{step}__{param}"] == second


@pytest.mark.parametrize("name", ALL)
def test_grid_search_over_own_and_inner_parameters(name):
    case = CASES[name]
    X, y = _data(name)
    est = case.make()
    if case.kind == "transformer":
        model = Pipeline([("scale", est), ("ridge", Ridge())])
        grid = {f"scale__{case.own[0]}": case.own[1], "ridge__alpha": [0.1, 1.0]}
    else:
        model = est
        grid = {case.own[0]: case.own[1]}
        if case.nested is not None:
            grid[case.nested[0]] = case.nested[1]
    search = GridSearchCV(model, grid, cv=3).fit(X, y)
    n_candidates = np.prod([len(values) for values in grid.values()])
    assert len(search.cv_results_["params"]) == n_candidates
    assert np.all(np.isfinite(search.cv_results_["mean_test_score"]))
    assert set(search.best_params_) == set(grid)
    # The refitted estimator carries the best parameters.
    refit = search.best_estimator_
    for key, value in search.best_params_.items():
        assert refit.get_params()[key] == value
    assert search.predict(X).shape == (N_SAMPLES,)


@pytest.mark.parametrize(("name", "scoring"), SCORED)
def test_cross_val_score_with_named_scorer(name, scoring):
    X, y = _data(name)
    est = CASES[name].make()
    cv = KFold(n_splits=3, shuffle=True, random_state=0)
    scores = cross_val_score(est, X, y, scoring=scoring, cv=cv)
    assert scores.shape == (3,)
    assert np.all(np.isfinite(scores))
    if scoring == "neg_mean_squared_error":
        assert np.all(scores <= 0)
    if scoring in ("accuracy", "f1_macro"):
        assert np.all((scores >= 0) & (scores <= 1))
        # Better than always answering the most frequent class.
        assert scores.mean() > np.bincount(y).max() / len(y) - 0.1
    if scoring == "r2":
        assert scores.mean() > 0.5


@pytest.mark.parametrize("name", ALL)
def test_data_frame_input_with_feature_names(name):
    X, y = _data(name)
    frame = pd.DataFrame(X, columns=FEATURES)
    target = pd.Series(y, name="target")
    est = CASES[name].make()
    if name.startswith("CategoryBalance"):
        # Grouping columns can be given by label on a data frame.
        est.set_params(columns=["cat"])
    with warnings.catch_warnings():
        # No "feature names" warning between fit and predict on frames, except
        # where the wrapped estimator is fitted on the validated array but
        # predicts on the caller's frame as given.
        action = "ignore" if name in INNER_FITTED_ON_ARRAY else "error"
        warnings.filterwarnings(action, message=".*feature names.*")
        est.fit(frame, target)
        out = _output(est, frame)
    assert out.shape[0] == N_SAMPLES
    if name in RECORDS_FEATURE_NAMES:
        assert list(est.feature_names_in_) == FEATURES
    if name.startswith("CategoryBalance"):
        assert est.column_names_ == ["cat"]
        assert est.column_indexes_ == [0]
    # The same numbers as plain arrays give the same answer.
    reference = CASES[name].make().fit(X, y)
    assert_allclose(out, _output(reference, X))
    if CASES[name].kind == "transformer":
        # The scaler records no column names; given the input names, its
        # output names are the same, one to one.
        assert list(est.get_feature_names_out(FEATURES)) == FEATURES


def _balanced_scorer(kind, columns):
    if kind == "classifier":
        return make_categorical_balanced_scorer(accuracy_score, columns=columns)
    return make_categorical_balanced_scorer(r2_score, columns=columns)


@pytest.mark.parametrize("name", SUPERVISED)
def test_balanced_scorer_in_grid_search(name):
    case = CASES[name]
    X, y = _data(name)
    grid = {case.own[0]: case.own[1]}
    cv = KFold(n_splits=3, shuffle=True, random_state=0)
    search = GridSearchCV(
        case.make(), grid, scoring=_balanced_scorer(case.kind, [0]), cv=cv
    ).fit(X, y)
    scores = search.cv_results_["mean_test_score"]
    assert np.all(np.isfinite(scores))
    # Each split's score is the scorer applied to the estimator fitted on the
    # other folds, as GridSearchCV documents.
    best = search.best_params_
    train, test = next(cv.split(X, y))
    fitted = clone(case.make()).set_params(**best).fit(X[train], y[train])
    expected = _balanced_scorer(case.kind, [0])(fitted, X[test], y[test])
    assert search.cv_results_["split0_test_score"][search.best_index_] == pytest.approx(
        expected
    )


def test_balanced_scorer_on_data_frame_matches_weighted_metric():
    """Grid search with a scorer grouped by a named column of a data frame."""
    X, y = _regression_data()
    frame = pd.DataFrame(X, columns=FEATURES)
    scorer = make_categorical_balanced_scorer(r2_score, columns="cat")
    search = GridSearchCV(
        GaussianAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
        {"estimator__alpha": [0.1, 10.0]},
        scoring=scorer,
        cv=3,
    ).fit(frame, y)
    # Independent weights: each category counts as much as the largest one,
    # normalised to a mean of 1.
    cat = X[:, 0]
    sizes = {value: np.sum(cat == value) for value in np.unique(cat)}
    weights = np.array([max(sizes.values()) / sizes[value] for value in cat])
    weights *= len(cat) / weights.sum()
    expected = r2_score(y, search.predict(frame), sample_weight=weights)
    assert scorer(search.best_estimator_, frame, y) == pytest.approx(expected)
    # Unweighted and balanced scores differ here, so the weights were used.
    assert expected != pytest.approx(r2_score(y, search.predict(frame)))
