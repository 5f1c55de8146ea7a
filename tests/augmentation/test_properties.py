"""Properties shared by the five augmenters, checked with hypothesis.

Every input row is identifiable: column 0 of X holds a unique row id, the
targets are linear codes of that id (``3 * id + 7`` and ``5 * id + 1``),
and the weights are a random one-to-one code of the id. An output row's id
therefore names the input row it was taken from, and its targets and weight
must be that row's; a SMOTE row must be an interpolation of two input rows
whose features, targets and weights all agree on one factor.

Each augmenter is reached through an adapter of the table ``ADAPTERS``, which
knows its call, its modes, its factors and its documented output size.
"""

import copy
import math
import warnings
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from dorvel.augmentation import (
    category_balance_augment,
    gaussian_augment,
    histogram_augment,
    resample_augment,
    smote_augment,
)

DTYPES = (np.float64, np.float32, np.int64, np.uint8)
MAX_ROWS = 24

SETTINGS = settings(
    max_examples=50,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


# --------------------------------------------------------------------------
# One shared strategy for inputs


@dataclass
class Data:
    """An identifiable training set (see the module docstring)."""

    X: np.ndarray  # (n, 2 + n_extra): id, category, extra features
    y: np.ndarray  # (n,), (n, 1) or (n, 2)
    sw: np.ndarray | None  # one weight per row, or None
    ids: np.ndarray  # id of each input row
    w_code: np.ndarray  # weight of each id (also when sw is None)

    @property
    def n(self):
        return self.X.shape[0]

    @property
    def pos_of_id(self):
        pos = np.empty(self.n, dtype=int)
        pos[self.ids] = np.arange(self.n)
        return pos

    @property
    def y2d(self):
        return self.y.reshape(self.n, -1)


def _elements(dtype):
    if dtype == np.uint8:
        return st.integers(0, 255)
    if dtype == np.int64:
        return st.integers(-1000, 1000)
    width = 32 if dtype == np.float32 else 64
    return st.floats(-1000, 1000, width=width, allow_nan=False, allow_infinity=False)


@st.composite
def datasets(draw, max_rows=MAX_ROWS):
    n = draw(st.integers(1, max_rows))
    ids = np.array(draw(st.permutations(range(n))), dtype=np.int64)
    x_dtype = draw(st.sampled_from(DTYPES))
    y_dtype = draw(st.sampled_from(DTYPES))
    n_cat = draw(st.integers(1, 4))
    cat = draw(hnp.arrays(np.int64, n, elements=st.integers(0, n_cat - 1)))
    n_extra = draw(st.integers(0, 2))
    extra = draw(hnp.arrays(x_dtype, (n, n_extra), elements=_elements(x_dtype)))
    X = np.empty((n, 2 + n_extra), dtype=x_dtype)
    X[:, 0] = ids
    X[:, 1] = cat
    X[:, 2:] = extra

    codes = np.column_stack([3 * ids + 7, 5 * ids + 1])
    y_shape = draw(st.sampled_from(["1d", "column", "two"]))
    if y_shape == "1d":
        y = codes[:, 0].astype(y_dtype)
    elif y_shape == "column":
        y = codes[:, :1].astype(y_dtype)
    else:
        y = codes.astype(y_dtype)

    w_dtype = draw(st.sampled_from([None, np.float64, np.int64]))
    perm = np.array(draw(st.permutations(range(n))))
    w_code = (perm + 1.0) * (0.5 if w_dtype in (None, np.float64) else 1.0)
    sw = None if w_dtype is None else w_code[ids].astype(w_dtype)
    return Data(X=X, y=y, sw=sw, ids=ids, w_code=w_code)


def _factors(low, high, specials):
    return st.one_of(st.sampled_from(specials), st.floats(low, high))


def _with_case(modes):
    """A mode, in any letter case."""
    return st.tuples(
        st.sampled_from(modes), st.sampled_from([str.lower, str.upper, str.title])
    ).map(lambda t: t[1](t[0]))


# --------------------------------------------------------------------------
# Adapters


def _gaussian_call(X, y, sw, factor, mode, shuffle, seed, extra):
    return gaussian_augment(
        X, y, factor=factor, sample_weight=sw, sample_weight_mode=mode,
        X_std=extra["X_std"], y_std=extra["y_std"], rel_std=extra["rel_std"],
        shuffle=shuffle, random_state=seed,
    )


def _smote_call(X, y, sw, factor, mode, shuffle, seed, extra):
    dw = extra["distance_weights"]
    if dw is True:
        dw = np.linspace(0.5, 2.0, np.shape(X)[-1])
    elif dw is False:
        dw = None
    return smote_augment(
        X, y, factor, k_neighbors=extra["k_neighbors"], random_state=seed,
        distance_weights=dw, shuffle=shuffle, algorithm=extra.get("algorithm", "auto"),
        extrapolation=extra["extrapolation"], sample_weight=sw, sample_weight_mode=mode,
    )


def _histogram_call(X, y, sw, factor, mode, shuffle, seed, extra):
    return histogram_augment(
        X, y, n_bins=extra["n_bins"], random_state=seed, factor=factor,
        shuffle=shuffle, smoothing_coeff=extra["smoothing_coeff"],
        target=extra["target"], agg=extra["agg"],
        sample_weight=sw, sample_weight_mode=mode,
    )


def _resample_call(X, y, sw, factor, mode, shuffle, seed, extra):
    return resample_augment(
        X, y, factor=factor, shuffle=shuffle, random_state=seed,
        sample_weight=sw, sample_weight_mode=mode,
    )


def _category_call(X, y, sw, factor, mode, shuffle, seed, extra):
    return category_balance_augment(
        X, y, columns=extra["columns"], balance_strength=factor, shuffle=shuffle,
        random_state=seed, sample_weight=sw, sample_weight_mode=mode,
    )


def _identity_prepare(data, extra):
    return data.X, data.y


_FRAME_COLUMNS = ["id", "cat", "f0", "f1"]


def _category_prepare(data, extra):
    """NaN categories (float X only) and data frames, as the extras ask."""
    X = data.X
    if extra["nan_cat"] and X.dtype.kind == "f":
        X = X.copy()
        X[X[:, 1] == 0, 1] = np.nan
    if not extra["frame"]:
        return X, data.y
    # A non-default index: rows must be selected by position, not label.
    index = pd.Index(10 * data.ids + 5)
    X_df = pd.DataFrame(X, columns=_FRAME_COLUMNS[: X.shape[1]], index=index)
    if extra["str_cat"]:  # text categories make a mixed-type frame
        X_df["cat"] = [str(int(c)) if c == c else np.nan for c in X[:, 1]]
    if data.y.ndim == 1:
        y_pd = pd.Series(data.y, index=index, name="target")
    else:
        y_pd = pd.DataFrame(data.y, index=index)
    return X_df, y_pd


def _category_positions(columns):
    items = [columns] if isinstance(columns, (str, int)) else list(columns)
    return [_FRAME_COLUMNS.index(c) if isinstance(c, str) else c for c in items]


def _group_keys(X, positions):
    """One hashable key per row; NaN cells share one key."""
    values = _as_float(X)[:, positions]
    return [tuple("nan" if math.isnan(v) else v for v in row) for row in values]


def _category_targets(X, extra, factor):
    """Documented row count of each group: never reduced, raised to T."""
    keys = _group_keys(X, _category_positions(extra["columns"]))
    sizes = {}
    for k in keys:
        sizes[k] = sizes.get(k, 0) + 1
    n_max = max(sizes.values())
    t = int(np.ceil(float(factor) * n_max))
    targets = {k: (s if s >= n_max else max(s, t)) for k, s in sizes.items()}
    return keys, sizes, targets


@st.composite
def _category_extras(draw):
    frame = draw(st.booleans())
    columns = draw(st.sampled_from(["cat", ["cat", "f0"], [1], [1, 2]]))
    return {
        "frame": frame,
        "columns": columns,
        "nan_cat": draw(st.booleans()),
        "str_cat": draw(st.booleans()),
    }


def _fit_category_extras(data, extra):
    """Resolve the drawn grouping columns against this data set.

    Columns the data lack are dropped; without a data frame, labels become
    positions.
    """
    extra = dict(extra)
    cols = extra["columns"]
    single = isinstance(cols, (str, int))
    items = [c for c in ([cols] if single else cols)
             if _category_positions([c])[0] < data.X.shape[1]] or ["id"]
    if not extra["frame"]:
        items = _category_positions(items)
    extra["columns"] = items[0] if single else items
    return extra


@dataclass(frozen=True)
class Adapter:
    name: str
    call: object
    modes: tuple
    any_case: bool  # accepts the modes in any letter case
    factors: st.SearchStrategy
    extras: st.SearchStrategy
    n_out: object  # (data, X_in, factor, mode, extra) -> documented row count
    prepare: object = _identity_prepare
    fit_extras: object = staticmethod(lambda data, extra: extra)
    bad_modes: tuple = ()
    bad_kinds: tuple = ()  # besides _COMMON_BAD (and "bad_extra")
    checking_modes: tuple = ()  # modes that must reject (or drop) bad weights
    low_factors: tuple = (-1.5, 0.0)
    # Bad settings of the augmenter's own parameters: (changes, errors
    # allowed besides ValueError/TypeError); tried at factor 3.0 so that
    # the path that uses them is taken.
    bad_extras: tuple = ()
    kind: str = "copy"  # "copy": rows are copies; "smote": interpolations


def _round_size(n, factor):
    return max(1, int(round(n * float(factor))))


def _smote_rows(data, X_in, factor, mode, extra):
    n = data.n
    if factor == 1.0:
        return n
    n_syn = int(round(n * (factor - 1.0)))
    if n_syn == 0 or min(extra["k_neighbors"], n - 1) <= 0:
        return n
    return n + n_syn


def _histogram_rows(data, X_in, factor, mode, extra):
    return data.n if mode.lower() == "generate" else _round_size(data.n, factor)


def _resample_rows(data, X_in, factor, mode, extra):
    n_target = int(round(data.n * float(factor)))
    return max(1, n_target) if factor < 1.0 else n_target


def _category_rows(data, X_in, factor, mode, extra):
    if mode == "generate":
        return data.n
    _, _, targets = _category_targets(X_in, extra, factor)
    return sum(targets.values())


# Kinds of bad call every augmenter must refuse (see ``_bad_call``).
_COMMON_BAD = ("low_factor", "nan_factor", "inf_factor", "mode", "length", "y_3d")

ADAPTERS = [
    Adapter(
        name="gaussian",
        call=_gaussian_call,
        modes=("passthrough", "consume"),
        any_case=True,
        factors=_factors(0.05, 4.0, [0.5, 1.0, 1.5, 2.5, 1.04, 0.01]),
        extras=st.fixed_dictionaries({
            "X_std": st.sampled_from([None, 0.0, -1.0, 1e-4]),
            "y_std": st.sampled_from([None, 0.0, 1e-4]),
            "rel_std": st.booleans(),
        }),
        n_out=lambda data, X_in, f, mode, extra: _round_size(data.n, f),
        bad_modes=("generate",),
        bad_kinds=(
            "nan_X", "inf_X", "nan_y", "inf_y", "neg_weight", "X_1d", "empty", "bad_seed"
        ),
        checking_modes=("consume",),
        bad_extras=(({"y_std": "a"}, ()), ({"X_std": "a"}, ())),
    ),
    Adapter(
        name="smote",
        call=_smote_call,
        modes=("passthrough", "consume"),
        any_case=True,
        factors=_factors(1.0, 4.0, [1, 1.0, 1.25, 1.5, 2.0]),
        extras=st.fixed_dictionaries({
            "k_neighbors": st.integers(0, 6),
            "extrapolation": st.sampled_from([0.0, None, 0.3, -0.5]),
            "distance_weights": st.booleans(),
        }),
        n_out=_smote_rows,
        bad_modes=("generate",),
        # A random_state is only checked on the paths that draw.
        bad_kinds=("nan_X", "inf_X", "nan_y", "inf_y", "neg_weight", "X_1d", "empty"),
        checking_modes=("consume",),
        low_factors=(-1.5, 0.0, 0.5),
        bad_extras=(
            ({"distance_weights": np.ones(9), "k_neighbors": 3}, ()),
            ({"algorithm": "bogus", "k_neighbors": 3}, ()),
        ),
        kind="smote",
    ),
    Adapter(
        name="histogram",
        call=_histogram_call,
        modes=("passthrough", "generate"),
        any_case=True,
        factors=_factors(0.05, 4.0, [0.5, 1.0, 1.5, 2.5, 0.01]),
        extras=st.fixed_dictionaries({
            "n_bins": st.sampled_from(["auto", 3, 10]),
            "smoothing_coeff": st.sampled_from([1.0, 0.5, 0.0]),
            "target": st.sampled_from(["y", "x", "xy", "XY"]),
            "agg": st.sampled_from(["geometric", "mean", "max"]),
        }),
        n_out=_histogram_rows,
        bad_modes=("consume",),
        # y is binned only for some targets and sizes: NaN in y is not
        # rejected on every path, so only X is tested for non-finite values.
        # An empty input is answered with empty arrays and a warning.
        bad_kinds=("nan_X", "inf_X", "X_1d", "bad_seed"),
        bad_extras=(
            ({"target": "z"}, ()),
            ({"agg": "median", "target": "xy"}, ()),
            ({"n_bins": "bogus"}, ()),
            ({"n_bins": 0}, ()),
            ({"smoothing_coeff": -1.0}, ()),
        ),
    ),
    Adapter(
        name="resample",
        call=_resample_call,
        modes=("passthrough", "consume"),
        any_case=True,
        factors=_factors(0.05, 4.0, [0.5, 1.0, 1.5, 2.5, 1.05, 0.01]),
        extras=st.just({}),
        n_out=_resample_rows,
        bad_modes=("generate",),
        bad_kinds=(
            "nan_X", "inf_X", "nan_y", "inf_y", "neg_weight", "X_1d", "empty", "bad_seed"
        ),
        checking_modes=("consume",),
    ),
    Adapter(
        name="category_balance",
        call=_category_call,
        modes=("passthrough", "generate"),
        any_case=False,  # validated against the exact option strings
        factors=_factors(0.05, 3.0, [0.5, 1.0, 1.1, 2.0, 0.95]),
        extras=_category_extras(),
        n_out=_category_rows,
        prepare=_category_prepare,
        fit_extras=_fit_category_extras,
        bad_modes=("consume", "Passthrough"),
        # NaN is allowed in X (it forms its own group); infinity is not.
        bad_kinds=("inf_X", "nan_y", "inf_y", "neg_weight", "empty", "bad_seed"),
        checking_modes=("generate",),
        bad_extras=(
            ({"columns": "nope"}, ()),
            # A column position out of range is an IndexError by design.
            ({"columns": [9]}, (IndexError,)),
        ),
    ),
]
ADAPTER_IDS = [a.name for a in ADAPTERS]


# --------------------------------------------------------------------------
# Helpers


def _quiet_call(adapter, X, y, sw, factor, mode, shuffle, seed, extra):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        warnings.simplefilter("ignore", RuntimeWarning)
        return adapter.call(X, y, sw, factor, mode, shuffle, seed, extra)


def _apply_layout(a, layout):
    """The caller's array in another memory layout, read-only, or as lists."""
    if not isinstance(a, np.ndarray):
        return a
    if layout == "list":
        return a.tolist()
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "strided":  # a non-contiguous view of a larger array
        return np.repeat(a, 2, axis=0)[::2]
    if layout == "readonly":
        a = a.copy()
        a.setflags(write=False)
    return a


def _snapshot(obj):
    if obj is None:
        return None
    if isinstance(obj, list):
        return copy.deepcopy(obj)
    if isinstance(obj, (pd.DataFrame, pd.Series)):
        return obj.copy(deep=True)
    return np.array(obj, copy=True)


def _assert_unchanged(before, after):
    if before is None:
        assert after is None
    elif isinstance(before, list):
        assert after == before
    elif isinstance(before, pd.DataFrame):
        pd.testing.assert_frame_equal(after, before, check_exact=True)
    elif isinstance(before, pd.Series):
        pd.testing.assert_series_equal(after, before, check_exact=True)
    else:
        assert after.dtype == before.dtype and after.shape == before.shape
        np.testing.assert_array_equal(after, before)


def _as_float(a):
    """Float values of an array or frame (text categories hold digits)."""
    return np.asarray(a, dtype=object).astype(np.float64)


def _rows_close(a, b, tol):
    """Row-wise equality (NaN equal to NaN) within an absolute tolerance."""
    a, b = _as_float(a), _as_float(b)
    both_nan = np.isnan(a) & np.isnan(b)
    with np.errstate(invalid="ignore"):
        close = np.abs(a - b) <= tol
    return np.all(close | both_nan, axis=-1)


def _same_output(first, second):
    for a, b in zip(first, second):
        if a is None or b is None:
            assert a is None and b is None
            continue
        if isinstance(a, (pd.DataFrame, pd.Series)):
            _assert_unchanged(a, b)  # same type, labels and values
        elif a.dtype == object:
            assert a.shape == b.shape
            assert pd.DataFrame(a.reshape(len(a), -1)).equals(pd.DataFrame(b.reshape(len(b), -1)))
        else:
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)


