"""Benchmark: SMOTE augmentation beside imbalanced-learn's SMOTE.

Times ``smote_augment`` and the resampling inside
``SMOTEAugmentedClassifier.fit`` (with an inner estimator that does nothing)
on 10^4 x 20 and 10^5 x 20 rows at factor 2 without shuffling, next to
imbalanced-learn's ``SMOTE`` making the same number of synthetic rows from
the same rows, and both of ours at 10^4 x 20 with their defaults (factor
10, shuffled), which have no counterpart there. BLAS and OpenMP are
pinned to one thread. For each call it also reports the time spent outside
the neighbour search (the search is timed from inside the call), and the
peak memory of the synthesis stage measured with ``tracemalloc``.

Run with ``python benchmarks/bench_smote.py [--quick]``. The imbalanced-learn
columns print "n/a" when it is not importable; install it in a separate
environment so the pinned test environment stays unchanged.
"""

import argparse
import time
import tracemalloc

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.neighbors import NearestNeighbors
from threadpoolctl import threadpool_limits

import dorvel.augmentation._smote_augmentation as smote_module
from dorvel.augmentation import SMOTEAugmentedClassifier, smote_augment

try:
    from imblearn.over_sampling import SMOTE
except ImportError:  # the comparison columns then read "n/a"
    SMOTE = None

K_NEIGHBORS = 5
N_FEATURES = 20

# Seconds spent in neighbour-search fit + kneighbors, summed over the calls
# made while a measurement runs.
_SEARCH_SECONDS = [0.0]


class _TimedNearestNeighbors(NearestNeighbors):
    """``NearestNeighbors`` that adds its fit and query time to a counter."""

    def fit(self, X, y=None):
        start = time.perf_counter()
        try:
            return super().fit(X, y)
        finally:
            _SEARCH_SECONDS[0] += time.perf_counter() - start

    def kneighbors(self, X=None, n_neighbors=None, return_distance=True):
        start = time.perf_counter()
        try:
            return super().kneighbors(X, n_neighbors, return_distance)
        finally:
            _SEARCH_SECONDS[0] += time.perf_counter() - start


class _NullClassifier(ClassifierMixin, BaseEstimator):
    """Inner estimator whose fit does nothing, so only resampling is timed."""

    def fit(self, X, y, sample_weight=None):
        return self

    def predict(self, X):
        return np.zeros(len(X))


def _measure(funcs, repeats):
    """Best wall time of each function, and the search time of that run.

    The functions run in turn within each repeat, so that a change in the
    machine's load affects all of them alike.
    """
    best = [(np.inf, 0.0) for _ in funcs]
    for _ in range(repeats):
        for i, func in enumerate(funcs):
            _SEARCH_SECONDS[0] = 0.0
            start = time.perf_counter()
            func()
            elapsed = time.perf_counter() - start
            if elapsed < best[i][0]:
                best[i] = (elapsed, _SEARCH_SECONDS[0])
    return best


def _patched(func):
    """Run ``func`` with the module's neighbour search timed."""

    def run():
        original = smote_module.NearestNeighbors
        smote_module.NearestNeighbors = _TimedNearestNeighbors
        try:
            return func()
        finally:
            smote_module.NearestNeighbors = original

    return run


def _imblearn(X, y, strategy):
    sampler = SMOTE(
        sampling_strategy=strategy,
        k_neighbors=_TimedNearestNeighbors(n_neighbors=K_NEIGHBORS + 1),
        random_state=0,
    )
    return lambda: sampler.fit_resample(X, y)


def _synthesis_peak(X, m):
    """Peak bytes allocated while making ``m`` rows, ours and the plain formula."""
    rs = np.random.RandomState(0)
    base = rs.randint(0, X.shape[0], size=m)
    neigh = rs.randint(0, X.shape[0], size=m)
    alpha = rs.rand(m)
    peaks = []
    for make in (
        lambda: smote_module._interpolate(X, base, neigh, alpha),
        lambda: X[base] + alpha[:, np.newaxis] * (X[neigh] - X[base]),
    ):
        tracemalloc.start()
        make()
        peaks.append(tracemalloc.get_traced_memory()[1])
        tracemalloc.stop()
    return peaks


