"""Time and peak memory of the histogram weights and their aggregation.

The numeric core of ``histogram_augment`` with ``target="xy"``: one weight
vector per feature column and one for the target
(``_compute_histogram_weights_for_column`` with ``bins="auto"``), then one
weight per row from the stacked vectors (``_aggregate_weights``) for each
``agg``.  Default size: 10**6 rows x 50 feature columns, so k = 51 vectors.

Each stage of the library is measured side by side with a plain NumPy
replay of the same steps without in-place work ("out-of-place"), which
computes bit-identical results; the ratios compare the two in this run.
"np.histogram" alone shows how much of the per-column stage the binning
itself takes.  Times are medians of repeats, measured without tracing;
peak memory is measured in a separate traced run (``tracemalloc``) and
counts only what the stage allocates beyond its inputs, also given as a
multiple of one k x n float64 stack ("peak / kn").

Run with ``python benchmarks/bench_histogram.py [--rows N] [--cols C]
[--repeats R]``.
"""

import argparse
import time
import tracemalloc

import numpy as np

from dorvel.augmentation._histogram_augmentation import (
    _aggregate_weights,
    _compute_histogram_weights_for_column,
)

BINS = "auto"
SMOOTHING = 1.0
AGGS = ("mean", "max", "geometric")


def _column_weights_out_of_place(values, bins, smoothing_coeff):
    values = np.asarray(values)
    hist, bin_edges = np.histogram(values, bins=bins)
    if len(hist) == 0:
        return np.ones(values.shape[0], dtype=float)
    bin_idx = np.clip(np.searchsorted(bin_edges, values, side="right") - 1,
                      0, len(hist) - 1)
    inv_counts = 1.0 / (hist.astype(float) + float(smoothing_coeff))
    return inv_counts[bin_idx]


def _aggregate_out_of_place(weight_vectors, agg):
    W = np.vstack(weight_vectors)
    if agg == "mean":
        return np.mean(W, axis=0)
    if agg == "max":
        return np.max(W, axis=0)
    return np.exp(np.mean(np.log(np.maximum(W, 1e-12)), axis=0))


def _all_columns(column_fn, X, y):
    vectors = [column_fn(X[:, j], BINS, SMOOTHING) for j in range(X.shape[1])]
    vectors.append(column_fn(y, BINS, SMOOTHING))
    return vectors


def _histograms_only(X, y):
    for j in range(X.shape[1]):
        np.histogram(X[:, j], bins=BINS)
    np.histogram(y, bins=BINS)


def _median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def _peak_bytes(fn):
    """Bytes allocated at the peak of ``fn`` beyond what existed before."""
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = fn()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    del result
    return peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    n, n_cols, repeats = args.rows, args.cols, args.repeats

    rs = np.random.RandomState(0)
    X = np.empty((n, n_cols))
    for j in range(n_cols):  # a mix of shapes, column by column
        X[:, j] = rs.normal(size=n) if j % 2 else rs.exponential(size=n) ** 2
    y = rs.lognormal(size=n)
    k = n_cols + 1
    kn_bytes = k * n * 8

    lib_vectors = _all_columns(_compute_histogram_weights_for_column, X, y)
    ref_vectors = _all_columns(_column_weights_out_of_place, X, y)
    for a, b in zip(lib_vectors, ref_vectors):
        assert np.array_equal(a, b)
    del ref_vectors

    stages = [
        ("column weights", "np.histogram only", lambda: _histograms_only(X, y), None),
        ("column weights", "library",
         lambda: _all_columns(_compute_histogram_weights_for_column, X, y),
         lambda: _all_columns(_column_weights_out_of_place, X, y)),
    ]
    for agg in AGGS:
        lib = _aggregate_weights(lib_vectors, agg)
        assert np.array_equal(lib, _aggregate_out_of_place(lib_vectors, agg))
        stages.append((f"aggregate {agg}", "library",
                       lambda agg=agg: _aggregate_weights(lib_vectors, agg),
                       lambda agg=agg: _aggregate_out_of_place(lib_vectors, agg)))

    header = ("stage", "impl", "ms", "peak MiB", "peak / kn",
              "out-of-place ms", "out-of-place MiB", "time ratio", "mem ratio")
    rows = []
    for stage, impl, fn, ref in stages:
        t = _median_time(fn, repeats)
        m = _peak_bytes(fn)
        if ref is None:
            rows.append((stage, impl, f"{t * 1e3:.0f}", f"{m / 2**20:.1f}",
                         f"{m / kn_bytes:.2f}", "", "", "", ""))
            continue
        t_ref = _median_time(ref, repeats)
        m_ref = _peak_bytes(ref)
        rows.append((stage, impl, f"{t * 1e3:.0f}", f"{m / 2**20:.1f}",
                     f"{m / kn_bytes:.2f}", f"{t_ref * 1e3:.0f}",
                     f"{m_ref / 2**20:.1f}", f"{t / t_ref:.2f}", f"{m / m_ref:.2f}"))

    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    print(f"histogram weights, target 'xy': {n} rows x {n_cols} feature columns "
          f"+ 1 target (k = {k}), bins {BINS!r}; one k x n float64 stack = "
          f"{kn_bytes / 2**20:.0f} MiB; medians of {repeats} repeats")
    for row in [header, *rows]:
        print("  ".join(c.rjust(w) if i > 1 else c.ljust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))


if __name__ == "__main__":
    main()
