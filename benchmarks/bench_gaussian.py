"""Where the time of ``gaussian_augment``'s growing path goes.

Growing path at factor 2 with feature noise (``X_std``) and shuffling, on
float64 data of 20 columns. The whole call is timed, and the same steps are
replayed one by one with the same generator so its time splits into

- validation: ``check_X_y`` of the inputs,
- draws: ``randint`` of the source rows, ``normal`` of the noise and
  ``permutation`` of the output rows,
- arithmetic: the gather of the source rows, the noise addition, the
  stacking of old and new rows and the application of the permutation,
  which the library runs as one pass of its compiled core
  (``_kernels.gaussian_stack``); the same stage written with NumPy
  (``_kernels._numpy_gaussian_stack``) is timed beside it.

Every figure is the median of several repeats, measured side by side in
one run; "other" is what the whole call spends beyond the replayed steps
(generator set-up, mode and weight handling, reshapes). The shares (not
the absolute times) are what to compare, for instance against a compiled
kernel for the arithmetic part.

Run with ``python benchmarks/bench_gaussian.py``.
"""

import time

import numpy as np
from sklearn.utils.validation import check_X_y

from dorvel import _kernels
from dorvel.augmentation import gaussian_augment

N_FEATURES = 20
FACTOR = 2.0
X_STD = 0.1
SEED = 0


def _median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def _steps(X, y):
    """Time each step of the growing path, replayed as the function runs it."""
    n = X.shape[0]
    n_target = int(round(n * FACTOR))
    n_new = n_target - n
    times = {}

    start = time.perf_counter()
    Xv, yv = check_X_y(X, y, multi_output=True, y_numeric=False)
    yv = yv.reshape(-1, 1)
    times["validation"] = time.perf_counter() - start

    rs = np.random.RandomState(SEED)
    start = time.perf_counter()
    indices = rs.randint(0, n, size=n_new)
    times["draw rows"] = time.perf_counter() - start

    start = time.perf_counter()
    noise = rs.normal(0, X_STD, (n_new, Xv.shape[1]))
    times["draw noise"] = time.perf_counter() - start

    start = time.perf_counter()
    perm = _kernels.permutation(rs, n_target)
    times["draw perm"] = time.perf_counter() - start

    start = time.perf_counter()
    X_comb = _kernels.gaussian_stack(Xv, indices, noise, perm)
    y_comb = _kernels.gaussian_stack(yv, indices, None, perm).reshape(-1)
    times["arithmetic"] = time.perf_counter() - start

    start = time.perf_counter()
    X_np = _kernels._numpy_gaussian_stack(Xv, indices, noise, perm)
    y_np = _kernels._numpy_gaussian_stack(yv, indices, None, perm).reshape(-1)
    times["numpy arithmetic"] = time.perf_counter() - start
    assert np.array_equal(X_np, X_comb) and np.array_equal(y_np, y_comb)
    return times, (X_comb, y_comb)


def _bench(n, repeats):
    rng = np.random.RandomState(1)
    X = rng.normal(size=(n, N_FEATURES))
    y = rng.normal(size=n)

    def call():
        return gaussian_augment(X, y, factor=FACTOR, X_std=X_STD, shuffle=True,
                                random_state=SEED)

    # The replay must be the very computation the function performs.
    X_out, y_out, _ = call()
    replay = _steps(X, y)[1]
    assert np.array_equal(X_out, replay[0]) and np.array_equal(y_out, replay[1])
    del X_out, y_out, replay

    # Whole calls and replays alternate, so both see the same conditions.
    totals = []
    samples = {}
    for _ in range(repeats):
        totals.append(_median_time(call, 1))
        times = _steps(X, y)[0]
        for key, value in times.items():
            samples.setdefault(key, []).append(value)
    total = float(np.median(totals))
    best = {key: float(np.median(values)) for key, values in samples.items()}
    return total, best


def main():
    draws = ("draw rows", "draw noise", "draw perm")
    header = ("rows x cols", "total ms", "validation", "draws", "arithmetic",
              "other", *draws, "NumPy arith / native arith")
    rows = []
    for n, repeats in ((10**4, 30), (10**6, 5)):
        total, best = _bench(n, repeats)
        t_draw = sum(best[k] for k in draws)
        t_arith = best["arithmetic"]
        rows.append(
            (f"{n:.0e} x {N_FEATURES}", f"{total * 1e3:.1f}",
             f"{best['validation'] / total:.0%}", f"{t_draw / total:.0%}",
             f"{t_arith / total:.0%}",
             f"{(total - best['validation'] - t_draw - t_arith) / total:.0%}",
             *(f"{best[k] / total:.0%}" for k in draws),
             f"{best['numpy arithmetic'] / t_arith:.2f}x")
        )
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    print(f"gaussian_augment growing path: factor {FACTOR}, X_std {X_STD}, shuffle; "
          "shares of the whole call (medians of repeats)")
    for row in [header, *rows]:
        print("  ".join(str(c).rjust(w) for c, w in zip(row, widths)))


if __name__ == "__main__":
    main()
