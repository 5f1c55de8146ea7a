"""Tests of the category-balance augmenter, its grouping and its meta-estimators."""

import math
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from numpy.testing import assert_array_equal
from sklearn import config_context
from sklearn.base import ClassifierMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.utils._param_validation import InvalidParameterError

from dorvel.augmentation import (
    CategoryBalanceAugmentedClassifier,
    CategoryBalanceAugmentedRegressor,
    category_balance_augment,
)
from dorvel.augmentation._category_balance_augmentation import (
    _NAN_GROUP,
    _as_numpy_2d,
    _compute_group_indices,
    _is_nan_scalar,
    _missing_mask,
    _resolve_columns_and_groups,
)
from dorvel.metrics import make_categorical_balanced_scorer


# --------------------------------------------------------------------------
# helpers


def _grouped_data(sizes, n_features=2):
    """X whose column 0 is the group number, rows grouped in order; y = row."""
    labels = np.repeat(np.arange(len(sizes)), sizes)
    n = labels.size
    X = np.column_stack([labels] + [np.arange(n) * (j + 1.0) for j in range(1, n_features)])
    return X.astype(float), np.arange(n, dtype=float)


def _reference_passthrough(groups, seed, shuffle):
    """Independent replay of the documented draws on ``RandomState(seed)``.

    ``groups`` is a list of (row positions, target) in first-appearance order.
    """
    rng = np.random.RandomState(seed)
    out = []
    for rows, target in groups:
        out.extend(rows)
        if target > len(rows):
            out.extend(rng.choice(rows, size=target - len(rows), replace=True))
    out = np.asarray(out, dtype=int)
    if shuffle:
        out = out[rng.permutation(len(out))]
    return out


# --------------------------------------------------------------------------
# column and group resolution


def test_single_label_on_frame():
    df = pd.DataFrame({"a": [1.0, 2.0, 1.0], "b": ["x", "y", "x"]})
    names, indexes, keys = _resolve_columns_and_groups(df, "b")
    assert names == ["b"]
    assert indexes == [1] and type(indexes[0]) is int
    assert keys.dtype == object and keys.shape == (3,)
    assert list(keys) == [("x",), ("y",), ("x",)]


def test_label_mode_treats_integers_as_labels():
    df = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    with pytest.raises(KeyError):
        _resolve_columns_and_groups(df, ["a", 0])
    df2 = pd.DataFrame({"a": [1, 2], 0: [3, 4]})
    names, indexes, keys = _resolve_columns_and_groups(df2, ["a", 0])
    assert names == ["a", "0"] and indexes == [0, 1]
    assert list(keys) == [(1, 3), (2, 4)]


def test_integers_on_frame_are_positions():
    df = pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=[10, 20, 30])
    names, indexes, keys = _resolve_columns_and_groups(df, [2, 0])
    assert names == ["30", "10"]
    assert indexes == [2, 0]
    assert list(keys) == [(3, 1), (6, 4)]
    with pytest.raises(IndexError, match="columns index out of bounds"):
        _resolve_columns_and_groups(df, 3)
    with pytest.raises(IndexError, match="columns index out of bounds"):
        _resolve_columns_and_groups(df, [10])


@pytest.mark.parametrize(
    "spec, expected",
    [
        ("1", [1]),
        (np.int64(1), [1]),
        ([2.0], [2]),
        ([np.int64(2), 0], [2, 0]),
        ([2], [2]),
        ((1, 1), [1, 1]),
        (np.array([0, 2]), [0, 2]),
        # a 0-d array stands for the value it holds
        ([np.array(2), np.array(0.0)], [2, 0]),
    ],
)
def test_position_conversions(spec, expected):
    X = np.arange(12).reshape(4, 3)
    names, indexes, keys = _resolve_columns_and_groups(X, spec)
    assert names is None
    assert indexes == expected
    assert all(type(i) is int for i in indexes)
    assert list(keys) == [tuple(X[i, expected]) for i in range(4)]


@pytest.mark.parametrize(
    "spec, error",
    [
        ([-1], IndexError),
        ([3], IndexError),
        ([0, 5, "x"], ValueError),  # int() of every item runs before bounds
        ("a", ValueError),
        (2.5, TypeError),
        ([object()], TypeError),
    ],
)
def test_position_errors(spec, error):
    X = [[1, 2, 3], [4, 5, 6]]
    with pytest.raises(error):
        _resolve_columns_and_groups(X, spec)


_NOT_COLUMNS = r"^columns must be a column label, a column position or a list of them, got "
_NOT_A_POSITION = "^columns positions must be integers, got "


def _resolve(X, columns):
    return _resolve_columns_and_groups(X, columns)


def _augment(X, columns):
    return category_balance_augment(X, np.arange(4.0), columns=columns)


def _fit(cls):
    return lambda X, columns: cls(LinearRegression(), columns=columns).fit(X, [0, 1, 0, 1])


def _score(X, columns):
    model = LinearRegression().fit(X, np.arange(4.0))
    scorer = make_categorical_balanced_scorer(lambda t, p, **kw: 0.0, columns=columns)
    scorer(model, X, np.arange(4.0))


_NUMBERS = np.arange(12.0).reshape(4, 3)
_FRAME = pd.DataFrame(_NUMBERS, columns=["a", "b", "c"])


@pytest.mark.parametrize("entry", [_resolve, _augment, _fit(CategoryBalanceAugmentedRegressor),
                                   _fit(CategoryBalanceAugmentedClassifier), _score],
                         ids=["resolve", "augment", "regressor", "classifier", "scorer"])