def _noise_tolerance(std, rel, values):
    """Per-cell bound on Gaussian noise: 8 standard deviations."""
    if std is None or std <= 0:
        return np.zeros_like(values)
    scale = np.abs(values) if rel else np.ones_like(values)
    return 8.0 * std * scale + 1e-9


def _copy_sources(data, X_in, X_out, y_out, adapter, extra):
    """Input position of every output row; its features and targets match it."""
    X_in_f = _as_float(X_in)
    X_out_f = _as_float(X_out)
    ids = X_out_f[:, 0]
    rid = np.rint(ids)
    assert np.all(np.abs(ids - rid) <= 0.25), "row ids were changed"
    assert np.all((rid >= 0) & (rid < data.n)), "unknown row id"
    src = data.pos_of_id[rid.astype(int)]

    X_std = extra.get("X_std")
    y_std = extra.get("y_std")
    rel = extra.get("rel_std", False)
    x_tol = _noise_tolerance(X_std, rel, X_in_f[src])
    assert np.all(_rows_close(X_out_f, X_in_f[src], x_tol)), "features do not follow row id"
    y_in = _as_float(data.y2d)
    y_got = _as_float(y_out).reshape(len(src), -1)
    y_tol = _noise_tolerance(y_std, rel, y_in[src])
    assert np.all(_rows_close(y_got, y_in[src], y_tol)), "targets do not follow row id"
    exact = _rows_close(X_out_f, X_in_f[src], 0.0) & _rows_close(y_got, y_in[src], 0.0)
    return src, exact


