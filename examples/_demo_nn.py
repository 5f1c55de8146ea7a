"""Demo sections for ``dorvel.neural_network`` and ``dorvel.preprocessing``.

Each section fits small pipelines on scikit-learn's bundled diabetes data,
prints a compact table and returns it as a string.
"""

import warnings

from sklearn.compose import TransformedTargetRegressor
from sklearn.datasets import load_diabetes
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import cross_val_score, train_test_split
from sklearn.neural_network import MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from dorvel.neural_network import LinearScalingMLPRegressor
from dorvel.preprocessing import LogarithmScaler


def _table(title, header, rows):
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    lines = [title]
    for row in [header, *rows]:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    return "\n".join(lines)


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


if __name__ == "__main__":
    neural_network_section()
    print()
    preprocessing_section()