@pytest.mark.parametrize("X, columns, error, message", [
    (_NUMBERS, [None], TypeError, _NOT_A_POSITION + "None$"),
    (_NUMBERS, [(0,)], TypeError, _NOT_A_POSITION + r"\(0,\)$"),
    (_NUMBERS, ["x"], ValueError, _NOT_A_POSITION + "'x'$"),
    (_NUMBERS, [np.array(1.5)], ValueError, _NOT_A_POSITION + "1.5$"),
    (_NUMBERS, [[0]], TypeError, _NOT_COLUMNS + r"\[\[0\]\]$"),
    (_NUMBERS, [0, np.array([1, 2])], TypeError, _NOT_COLUMNS),
    (_NUMBERS, [np.array([[0]])], TypeError, _NOT_COLUMNS),
    (_NUMBERS, np.array([[0]]), TypeError, _NOT_COLUMNS),
    (_NUMBERS, np.array([[0, 1], [1, 2]]), TypeError, _NOT_COLUMNS),
    # labels must be hashable too
    (_FRAME, ["a", ["b"]], TypeError, _NOT_COLUMNS),
    (_FRAME, ["a", np.array(["b", "c"])], TypeError, _NOT_COLUMNS),
], ids=["None", "tuple", "word", "0-d fraction", "list", "1-d array", "2-d array item",
        "2-d", "2-d pairs", "label list", "label array"])
def test_items_that_are_no_column_are_refused_by_name(entry, X, columns, error, message):
    with pytest.raises(error, match=message):
        entry(X, columns)


def test_last_position_accepted():
    names, indexes, _ = _resolve_columns_and_groups([[1, 2, 3]], 2)
    assert indexes == [2]


def test_no_rows():
    names, indexes, keys = _resolve_columns_and_groups(np.empty((0, 2)), [1])
    assert keys.shape == (0,) and keys.dtype == object
    assert _compute_group_indices(keys) == {}


def test_repeated_item_not_merged():
    df = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    names, indexes, keys = _resolve_columns_and_groups(df, ["a", "a"])
    assert names == ["a", "a"] and indexes == [0, 0]
    assert list(keys) == [(1, 1), (2, 2)]


@pytest.mark.parametrize("X", [[3.0, 1.0, 3.0], np.array([3.0, 1.0, 3.0]), pd.Series([3.0, 1.0, 3.0])])
def test_one_dimensional_x(X):
    _, indexes, keys = _resolve_columns_and_groups(X, 0)
    assert list(keys) == [(3.0,), (1.0,), (3.0,)]
    if not hasattr(X, "columns"):
        with pytest.raises(IndexError, match="columns index out of bounds"):
            _resolve_columns_and_groups(X, 1)


def test_missing_cells_share_the_sentinel():
    X = np.array([[1.0, np.nan], [np.nan, np.nan], [1.0, 2.0], [np.nan, 2.0]])
    _, _, keys = _resolve_columns_and_groups(X, [0, 1])
    assert keys[0] == (1.0, _NAN_GROUP)
    assert keys[1][0] is _NAN_GROUP and keys[1][1] is _NAN_GROUP
    assert keys[2] == (1.0, 2.0)
    assert keys[3][0] is _NAN_GROUP and keys[3][1] == 2.0
    _, _, keys = _resolve_columns_and_groups(X, 0)
    assert _compute_group_indices(keys) == {(1.0,): [0, 2], (_NAN_GROUP,): [1, 3]}


def test_none_is_not_missing():
    X = np.array([[None], [np.nan], [None], [float("nan")]], dtype=object)
    _, _, keys = _resolve_columns_and_groups(X, 0)
    assert _compute_group_indices(keys) == {(None,): [0, 2], (_NAN_GROUP,): [1, 3]}


def test_not_a_time_is_missing():
    X = np.array(["2020-01-01", "NaT", "2020-01-01", "NaT"], dtype="datetime64[ns]")
    _, _, keys = _resolve_columns_and_groups(X, 0)
    groups = _compute_group_indices(keys)
    assert list(groups.values()) == [[0, 2], [1, 3]]
    assert list(groups)[1] == (_NAN_GROUP,)


@pytest.mark.parametrize(
    "values",
    [
        pd.Series(["a", None, "b", None, "a"], dtype=pd.StringDtype(na_value=np.nan)),
        pd.array([1, None, 2, None, 1], dtype="Int64"),
        pd.array([True, None, False, None, True], dtype="boolean"),
        pd.array(["a", None, "b", None, "a"], dtype="string"),
        pd.Categorical(["a", None, "b", None, "a"]),
        pd.Series(["a", pd.NA, "b", np.nan, "a"], dtype=object),
        pd.array([1.5, None, 2.5, None, 1.5], dtype="Float64"),
    ],
    ids=["str", "Int64", "boolean", "string", "category", "object-NA", "Float64"],
)
def test_pandas_missing_cells_join_one_group(values):
    df = pd.DataFrame({"g": values, "h": ["u", "v", "u", "v", "u"], "x": np.arange(5.0)})
    _, _, keys = _resolve_columns_and_groups(df, "g")
    assert list(_compute_group_indices(keys).values()) == [[0, 4], [1, 3], [2]]
    assert keys[1] == (_NAN_GROUP,) and keys[3] == (_NAN_GROUP,)
    _, _, keys = _resolve_columns_and_groups(df, ["h", "g"])
    assert list(_compute_group_indices(keys).values()) == [[0, 4], [1, 3], [2]]
    # Position mode over the whole frame reaches the same groups.
    _, _, keys = _resolve_columns_and_groups(df, [0])
    assert list(_compute_group_indices(keys).values()) == [[0, 4], [1, 3], [2]]


