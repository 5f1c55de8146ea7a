"""Compiled stages against their NumPy formulations, side by side.

For every stage of :mod:`dorvel._kernels` and two or three sizes (about
10**3 and 10**6 to 10**8 cells) the script times the NumPy formulation (the
stage run inside ``_kernels._numpy_only()``) and the stage as the library
runs it (the compiled kernel) in one interleaved run, and measures the peak
of NumPy allocations of one call of each with tracemalloc. After the table
it prints the native time of the histogram stage's maximum over that of its
mean, which a branch on the data would make well above 1. Run it with one
thread::

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 python benchmarks/bench_native.py

Absolute times on a shared machine mean little; the ratio column is what
counts (NumPy time / native time, above 1 means the kernel is faster).
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import gc  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from dorvel import _kernels  # noqa: E402


def _best(fn, budget=0.6, min_repeats=3, max_repeats=200):
    times = []
    start = time.perf_counter()
    while len(times) < max_repeats and (
        len(times) < min_repeats or time.perf_counter() - start < budget
    ):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def _peak(fn):
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def _fmt_time(t):
    if t < 1e-3:
        return f"{t * 1e6:8.1f} us"
    return f"{t * 1e3:8.2f} ms"


def _fmt_mem(b):
    if b < 1 << 20:
        return f"{b / 1024:7.1f} KiB"
    return f"{b / (1 << 20):7.1f} MiB"


def _both(stage, *args, **kwargs):
    """The stage forced to its NumPy formulation, and the stage as it runs."""

    def numpy_fn():
        with _kernels._numpy_only():
            return stage(*args, **kwargs)

    return numpy_fn, lambda: stage(*args, **kwargs)


def smote_case(n, d, m, target=False):
    rng = np.random.RandomState(0)
    X = rng.normal(size=(n, d))
    base = rng.randint(0, n, size=m)
    neigh = rng.randint(0, n, size=m)
    alpha = rng.rand(m)
    order = rng.permutation(n + m)
    y = rng.normal(size=(n, 1)) if target else None
    return (
        *_both(_kernels.smote_stack, X, base, neigh, alpha, order, y=y),
        (n + m) * (d + target) * 8,
    )


def gather_case(n, d, m):
    """Growth by m drawn rows, shuffled: X of d columns and a 1-D target."""
    rng = np.random.RandomState(0)
    X = rng.normal(size=(n, d))
    y = rng.normal(size=n)
    source = rng.randint(0, n, size=m)
    order = rng.permutation(n + m)
    return (*_both(_kernels.gather_stack, X, source, order, y=y), (n + m) * (d + 1) * 8)


def gaussian_case(n, d, m, noise=True):
    rng = np.random.RandomState(0)
    X = rng.normal(size=(n, d))
    source = rng.randint(0, n, size=m)
    z = rng.normal(0, 0.1, size=(m, d)) if noise else None
    order = rng.permutation(n + m)
    return (*_both(_kernels.gaussian_stack, X, source, z, order), (n + m) * d * 8)


def choice_case(n, size):
    """Draws with replacement by probability (the legacy generator's choice)."""
    w = np.random.RandomState(0).lognormal(size=n)
    p = w / w.sum()
    return (
        *_both(lambda: _kernels.weighted_choice(np.random.RandomState(1), n, size, p)),
        size * 8,
    )


def unique_choice_case(n, size):
    """Draws without replacement by probability, as a histogram's shrinking path makes them.

    The probabilities are the inverse bin counts of a lognormal column: a
    few rows in sparse bins weigh far more than the many in crowded ones, so
    the legacy method draws in several rounds.
    """
    x = np.random.RandomState(0).lognormal(size=n)
    hist, edges = np.histogram(x, bins="auto")
    w = 1.0 / hist[np.clip(np.searchsorted(edges, x, side="right") - 1, 0, hist.size - 1)]
    p = w / w.sum()
    return (
        *_both(lambda: _kernels.weighted_choice_without_replacement(
            np.random.RandomState(1), n, size, p)),
        size * 8,
    )


def uniform_case(n):
    """The legacy generator's random_sample, into an array of the caller's."""
    sides = []
    for _ in range(2):
        rng, u = np.random.RandomState(1), np.empty(n)
        sides.append(_both(lambda rng=rng, u=u: (_kernels.random_sample_into(rng, u), u)[1]))
    return sides[0][0], sides[1][1], n * 8


def counts_case(n, bins):
    """NumPy's histogram of a lognormal column, edges and counts."""
    x = np.random.RandomState(0).lognormal(size=n)
    return (*_both(_kernels.histogram, x, bins), 8 * n)


def shuffle_case(n):
    """The legacy generator's shuffle of an index array, in place.

    Each side shuffles its own array with its own generator, both seeded
    alike, so that their first results can be compared.
    """
    sides = []
    for _ in range(2):
        rng, x = np.random.RandomState(1), np.arange(n)
        sides.append(_both(lambda rng=rng, x=x: (_kernels.shuffle(rng, x), x)[1]))
    return sides[0][0], sides[1][1], n * 8


def histogram_case(n, d, agg):
    rng = np.random.RandomState(0)
    X = rng.lognormal(size=(n, d))
    columns = []
    for j in range(d):
        hist, edges = np.histogram(X[:, j], bins="auto")
        columns.append((X, j, hist, edges))
    return (*_both(_kernels.histogram_row_weights, columns, 1.0, agg), n * 8)


def moe_case(E, n, m, k, method):
    rng = np.random.RandomState(0)
    shape = (E, n) if m == 1 else (E, n, m)
    P = rng.normal(size=shape)
    S = rng.rand(*shape)
    return (*_both(_kernels.moe_route, P, S, k, method, 1e-9), 2 * n * m * 8)


def sums_case(stage, n, k):
    """One block of a metric (log-space values, 5 outputs), from a zero state."""
    rng = np.random.RandomState(0)
    T = np.log1p(rng.uniform(0.1, 100.0, size=(n, k)))
    P = np.log1p(np.expm1(T) * rng.uniform(0.5, 1.5, size=(n, k)))
    if stage == "squares":
        return (*_both(lambda: _kernels.squares_sums(T, P, None, np.zeros((6, k + 1)))), 8 * (2 * k + 1))
    return (*_both(lambda: _kernels.error_sums(T, P, None, stage, 1e-16, np.zeros((2, k + 1)))),
            8 * (k + 1))


CASES = [
    ("smote synthesis", "1e3 cells (50x10 +50)", lambda: smote_case(50, 10, 50)),
    ("smote synthesis", "1e6 cells (5e4x10 +5e4)", lambda: smote_case(50_000, 10, 50_000)),
    ("smote synthesis", "1e7 cells (1e5x20 +4e5)", lambda: smote_case(100_000, 20, 400_000)),
    ("smote, X and y", "1e3 cells (50x10 +50)", lambda: smote_case(50, 10, 50, True)),
    ("smote, X and y", "1e7 cells (1e5x20 +4e5)", lambda: smote_case(100_000, 20, 400_000, True)),
    ("row gather, X and y", "1e3 cells (50x10 +50)", lambda: gather_case(50, 10, 50)),
    ("row gather, X and y", "1e6 cells (5e4x10 +5e4)", lambda: gather_case(50_000, 10, 50_000)),
    ("row gather, X and y", "1e8 cells (1e6x50 +1e6)", lambda: gather_case(10**6, 50, 10**6)),
    ("gaussian growth", "1e3 cells (50x10 +50)", lambda: gaussian_case(50, 10, 50)),
    ("gaussian growth", "1e6 cells", lambda: gaussian_case(50_000, 10, 50_000)),
    ("gaussian growth", "1e7 cells", lambda: gaussian_case(100_000, 20, 400_000)),
    ("gaussian, no noise", "1e3 cells", lambda: gaussian_case(50, 10, 50, noise=False)),
    ("gaussian, no noise", "1e7 cells", lambda: gaussian_case(100_000, 20, 400_000, noise=False)),
    ("weighted draws", "1e3 draws from 1e3", lambda: choice_case(1_000, 1_000)),
    ("weighted draws", "1e6 draws from 1e6", lambda: choice_case(10**6, 10**6)),
    ("weighted unique draws", "1e3 of 2e3, histogram p", lambda: unique_choice_case(2_000, 1_000)),
    ("weighted unique draws", "5e5 of 1e6, histogram p",
     lambda: unique_choice_case(10**6, 5 * 10**5)),
    ("uniform draws", "1e3 draws", lambda: uniform_case(1_000)),
    ("uniform draws", "1e6 draws", lambda: uniform_case(10**6)),
    ("histogram counts", "1e3 values, auto bins", lambda: counts_case(1_000, "auto")),
    ("histogram counts", "1e6 values, auto bins", lambda: counts_case(10**6, "auto")),
    ("histogram counts", "1e6 values, 100 bins", lambda: counts_case(10**6, 100)),
    ("shuffle", "1e4 items", lambda: shuffle_case(10**4)),
    ("shuffle", "1e6 items", lambda: shuffle_case(10**6)),
    ("shuffle", "2e6 items", lambda: shuffle_case(2 * 10**6)),
]
for _term in ("abs", "ape", "squares"):
    CASES += [
        (f"metric sums {_term}", "1e3 cells (200x5)", lambda t=_term: sums_case(t, 200, 5)),
        (f"metric sums {_term}", "3.3e4 cells (6553x5, a block)",
         lambda t=_term: sums_case(t, 6553, 5)),
    ]
for _agg in ("mean", "max", "geometric"):
    CASES += [
        (f"histogram {_agg}", "1e3 cells (100x10)", lambda a=_agg: histogram_case(100, 10, a)),
        (f"histogram {_agg}", "1e6 cells (1e5x10)", lambda a=_agg: histogram_case(100_000, 10, a)),
        (
            f"histogram {_agg}",
            "1e7 cells (1e6x10)",
            lambda a=_agg: histogram_case(1_000_000, 10, a),
        ),
    ]
for _method in ("simple", "inverse_variance", "mixture"):
    CASES += [
        (
            f"moe {_method}",
            "1e3 cells (E=10, n=100, K=3)",
            lambda t=_method: moe_case(10, 100, 1, 3, t),
        ),
        (
            f"moe {_method}",
            "1e6 cells (E=10, n=1e5, K=3)",
            lambda t=_method: moe_case(10, 100_000, 1, 3, t),
        ),
        (
            f"moe {_method}",
            "1e7 cells (E=10, n=2.5e5, m=4)",
            lambda t=_method: moe_case(10, 250_000, 4, 3, t),
        ),
    ]


def main(argv):
    only = argv[1] if len(argv) > 1 else None
    header = (
        f"{'stage':22} {'size':32} {'NumPy':>11} {'native':>11} {'ratio':>7} "
        f"{'peak NumPy':>12} {'peak native':>12} {'output':>11}"
    )
    print(header)
    print("-" * len(header))
    native_times = {}
    with threadpool_limits(1):
        for stage, size, make in CASES:
            if only and only not in stage:
                continue
            numpy_fn, native_fn, out_bytes = make()
            a, b = numpy_fn(), native_fn()
            pairs = zip(a, b) if isinstance(a, tuple) else [(a, b)]
            same = all(np.array_equal(x, y, equal_nan=True) for x, y in pairs)
            t_numpy = t_native = float("inf")
            for _ in range(3):  # interleave to share the machine's noise
                t_numpy = min(t_numpy, _best(numpy_fn, budget=0.2))
                t_native = min(t_native, _best(native_fn, budget=0.2))
            native_times[stage, size] = t_native
            p_numpy, p_native = _peak(numpy_fn), _peak(native_fn)
            flag = "" if same else "  (not bit-identical)"
            print(
                f"{stage:22} {size:32} {_fmt_time(t_numpy):>11} {_fmt_time(t_native):>11} "
                f"{t_numpy / t_native:6.2f}x {_fmt_mem(p_numpy):>12} {_fmt_mem(p_native):>12} "
                f"{_fmt_mem(out_bytes):>11}{flag}",
                flush=True,
            )
    # The maximum is a select, not a branch on the data: it should cost what
    # the sum of the mean costs.
    sizes = [size for stage, size in native_times if stage == "histogram max"]
    for size in sizes:
        if ("histogram mean", size) in native_times:
            ratio = native_times["histogram max", size] / native_times["histogram mean", size]
            print(f"histogram max / mean, native time, {size}: {ratio:.2f}")


if __name__ == "__main__":
    main(sys.argv)