def _smote_sources(data, X_out, y_out, w_out, extra):
    """Check each output row is an input row or an interpolation of two.

    Returns the input position of every output row that is an exact input
    row (-1 for synthetic rows).
    """
    X_in = _as_float(data.X)
    y_in = _as_float(data.y2d)
    X_out = _as_float(X_out)
    y_out = _as_float(y_out).reshape(X_out.shape[0], -1)
    e = extra["extrapolation"]
    lo, hi = (-e / 2.0, 1.0 + e / 2.0) if (e and e > 0.0) else (0.0, 1.0)
    ids = X_in[:, 0]
    diff = ids[None, :] - ids[:, None]  # id_j - id_i
    np.fill_diagonal(diff, np.nan)
    w_in = None if data.sw is None else _as_float(data.sw)
    src = np.full(X_out.shape[0], -1)
    for r in range(X_out.shape[0]):
        rid = X_out[r, 0]
        if rid == np.rint(rid) and 0 <= rid < data.n:
            pos = data.pos_of_id[int(rid)]
            if np.array_equal(X_out[r], X_in[pos]) and np.array_equal(y_out[r], y_in[pos]):
                src[r] = pos
                if w_out is not None and w_in is not None:
                    assert w_out[r] == w_in[pos], "input row lost its weight"
                continue
        with np.errstate(invalid="ignore", divide="ignore"):
            a = (rid - ids[:, None]) / diff  # factor if the parents were (i, j)
            pred_X = X_in[:, None, :] + a[..., None] * (X_in[None, :, :] - X_in[:, None, :])
            pred_y = y_in[:, None, :] + a[..., None] * (y_in[None, :, :] - y_in[:, None, :])
            ok = np.all(np.isclose(pred_X, X_out[r], rtol=1e-9, atol=1e-9), axis=-1)
            ok &= np.all(np.isclose(pred_y, y_out[r], rtol=1e-9, atol=1e-9), axis=-1)
            ok &= (a >= lo - 1e-9) & (a <= hi + 1e-9)
            if w_out is not None and w_in is not None:
                ac = np.clip(a, 0.0, 1.0)
                pred_w = (1.0 - ac) * w_in[:, None] + ac * w_in[None, :]
                ok &= np.isclose(pred_w, w_out[r], rtol=1e-9, atol=1e-9)
        assert ok.any(), f"output row {r} is no interpolation of two input rows"
    return src