def test_false_is_not_missing():
    col = np.array([False, np.False_, pd.NA, True, np.True_], dtype=object)
    assert_array_equal(_missing_mask(col), [False, False, True, False, False])


def test_cell_without_truth_value_propagates():
    X = np.empty((2, 1), dtype=object)
    X[0, 0] = np.array([1.0, 2.0])
    X[1, 0] = 1.0
    with pytest.raises(ValueError):
        _resolve_columns_and_groups(X, 0)


class _RaisingCompare:
    def __ne__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = object.__hash__


def test_raising_comparison_counts_as_present():
    cell = _RaisingCompare()
    assert _is_nan_scalar(cell) is False
    X = np.array([[cell], [np.nan]], dtype=object)
    _, _, keys = _resolve_columns_and_groups(X, 0)
    assert keys[0] == (cell,) and keys[1] == (_NAN_GROUP,)


def test_is_nan_scalar_and_as_numpy_2d():
    assert _is_nan_scalar(float("nan"))
    assert not _is_nan_scalar("nan")
    assert _is_nan_scalar(pd.NA) is True
    assert not _is_nan_scalar(False)
    a = np.zeros((2, 2))
    assert _as_numpy_2d(a) is a
    assert _as_numpy_2d([1, 2, 3]).shape == (3, 1)


def test_group_indices_first_appearance():
    groups = _compute_group_indices([("b",), ("a",), ("b",), (1,), (1.0,)])
    assert list(groups.items()) == [(("b",), [0, 2]), (("a",), [1]), ((1,), [3, 4])]
    with pytest.raises(TypeError):
        _compute_group_indices([([1],)])


_CELLS = [np.nan, None, "a", 1, 1.0, pd.NA, True, False, np.False_, np.True_, pd.NaT, np.float64("nan")]


@settings(max_examples=25, deadline=None)
@given(st.lists(st.sampled_from(_CELLS), min_size=0, max_size=30))
def test_vectorised_mask_matches_cell_by_cell(cells):
    col = np.empty(len(cells), dtype=object)
    col[:] = cells
    expected = [bool(_is_nan_scalar(c)) for c in cells]
    assert _missing_mask(col).tolist() == expected


def test_input_not_modified():
    X = np.array([[1.0, np.nan], [2.0, 3.0]])
    before = X.copy()
    df = pd.DataFrame({"a": ["x", None], "b": [1.0, np.nan]})
    df_before = df.copy()
    _resolve_columns_and_groups(X, [1, 0])
    _resolve_columns_and_groups(df, ["a", "b"])
    assert_array_equal(X, before)
    pd.testing.assert_frame_equal(df, df_before)


# --------------------------------------------------------------------------
# category_balance_augment


@pytest.mark.parametrize(
    "sizes, strength, targets, weights",
    [
        ([6, 3, 1], 1.0, [6, 6, 6], [1.0, 2.0, 6.0]),
        ([10, 4, 7], 0.5, [10, 5, 7], [1.0, 1.25, 1.0]),
        ([10, 3], 2.0, [10, 20], [1.0, 20 / 3]),
        ([4, 2, 4], 3.0, [4, 12, 4], [1.0, 6.0, 1.0]),  # tied largest groups stay
        ([50, 20], 1.1, [50, 56], [1.0, 2.8]),  # ceiling of 55.00000000000001
        ([10, 9], 0.95, [10, 10], [1.0, 10 / 9]),
        ([5], 3.0, [5], [1.0]),
    ],
)
@pytest.mark.parametrize("shuffle", [False, True])
def test_targets_draws_and_weights(sizes, strength, targets, weights, shuffle):
    X, y = _grouped_data(sizes)
    starts = np.cumsum([0] + sizes[:-1])
    groups = [(list(range(s, s + n)), t) for s, n, t in zip(starts, sizes, targets)]
    X_out, y_out, sw = category_balance_augment(
        X, y, columns=0, balance_strength=strength, shuffle=shuffle, random_state=3
    )
    expected = _reference_passthrough(groups, 3, shuffle)
    assert sw is None
    assert len(X_out) == sum(targets)
    assert_array_equal(X_out, X[expected])
    assert_array_equal(y_out, y[expected])

    X_gen, y_gen, w = category_balance_augment(
        X, y, columns=0, balance_strength=strength, sample_weight_mode="generate"
    )
    assert X_gen.shape == X.shape
    assert_array_equal(y_gen, y)
    assert w.dtype == np.float64
    np.testing.assert_allclose(w, np.repeat(weights, sizes))


def test_grouping_without_additions_reorders_rows():
    X = np.array([["a", 0], ["b", 1], ["a", 2], ["b", 3]], dtype=object)
    y = np.array([0.0, 1.0, 2.0, 3.0])
    X_out, y_out, _ = category_balance_augment(X, y, columns=0, shuffle=False)
    assert_array_equal(y_out, [0.0, 2.0, 1.0, 3.0])
    X_out, y_out, _ = category_balance_augment(X[[0, 2]], y[:2], columns=0, shuffle=False)
    assert_array_equal(y_out, [0.0, 1.0])


