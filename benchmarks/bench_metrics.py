"""Metrics beside scikit-learn's counterparts, the log floor and plain NumPy.

Prints three tables, measured side by side in one run:

1. Every metric of ``dorvel.metrics`` (the ten log-space metrics and the
   three fractions of variance unexplained) on 10**3 rows, with 1 and 5
   outputs, against scikit-learn's corresponding function: its own
   ``mean_squared_log_error`` and ``root_mean_squared_log_error``, and
   ``mean_absolute_error``, ``mean_absolute_percentage_error``,
   ``mean_squared_error``, ``root_mean_squared_error`` or ``r2_score`` on
   the transformed arrays (the transform counted in its time); a fraction
   of variance unexplained is ``1 - r2_score``.  Beside them the floor: the
   bare transform (``np.log1p`` or ``np.log10``) of both arrays, the least
   a log-space metric must do (the linear fraction has no floor).
2. The R² scores and the fractions of variance unexplained on 10**7 rows,
   with 1 and 5 outputs, against scikit-learn and the floor.
3. The blocked log1p squared-error stage of the error metrics
   (``_log_error_per_output`` on the generic path, its checks included:
   NumPy's ``log1p`` of each block into reused buffers, then the compiled
   sums) against the plain NumPy formulation (domain check, ``np.log1p`` of
   both arrays, finiteness check, mean of the squared differences) on
   10**3, 10**6 and 10**7 rows: time and tracemalloc's peak of the
   allocations during one call.

Timings are the best of several interleaved repeats (each the mean of a
loop of calls at 10**3 rows, and of 10**6 rows in table 3, after one
untimed call); only the ratios are meant to be read, since machines are
shared and noisy.  The script checks that both sides of every comparison
agree to 1e-9.

Run: ``python benchmarks/bench_metrics.py [--max-rows N] [--repeats R]``.
The 10**7 x 5 inputs are two 400 MB arrays, and scikit-learn allocates
several more of that size; ``--max-rows 1000000`` skips table 2.
"""

import argparse
import gc
import time
import tracemalloc

import numpy as np
from sklearn import metrics as skm

import dorvel.metrics as dm
from dorvel.metrics import _log_metrics


def _ident(a):
    return a


def _fraction(t, p):
    """scikit-learn's counterpart of a fraction of variance unexplained."""
    return 1.0 - skm.r2_score(t, p)


# (name, ours, scikit-learn's function, transform applied before it)
METRICS = [
    ("mean_absolute_log_error", dm.mean_absolute_log_error, skm.mean_absolute_error, np.log1p),
    ("mean_squared_log_error", dm.mean_squared_log_error, skm.mean_squared_log_error, _ident),
    ("mean_absolute_percentage_log_error", dm.mean_absolute_percentage_log_error,
     skm.mean_absolute_percentage_error, np.log1p),
    ("log_r2_score", dm.log_r2_score, skm.r2_score, np.log1p),
    ("root_mean_squared_log_error", dm.root_mean_squared_log_error,
     skm.root_mean_squared_log_error, _ident),
    ("mean_absolute_log10_error", dm.mean_absolute_log10_error, skm.mean_absolute_error,
     np.log10),
    ("mean_squared_log10_error", dm.mean_squared_log10_error, skm.mean_squared_error, np.log10),
    ("mean_absolute_percentage_log10_error", dm.mean_absolute_percentage_log10_error,
     skm.mean_absolute_percentage_error, np.log10),
    ("log10_r2_score", dm.log10_r2_score, skm.r2_score, np.log10),
    ("root_mean_squared_log10_error", dm.root_mean_squared_log10_error,
     skm.root_mean_squared_error, np.log10),
    ("fraction_of_variance_unexplained", dm.fraction_of_variance_unexplained,
     _fraction, _ident),
    ("log_fraction_of_variance_unexplained", dm.log_fraction_of_variance_unexplained,
     _fraction, np.log1p),
    ("log10_fraction_of_variance_unexplained", dm.log10_fraction_of_variance_unexplained,
     _fraction, np.log10),
]


def _floor(name):
    """The transform of a metric's space (None for the linear fraction)."""
    if name == "fraction_of_variance_unexplained":
        return None
    return np.log10 if "log10" in name else np.log1p


LARGE = {
    "log_r2_score",
    "log10_r2_score",
    "fraction_of_variance_unexplained",
    "log_fraction_of_variance_unexplained",
    "log10_fraction_of_variance_unexplained",
}


def _loop(func, number):
    gc.collect()
    if number > 1:
        # A full collection walks the whole heap and leaves the caches cold:
        # one untimed call, so that the loop measures calls in steady state.
        func()
    start = time.perf_counter()
    for _ in range(number):
        func()
    return (time.perf_counter() - start) / number


def _interleaved(funcs, repeats, number):
    """Best mean time per call of each function, the functions taking
    turns within every repeat."""
    best = [float("inf")] * len(funcs)
    for _ in range(repeats):
        for i, func in enumerate(funcs):
            best[i] = min(best[i], _loop(func, number))
    return best


