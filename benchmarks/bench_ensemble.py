"""Distance-routed prediction of MixtureOfExpertsRegressor: how rows reach the workers.

Three formulations run side by side in this process on 10^4 rows and 10
fitted experts:

* per-row tasks: one joblib task per row, each asking the row's ``n_active``
  nearest experts for that single row and combining their answers;
* chunked (what ships): the same single-row expert calls and per-row
  combination, the rows handed to the workers in a few contiguous chunks;
* batched (for information only): every expert asked once for all the rows
  routed to it, the answers combined in (K, n) blocks.  Experts round a row's
  answer differently depending on how many rows they see at once, so its
  results differ from the per-row ones in the last bits; it is not used.

The table gives the best time of each, the ratios to the per-row tasks and the
largest difference of each formulation's means and standard deviations from
the per-row results (the chunked one must be 0).

A second table times the job-count check of ``predict`` on a small input
(both routings, ``n_jobs=2``, joblib's default backend), where a fixed cost
shows: the check as it ships (arithmetic on the count), no check at all,
and a check that runs an empty ``joblib.Parallel`` batch with the count
first, interleaved in one run.
"""

import contextlib
import time

import numpy as np
from joblib import Parallel, delayed
from scipy.spatial.distance import cdist
from sklearn.linear_model import BayesianRidge

from dorvel.ensemble import MixtureOfExpertsRegressor
from dorvel.ensemble import _mixture_of_experts

N_ROWS = 10_000
N_EXPERTS = 10
N_TRAIN = 2_000
REPEATS = 2
CHECK_ROWS = 200
CHECK_REPEATS = 30


def _routing(moe, X):
    mask = moe.distance_cols_
    all_distances = cdist(X[:, mask], moe.estimator_centers_[:, mask])
    return all_distances, np.argsort(all_distances, axis=1)[:, : moe.n_active]


class PerRowMixture(MixtureOfExpertsRegressor):
    """Distance routing with one task per row and single-row expert calls."""

    def _route_distance(self, X, **kwargs):
        all_distances, active_indices = _routing(self, X)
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


class BatchedMixture(MixtureOfExpertsRegressor):
    """Every expert asked once for all its rows; (K, n) blocks combined at once.

    Single-output experts only (enough for this benchmark).
    """

    def _route_distance(self, X, **kwargs):
        all_distances, active_indices = _routing(self, X)
        n_rows, n_experts = X.shape[0], len(self.estimators_)
        routed = [np.flatnonzero(np.any(active_indices == e, axis=1)) for e in range(n_experts)]
        answered = [e for e in range(n_experts) if len(routed[e])]
        answers = Parallel(n_jobs=self.n_jobs)(
            delayed(self.estimators_[e].predict)(X[routed[e]], return_std=True, **kwargs)
            for e in answered
        )
        means = np.zeros((n_rows, n_experts))
        stds = np.zeros((n_rows, n_experts))
        for e, (mean, std) in zip(answered, answers):
            means[routed[e], e] = mean
            stds[routed[e], e] = std
        active_means = np.take_along_axis(means, active_indices, axis=1).T
        active_stds = np.take_along_axis(stds, active_indices, axis=1).T
        if self.aggregation_method == "mixture" and active_indices.shape[1] > 1:
            distances = np.take_along_axis(all_distances, active_indices, axis=1)
            weights = 1.0 / (distances + self.epsilon)
            weights = (weights / np.sum(weights, axis=1, keepdims=True)).T
            mean = np.sum(weights * active_means, axis=0)
            variance = np.sum(weights * (active_stds**2 + (active_means - mean) ** 2), axis=0)
            return mean, np.sqrt(np.maximum(variance, self.epsilon))
        return self._aggregate_predictions(active_means, active_stds)


def _max_diff(got, want):
    return max(np.max(np.abs(g - w)) for g, w in zip(got, want))