def test_first_appearance_order_of_groups():
    X = np.array([[2.0], [1.0], [2.0], [3.0], [1.0], [2.0]])
    y = np.arange(6.0)
    _, y_out, _ = category_balance_augment(X, y, columns=0, shuffle=False, random_state=0)
    groups = [([0, 2, 5], 3), ([1, 4], 3), ([3], 3)]
    assert_array_equal(y_out, _reference_passthrough(groups, 0, False))
    assert_array_equal(y_out[:5], [0, 2, 5, 1, 4])


def test_nan_group_and_validation_of_other_cells():
    X = np.array([[np.nan, 1.0], [np.nan, np.nan], [1.0, 2.0], [1.0, 3.0], [1.0, 4.0]])
    y = np.arange(5.0)
    _, _, w = category_balance_augment(X, y, columns=0, sample_weight_mode="generate")
    np.testing.assert_allclose(w, [1.5, 1.5, 1, 1, 1])
    X_inf = X.copy()
    X_inf[2, 1] = np.inf
    with pytest.raises(ValueError, match="inf"):
        category_balance_augment(X_inf, y, columns=0)
    with pytest.raises(ValueError):
        category_balance_augment(X, np.array([0, np.nan, 1, 2, 3]), columns=0)


def test_column_error_comes_before_validation():
    X = np.array([[np.inf, 1.0], [1.0, 2.0]])
    with pytest.raises(IndexError, match="columns index out of bounds"):
        category_balance_augment(X, [1.0, 2.0], columns=5)


def test_frames_are_kept_in_passthrough():
    df = pd.DataFrame(
        {"g": ["a", "a", "a", "b", None], "x": [1.0, 2.0, 3.0, 4.0, 5.0]},
        index=[10, 11, 12, 13, 14],
    )
    ys = pd.Series([0.0, 1.0, 2.0, 3.0, 4.0], index=df.index, name="t")
    X_out, y_out, sw = category_balance_augment(df, ys, columns="g", random_state=1)
    assert isinstance(X_out, pd.DataFrame) and isinstance(y_out, pd.Series)
    assert sw is None
    assert len(X_out) == 9
    assert list(X_out.columns) == ["g", "x"]
    assert_array_equal(X_out.index, y_out.index)  # rows stay paired
    assert_array_equal(X_out["x"].to_numpy(), y_out.to_numpy() + 1.0)
    assert X_out.index.value_counts()[13] == 3 and X_out.index.value_counts()[14] == 3
    # same draws as the reference, expressed as index labels
    expected = _reference_passthrough([([0, 1, 2], 3), ([3], 3), ([4], 3)], 1, True)
    assert_array_equal(X_out.index, df.index[expected])
    assert X_out["g"].dtype == df["g"].dtype

    X_gen, y_gen, w = category_balance_augment(
        df, ys, columns="g", sample_weight_mode="generate"
    )
    assert isinstance(X_gen, np.ndarray) and isinstance(y_gen, np.ndarray)
    np.testing.assert_allclose(w, [1, 1, 1, 3, 3])


def test_nullable_and_categorical_frame():
    df = pd.DataFrame(
        {
            "i": pd.array([1, 1, None, 2, None, 1], dtype="Int64"),
            "b": pd.array([True, True, None, False, None, True], dtype="boolean"),
            "s": pd.array(["u", "u", None, "v", None, "u"], dtype="string"),
            "c": pd.Categorical(["p", "p", None, "q", None, "p"]),
            "x": np.arange(6.0),
        }
    )
    y = np.arange(6.0)
    for column in ["i", "b", "s", "c", ["i", "b", "s", "c"]]:
        X_out, y_out, _ = category_balance_augment(
            df, y, columns=column, shuffle=False, random_state=0
        )
        assert isinstance(X_out, pd.DataFrame)
        expected = _reference_passthrough([([0, 1, 5], 3), ([2, 4], 3), ([3], 3)], 0, False)
        assert_array_equal(y_out, expected.astype(float))
        assert_array_equal(X_out.index, expected)


def test_two_dimensional_y_keeps_its_form():
    X, y = _grouped_data([3, 1])
    y2 = y.reshape(-1, 1)
    X_out, y_out, _ = category_balance_augment(X, y2, columns=0, random_state=0)
    assert y_out.shape == (6, 1)
    assert_array_equal(X_out[:, 1], 2 * y_out[:, 0])
    _, y_gen, _ = category_balance_augment(X, y2, columns=0, sample_weight_mode="generate")
    assert y_gen.shape == (4, 1)
    df_y = pd.DataFrame({"t": y, "u": -y})
    _, y_out, _ = category_balance_augment(X, df_y, columns=0, random_state=0)
    assert isinstance(y_out, pd.DataFrame) and y_out.shape == (6, 2)


def test_passthrough_ignores_weights():
    X, y = _grouped_data([3, 1])
    for sw in ([1.0], [-1.0, 2.0, 3.0, 4.0], np.ones((4, 3))):
        _, _, out = category_balance_augment(X, y, columns=0, sample_weight=sw)
        assert out is None


def test_generate_weights_times_given_weights_and_errors():
    X, y = _grouped_data([3, 1])
    sw = np.array([1.0, 2.0, 0.5, 2.0])
    sw_before = sw.copy()
    _, _, w = category_balance_augment(
        X, y, columns=0, sample_weight=sw, sample_weight_mode="generate"
    )
    np.testing.assert_allclose(w, [1.0, 2.0, 0.5, 6.0])
    assert_array_equal(sw, sw_before)
    assert w is not sw
    _, _, w = category_balance_augment(
        X, y, columns=0, sample_weight=np.zeros(4), sample_weight_mode="generate"
    )
    assert_array_equal(w, np.zeros(4))
    with pytest.raises(ValueError, match=r"^sample_weight should have shape \(4,\), got \(4, 1\)$"):
        category_balance_augment(
            X, y, columns=0, sample_weight=np.ones((4, 1)), sample_weight_mode="generate"
        )
    with pytest.raises(ValueError, match=r"got \(\)$"):
        category_balance_augment(X, y, columns=0, sample_weight=2.0, sample_weight_mode="generate")
    with pytest.raises(ValueError, match="^sample_weight must be non-negative$"):
        category_balance_augment(
            X, y, columns=0, sample_weight=[1, -1, 1, 1], sample_weight_mode="generate"
        )