def _check_structure(adapter, data, mode, factor, n_out, src, exact):
    """Which input rows the documented path keeps (ids of exact copies)."""
    n = data.n
    kept = np.unique(src[exact])
    name = adapter.name
    if name == "smote":
        assert len(kept) == n, "an input row is missing"
        return
    if name == "category_balance":
        assert np.all(exact)
        assert len(kept) == n, "an input row is missing"
        if mode == "generate":
            assert np.array_equal(src, np.arange(n)), "generate reordered the rows"
        return
    if name == "histogram" and mode.lower() == "generate":
        if _round_size(n, factor) != n:
            assert np.array_equal(src, np.arange(n)), "generate reordered the rows"
            assert np.all(exact)
            return
        # Without a change of size "generate" only permutes (or keeps) rows.
    if n_out == n:
        assert np.array_equal(np.sort(src), np.arange(n)), "not a permutation of the rows"
        assert np.all(exact), "rows changed at unchanged size"
    elif n_out < n:
        assert len(np.unique(src)) == n_out, "shrinking repeated a row"
        assert np.all(exact)
    elif name in ("gaussian", "histogram"):
        assert len(kept) == n, "growing lost an input row"


def _check_weights(adapter, data, X_in, mode, factor, extra, n_out, src, w_out):
    m = mode.lower()
    sw = data.sw
    if m == "consume":
        assert w_out is not None and w_out.shape == (n_out,)
        assert np.all(w_out == 1.0)
        return
    if adapter.name == "category_balance":
        if m == "passthrough":
            assert w_out is None
            return
        keys, sizes, targets = _category_targets(X_in, extra, factor)
        n_max = max(sizes.values())
        expected = np.array([
            targets[k] / sizes[k] if sizes[k] < n_max else 1.0 for k in keys
        ])
        if sw is not None:
            expected = expected * _as_float(sw)
        np.testing.assert_allclose(w_out, expected, rtol=1e-12)
        return
    if adapter.name == "histogram" and m == "generate" and _round_size(data.n, factor) != data.n:
        assert w_out is not None and w_out.shape == (data.n,)
        assert np.all(w_out >= 0)
        np.testing.assert_allclose(w_out.sum(), _round_size(data.n, factor), rtol=1e-9)
        return
    # Weights that follow their rows (SMOTE rows were checked with theirs).
    if sw is None:
        assert w_out is None
        return
    assert w_out is not None and np.shape(w_out) == (n_out,)
    if adapter.kind == "copy":
        np.testing.assert_array_equal(_as_float(w_out), _as_float(sw)[src])


