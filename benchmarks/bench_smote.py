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

A last table splits the factor-10 classifier's time outside its searches
into its steps, replayed one by one as ``fit`` runs them, with the same
generator (medians of repeats): validation, the class bookkeeping, the
draws, the parents' row positions, the labels of the new rows and the one
pass that writes the shuffled output. Two reference lines are not steps:
the same pass with the rows unshuffled, and writing arrays of the output's
size once (``np.empty`` and ``fill``), each run right after a neighbour
search as the pass is.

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
from sklearn.utils.validation import check_random_state, check_X_y
from threadpoolctl import threadpool_limits

import dorvel.augmentation._smote_augmentation as smote_module
from dorvel import _kernels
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


def _classifier_steps(X, y, factor, repeats):
    """``SMOTEAugmentedClassifier(factor=factor).fit(X, y)`` outside its searches.

    The steps of the fit replayed in its order with the same generator, with
    the searches run but not counted; returns the median seconds of every
    step and of the two reference lines.
    """
    runs = []
    for _ in range(repeats):
        times = {}
        clock = [time.perf_counter()]

        def lap(step):
            now = time.perf_counter()
            if step is not None:
                times[step] = times.get(step, 0.0) + now - clock[0]
            clock[0] = now

        Xv, yv = check_X_y(X, y, multi_output=False)
        lap("validation (check_X_y)")
        rng = check_random_state(0)
        classes, y_codes, counts = np.unique(yv, return_inverse=True, return_counts=True)
        quotas = smote_module._class_quotas(
            int(round(len(yv) * (factor - 1.0))), [int(c) for c in counts])
        n_made = sum(quotas)
        base_rows = np.empty(n_made, dtype=np.intp)
        neigh_rows = np.empty(n_made, dtype=np.intp)
        alpha = np.empty(n_made)
        labels = []
        lap("generator, classes, quotas")
        start = 0
        for i, c in enumerate(classes):
            block = slice(start, start + quotas[i])
            start += quotas[i]
            rows_c = np.flatnonzero(y_codes == i)
            X_c = Xv[rows_c]
            lap("rows of each class")
            neighbours = NearestNeighbors(n_neighbors=K_NEIGHBORS + 1).fit(X_c).kneighbors(
                X_c, return_distance=False)
            lap(None)
            base_idx = rng.randint(0, X_c.shape[0], size=quotas[i])
            slot = rng.randint(0, K_NEIGHBORS, size=quotas[i])
            alpha[block] = rng.rand(quotas[i])
            lap("draws: base rows, neighbour slots, factors")
            np.take(rows_c, base_idx, out=base_rows[block])
            np.take(rows_c, smote_module._drawn_neighbours(neighbours, base_idx, slot),
                    out=neigh_rows[block])
            lap("parents' row positions")
            labels.append(np.full(quotas[i], c))
            lap("labels of the new rows")
        y_new = np.concatenate(labels)
        lap("labels of the new rows")
        order = _kernels.permutation(rng, len(yv) + n_made)
        lap("draw: permutation of the output rows")
        smote_module._stack_synthetic(Xv, base_rows, neigh_rows, alpha, order, y=yv, y_new=y_new)
        lap("one pass writing the shuffled output")
        # The references, each after a search as the pass above.
        for step in ("reference: the same pass, rows unshuffled",
                     "reference: writing the output's arrays once"):
            NearestNeighbors(n_neighbors=K_NEIGHBORS + 1).fit(X_c).kneighbors(
                X_c, return_distance=False)
            lap(None)
            if step.endswith("unshuffled"):
                smote_module._stack_synthetic(Xv, base_rows, neigh_rows, alpha, None,
                                              y=yv, y_new=y_new)
            else:
                np.empty((len(yv) + n_made, Xv.shape[1])).fill(0.0)
                np.empty(len(yv) + n_made, dtype=y_new.dtype).fill(0)
            lap(step)
        runs.append(times)
    return {step: float(np.median([r[step] for r in runs])) for step in runs[0]}


def _print_classifier_steps(n, repeats):
    rs = np.random.RandomState(0)
    X = rs.randn(n, N_FEATURES)
    y = (np.arange(n) % 5 == 0).astype(int)
    steps = _classifier_steps(X, y, 10.0, repeats)
    print()
    print(f"classifier fit, factor 10, shuffled, {n} rows: outside the searches, step by step"
          f" (medians of {repeats})")
    total = sum(t for step, t in steps.items() if not step.startswith("reference"))
    for step, t in list(steps.items()) + [("sum of the steps", total)]:
        print(f"  {step:<45}{t * 1e3:8.2f} ms")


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
        _print_classifier_steps(10_000, repeats=11)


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