TINY = np.finfo(np.float64).tiny
# (group sizes, given weights or None, balance_strength, whether they are scaled)
EXTREME_WEIGHTS = {
    # group weights 1 and 2 times 1e308: the products and their sum overflow
    "huge given weights": ([20, 10], [1e308] * 30, 1.0, True),
    # only the sum overflows (4e308)
    "huge sum": ([20, 10], [1e307] * 30, 1.0, True),
    # groups raised to 2**1023 rows times huge weights: scaling the given
    # weights alone leaves a sum beyond the float range
    "huge weights and strength": ([16, 1, 1], [1e308] * 18, 2.0**1019, True),
    # the group factors alone sum beyond the float range
    "strength near the largest float": ([1000, 1, 1], None, 1e305, True),
    # weight 1.25 times the smallest subnormal rounds back to it
    "subnormal given weights": ([5, 4], [5e-324] * 9, 1.0, True),
    "large weights, finite sum": ([20, 10], [1e306] * 30, 1.0, False),
    "tiny normal weights": ([5, 4], [TINY] * 9, 1.0, False),
    # a subnormal weight beside a normal one is left as it is
    "one subnormal weight": ([5, 4], [1.0] * 8 + [5e-324], 1.0, False),
}


@pytest.mark.parametrize("case", list(EXTREME_WEIGHTS))
def test_generate_weights_keep_the_balance_at_the_float_limits(case):
    sizes, sw, strength, scaled = EXTREME_WEIGHTS[case]
    X, y = _grouped_data(sizes)
    _, _, w = category_balance_augment(
        X, y, columns=0, sample_weight=sw, sample_weight_mode="generate",
        balance_strength=strength,
    )
    assert np.isfinite(w).all() and np.isfinite(w.sum())
    n_max = max(sizes)
    target = math.ceil(float(strength) * n_max)
    factors = [
        Fraction(max(n_g, target), n_g) if n_g < n_max else Fraction(1) for n_g in sizes
    ]
    given = [1.0] * len(y) if sw is None else sw
    row_factors = [factors[int(g)] for g in X[:, 0]]
    if not scaled:
        # Ordinary weights: the plain products, bit for bit.
        plain = np.array([float(f) for f in row_factors]) * np.array(given)
        assert_array_equal(w, plain)
        return
    # One power of two scales every exact product: the groups keep their
    # balance, and their totals are finite.
    ratios = {Fraction(float(v)) / (f * Fraction(s)) for v, f, s in zip(w, row_factors, given)}
    assert len(ratios) == 1
    (ratio,) = ratios
    power = ratio.denominator if ratio.numerator == 1 else ratio.numerator
    assert min(ratio.numerator, ratio.denominator) == 1 and power & (power - 1) == 0
    assert ratio != 1


def test_generate_scales_by_the_row_count_when_many_rows_are_lifted():
    # 1,000 rows of the two small groups are lifted to about 2e305 each:
    # every weight is finite, but their sum (2e308) is not.  The further
    # power of two counts the bits of the 2,000 rows: 2**-(e + b - 1023),
    # 2**e the smallest power of two above the largest group weight.
    sizes = [1000, 500, 500]
    X, y = _grouped_data(sizes)
    _, _, w = category_balance_augment(
        X, y, columns=0, balance_strength=1e305, sample_weight_mode="generate"
    )
    target = math.ceil(1e305 * max(sizes))
    lifted = float(Fraction(target, 500))
    shift = math.frexp(lifted)[1] + sum(sizes).bit_length() - 1023
    assert shift == 3
    expected = np.repeat([math.ldexp(1.0, -shift), math.ldexp(lifted, -shift)], [1000, 1000])
    assert_array_equal(w, expected, strict=True)
    assert np.isfinite(w.sum())
    assert w[1000:1500].sum() == w[1500:].sum()


def test_generate_keeps_nan_and_infinite_weights_as_they_are():
    X, y = _grouped_data([20, 10])
    sw = np.array([1e308] * 28 + [np.inf, np.nan])
    with np.errstate(all="raise"):
        _, _, w = category_balance_augment(
            X, y, columns=0, sample_weight=sw, sample_weight_mode="generate"
        )
    with np.errstate(over="ignore"):
        expected = sw * np.repeat([1.0, 2.0], [20, 10])  # 2e308 overflows to inf
    assert_array_equal(w, expected)


def test_generate_makes_no_draw():
    X, y = _grouped_data([3, 1])
    rng = np.random.RandomState(0)
    state = rng.get_state()[1].copy()
    X_out, y_out, _ = category_balance_augment(
        X, y, columns=0, random_state=rng, shuffle=True, sample_weight_mode="generate"
    )
    assert_array_equal(rng.get_state()[1], state)
    assert_array_equal(y_out, y)