# --------------------------------------------------------------------------
# Properties of valid calls


def _check_aligned(adapter, data, factor, mode, extra, shuffle, seed,
                   seeded_generator=False, layout="C"):
    """One call of ``adapter``: aligned output of the documented size, inputs
    untouched, the same output again with the same seed."""
    X, y = adapter.prepare(data, extra)
    X, y, sw = (_apply_layout(a, layout) for a in (X, y, data.sw))
    before = [_snapshot(X), _snapshot(y), _snapshot(sw)]
    rs = np.random.RandomState(seed) if seeded_generator else seed
    out = _quiet_call(adapter, X, y, sw, factor, mode, shuffle, rs, extra)
    for b, a in zip(before, (X, y, sw)):
        _assert_unchanged(b, a)

    X_out, y_out, w_out = out
    X_in = np.asarray(X)
    n_out = adapter.n_out(data, X_in, factor, mode, extra)
    assert np.shape(X_out) == (n_out, data.X.shape[1])
    assert np.ndim(y_out) == data.y.ndim
    assert np.shape(y_out)[0] == n_out
    assert np.shape(y_out)[1:] == data.y.shape[1:]
    if w_out is not None:
        assert np.shape(w_out) == (n_out,)

    if isinstance(X_out, pd.DataFrame):
        # Rows picked by position keep their labels, paired with y's.
        assert isinstance(y_out, (pd.Series, pd.DataFrame))
        assert X_out.index.equals(y_out.index)
        np.testing.assert_array_equal(X_out.index.to_numpy(), 10 * _as_float(X_out)[:, 0] + 5)

    if adapter.kind == "smote":
        passed_on = w_out is not None and mode.lower() == "passthrough"
        w_arr = _as_float(w_out) if passed_on else None
        src = _smote_sources(data, X_out, y_out, w_arr, extra)
        exact = src >= 0
    else:
        src, exact = _copy_sources(data, X_in, X_out, y_out, adapter, extra)
    _check_structure(adapter, data, mode, factor, n_out, src, exact)
    _check_weights(adapter, data, X_in, mode, factor, extra, n_out, src, w_out)

    if adapter.name == "category_balance" and mode == "passthrough":
        keys_out = _group_keys(X_out, _category_positions(extra["columns"]))
        _, _, targets = _category_targets(X_in, extra, factor)
        counts = {}
        for k in keys_out:
            counts[k] = counts.get(k, 0) + 1
        assert counts == targets

    rs = np.random.RandomState(seed) if seeded_generator else seed
    again = _quiet_call(adapter, X, y, sw, factor, mode, shuffle, rs, extra)
    _same_output(out, again)


