"""Distance-routed prediction of MixtureOfExpertsRegressor: per row vs. per expert.

The reference formulation runs one joblib task per row, each asking its
``n_active`` nearest experts for that single row.  The shipped one asks every
expert once for all the rows routed to it and combines the (n, K) blocks in
one go.  Both run side by side in this process on 10^4 rows and 10 experts;
the table gives the times, their ratio and the largest difference between
the two results.
"""

import time

import numpy as np
from joblib import Parallel, delayed
from scipy.spatial.distance import cdist
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, WhiteKernel
from sklearn.linear_model import BayesianRidge

from dorvel.ensemble import MixtureOfExpertsRegressor

N_ROWS = 10_000
N_EXPERTS = 10
N_TRAIN = 2_000
REPEATS = 3


class PerRowMixture(MixtureOfExpertsRegressor):
    """Distance routing with one task per row and single-row expert calls."""

    def _route_distance(self, X, **kwargs):
        mask = self.distance_cols_
        all_distances = cdist(X[:, mask], self.estimator_centers_[:, mask])
        active_indices = np.argsort(all_distances, axis=1)[:, : self.n_active]
        example_pred, _ = self.estimators_[active_indices[0, 0]].predict(
            X[0:1], return_std=True, **kwargs
        )
        multi_output = np.ndim(example_pred) == 2
        shape = (X.shape[0], example_pred.shape[1]) if multi_output else (X.shape[0],)
        final_preds, final_stds = np.zeros(shape), np.zeros(shape)

        def _predict_point(i):
            experts = [self.estimators_[j] for j in active_indices[i]]
            X_i = X[i].reshape(1, -1)
            answers = [est.predict(X_i, return_std=True, **kwargs) for est in experts]
            if multi_output:
                preds = np.stack([a[0] for a in answers], axis=0)
                stds = np.stack([a[1] for a in answers], axis=0)
            else:
                preds = np.array([a[0] for a in answers]).reshape(-1, 1)
                stds = np.array([a[1] for a in answers]).reshape(-1, 1)
            if self.aggregation_method == "mixture" and len(experts) > 1:
                weights = 1.0 / (all_distances[i, active_indices[i]] + self.epsilon)
                weights = weights / np.sum(weights)
                pred, std = self._mixture_aggregation(preds, stds, weights)
            else:
                pred, std = self._aggregate_predictions(preds, stds)
            return pred[0], std[0]

        results = Parallel(n_jobs=self.n_jobs)(
            delayed(_predict_point)(i) for i in range(X.shape[0])
        )
        for i, (pred, std) in enumerate(results):
            final_preds[i] = pred
            final_stds[i] = std
        return final_preds, final_stds


def _best_time(func, repeats):
    best, result = np.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    rng = np.random.RandomState(0)
    X_train = rng.uniform(-3, 3, size=(N_TRAIN, 4))
    y_train = np.sin(X_train[:, 0]) + X_train[:, 1] * X_train[:, 2] + 0.1 * rng.normal(size=N_TRAIN)
    X = rng.uniform(-3, 3, size=(N_ROWS, 4))

    cases = [
        ("BayesianRidge", BayesianRidge(), 2, "mixture"),
        ("BayesianRidge", BayesianRidge(), 5, "inverse_variance"),
        (
            "GaussianProcess",
            GaussianProcessRegressor(RBF() + WhiteKernel(), optimizer=None),
            2,
            "mixture",
        ),
    ]
    print(f"predict, distance routing, {N_ROWS} rows x {N_EXPERTS} experts, n_jobs=1")
    header = (
        f"{'expert':<16} {'K':>2} {'aggregation':<17} {'per-row s':>10} "
        f"{'batched s':>10} {'ratio':>8} {'max |diff|':>11}"
    )
    print(header)
    print("-" * len(header))
    for name, template, n_active, method in cases:
        params = dict(
            estimator=template,
            n_estimators=N_EXPERTS,
            split="kmeans",
            n_clusters=N_EXPERTS,
            routing="distance",
            n_active=n_active,
            aggregation_method=method,
            random_state=0,
            n_jobs=1,
        )
        shipped = MixtureOfExpertsRegressor(**params).fit(X_train, y_train)
        per_row = PerRowMixture(**params)
        per_row.__dict__.update(
            {k: v for k, v in shipped.__dict__.items() if k.endswith("_")}
        )
        t_row, (m_row, s_row) = _best_time(lambda: per_row.predict(X, return_std=True), 1)
        t_batch, (m_batch, s_batch) = _best_time(
            lambda: shipped.predict(X, return_std=True), REPEATS
        )
        diff = max(np.max(np.abs(m_row - m_batch)), np.max(np.abs(s_row - s_batch)))
        print(
            f"{name:<16} {n_active:>2} {method:<17} {t_row:>10.3f} {t_batch:>10.4f} "
            f"{t_row / t_batch:>7.0f}x {diff:>11.2e}"
        )


if __name__ == "__main__":
    main()