def test_generator_is_advanced_and_seed_reproduces():
    X, y = _grouped_data([5, 2, 1])
    a = category_balance_augment(X, y, columns=0, random_state=7)
    b = category_balance_augment(X, y, columns=0, random_state=7)
    assert_array_equal(a[0], b[0])
    assert_array_equal(a[1], b[1])
    rng = np.random.RandomState(7)
    c = category_balance_augment(X, y, columns=0, random_state=rng)
    d = category_balance_augment(X, y, columns=0, random_state=rng)
    assert_array_equal(c[1], a[1])
    assert not np.array_equal(c[1], d[1])


@pytest.mark.parametrize(
    "kwargs",
    [
        {"balance_strength": 0.0},
        {"balance_strength": -1.0},
        {"sample_weight_mode": "consume"},
        {"sample_weight_mode": "Generate"},
        {"shuffle": "yes"},
        {"random_state": "seed"},
        {"columns": 1.5},
    ],
)
def test_parameter_validation(kwargs):
    X, y = _grouped_data([2, 1])
    kwargs = {"columns": 0, **kwargs}
    with pytest.raises(InvalidParameterError, match="category_balance_augment"):
        category_balance_augment(X, y, **kwargs)


def test_columns_required_and_infinite_strength():
    X, y = _grouped_data([2, 1])
    with pytest.raises(TypeError):
        category_balance_augment(X, y)
    with pytest.raises(InvalidParameterError):
        category_balance_augment(X, y, columns=0, balance_strength=math.inf)
    with config_context(skip_parameter_validation=True), pytest.raises(
        ValueError, match=r"^balance_strength must be finite, got inf$"
    ):
        category_balance_augment(X, y, columns=0, balance_strength=math.inf)


def test_mode_letter_case_when_validation_is_skipped():
    X, y = _grouped_data([2, 1])
    with config_context(skip_parameter_validation=True):
        _, _, w = category_balance_augment(X, y, columns=0, sample_weight_mode="GENERATE")
        np.testing.assert_allclose(w, [1, 1, 2])
        with pytest.raises(ValueError, match=r"^sample_weight_mode must be one of \{'passthrough','generate'\}$"):
            category_balance_augment(X, y, columns=0, sample_weight_mode="consume")


_labels = st.lists(st.sampled_from(["a", "b", "c", None]), min_size=1, max_size=25)


@settings(max_examples=25, deadline=None)
@given(
    labels=_labels,
    strength=st.floats(0.1, 3.0),
    seed=st.integers(0, 2**31 - 1),
    shuffle=st.booleans(),
)
# Documented cases: groups of 6, 3 and 1 at 1.0 (T = 6); 10, 4 and 7 at 0.5
# (T = 5: only the group of 4 grows); 10 and 3 at 2.0 (the smaller group
# ends up larger); two groups tied for the largest (never raised); a single
# group; 50 and 20 rows at 1.1 (the ceiling of 55.00000000000001 is 56).
@example(labels=["a"] * 6 + ["b"] * 3 + [None], strength=1.0, seed=0, shuffle=False)
@example(labels=["a"] * 10 + ["b"] * 4 + ["c"] * 7, strength=0.5, seed=0, shuffle=True)
@example(labels=["a"] * 10 + ["b"] * 3, strength=2.0, seed=0, shuffle=True)
@example(labels=["a", "b", "c"] * 3 + ["a", "b"], strength=3.0, seed=0, shuffle=False)
@example(labels=["c"] * 5, strength=1.5, seed=0, shuffle=True)
@example(labels=["a"] * 50 + ["b"] * 20, strength=1.1, seed=0, shuffle=False)
def test_alignment_and_no_mutation(labels, strength, seed, shuffle):
    n = len(labels)
    df = pd.DataFrame({"g": labels, "row": np.arange(n, dtype=float)})
    y = np.arange(n, dtype=float) * 10.0
    df_before, y_before = df.copy(), y.copy()
    X_out, y_out, _ = category_balance_augment(
        df, y, columns="g", balance_strength=strength, shuffle=shuffle, random_state=seed
    )
    pd.testing.assert_frame_equal(df, df_before)
    assert_array_equal(y, y_before)
    # rows stay paired with their targets and with their index labels
    assert_array_equal(X_out["row"].to_numpy() * 10.0, y_out)
    assert_array_equal(X_out.index.to_numpy(), X_out["row"].to_numpy().astype(int))
    # every group reaches its target and no group shrinks
    sizes = pd.Series(labels, dtype=object).fillna("<nan>").value_counts()
    out_sizes = X_out["g"].astype(object).fillna("<nan>").value_counts()
    n_max = sizes.max()
    target = int(np.ceil(float(strength) * n_max))
    for key, n_g in sizes.items():
        expected = n_g if n_g == n_max else max(n_g, target)
        assert out_sizes[key] == expected


@settings(max_examples=25, deadline=None)
@given(
    X=hnp.arrays(np.float64, st.tuples(st.integers(1, 15), st.just(3)), elements=st.sampled_from([0.0, 1.0, 2.0, np.nan])),
    seed=st.integers(0, 1000),
)
def test_array_alignment_property(X, seed):
    X = X.copy()
    X[:, 2] = np.arange(len(X))
    y = np.column_stack([np.arange(len(X)) * 2.0, np.arange(len(X)) * 3.0])
    X_before = X.copy()
    X_out, y_out, _ = category_balance_augment(X, y, columns=[0, 1], random_state=seed)
    assert_array_equal(X, X_before)
    assert_array_equal(X_out[:, 2] * 2.0, y_out[:, 0])
    assert_array_equal(X_out[:, 2] * 3.0, y_out[:, 1])
    _, _, w = category_balance_augment(X, y, columns=[0, 1], sample_weight_mode="generate")
    assert w.shape == (len(X),) and np.all(w >= 1.0)