@pytest.mark.parametrize("adapter", ADAPTERS, ids=ADAPTER_IDS)
@SETTINGS
@given(data=datasets(), draw=st.data())
def test_rows_targets_weights_stay_aligned(adapter, data, draw):
    """Aligned output of the documented size; inputs untouched; seeded."""
    factor = draw.draw(adapter.factors, label="factor")
    modes = _with_case(adapter.modes) if adapter.any_case else st.sampled_from(adapter.modes)
    mode = draw.draw(modes, label="mode")
    extra = adapter.fit_extras(data, draw.draw(adapter.extras, label="extra"))
    shuffle = draw.draw(st.booleans(), label="shuffle")
    seed = draw.draw(st.integers(0, 2**31 - 1), label="seed")
    seeded_generator = draw.draw(st.booleans(), label="generator")
    layout = draw.draw(
        st.sampled_from(["C", "fortran", "strided", "readonly", "list"]), label="layout"
    )
    _check_aligned(adapter, data, factor, mode, extra, shuffle, seed, seeded_generator, layout)


def _listed_data(cat, y_shape="1d", weights=True, x_dtype=np.float64):
    """An identifiable data set whose category column is ``cat``."""
    cat = np.asarray(cat)
    n = len(cat)
    ids = np.arange(n)[::-1].copy()
    X = np.column_stack([ids, cat, np.linspace(-3.0, 5.0, n)]).astype(x_dtype)
    codes = np.column_stack([3 * ids + 7, 5 * ids + 1]).astype(np.float64)
    y = {"1d": codes[:, 0], "column": codes[:, :1], "two": codes}[y_shape]
    w_code = np.arange(1, n + 1) * 0.5
    return Data(X=X, y=y, sw=w_code[ids] if weights else None, ids=ids, w_code=w_code)


GAUSSIAN, SMOTE, HISTOGRAM, RESAMPLE, CATEGORY = ADAPTERS
_NOISE = {"X_std": 1e-4, "y_std": 1e-4, "rel_std": False}
_NO_NOISE = {"X_std": None, "y_std": None, "rel_std": False}
_SMOTE = {"k_neighbors": 5, "extrapolation": 0.3, "distance_weights": False}
_HIST = {"n_bins": "auto", "smoothing_coeff": 1.0, "target": "xy", "agg": "geometric"}
_CAT = {"frame": False, "columns": [1], "nan_cat": False, "str_cat": False}

