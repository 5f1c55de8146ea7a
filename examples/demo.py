"""What dorvel does, shown on scikit-learn's bundled diabetes data.

Each section fits small models with and without one of the library's
components and prints a short table; ``main`` runs every section.

Run with ``python examples/demo.py``.
"""

import warnings

import numpy as np
from sklearn.compose import TransformedTargetRegressor
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import BayesianRidge, LinearRegression, Ridge
from sklearn.metrics import balanced_accuracy_score, r2_score
from sklearn.model_selection import (
    KFold,
    StratifiedKFold,
    cross_val_predict,
    cross_val_score,
    train_test_split,
)
from sklearn.neighbors import KNeighborsClassifier
from sklearn.neural_network import MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor

from dorvel.augmentation import GaussianAugmentedRegressor, SMOTEAugmentedClassifier
from dorvel.ensemble import MixtureOfExpertsRegressor, VotingRegressor
from dorvel.metrics import (
    fraction_of_variance_unexplained,
    log_r2_score,
    mean_absolute_log_error,
    root_mean_squared_log_error,
)
from dorvel.neural_network import LinearScalingMLPRegressor
from dorvel.preprocessing import LogarithmScaler

N_FOLDS = 5


def _table(title, header, rows):
    """Format ``rows`` under ``header`` as a left-aligned text table."""
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    lines = [title]
    for row in [header, *rows]:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
    return "\n".join(lines)


def _cv_r2(model, X, y):
    cv = KFold(N_FOLDS, shuffle=True, random_state=0)
    scores = cross_val_score(model, X, y, cv=cv)
    return f"{scores.mean():.3f}", f"{scores.std():.3f}"


def gaussian_section():
    """Shallow trees trained on the raw and on Gaussian-augmented training folds.

    Features are standardised first, so ``X_std`` is in units of one
    standard deviation of each feature. Only the training folds are
    augmented: every score is measured on untouched held-out rows.
    """
    X, y = load_diabetes(return_X_y=True)
    settings = [
        ("none", None),
        ("factor 5, X_std 0.3", dict(factor=5.0, X_std=0.3)),
        ("factor 10, X_std 0.5", dict(factor=10.0, X_std=0.5)),
        ("factor 20, X_std 0.7", dict(factor=20.0, X_std=0.7)),
    ]
    rows = []
    for depth in (3, 6):
        tree = DecisionTreeRegressor(max_depth=depth, random_state=0)
        for label, params in settings:
            if params is None:
                model = tree
            else:
                model = GaussianAugmentedRegressor(tree, random_state=0, **params)
            mean, std = _cv_r2(make_pipeline(StandardScaler(), model), X, y)
            rows.append((f"tree, depth {depth}", label, mean, std))
    table = _table(
        f"Gaussian augmentation of the training folds on diabetes "
        f"({len(X)} rows, {N_FOLDS}-fold R^2)",
        ("model", "augmentation", "mean", "std"),
        rows,
    )
    print(table)
    return table


def smote_section():
    """A nearest-neighbour classifier on an imbalanced subset of breast cancer.

    Most of the malignant cases are dropped from the training folds to make
    the classes unbalanced; SMOTE interpolation adds synthetic rows, shared
    among the classes in proportion to their sizes.
    """
    X, y = load_breast_cancer(return_X_y=True)
    rng = np.random.RandomState(0)
    keep = (y == 1) | (rng.rand(len(y)) < 0.2)
    X, y = X[keep], y[keep]
    knn = make_pipeline(StandardScaler(), KNeighborsClassifier(n_neighbors=15))
    rows = []
    for label, model in [
        ("none", knn),
        ("SMOTE, factor 2", SMOTEAugmentedClassifier(knn, factor=2.0, random_state=0)),
        ("SMOTE, factor 4", SMOTEAugmentedClassifier(knn, factor=4.0, random_state=0)),
    ]:
        cv = StratifiedKFold(N_FOLDS, shuffle=True, random_state=0)
        scores = cross_val_score(model, X, y, cv=cv, scoring="balanced_accuracy")
        rows.append((label, f"{scores.mean():.3f}", f"{scores.std():.3f}"))
    counts = np.bincount(y)
    table = _table(
        f"SMOTE augmentation on imbalanced breast cancer "
        f"({counts[0]} vs {counts[1]} rows, {N_FOLDS}-fold balanced accuracy)",
        ("augmentation", "mean", "std"),
        rows,
    )
    print(table)
    return table