# --------------------------------------------------------------------------
# meta-estimators

_META = [CategoryBalanceAugmentedRegressor, CategoryBalanceAugmentedClassifier]


def _clf_data():
    X = np.array([[0, 1.0, 5.0, 7.0], [0, 2.0, 6.0, 8.0], [0, 3.0, 7.0, 9.0], [1, 4.0, 8.0, 1.0]])
    y = np.array([0, 1, 0, 1])
    return X, y


@pytest.mark.parametrize("cls", _META)
def test_constructor_signature_and_params(cls):
    est = cls(LinearRegression(), columns=0)
    assert est.get_params(deep=False) == {
        "estimator": est.estimator,
        "columns": 0,
        "balance_strength": 1.0,
        "sample_weight_mode": "passthrough",
        "shuffle": True,
        "random_state": None,
        "store_augmented": False,
    }
    with pytest.raises(TypeError):
        cls(LinearRegression())
    with pytest.raises(TypeError):
        cls(LinearRegression(), 0)
    assert not hasattr(cls, "_parameter_constraints")
    clone(est)


@pytest.mark.parametrize("cls", _META)
def test_invalid_parameters_surface_in_fit(cls, recorder):
    X, y = _clf_data()
    est = cls(recorder(), columns=[0], balance_strength=0)
    with pytest.raises(InvalidParameterError):
        est.fit(X, y)
    assert est.n_features_in_ == 4
    assert est.column_names_ is None and est.column_indexes_ == [0]
    with pytest.raises(NotFittedError):
        est.predict(X)
    with pytest.raises(AttributeError, match="has no fitted estimator to unwrap"):
        est.unwrap()


@pytest.mark.parametrize("cls", _META)
def test_validation_error_before_column_error(cls, recorder):
    X = np.array([[np.inf, 1.0], [1.0, 2.0]])
    with pytest.raises(ValueError, match="inf"):
        cls(recorder(), columns=9).fit(X, [0, 1])


@pytest.mark.parametrize("cls", _META)
def test_passthrough_frame_and_ignored_weights(cls, recorder, recorder_classifier, fit_calls):
    inner = recorder_classifier if issubclass(cls, ClassifierMixin) else recorder
    df = pd.DataFrame({"g": ["a", "a", "b"], "x": [1.0, 2.0, 3.0]}, index=[5, 6, 7])
    y = pd.Series([0, 1, 1], index=df.index)
    est = cls(inner(), columns="g", store_augmented=True, random_state=0)
    est.fit(df, y, sample_weight=[-1.0])
    assert est.column_names_ == ["g"] and est.column_indexes_ == [0]
    assert isinstance(est.augmented_X_, pd.DataFrame)
    assert len(est.augmented_X_) == 4
    assert est.augmented_X_.index.value_counts()[7] == 2
    assert est.estimator_.X_ is est.augmented_X_
    assert est.estimator_.sample_weight_ is None
    assert [(c["sample_weight"], c["fit_params"]) for c in fit_calls] == [(None, {})]
    assert est.unwrap() is est.estimator_


def test_classifier_generate_keeps_columns_and_sets_classes(recorder_classifier):
    X, y = _clf_data()
    est = CategoryBalanceAugmentedClassifier(
        recorder_classifier(), columns=0, sample_weight_mode="generate"
    )
    est.fit(X, y, sample_weight=[1.0, 1.0, 1.0, 0.5], extra=3)
    assert est.estimator_.X_.shape == (4, 4)
    np.testing.assert_allclose(est.estimator_.sample_weight_, [1, 1, 1, 1.5])
    assert est.estimator_.fit_params_ == {"extra": 3}
    assert_array_equal(est.classes_, [0, 1])
    assert not hasattr(est, "n_outputs_")
    est.predict(X[:, :2])  # no feature-count check of its own
    assert est.estimator_.predict_X_.shape == (4, 2)


def test_regressor_generate_removes_grouping_columns_in_fit_and_predict(recorder):
    X, y = _clf_data()
    y = y.astype(float)
    est = CategoryBalanceAugmentedRegressor(
        recorder(), columns=[1], sample_weight_mode="generate", store_augmented=True
    )
    est.fit(X, y)
    assert_array_equal(est.estimator_.X_, X[:, [0, 2, 3]])
    assert est.augmented_X_.shape == (4, 4)
    np.testing.assert_allclose(est.estimator_.sample_weight_, np.ones(4))
    est.predict(X)
    assert_array_equal(est.estimator_.predict_X_, X[:, [0, 2, 3]])
    # a refit in passthrough mode removes nothing, in fit or in predict
    est.set_params(sample_weight_mode="passthrough").fit(X, y)
    assert est.estimator_.X_.shape[1] == 4
    est.predict(X)
    assert est.estimator_.predict_X_ is X
    est.set_params(sample_weight_mode="generate", columns=[1, 1]).fit(X, y)
    assert_array_equal(est.estimator_.X_, X[:, [0, 2, 3]])


