"""The resizing augmenters against a plain copy of their input.

``histogram_augment`` (``target="y"``), ``resample_augment`` and, for
reference, ``gaussian_augment`` without noise, each growing X of 10**6 x 50
float64 (381 MiB) and a one-dimensional target by a factor of 2 with their
default shuffle, and shrinking them by a factor of 0.5, timed beside
``np.vstack([X, X])``: the least a call that writes an output of twice the
input must do. Each whole call is timed (validation, histograms and draws
included), best of several runs interleaved with the copy so that both see
the same load; "x copy" is the call's time over the copy's. Peak memory is
measured in a separate run with ``tracemalloc`` (NumPy's allocations) and
set against the size of what the call returns ("output"): "peak - output"
is the call's working memory beyond its result. The last column checks the
result against the same call run with the NumPy formulations of the
compiled stages (``_kernels._numpy_only()``): the same draws and the same
arrays, bit for bit.

A second table splits the two growing calls into their steps, replayed one
by one as the functions run them, with the same generator: validation
(``check_array`` / ``check_X_y``, whose finiteness test reads all of X),
the target's histogram and the row weights (``histogram_augment`` only),
the draws of the source rows, the shuffle of the output order and the row
gather that writes the output. "row gather, unshuffled" is the same gather
with the source rows sorted and no shuffle: the gather's cost without the
random reads of a shuffled order (for comparison, not a step). Each step is
its best time over the repeats, also as a multiple of the copy. Every replay
runs right after its whole call, so that its output, like the call's,
takes the memory the previous output released (a fresh mapping of that
size costs far more the first time, while the kernel assembles huge pages).

Run with ``python benchmarks/bench_resize.py [--rows N] [--cols C]
[--repeats R]`` (one thread; about a minute at the default size).
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import gc  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.utils.validation import check_array, check_X_y  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from dorvel import _kernels  # noqa: E402
from dorvel.augmentation import (  # noqa: E402
    gaussian_augment,
    histogram_augment,
    resample_augment,
)
from dorvel.augmentation._histogram_augmentation import _column_histogram  # noqa: E402


def _time(fn):
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def _timed_steps(steps, times):
    """Run the (name, fn) steps in turn, keeping each one's best time in ``times``.

    A step named None prepares the next one and is not timed.
    """
    for name, fn in steps:
        if name is None:
            fn()
        else:
            times[name] = min(times.get(name, float("inf")), _time(fn))


def _sort_rows(state, key):
    state["sorted"] = np.sort(state[key])


def _histogram_steps(X, y, times):
    """``histogram_augment(X, y, factor=2.0, random_state=0)``, step by step."""
    n = X.shape[0]
    rng = np.random.RandomState(0)
    state = {}

    def validation():
        state["X"] = check_array(X)
        check_array(y, ensure_2d=False, dtype=None, ensure_min_features=0, input_name="y")

    def histogram():
        _, hist, edges = _column_histogram(y, "auto")
        state["columns"] = [(y, None, hist, edges)]

    def weights():
        w = _kernels.histogram_row_weights(state["columns"], 1.0, "geometric")
        w /= float(np.sum(w))
        state["p"] = w

    def draw():
        # The drawn rows go straight into the second half of the row array,
        # the probabilities serving as working memory.
        state["rows"] = np.empty(2 * n, dtype=np.int64)
        _kernels.weighted_choice(rng, n, n, state.pop("p"), out=state["rows"][n:],
                                 overwrite_p=True)

    def shuffle():
        state["rows"][:n] = np.arange(n)
        _kernels.shuffle(rng, state["rows"])

    _timed_steps([
        ("validation", validation),
        ("histogram of y", histogram),
        ("row weights", weights),
        ("draw of the source rows", draw),
        ("shuffle of the output order", shuffle),
        ("row gather", lambda: _kernels.gather_stack(state["X"], state["rows"], y=y, keep=False)),
        (None, lambda: _sort_rows(state, "rows")),
        ("row gather, unshuffled", lambda: _kernels.gather_stack(state["X"], state["sorted"],
                                                                 y=y, keep=False)),
    ], times)


def _resample_steps(X, y, times):
    """``resample_augment(X, y, factor=2.0, random_state=0)``, step by step."""
    n = X.shape[0]
    rng = np.random.RandomState(0)
    state = {}

    def validation():
        state["X"], y_checked = check_X_y(X, y, multi_output=True)
        state["y"] = y_checked.reshape(-1, 1)

    def draw():
        state["source"] = rng.choice(n, size=2 * n, replace=True)

    _timed_steps([
        ("validation", validation),
        ("draw of the source rows", draw),
        ("shuffle of the output order", lambda: _kernels.shuffle(rng, state["source"])),
        ("row gather", lambda: _kernels.gather_stack(state["X"], state["source"],
                                                     y=state["y"], keep=False)),
        (None, lambda: _sort_rows(state, "source")),
        ("row gather, unshuffled", lambda: _kernels.gather_stack(
            state["X"], state["sorted"], y=state["y"], keep=False)),
    ], times)


def _print_table(header, rows):
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))


def _peak(fn):
    """Peak bytes that NumPy allocated during ``fn``, and the bytes it returned."""
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    result = fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    arrays = result if isinstance(result, tuple) else (result,)
    out = sum(a.nbytes for a in arrays if isinstance(a, np.ndarray))
    return peak, out


def _same(fn):
    result = fn()
    with _kernels._numpy_only():
        expected = fn()
    result = result if isinstance(result, tuple) else (result,)
    expected = expected if isinstance(expected, tuple) else (expected,)
    return all(
        (a is None and b is None)
        or (a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes())
        for a, b in zip(result, expected)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()
    n, d = args.rows, args.cols

    rs = np.random.RandomState(0)
    X = rs.normal(size=(n, d))
    y = rs.lognormal(size=n)

    cases = [
        ("np.vstack([X, X])", lambda: np.vstack([X, X])),
        ("histogram_augment, factor 2", lambda: histogram_augment(X, y, factor=2.0, random_state=0)),
        ("resample_augment, factor 2", lambda: resample_augment(X, y, factor=2.0, random_state=0)),
        ("gaussian_augment, factor 2", lambda: gaussian_augment(X, y, factor=2.0, random_state=0)),
        ("histogram_augment, factor 0.5",
         lambda: histogram_augment(X, y, factor=0.5, random_state=0)),
        ("resample_augment, factor 0.5", lambda: resample_augment(X, y, factor=0.5, random_state=0)),
    ]
    best = [float("inf")] * len(cases)
    steps = {"histogram_augment": {}, "resample_augment": {}}
    with threadpool_limits(1):
        for fn in (fn for _, fn in cases):  # warm-up
            fn()
        for _ in range(args.repeats):
            for i, (label, fn) in enumerate(cases):
                best[i] = min(best[i], _time(fn))
                # Each replay right after its call, so that both find the
                # memory the previous output left as it is.
                if label == "histogram_augment, factor 2":
                    _histogram_steps(X, y, steps["histogram_augment"])
                elif label == "resample_augment, factor 2":
                    _resample_steps(X, y, steps["resample_augment"])
        peaks = [_peak(fn) for _, fn in cases]
        same = ["" if i == 0 else ("yes" if _same(fn) else "NO") for i, (_, fn) in enumerate(cases)]

    mib = 2.0**20
    header = ("call", "ms", "x copy", "peak MiB", "output MiB", "peak / output",
              "peak - output MiB", "bit-identical")
    rows = []
    for (label, _), t, (peak, out), ok in zip(cases, best, peaks, same):
        rows.append((label, f"{t * 1e3:.0f}", f"{t / best[0]:.2f}", f"{peak / mib:.0f}",
                     f"{out / mib:.0f}", f"{peak / out:.2f}", f"{(peak - out) / mib:.1f}", ok))
    print(f"X: {n} x {d} float64 ({X.nbytes / mib:.0f} MiB), y: {n} float64; one thread; "
          f"best of {args.repeats}")
    _print_table(header, rows)

    print()
    print("Steps of the growing calls at factor 2 (each step's best time; x copy: over "
          "np.vstack([X, X]))")
    names = list(steps["histogram_augment"])
    for name in steps["resample_augment"]:
        if name not in names:
            names.insert(names.index("draw of the source rows"), name)
    header = ("step", "histogram ms", "x copy", "resample ms", "x copy")
    rows = []
    for name in names + ["sum of the steps"]:
        row = [name]
        for times in steps.values():
            if name == "sum of the steps":
                t = sum(v for k, v in times.items() if k != "row gather, unshuffled")
            else:
                t = times.get(name)
            row += ["", ""] if t is None else [f"{t * 1e3:.0f}", f"{t / best[0]:.2f}"]
        rows.append(tuple(row))
    _print_table(header, rows)


if __name__ == "__main__":
    main()