def _peak(func):
    gc.collect()
    tracemalloc.start()
    try:
        func()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def _data(rng, n_rows, n_outputs):
    shape = (n_rows,) if n_outputs == 1 else (n_rows, n_outputs)
    y_true = rng.uniform(0.1, 100.0, size=shape)
    y_pred = y_true * rng.uniform(0.5, 1.5, size=shape)
    return y_true, y_pred


def _pair(name, ours, theirs, transform, y_true, y_pred):
    """Our call and scikit-learn's on the same arrays, checked to agree."""

    def ours_call():
        return ours(y_true, y_pred)

    def sk_call():
        return theirs(transform(y_true), transform(y_pred))

    _check(name, ours_call(), sk_call())
    return ours_call, sk_call


def _check(name, ours, theirs):
    if not np.isclose(ours, theirs, rtol=1e-9, atol=0):
        raise AssertionError(f"{name}: {ours!r} != {theirs!r}")


def _time(seconds):
    return f"{seconds * 1e6:.1f} us" if seconds < 1e-3 else f"{seconds * 1e3:.1f} ms"


def _size(n_bytes):
    return f"{n_bytes / 1024:.1f} KiB" if n_bytes < 1 << 20 else f"{n_bytes / 2**20:.1f} MiB"


def metric_table(rng, n_rows, names, repeats, number):
    """Our metrics ``names`` against scikit-learn and the floor."""
    print(f"{len(names)} metrics on {n_rows:.0e} rows: ours, scikit-learn's function, "
          "and the floor (the transform of both arrays)")
    print("| metric | outputs | ours | scikit-learn | floor | sk / ours | ours / floor |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for n_outputs in (1, 5):
        y_true, y_pred = _data(rng, n_rows, n_outputs)
        for name, ours, theirs, transform in METRICS:
            if name not in names:
                continue

            floor = _floor(name)

            def floor_call():
                floor(y_true)
                floor(y_pred)

            calls = _pair(name, ours, theirs, transform, y_true, y_pred)
            times = _interleaved(list(calls) + [floor_call] * (floor is not None), repeats,
                                 number)
            floor_cells = (f"{_time(times[2])} | {times[1] / times[0]:.1f}x "
                           f"| {times[0] / times[2]:.2f}x" if floor is not None
                           else f"– | {times[1] / times[0]:.1f}x | –")
            print(f"| {name} | {n_outputs} | {_time(times[0])} | {_time(times[1])} "
                  f"| {floor_cells} |", flush=True)
        del y_true, y_pred
        gc.collect()


def _plain_msle(y_true, y_pred):
    """The log1p squared error written plainly, checks included."""
    if np.any(y_true < -1) or np.any(y_pred < -1):
        raise ValueError("domain")
    log_true, log_pred = np.log1p(y_true), np.log1p(y_pred)
    if np.any(~np.isfinite(log_true)) or np.any(~np.isfinite(log_pred)):
        raise ValueError("non-finite")
    return np.mean((log_true - log_pred) ** 2, axis=0)


def _blocked_msle(y_true, y_pred):
    return _log_metrics._log_error_per_output(y_true, y_pred, None, "raise", ("log1p", "sq", None))


def msle_stage_table(rng, repeats, max_rows):
    print("log1p squared-error stage: plain NumPy against the blocked stage")
    print("| rows | plain NumPy | blocked | plain / blocked | peak plain | peak blocked |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n_rows in (10**3, 10**6, 10**7):
        if n_rows > max_rows:
            continue
        y_true, y_pred = (a.reshape(-1, 1) for a in _data(rng, n_rows, 1))
        _check("msle stage", _plain_msle(y_true, y_pred)[0], _blocked_msle(y_true, y_pred)[0])
        number = {10**3: 500, 10**6: 5, 10**7: 1}[n_rows]
        t_plain, t_blocked = _interleaved(
            [lambda: _plain_msle(y_true, y_pred), lambda: _blocked_msle(y_true, y_pred)],
            repeats, number,
        )
        peaks = [_peak(lambda: f(y_true, y_pred)) for f in (_plain_msle, _blocked_msle)]
        print(f"| {n_rows:.0e} | {_time(t_plain)} | {_time(t_blocked)} "
              f"| {t_plain / t_blocked:.2f}x | {_size(peaks[0])} | {_size(peaks[1])} |",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-rows", type=int, default=10**7)
    parser.add_argument("--repeats", type=int, default=0, help="0: 25 small, 3 large")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    metric_table(rng, 10**3, [m[0] for m in METRICS], args.repeats or 25, 200)
    if args.max_rows >= 10**7:
        print()
        metric_table(rng, 10**7, LARGE, args.repeats or 3, 1)
    print()
    msle_stage_table(rng, args.repeats or 5, args.max_rows)


if __name__ == "__main__":
    main()