def metrics_section():
    """Errors of two regressors in log space and the variance they leave."""
    X, y = load_diabetes(return_X_y=True)
    cv = KFold(N_FOLDS, shuffle=True, random_state=0)
    rows = []
    for label, model in [
        ("ridge", Ridge(alpha=0.1)),
        ("tree, depth 4", DecisionTreeRegressor(max_depth=4, random_state=0)),
    ]:
        pred = np.clip(cross_val_predict(model, X, y, cv=cv), 0.0, None)
        rows.append((
            label,
            f"{r2_score(y, pred):.3f}",
            f"{log_r2_score(y, pred):.3f}",
            f"{root_mean_squared_log_error(y, pred):.3f}",
            f"{mean_absolute_log_error(y, pred):.3f}",
            f"{fraction_of_variance_unexplained(y, pred):.3f}",
        ))
    table = _table(
        "Log-space metrics of out-of-fold predictions on diabetes",
        ("model", "R^2", "log R^2", "RMSLE", "MALE", "FVU"),
        rows,
    )
    print(table)
    return table


def ensemble_section():
    """A mixture of experts and a voting regressor against one expert."""
    X, y = load_diabetes(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    rows = []
    for label, model in [
        ("one BayesianRidge", BayesianRidge()),
        ("mixture of 5 experts, k-means split",
         MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=5, n_clusters=5,
                                   random_state=0)),
        ("mixture of 5 experts, random split",
         MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=5, split="random",
                                   random_state=0)),
        ("voting: ridge + tree",
         VotingRegressor([("ridge", Ridge()),
                          ("tree", DecisionTreeRegressor(max_depth=4, random_state=0))])),
    ]:
        mean, std = _cv_r2(model, X, y)
        rows.append((label, mean, std))
    table = _table(
        f"Ensembles on standardised diabetes ({N_FOLDS}-fold R^2)",
        ("model", "mean", "std"),
        rows,
    )
    print(table)
    return table


def _mlp_pipeline(mlp):
    # standardise the features and the target around the network
    return TransformedTargetRegressor(
        make_pipeline(StandardScaler(), mlp), transformer=StandardScaler()
    )


def neural_network_section():
    """Fit linear-scaling MLPs of several shapes in a scaling pipeline."""
    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
    common = dict(solver="lbfgs", max_iter=50, alpha=30.0, random_state=0)
    rows = []
    shapes = [(1, 32, 1.0), (3, 32, 1.0), (3, 32, 0.5), (4, 64, 1.0)]
    for n_layers, width, shrink in shapes:
        mlp = LinearScalingMLPRegressor(n_layers, width, shrink, **common)
        model = _mlp_pipeline(mlp)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            model.fit(X_train, y_train)
        sizes = tuple(int(s) for s in model.regressor_[-1].hidden_layer_sizes_)
        score = model.score(X_test, y_test)
        rows.append((n_layers, width, shrink, sizes, f"{score:.3f}"))
    # the same network built by hand with scikit-learn's MLPRegressor
    ref = _mlp_pipeline(MLPRegressor(hidden_layer_sizes=rows[1][3], **common))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        ref.fit(X_train, y_train)
    score = ref.score(X_test, y_test)
    rows.append(("sklearn MLP", "", "", rows[1][3], f"{score:.3f}"))
    linear = LinearRegression().fit(X_train, y_train)
    rows.append(("linear", "", "", "", f"{linear.score(X_test, y_test):.3f}"))
    table = _table(
        "LinearScalingMLPRegressor on diabetes (test R^2)",
        ("layers", "width", "shrink", "hidden sizes", "R^2"),
        rows,
    )
    print(table)
    return table


def preprocessing_section():
    """Compare a linear model on raw and log-scaled diabetes features."""
    X, y = load_diabetes(return_X_y=True, scaled=False)
    rows = []
    candidates = [
        ("raw features", make_pipeline(LinearRegression())),
        ("log10", make_pipeline(LogarithmScaler(), LinearRegression())),
        ("log1p", make_pipeline(LogarithmScaler("log1p"), LinearRegression())),
    ]
    for name, pipe in candidates:
        scores = cross_val_score(pipe, X, y, cv=5)
        rows.append((name, f"{scores.mean():.3f}", f"{scores.std():.3f}"))
    scaler = LogarithmScaler().fit(X)
    roundtrip = abs(scaler.inverse_transform(scaler.transform(X)) - X).max()
    rows.append(("log10 round trip", f"max |error| {roundtrip:.1e}", ""))
    table = _table(
        "LogarithmScaler + LinearRegression on raw diabetes (5-fold R^2)",
        ("features", "mean", "std"),
        rows,
    )
    print(table)
    return table


def main():
    """Print every section of the demo."""
    sections = [
        gaussian_section,
        smote_section,
        metrics_section,
        ensemble_section,
        neural_network_section,
        preprocessing_section,
    ]
    for i, section in enumerate(sections):
        if i:
            print()
        section()


if __name__ == "__main__":
    main()