# Edge values of the documented behaviour (row counts rounded half to even,
# shrinking to one row, no neighbours, tied or single groups) that the
# derandomized examples above never reach, run through the same checks (the
# draws of st.data() take no @example): (adapter, data, factor, mode, extra,
# shuffle).
LISTED = {
    # 10 rows at 1.04 give 10.4: back to 10 rows, only reordered
    "gaussian 10 rows at 1.04": (GAUSSIAN, _listed_data(np.zeros(10)), 1.04,
                                 "passthrough", _NOISE, True),
    "gaussian 10 rows at 0.01 shrink to 1": (GAUSSIAN, _listed_data(np.zeros(10)), 0.01,
                                             "consume", _NO_NOISE, True),
    "gaussian 1 row at 0.3 stays 1 row": (GAUSSIAN, _listed_data([0]), 0.3,
                                          "CONSUME", _NOISE, True),
    "gaussian growing passthrough without weights": (
        GAUSSIAN, _listed_data(np.zeros(6), weights=False), 2.5, "passthrough",
        dict(_NOISE, rel_std=True), True),
    "gaussian growing passthrough weights shuffled": (
        GAUSSIAN, _listed_data(np.zeros(6), "two"), 2.5, "Passthrough", _NOISE, True),
    # halves to even: 2 rows at 1.25 make none, 6 rows make 2, 5 rows at 1.5 make 2
    "smote 2 rows at 1.25": (SMOTE, _listed_data([0, 0]), 1.25, "passthrough", _SMOTE, True),
    "smote 6 rows at 1.25": (SMOTE, _listed_data(np.zeros(6)), 1.25, "passthrough",
                             _SMOTE, True),
    "smote 5 rows at 1.5": (SMOTE, _listed_data(np.zeros(5), weights=False), 1.5,
                            "passthrough", _SMOTE, False),
    "smote 1 row": (SMOTE, _listed_data([0]), 2.0, "passthrough", _SMOTE, True),
    "smote k_neighbors 0": (SMOTE, _listed_data(np.zeros(12)), 3.0, "consume",
                            dict(_SMOTE, k_neighbors=0), True),
    "smote k beyond the rows": (SMOTE, _listed_data(np.zeros(4), "column"), 3.0, "Consume",
                                dict(_SMOTE, k_neighbors=6, extrapolation=None), True),
    "smote passthrough without weights": (
        SMOTE, _listed_data(np.zeros(8), weights=False), 2.0, "PASSTHROUGH",
        dict(_SMOTE, extrapolation=-0.5, distance_weights=True), True),
    "histogram growing passthrough shuffled": (
        HISTOGRAM, _listed_data(np.zeros(7), "two"), 2.5, "passthrough", _HIST, True),
    "histogram 5 rows at 0.5": (HISTOGRAM, _listed_data(np.zeros(5)), 0.5, "passthrough",
                                dict(_HIST, target="XY"), True),
    "histogram 1 row at 1.4": (HISTOGRAM, _listed_data([0]), 1.4, "generate", _HIST, True),
    "histogram 1 row at 2.5": (HISTOGRAM, _listed_data([0]), 2.5, "Passthrough", _HIST, True),
    "histogram generate 4 rows at 2.0": (HISTOGRAM, _listed_data(np.zeros(4)), 2.0,
                                         "generate", _HIST, False),
    "histogram generate 10 rows at 0.5": (HISTOGRAM, _listed_data(np.zeros(10)), 0.5,
                                          "GENERATE", dict(_HIST, agg="mean"), True),
    "resample unchanged size shuffled": (RESAMPLE, _listed_data(np.zeros(6)), 1.0,
                                         "passthrough", {}, True),
    "resample 5 rows at 0.5": (RESAMPLE, _listed_data(np.zeros(5)), 0.5, "passthrough",
                               {}, True),
    "resample 7 rows at 0.5": (RESAMPLE, _listed_data(np.zeros(7)), 0.5, "Consume", {}, False),
    "resample 3 rows at 1.5": (RESAMPLE, _listed_data(np.zeros(3)), 1.5, "passthrough",
                               {}, True),
    "resample 1 row at 0.5": (RESAMPLE, _listed_data([0]), 0.5, "passthrough", {}, True),
    "resample 10 rows at 1.05": (RESAMPLE, _listed_data(np.zeros(10)), 1.05, "passthrough",
                                 {}, True),
    "category groups of 6, 3, 1": (CATEGORY, _listed_data(np.repeat([0, 1, 2], [6, 3, 1])),
                                   1.0, "passthrough", _CAT, False),
    "category groups of 6, 3, 1, generate": (
        CATEGORY, _listed_data(np.repeat([0, 1, 2], [6, 3, 1])), 1.0, "generate", _CAT, True),
    "category groups of 10, 4, 7 at 0.5": (
        CATEGORY, _listed_data(np.repeat([0, 1, 2], [10, 4, 7])), 0.5, "passthrough",
        _CAT, True),
    "category groups of 10, 3 at 2.0": (
        CATEGORY, _listed_data(np.repeat([0, 1], [10, 3]), "column"), 2.0, "passthrough",
        dict(_CAT, frame=True, columns="cat"), True),
    "category tied largest groups": (
        CATEGORY, _listed_data([0, 1, 0, 1, 2]), 2.0, "passthrough", _CAT, False),
    "category single group": (CATEGORY, _listed_data(np.zeros(5)), 1.5, "generate", _CAT,
                              False),
    "category 50 and 20 rows at 1.1": (
        CATEGORY, _listed_data(np.repeat([0, 1], [50, 20]), weights=False), 1.1,
        "passthrough", dict(_CAT, nan_cat=True), True),
}


@pytest.mark.parametrize("case", list(LISTED))
def test_listed_edge_values_stay_aligned(case):
    adapter, data, factor, mode, extra, shuffle = LISTED[case]
    _check_aligned(adapter, data, factor, mode, extra, shuffle, seed=0)


# --------------------------------------------------------------------------
# Bad inputs


def _bad_kinds(adapter):
    return _COMMON_BAD + adapter.bad_kinds + (("bad_extra",) if adapter.bad_extras else ())