def _cases(n, rs):
    X = rs.randn(n, N_FEATURES)
    y = X @ rs.randn(N_FEATURES)

    # The function: factor 2.0 makes n synthetic rows from all n rows.
    def ours_function():
        smote_augment(X, y, factor=2.0, k_neighbors=K_NEIGHBORS, random_state=0,
                      shuffle=False)

    # imbalanced-learn oversamples a class: the n rows form class 0 and a few
    # far-away rows a second class that it leaves alone.
    X_imb = np.vstack([X, 100.0 + rs.randn(K_NEIGHBORS + 1, N_FEATURES)])
    y_imb = np.r_[np.zeros(n, dtype=int), np.ones(K_NEIGHBORS + 1, dtype=int)]
    yield ("smote_augment", n, _patched(ours_function),
           SMOTE and _imblearn(X_imb, y_imb, {0: 2 * n}), n)

    # The classifier: two classes of 80 % and 20 %, factor 2.0 doubles each.
    y_cls = (np.arange(n) % 5 == 0).astype(int)
    counts = np.bincount(y_cls)
    clf = SMOTEAugmentedClassifier(_NullClassifier(), factor=2.0, k_neighbors=K_NEIGHBORS,
                                   random_state=0, shuffle=False)
    yield ("classifier fit", n, _patched(lambda: clf.fit(X, y_cls)),
           SMOTE and _imblearn(X, y_cls, {0: 2 * counts[0], 1: 2 * counts[1]}), n)

    if n > 10_000:
        return
    # The defaults: factor 10 (9 n synthetic rows) and the final shuffle.
    yield ("smote_augment, factor 10, shuffled", n,
           _patched(lambda: smote_augment(X, y, k_neighbors=K_NEIGHBORS, random_state=0)),
           None, 9 * n)
    clf10 = SMOTEAugmentedClassifier(_NullClassifier(), factor=10.0, k_neighbors=K_NEIGHBORS,
                                     random_state=0)
    yield ("classifier fit, factor 10, shuffled", n, _patched(lambda: clf10.fit(X, y_cls)),
           None, 9 * n)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^4 rows only")
    args = parser.parse_args()
    sizes = [10_000] if args.quick else [10_000, 100_000]
    rs = np.random.RandomState(0)

    header = (f"{'call':<37}{'rows':>8}{'ours s':>9}{'imb s':>9}{'ours/imb':>10}"
              f"{'ours outside search':>20}{'imb outside search':>19}{'ratio':>10}"
              f"{'synth MB':>12}{'plain MB':>10}{'out MB':>10}")
    print("BLAS/OpenMP threads: 1; k_neighbors =", K_NEIGHBORS,
          "; imbalanced-learn:", "available" if SMOTE else "n/a")
    print("'outside search': wall time minus the neighbour searches' fit and query;"
          " 'ratio': ours/imb of it.")
    print("'synth MB': peak traced memory of our synthesis of the synthetic rows;"
          " 'plain MB': the same rows as base + alpha * (neigh - base);"
          " 'out MB': size of those rows.")
    print(header)
    print("-" * len(header))
    with threadpool_limits(limits=1):
        for n in sizes:
            small = n <= 10_000
            for label, n_rows, ours, theirs, m in _cases(n, rs):
                _report(label, n_rows, ours, theirs, m, rs,
                        repeats=5 if small else 1, warm_up=small)


def _report(label, n, ours, theirs, m, rs, repeats, warm_up):
    funcs = [ours] + ([theirs] if theirs else [])
    if warm_up:
        for func in funcs:
            func()
    timings = _measure(funcs, repeats)
    t_ours, s_ours = timings[0]
    out_ours = t_ours - s_ours
    cells = [f"{label:<37}{n:>8}{t_ours:9.3f}"]
    if theirs:
        t_imb, s_imb = timings[1]
        out_imb = t_imb - s_imb
        cells.append(f"{t_imb:9.3f}{t_ours / t_imb:10.2f}")
    else:
        cells.append(f"{'n/a':>9}{'n/a':>10}")
    cells.append(f"{out_ours * 1e3:10.1f} ms{100 * out_ours / t_ours:6.1f}%")
    if theirs:
        cells.append(f"{out_imb * 1e3:9.1f} ms{100 * out_imb / t_imb:6.1f}%"
                     f"{out_ours / out_imb:10.2f}")
    else:
        cells.append(f"{'n/a':>19}{'n/a':>10}")
    ours_peak, plain_peak = _synthesis_peak(rs.randn(n, N_FEATURES), m)
    cells.append(f"{ours_peak / 1e6:12.1f}{plain_peak / 1e6:10.1f}"
                 f"{m * N_FEATURES * 8 / 1e6:10.1f}")
    print("".join(cells), flush=True)


if __name__ == "__main__":
    main()