def test_failed_refit_keeps_the_columns_predict_removes(recorder):
    # The clone of a "generate" fit was trained without column 1.  A refit
    # that would remove nothing fails in the wrapped fit: that clone keeps
    # answering, so predict must keep removing column 1 for it.
    X, y = _clf_data()
    y = y.astype(float)
    est = CategoryBalanceAugmentedRegressor(
        recorder(), columns=[1], sample_weight_mode="generate"
    ).fit(X, y)
    fitted = est.estimator_
    est.set_params(sample_weight_mode="passthrough", estimator=recorder(fail_with=ValueError))
    with pytest.raises(ValueError, match="inner failure"):
        est.fit(X, y)
    assert est.estimator_ is fitted
    est.predict(X)
    assert_array_equal(fitted.predict_X_, X[:, [0, 2, 3]])


def test_regressor_generate_with_frame_and_real_model():
    rng = np.random.RandomState(0)
    df = pd.DataFrame({"g": ["a"] * 8 + ["b"] * 2, "x": rng.rand(10)})
    y = 3.0 * df["x"].to_numpy() + 1.0
    est = CategoryBalanceAugmentedRegressor(
        LinearRegression(), columns="g", sample_weight_mode="generate"
    ).fit(df, y)
    assert est.estimator_.n_features_in_ == 1
    np.testing.assert_allclose(est.predict(df), y)
    np.testing.assert_allclose(est.score(df, y), 1.0)


@pytest.mark.parametrize("group", [[0, 0, 1], ["a", "a", "b"]], ids=["numeric", "text"])
def test_regressor_generate_predict_converts_frames_like_training(group, recorder):
    df = pd.DataFrame(
        {
            "n": pd.array([1, None, 3], dtype="Int64"),
            "x": [0.5, 1.5, 2.5],
            "g": group,
        }
    )
    est = CategoryBalanceAugmentedRegressor(
        recorder(), columns="g", sample_weight_mode="generate"
    ).fit(df, [1.0, 2.0, 3.0])
    assert est.column_indexes_ == [2]
    trained = est.estimator_.X_
    est.predict(df)
    seen = est.estimator_.predict_X_
    assert seen.shape == (3, 2) and seen.dtype == trained.dtype
    assert [type(v) for v in seen.ravel()] == [type(v) for v in trained.ravel()]
    if trained.dtype == np.float64:  # nullable missing cells became NaN in both
        assert np.isnan(seen[1, 0])


def test_regressor_all_columns_removed_error_reaches_caller():
    X, y = _clf_data()
    est = CategoryBalanceAugmentedRegressor(
        LinearRegression(), columns=[0, 1, 2, 3], sample_weight_mode="generate"
    )
    with pytest.raises(ValueError):
        est.fit(X, y.astype(float))


@pytest.mark.parametrize("cls", _META)
def test_exact_mode_comparison_when_validation_skipped(cls, recorder_classifier):
    X, y = _clf_data()
    est = cls(recorder_classifier(), columns=[1], sample_weight_mode="Generate")
    with config_context(skip_parameter_validation=True):
        est.fit(X, y)
    assert est.estimator_.sample_weight_ is None
    assert est.estimator_.X_.shape == (4, 4)
    assert_array_equal(est.estimator_.X_, X)  # generated: rows unchanged


@pytest.mark.parametrize("cls", _META)
def test_retry_without_weights(cls, no_weights):
    X, y = _clf_data()
    est = cls(no_weights(), columns=[1], sample_weight_mode="generate").fit(X, y)
    expected_cols = 3 if cls is CategoryBalanceAugmentedRegressor else 4
    assert est.estimator_.X_.shape == (4, expected_cols)
    if cls is CategoryBalanceAugmentedRegressor:
        est.predict(X)


@pytest.mark.parametrize("mode", ["passthrough", "generate"])
@pytest.mark.parametrize("cls", _META)
def test_unknown_fit_keyword_is_tried_twice(cls, mode, recorder_classifier, fit_calls):
    X, y = _clf_data()
    est = cls(recorder_classifier(accept_fit_params=False), columns=0,
              sample_weight_mode=mode)
    with pytest.raises(TypeError):
        est.fit(X, y, unknown=1)
    assert [c["fit_params"] for c in fit_calls] == [{"unknown": 1}, {"unknown": 1}]
    assert not hasattr(est, "estimator_")


@pytest.mark.parametrize("cls", _META)
def test_same_seed_same_augmentation(cls, recorder_classifier):
    X, y = _clf_data()
    est = cls(recorder_classifier(), columns=0, random_state=4, store_augmented=True)
    a = est.fit(X, y).augmented_X_
    b = est.fit(X, y).augmented_X_
    assert_array_equal(a, b)
    assert a is not b
    est.set_params(store_augmented=False).fit(X, y)
    assert est.augmented_X_ is b


def test_classifier_with_text_frame_and_missing_cells(recorder_classifier):
    df = pd.DataFrame(
        {
            "g": ["a", "a", "a", None, "b", None],
            "n": pd.array([1, 1, None, 4, None, 1], dtype="Int64"),
            "x": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0],
        }
    )
    y = pd.Series(["u", "u", "v", "v", "u", "v"])
    est = CategoryBalanceAugmentedClassifier(
        recorder_classifier(), columns=["g", "n"], random_state=0, store_augmented=True
    ).fit(df, y)
    assert est.column_names_ == ["g", "n"] and est.column_indexes_ == [0, 1]
    assert_array_equal(est.classes_, ["u", "v"])
    # groups (a,1):[0,1], (a,NA):[2], (NA,4):[3], (b,NA):[4], (NA,1):[5]
    assert isinstance(est.augmented_X_, pd.DataFrame)
    assert len(est.augmented_X_) == 10
    assert est.estimator_.X_ is est.augmented_X_
    assert_array_equal(est.augmented_X_.index, est.augmented_y_.index)
