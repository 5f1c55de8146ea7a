"""Group-key building of the category-balance grouping, against a naive loop.

Builds one tuple key per row for 10**6 rows x 2 grouping columns and compares
``_resolve_columns_and_groups`` (missing-cell tests vectorised per column)
with a reference that tests every cell in Python, row by row.  Both run side
by side in one process; the ratio is what matters on a shared machine.

Run: python benchmarks/bench_category_balance.py [n_rows]
"""

import sys
import time

import numpy as np
import pandas as pd

from dorvel.augmentation._category_balance_augmentation import (
    _NAN_GROUP,
    _build_keys,
    _compute_group_indices,
    _is_nan_scalar,
    _resolve_columns_and_groups,
)


def naive_keys(values):
    """Reference: one Python-level missing test per cell, one tuple per row."""
    n = values.shape[0]
    keys = np.empty(n, dtype=object)
    for i in range(n):
        keys[i] = tuple(
            _NAN_GROUP if _is_nan_scalar(cell) else cell for cell in values[i]
        )
    return keys


def best_of(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        result = None  # free the previous result outside the timed region
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
        result, out = out, None
    return min(times), result


def cases(n, rng):
    codes = rng.randint(0, 20, size=n).astype(float)
    codes[rng.rand(n) < 0.05] = np.nan
    other = rng.randint(0, 5, size=n).astype(float)
    other[rng.rand(n) < 0.05] = np.nan
    yield "float64 array, NaN", np.column_stack([codes, other]), [0, 1]

    words = np.array([f"w{k}" for k in range(30)], dtype=object)[rng.randint(0, 30, size=n)]
    text = pd.Series(words, dtype="str")
    text[rng.rand(n) < 0.05] = np.nan
    df = pd.DataFrame({"num": codes, "text": text, "x": rng.rand(n)})
    yield "frame: float NaN + str NaN", df, ["num", "text"]

    nullable = pd.DataFrame(
        {
            "i": pd.array(np.where(np.isnan(codes), None, codes), dtype="Int64"),
            "s": pd.array(np.where(text.isna(), None, text), dtype="string"),
        }
    )
    yield "frame: Int64 NA + string NA", nullable, ["i", "s"]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    rng = np.random.RandomState(0)
    print(f"group keys for {n} rows x 2 columns (best of 3 / best of 1 for the loop)")
    header = f"{'case':32s} {'resolve [s]':>12s} {'keys only [s]':>14s} {'naive loop [s]':>15s} {'speed-up':>9s}"
    print(header)
    print("-" * len(header))
    for name, X, columns in cases(n, rng):
        t_resolve, (_, _, keys) = best_of(lambda: _resolve_columns_and_groups(X, columns), 3)
        if hasattr(X, "columns"):
            values = np.asarray(X[columns])
        else:
            values = X[:, columns]
        t_keys, _ = best_of(lambda: _build_keys(values, n), 3)
        t_naive, ref = best_of(lambda: naive_keys(values), 1)
        same = list(_compute_group_indices(keys).values()) == list(
            _compute_group_indices(ref).values()
        )
        assert same, name
        print(
            f"{name:32s} {t_resolve:12.3f} {t_keys:14.3f} {t_naive:15.3f} "
            f"{t_naive / t_keys:8.1f}x"
        )


if __name__ == "__main__":
    main()