def main():
    rng = np.random.RandomState(0)
    X_train = rng.uniform(-3, 3, size=(N_TRAIN, 4))
    y_train = np.sin(X_train[:, 0]) + X_train[:, 1] * X_train[:, 2] + 0.1 * rng.normal(size=N_TRAIN)
    X = rng.uniform(-3, 3, size=(N_ROWS, 4))

    cases = [
        (2, "mixture", 1),
        (5, "inverse_variance", 1),
        (2, "mixture", 2),
        (5, "inverse_variance", 2),
    ]
    print(
        f"predict, distance routing, {N_ROWS} rows x {N_EXPERTS} BayesianRidge experts, "
        f"best of {REPEATS}"
    )
    header = (
        f"{'K':>2} {'aggregation':<17} {'n_jobs':>6} {'per-row s':>10} {'chunked s':>10} "
        f"{'ratio':>6} {'diff':>5} {'batched s':>10} {'ratio':>6} {'batched max |diff|':>19}"
    )
    print(header)
    print("-" * len(header))
    fitted = {}
    for n_active, method, n_jobs in cases:
        params = dict(
            estimator=BayesianRidge(),
            n_estimators=N_EXPERTS,
            split="kmeans",
            n_clusters=N_EXPERTS,
            routing="distance",
            n_active=n_active,
            aggregation_method=method,
            random_state=0,
            n_jobs=n_jobs,
        )
        if "state" not in fitted:
            trained = MixtureOfExpertsRegressor(**params).fit(X_train, y_train)
            fitted["state"] = {k: v for k, v in trained.__dict__.items() if k.endswith("_")}
        models = {}
        formulations = [
            ("row", PerRowMixture),
            ("chunk", MixtureOfExpertsRegressor),
            ("batch", BatchedMixture),
        ]
        for name, cls in formulations:
            models[name] = cls(**params)
            models[name].__dict__.update(fitted["state"])
        best = {name: np.inf for name in models}
        results = {}
        for _ in range(REPEATS):  # interleaved, so that load changes hit all three
            for name, model in models.items():
                start = time.perf_counter()
                results[name] = model.predict(X, return_std=True)
                best[name] = min(best[name], time.perf_counter() - start)
        chunk_diff = _max_diff(results["chunk"], results["row"])
        batch_diff = _max_diff(results["batch"], results["row"])
        print(
            f"{n_active:>2} {method:<17} {n_jobs:>6} {best['row']:>10.3f} {best['chunk']:>10.3f} "
            f"{best['row'] / best['chunk']:>5.2f}x {chunk_diff:>5.0g} {best['batch']:>10.4f} "
            f"{best['row'] / best['batch']:>5.0f}x {batch_diff:>19.2e}"
        )

    _check_costs(X_train, y_train, X[:CHECK_ROWS])


def _check_by_empty_batch(n_jobs):
    """The job count checked by running an empty batch with it first."""
    count = _shipped_check(n_jobs)
    if count is not None and count > 1:
        Parallel(n_jobs=count)(iter(()))
    return count


_shipped_check = _mixture_of_experts._check_job_count
CHECKS = {
    "shipped": _shipped_check,
    "no check": lambda n_jobs: n_jobs,
    "empty batch": _check_by_empty_batch,
}


@contextlib.contextmanager
def _checked_by(check):
    _mixture_of_experts._check_job_count = check
    try:
        yield
    finally:
        _mixture_of_experts._check_job_count = _shipped_check


def _check_costs(X_train, y_train, X):
    print()
    print(
        f"predict's job-count check, {len(X)} rows x {N_EXPERTS} BayesianRidge experts, "
        f"n_jobs=2, joblib's default backend, best of {CHECK_REPEATS}"
    )
    header = (
        f"{'routing':<10} {'shipped ms':>10} {'no check ms':>11} {'ratio':>6} "
        f"{'empty batch ms':>14} {'ratio':>6}"
    )
    print(header)
    print("-" * len(header))
    for routing in ("confidence", "distance"):
        moe = MixtureOfExpertsRegressor(
            BayesianRidge(), n_estimators=N_EXPERTS, split="kmeans", n_clusters=N_EXPERTS,
            routing=routing, random_state=0, n_jobs=2,
        ).fit(X_train, y_train)
        moe.predict(X)  # the workers start before the first timed call
        best = {name: np.inf for name in CHECKS}
        results = {}
        for _ in range(CHECK_REPEATS):  # interleaved, so that load changes hit all three
            for name, check in CHECKS.items():
                with _checked_by(check):
                    start = time.perf_counter()
                    results[name] = moe.predict(X, return_std=True)
                    best[name] = min(best[name], time.perf_counter() - start)
        for name in CHECKS:
            assert _max_diff(results[name], results["shipped"]) == 0
        print(
            f"{routing:<10} {best['shipped'] * 1e3:>10.2f} {best['no check'] * 1e3:>11.2f} "
            f"{best['no check'] / best['shipped']:>5.2f}x {best['empty batch'] * 1e3:>14.2f} "
            f"{best['empty batch'] / best['shipped']:>5.2f}x"
        )


if __name__ == "__main__":
    main()
