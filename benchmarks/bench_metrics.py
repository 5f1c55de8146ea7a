"""Log-space metrics beside scikit-learn's counterparts and a log1p floor.

For each size the script times, side by side in one run:

* ``mean_squared_log_error`` against scikit-learn's ``mean_squared_log_error``;
* ``log_r2_score`` against scikit-learn's ``r2_score`` on ``np.log1p`` of
  both arrays (the logs counted in its time);
* ``root_mean_squared_log10_error`` against scikit-learn's
  ``root_mean_squared_error`` on ``np.log10`` of both arrays;

and the floor: one ``np.log1p`` over each of the two arrays, the least any
log1p-space metric must do.  Timings are the best of several repeats (each the mean of a loop of calls
at the small sizes) and
only the ratios are meant to be read (machines are shared and noisy).

Run: ``python benchmarks/bench_metrics.py [--max-rows N] [--repeats R]``.
The 10**7 x 5 case holds two 400 MB input arrays; scikit-learn's own
versions allocate several more of that size.
"""

import argparse
import gc
import time

import numpy as np
from sklearn import metrics as skm

from dorvel.metrics import (
    log_r2_score,
    mean_squared_log_error,
    root_mean_squared_log10_error,
)


def _best(func, repeats, number):
    """Best mean time per call over ``repeats`` runs of ``number`` calls."""
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        for _ in range(number):
            func()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def _floor(y_true, y_pred):
    np.log1p(y_true)
    np.log1p(y_pred)


CASES = [
    (
        "mean_squared_log_error",
        lambda t, p: mean_squared_log_error(t, p),
        lambda t, p: skm.mean_squared_log_error(t, p),
    ),
    (
        "log_r2_score",
        lambda t, p: log_r2_score(t, p),
        lambda t, p: skm.r2_score(np.log1p(t), np.log1p(p)),
    ),
    (
        "root_mean_squared_log10_error",
        lambda t, p: root_mean_squared_log10_error(t, p),
        lambda t, p: skm.root_mean_squared_error(np.log10(t), np.log10(p)),
    ),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-rows", type=int, default=10**7)
    parser.add_argument("--repeats", type=int, default=0, help="0: by size")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    header = (
        f"{'metric':<30} {'rows':>9} {'outs':>4} {'ours ms':>9} {'sklearn ms':>10} "
        f"{'floor ms':>9} {'ours/sk':>8} {'ours/floor':>10}"
    )
    print(header)
    print("-" * len(header))
    for n_rows in (10**3, 10**5, 10**7):
        if n_rows > args.max_rows:
            continue
        repeats = args.repeats or {10**3: 7, 10**5: 7, 10**7: 3}[n_rows]
        number = {10**3: 200, 10**5: 5, 10**7: 1}[n_rows]
        for n_outputs in (1, 5):
            shape = (n_rows,) if n_outputs == 1 else (n_rows, n_outputs)
            y_true = rng.uniform(0.1, 100.0, size=shape)
            y_pred = y_true * rng.uniform(0.5, 1.5, size=shape)
            floor = _best(lambda: _floor(y_true, y_pred), repeats, number)
            for name, ours_fn, sk_fn in CASES:
                ours_val, sk_val = ours_fn(y_true, y_pred), sk_fn(y_true, y_pred)
                if not np.isclose(ours_val, sk_val, rtol=1e-9, atol=0):
                    raise AssertionError(f"{name}: {ours_val!r} != {sk_val!r}")
                ours = _best(lambda: ours_fn(y_true, y_pred), repeats, number)
                sk = _best(lambda: sk_fn(y_true, y_pred), repeats, number)
                print(
                    f"{name:<30} {n_rows:>9} {n_outputs:>4} {ours * 1e3:>9.3f} "
                    f"{sk * 1e3:>10.3f} {floor * 1e3:>9.3f} {ours / sk:>8.2f} "
                    f"{ours / floor:>10.2f}",
                    flush=True,
                )
            del y_true, y_pred


if __name__ == "__main__":
    main()
