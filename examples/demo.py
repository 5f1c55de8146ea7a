"""What dorvel does, shown on scikit-learn's bundled diabetes data.

Each section fits small models with and without one of the library's
components and prints a short table; ``main`` runs every section.

Run with ``python examples/demo.py``.
"""

from sklearn.datasets import load_diabetes
from sklearn.model_selection import KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor

from dorvel.augmentation import GaussianAugmentedRegressor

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


def main():
    """Print every section of the demo."""
    sections = [gaussian_section]
    for i, section in enumerate(sections):
        if i:
            print()
        section()


if __name__ == "__main__":
    main()