def _bad_call(adapter, kind, data, draw):
    """Build one bad call of ``kind`` to ``adapter`` from ``data``; return its arguments."""
    factor = draw.draw(adapter.factors, label="factor")
    mode = draw.draw(st.sampled_from(adapter.modes), label="mode")
    extra = draw.draw(adapter.extras, label="extra")
    if "frame" in extra:  # plain arrays here, so that cells can be spoilt
        extra = dict(extra, frame=False)
    extra = adapter.fit_extras(data, extra)
    X, y = adapter.prepare(data, extra)
    X, y = np.array(X, copy=True), np.array(y, copy=True)
    sw = data.sw
    n = data.n
    seed, more_errors = 0, ()

    if kind == "neg_weight":
        mode = draw.draw(st.sampled_from(adapter.checking_modes), label="checking mode")
        sw = data.w_code[data.ids].copy()
        sw[draw.draw(st.integers(0, n - 1), label="row")] = -1.0
    elif kind in ("nan_X", "inf_X", "nan_y", "inf_y"):
        value = np.nan if kind.startswith("nan") else draw.draw(st.sampled_from([np.inf, -np.inf]))
        target = X if kind.endswith("X") else y
        target = target.astype(np.float64)
        flat = target.reshape(-1)
        flat[draw.draw(st.integers(0, flat.size - 1), label="cell")] = value
        if kind.endswith("X"):
            X = target
        else:
            y = target
    elif kind == "low_factor":
        factor = draw.draw(st.sampled_from(adapter.low_factors), label="low factor")
    elif kind == "nan_factor":
        factor = float("nan")
    elif kind == "inf_factor":
        factor = float("inf")
    elif kind == "mode":
        mode = draw.draw(st.sampled_from(("bogus", "", None, "weights") + adapter.bad_modes))
    elif kind == "length":
        y = y[:-1] if n > 1 else np.concatenate([y, y])
    elif kind == "y_3d":
        y = y.reshape(n, -1, 1)
    elif kind == "X_1d":
        X = X[:, 0]
    elif kind == "empty":
        X, y, sw = X[:0], y[:0], None
    elif kind == "bad_seed":
        seed = "seed"
    elif kind == "bad_extra":
        changes, more_errors = draw.draw(st.sampled_from(adapter.bad_extras), label="bad extra")
        extra = dict(extra, **changes)
        factor = 3.0
        if adapter.kind == "smote":
            assume(n >= 2)  # a single row is returned before any neighbour search
    return X, y, sw, factor, mode, extra, seed, more_errors


# Every kind of bad call of every augmenter, each with drawn details.
BAD_CASES = [(a, kind) for a in ADAPTERS for kind in _bad_kinds(a)]


@pytest.mark.parametrize(
    "adapter, kind", BAD_CASES, ids=[f"{a.name}-{kind}" for a, kind in BAD_CASES]
)
@settings(SETTINGS, max_examples=10)
@given(data=datasets(max_rows=12), draw=st.data())
def test_bad_inputs_raise_value_or_type_error(adapter, kind, data, draw):
    """A clean ValueError/TypeError with a message, never silent misuse."""
    X, y, sw, factor, mode, extra, seed, more_errors = _bad_call(adapter, kind, data, draw)
    shuffle = draw.draw(st.booleans(), label="shuffle")
    before = [_snapshot(X), _snapshot(y), _snapshot(sw)]
    errors = (ValueError, TypeError) + more_errors
    try:
        out = _quiet_call(adapter, X, y, sw, factor, mode, shuffle, seed, extra)
    except errors as exc:
        assert str(exc).strip(), f"{type(exc).__name__} without a message"
    else:
        # Only weights that are dropped or replaced may go unchecked: no
        # bad weight value may come out as if it belonged to a row.
        assert kind == "neg_weight", f"{kind} was accepted"
        _assert_no_weights_passed_on(out)
    for b, a in zip(before, (X, y, sw)):
        _assert_unchanged(b, a)


def _assert_no_weights_passed_on(out):
    """Unchecked weights may only be dropped (None) or replaced by ones."""
    w_out = out[2]
    assert w_out is None or (
        len(w_out) == np.shape(out[0])[0] and np.all(np.asarray(w_out) == 1.0)
    ), "bad weights came out"


MODE_CASES = [(a, m) for a in ADAPTERS for m in a.modes]


@pytest.mark.parametrize(
    "adapter, mode", MODE_CASES, ids=[f"{a.name}-{m}" for a, m in MODE_CASES]
)
@SETTINGS
@given(data=datasets(max_rows=12), draw=st.data())
def test_wrong_length_weights_never_misalign(adapter, data, mode, draw):
    """Weights of another length raise, or are dropped or replaced by ones."""
    n = data.n
    factor = draw.draw(adapter.factors, label="factor")
    extra = draw.draw(adapter.extras, label="extra")
    extra = adapter.fit_extras(data, extra)
    X, y = adapter.prepare(data, extra)
    shape = draw.draw(
        st.sampled_from([(n + 1,), (n + 3,), ()] + ([(n - 1,)] if n > 1 else [])),
        label="weight shape",
    )
    # Never 1.0, so that weights passed on silently would show.
    sw = np.float64(2.0) if shape == () else np.arange(2.0, 2.0 + shape[0])
    shuffle = draw.draw(st.booleans(), label="shuffle")
    before = _snapshot(sw)
    try:
        out = _quiet_call(adapter, X, y, sw, factor, mode, shuffle, 0, extra)
    except (ValueError, TypeError) as exc:
        assert str(exc).strip(), f"{type(exc).__name__} without a message"
    else:
        _assert_no_weights_passed_on(out)
    _assert_unchanged(before, sw)
