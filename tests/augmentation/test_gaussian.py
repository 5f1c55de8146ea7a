"""``gaussian_augment`` and the Gaussian-augmented regressor and classifier."""

import inspect

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.neighbors import KNeighborsRegressor
from sklearn.tree import DecisionTreeClassifier

from dorvel.augmentation import (
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    UnwrapMetaEstimatorMixin,
    gaussian_augment,
)
from dorvel.augmentation import _gaussian_augmentation

SEED = 7


def _data(n=10, d=3, n_outputs=None, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.uniform(-5, 5, size=(n, d))
    shape = (n,) if n_outputs is None else (n, n_outputs)
    y = rng.uniform(-5, 5, size=shape)
    w = rng.uniform(0.5, 2.0, size=n)
    return X, y, w


def _assert_triple(got, expected):
    for g, e in zip(got, expected):
        if e is None:
            assert g is None
        else:
            assert g.shape == e.shape
            np.testing.assert_array_equal(g, e)


# ---------------------------------------------------------------------------
# Draws, checked against a fresh RandomState per path
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["passthrough", "consume"])
@pytest.mark.parametrize("weighted", [False, True])
def test_unchanged_size_shuffle(mode, weighted):
    X, y, w = _data()
    sw = w if weighted else None
    got = gaussian_augment(
        X, y, factor=1.0, sample_weight=sw, sample_weight_mode=mode,
        X_std=1.0, y_std=1.0, random_state=SEED,
    )
    perm = np.random.RandomState(SEED).permutation(10)
    if mode == "consume":
        w_exp = np.ones(10)
    else:
        w_exp = w[perm] if weighted else None
    _assert_triple(got, (X[perm], y[perm], w_exp))


@pytest.mark.parametrize("factor", [1.0, 1.04, 0.96])
def test_unchanged_size_no_shuffle_returns_inputs(factor):
    X, y, w = _data()
    rs = np.random.RandomState(SEED)
    state = rs.get_state()[1].copy()
    X_out, y_out, w_out = gaussian_augment(
        X, y, factor=factor, sample_weight=w, X_std=3.0, y_std=3.0,
        shuffle=False, random_state=rs,
    )
    assert X_out is X
    assert y_out.base is y or y_out is y
    np.testing.assert_array_equal(y_out, y)
    assert w_out is w
    np.testing.assert_array_equal(rs.get_state()[1], state)


def test_unchanged_size_no_shuffle_reshapes_1d_view():
    X, y, _ = _data()
    _, y_out, w_out = gaussian_augment(X, y, factor=1.0, shuffle=False)
    assert y_out.ndim == 1 and np.shares_memory(y_out, y)
    assert w_out is None
    X, y2, _ = _data(n_outputs=1)
    _, y_out, _ = gaussian_augment(X, y2, factor=1.0, shuffle=False)
    assert y_out is y2


def test_unchanged_size_consume_checks_weights_then_drops_them():
    X, y, _ = _data()
    with pytest.raises(ValueError, match="non-negative"):
        gaussian_augment(X, y, factor=1.0, sample_weight=-np.ones(10),
                         sample_weight_mode="consume")
    w = np.arange(10.0)
    _, _, w_out = gaussian_augment(X, y, factor=1.0, sample_weight=w,
                                   sample_weight_mode="consume", shuffle=False)
    np.testing.assert_array_equal(w_out, np.ones(10))
    assert w_out.dtype == np.float64


@pytest.mark.parametrize("mode", ["passthrough", "consume"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("shuffle", [False, True])
def test_shrinking(mode, weighted, shuffle):
    X, y, w = _data(n_outputs=2)
    sw = w if weighted else None
    got = gaussian_augment(
        X, y, factor=0.5, sample_weight=sw, sample_weight_mode=mode,
        X_std=1.0, y_std=1.0, shuffle=shuffle, random_state=SEED,
    )
    rs = np.random.RandomState(SEED)
    p = w / w.sum() if (weighted and mode == "consume") else None
    idx = rs.choice(10, size=5, replace=False, p=p)
    if shuffle:
        idx = idx[rs.permutation(5)]
    if mode == "consume":
        w_exp = np.ones(5)
    else:
        w_exp = w[idx] if weighted else None
    _assert_triple(got, (X[idx], y[idx], w_exp))


@pytest.mark.parametrize("mode", ["passthrough", "consume"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize(
    "X_std, y_std", [(None, None), (0.5, None), (None, 2.0), (0.5, 2.0)]
)
@pytest.mark.parametrize("rel_std", [False, True])
def test_growing(mode, weighted, shuffle, X_std, y_std, rel_std):
    X, y, w = _data(n=6)
    sw = w if weighted else None
    got = gaussian_augment(
        X, y, factor=2.5, sample_weight=sw, sample_weight_mode=mode,
        X_std=X_std, y_std=y_std, rel_std=rel_std, shuffle=shuffle,
        random_state=SEED,
    )
    # Independent reference: 6 rows * 2.5 = 15 rows, 9 of them new.
    rs = np.random.RandomState(SEED)
    if mode == "consume":
        p = w / w.sum() if weighted else None
        src = rs.choice(6, size=9, replace=True, p=p)
    else:
        src = rs.randint(0, 6, size=9)
    X_new = X[src]
    y_new = y[src]
    if X_std is not None:
        scale = np.abs(X_new) * X_std if rel_std else X_std
        X_new = X_new + rs.normal(0, scale, (9, 3))
    if y_std is not None:
        y_col = y_new[:, np.newaxis]
        scale = np.abs(y_col) * y_std if rel_std else y_std
        y_new = (y_col + rs.normal(0, scale, (9, 1)))[:, 0]
    X_exp = np.concatenate([X, X_new])
    y_exp = np.concatenate([y, y_new])
    if mode == "consume":
        w_exp = np.ones(15)
    else:
        w_exp = np.concatenate([w, w[src]]) if weighted else None
    if shuffle:
        perm = rs.permutation(15)
        X_exp, y_exp = X_exp[perm], y_exp[perm]
        w_exp = None if w_exp is None else w_exp[perm]
    X_out, y_out, w_out = got
    np.testing.assert_allclose(X_out, X_exp, rtol=1e-15, atol=0)
    np.testing.assert_allclose(y_out, y_exp, rtol=1e-15, atol=0)
    assert y_out.shape == (15,)
    if w_exp is None:
        assert w_out is None
    else:
        np.testing.assert_array_equal(w_out, w_exp)


def test_growing_no_shuffle_keeps_inputs_first():
    X, y, w = _data(n=4, n_outputs=2)
    X_out, y_out, w_out = gaussian_augment(
        X, y, factor=3.0, sample_weight=w, X_std=1.0, y_std=1.0,
        shuffle=False, random_state=0,
    )
    np.testing.assert_array_equal(X_out[:4], X)
    np.testing.assert_array_equal(y_out[:4], y)
    np.testing.assert_array_equal(w_out[:4], w)
    assert X_out.shape == (12, 3) and y_out.shape == (12, 2)


def test_rel_std_zero_source_cell_gets_no_noise():
    X = np.array([[0.0, 1.0], [0.0, 2.0]])
    y = np.array([0.0, 3.0])
    X_out, y_out, _ = gaussian_augment(
        X, y, factor=20.0, X_std=0.5, y_std=0.5, rel_std=True,
        shuffle=False, random_state=0,
    )
    assert np.all(X_out[:, 0] == 0.0)
    assert np.all(y_out[2:][y_out[2:] == 0.0] == 0.0)
    assert np.any(X_out[2:, 1] != np.round(X_out[2:, 1]))


@pytest.mark.parametrize("std", [None, 0, 0.0, -1.0])
def test_non_positive_std_is_no_noise(std):
    # No noise means no draw (the permutation is the next one) and no cast:
    # integer rows keep their dtype.
    X = np.arange(12).reshape(4, 3)
    y = np.arange(4) * 10
    X_out, y_out, _ = gaussian_augment(X, y, factor=2.0, X_std=std, y_std=std,
                                       random_state=SEED)
    rs = np.random.RandomState(SEED)
    src = rs.randint(0, 4, size=4)
    perm = rs.permutation(8)
    assert X_out.dtype == X.dtype and y_out.dtype == y.dtype
    np.testing.assert_array_equal(X_out, np.vstack([X, X[src]])[perm])
    np.testing.assert_array_equal(y_out, np.concatenate([y, y[src]])[perm])


def test_relative_noise_on_float32_is_scaled_in_float32():
    # The scale is |value * std| of the copied float32 rows, in float32;
    # the rows are then cast to float64 and the noise added.
    X = np.linspace(0.1, 7.3, 12, dtype=np.float32).reshape(6, 2)
    y = np.arange(6.0)
    X_out, _, _ = gaussian_augment(X, y, factor=2.0, X_std=0.3, rel_std=True,
                                   shuffle=False, random_state=SEED)
    rs = np.random.RandomState(SEED)
    src = rs.randint(0, 6, size=6)
    scale = np.abs(X[src] * 0.3)
    assert scale.dtype == np.float32
    expected = np.vstack([X, X[src].astype(np.float64) + rs.normal(0, scale, (6, 2))])
    assert X_out.dtype == np.float64
    np.testing.assert_array_equal(X_out, expected)


def test_same_seed_same_output_and_generator_advances():
    X, y, _ = _data()
    a = gaussian_augment(X, y, factor=3.0, X_std=0.1, random_state=3)
    b = gaussian_augment(X, y, factor=3.0, X_std=0.1, random_state=3)
    _assert_triple(a, b)
    rs = np.random.RandomState(3)
    c = gaussian_augment(X, y, factor=3.0, X_std=0.1, random_state=rs)
    d = gaussian_augment(X, y, factor=3.0, X_std=0.1, random_state=rs)
    _assert_triple(a, c)
    assert not np.array_equal(c[0], d[0])


def test_consume_never_draws_zero_weight_rows():
    X = np.arange(20.0).reshape(10, 2)
    y = np.arange(10.0)
    w = np.zeros(10)
    w[[2, 7]] = 1.0
    X_out, y_out, w_out = gaussian_augment(
        X, y, factor=5.0, sample_weight=w, sample_weight_mode="consume",
        shuffle=False, random_state=0,
    )
    assert set(y_out[10:]) <= {2.0, 7.0}
    np.testing.assert_array_equal(w_out, np.ones(50))
    _, y_small, _ = gaussian_augment(
        X, y, factor=0.2, sample_weight=w, sample_weight_mode="consume",
        random_state=0,
    )
    assert sorted(y_small) == [2.0, 7.0]


# ---------------------------------------------------------------------------
# Sizes, shapes and dtypes
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, factor, expected",
    [
        (5, 0.5, 2),  # 2.5 rounds to even
        (3, 0.5, 2),  # 1.5 rounds to even
        (1, 0.3, 1),  # 0 raised to 1
        (10, 0.01, 1),
        (10, 1.04, 10),
        (4, 2.5, 10),
        (2, 1.25, 2),
        (5, 1.5, 8),  # 7.5 rounds to even
        (3, 10, 30),
    ],
)
def test_output_size(n, factor, expected):
    X, y, _ = _data(n=n)
    X_out, y_out, _ = gaussian_augment(X, y, factor=factor, random_state=0)
    assert X_out.shape == (expected, 3)
    assert y_out.shape == (expected,)


@pytest.mark.parametrize("factor", [0.5, 1.0, 3.0])
@pytest.mark.parametrize("shuffle", [False, True])
def test_target_dimensionality_kept(factor, shuffle):
    X, y1, _ = _data()
    _, y2, _ = _data(n_outputs=1)
    assert gaussian_augment(X, y1, factor=factor, shuffle=shuffle)[1].ndim == 1
    assert gaussian_augment(X, y2, factor=factor, shuffle=shuffle)[1].ndim == 2


def test_dtypes():
    Xi = np.arange(12).reshape(6, 2)
    yi = np.arange(6)
    X_out, y_out, _ = gaussian_augment(Xi, yi, factor=2.0, random_state=0)
    assert X_out.dtype == Xi.dtype and y_out.dtype == yi.dtype
    X_out, y_out, _ = gaussian_augment(Xi, yi, factor=2.0, X_std=0.1, random_state=0)
    assert X_out.dtype == np.float64 and y_out.dtype == yi.dtype
    X_out, y_out, _ = gaussian_augment(Xi, yi, factor=2.0, y_std=0.1, random_state=0)
    assert X_out.dtype == Xi.dtype and y_out.dtype == np.float64
    # No noise on a shrinking path, so no cast either.
    X_out, _, _ = gaussian_augment(Xi, yi, factor=0.5, X_std=0.1, random_state=0)
    assert X_out.dtype == Xi.dtype
    w32 = np.ones(6, dtype=np.float32)
    out = gaussian_augment(Xi, yi, factor=2.0, sample_weight=w32)[2]
    assert out.dtype == np.float32
    out = gaussian_augment(Xi, yi, factor=2.0, sample_weight=w32,
                           sample_weight_mode="consume")[2]
    assert out.dtype == np.float64


def test_y_std_makes_object_targets_numeric():
    X = np.arange(8.0).reshape(4, 2)
    y = np.array(["1", "2", "3", "4"], dtype=object)
    _, y_out, _ = gaussian_augment(X, y, factor=2.0, y_std=0.1, random_state=0)
    assert y_out.dtype == np.float64


@pytest.mark.parametrize("y_std", [0, 0.0, -1.0])
@pytest.mark.parametrize(
    "labels", [["a", "b", "c", "d"], ["1", "2", "3", "4"]], ids=["words", "numerals"])
def test_y_std_adding_no_noise_leaves_object_targets_as_they_are(labels, y_std):
    # Only a y_std above 0 makes the targets numeric: 0 and below add no
    # noise, and the labels come back as y_std=None gives them.
    X = np.arange(8.0).reshape(4, 2)
    y = np.array(labels, dtype=object)
    got = gaussian_augment(X, y, factor=2.0, X_std=0.1, y_std=y_std, random_state=0)
    expected = gaussian_augment(X, y, factor=2.0, X_std=0.1, y_std=None, random_state=0)
    assert got[1].dtype == object
    for a, b in zip(got[:2], expected[:2]):
        np.testing.assert_array_equal(a, b, strict=True)


def test_accepts_lists_and_list_weights():
    X = [[0.0, 1.0], [1.0, 2.0], [2.0, 3.0]]
    y = [0.0, 1.0, 2.0]
    X_out, y_out, w_out = gaussian_augment(X, y, factor=2.0, sample_weight=[1, 2, 3],
                                           shuffle=False, random_state=0)
    src = np.random.RandomState(0).randint(0, 3, size=3)
    w_src = np.array([1, 2, 3])[src]
    np.testing.assert_array_equal(w_out, np.concatenate([[1, 2, 3], w_src]))
    np.testing.assert_array_equal(y_out, np.concatenate([y, np.array(y)[src]]))


# ---------------------------------------------------------------------------
# Errors and their order
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("factor, shown", [(0, "0"), (-1.5, "-1.5"), (0.0, "0.0")])
def test_factor_error(factor, shown):
    X, y, _ = _data()
    with pytest.raises(ValueError) as exc:
        gaussian_augment(X, y, factor=factor)
    assert str(exc.value) == f"factor must be positive, got {shown}"


@pytest.mark.parametrize("factor", [np.nan, np.inf])
def test_non_finite_factor_rejected_before_any_draw(factor):
    X, y, _ = _data()
    rs = np.random.RandomState(0)
    state = rs.get_state()[1].copy()
    with pytest.raises(ValueError, match=r"^factor must be finite, got"):
        gaussian_augment(X, y, factor=factor, random_state=rs)
    np.testing.assert_array_equal(rs.get_state()[1], state)


@pytest.mark.parametrize("mode", ["bogus", None, "generate", ""])
def test_mode_error(mode):
    X, y, _ = _data()
    with pytest.raises(ValueError) as exc:
        gaussian_augment(X, y, sample_weight_mode=mode)
    assert str(exc.value) == (
        "sample_weight_mode must be one of {'passthrough','consume'}"
    )


@pytest.mark.parametrize("mode", ["CONSUME", "Consume"])
def test_mode_is_case_insensitive(mode):
    X, y, w = _data()
    a = gaussian_augment(X, y, factor=2.0, sample_weight=w, sample_weight_mode=mode,
                         random_state=0)
    b = gaussian_augment(X, y, factor=2.0, sample_weight=w,
                         sample_weight_mode="consume", random_state=0)
    _assert_triple(a, b)


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.ones((10, 1)), "sample_weight should have shape (10,), got (10, 1)"),
        (np.ones(9), "sample_weight should have shape (10,), got (9,)"),
        (np.r_[-1.0, np.ones(9)], "sample_weight must be non-negative"),
        (np.zeros(10), "Sum of sample_weight must be positive"),
        (np.r_[np.nan, np.ones(9)], "Sum of sample_weight must be positive"),
        (np.r_[np.inf, np.ones(9)], "Sum of sample_weight must be positive"),
    ],
)
@pytest.mark.parametrize("factor", [0.5, 1.0, 2.0])
def test_consume_weight_errors(weights, message, factor):
    X, y, _ = _data()
    with pytest.raises(ValueError) as exc:
        gaussian_augment(X, y, factor=factor, sample_weight=weights,
                         sample_weight_mode="consume")
    assert str(exc.value) == message


@pytest.mark.parametrize("factor", [0.5, 1.0, 2.0])
@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize(
    "weights", [np.ones(9), np.ones(11), np.float64(1.0), [1.0] * 3]
)
def test_passthrough_weight_length_error(factor, shuffle, weights):
    X, y, _ = _data()
    rs = np.random.RandomState(0)
    state = rs.get_state()[1].copy()
    with pytest.raises(ValueError, match=r"sample_weight should have shape \(10,\)"):
        gaussian_augment(X, y, factor=factor, sample_weight=weights, shuffle=shuffle,
                         random_state=rs)
    np.testing.assert_array_equal(rs.get_state()[1], state)


def test_passthrough_weights_otherwise_unchecked():
    X, y, _ = _data(n=4)
    w = np.array([-1.0, 0.0, np.nan, 2.0])
    _, _, w_out = gaussian_augment(X, y, factor=2.0, sample_weight=w, shuffle=False,
                                   random_state=0)
    src = np.random.RandomState(0).randint(0, 4, size=4)
    np.testing.assert_array_equal(w_out, np.concatenate([w, w[src]]))


def _bad_X():
    X, y, _ = _data()
    X[0, 0] = np.nan
    return X, y


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        # y_std conversion comes before validation.
        (dict(y_std="abc"), TypeError, "y_std must be a real number"),
        # Validation before the factor test.
        (dict(factor=0), ValueError, "NaN"),
    ],
)
def test_errors_before_validation(kwargs, error, match):
    X, y = _bad_X()
    with pytest.raises(error, match=match):
        gaussian_augment(X, y, **kwargs)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (
            dict(factor=0, random_state="bad", sample_weight_mode="bogus"),
            "factor must be",
        ),
        (dict(random_state="bad", sample_weight_mode="bogus"), "seed"),
        (dict(factor=np.nan, sample_weight_mode="bogus"), "factor must be finite"),
        (
            dict(sample_weight_mode="bogus", sample_weight=-np.ones(3)),
            "sample_weight_mode",
        ),
        (dict(sample_weight_mode="consume", sample_weight=-np.ones(3)), "shape"),
        (
            dict(sample_weight_mode="consume", sample_weight=-np.ones(10)),
            "non-negative",
        ),
    ],
)
def test_error_order(kwargs, match):
    X, y, _ = _data()
    with pytest.raises(ValueError, match=match):
        gaussian_augment(X, y, **kwargs)


def test_no_draw_before_a_check_fails():
    X, y, _ = _data()
    rs = np.random.RandomState(0)
    state = rs.get_state()[1].copy()
    with pytest.raises(ValueError):
        gaussian_augment(X, y, factor=0.5, sample_weight=np.zeros(10),
                         sample_weight_mode="consume", random_state=rs)
    np.testing.assert_array_equal(rs.get_state()[1], state)


def test_generator_error_passes_through():
    X, y, _ = _data()
    w = np.zeros(10)
    w[0] = 1.0
    with pytest.raises(ValueError, match="non-zero"):
        gaussian_augment(X, y, factor=0.5, sample_weight=w,
                         sample_weight_mode="consume", random_state=0)


# ---------------------------------------------------------------------------
# Properties: alignment and untouched inputs
# ---------------------------------------------------------------------------


@settings(max_examples=25, deadline=None)
@given(
    n=st.integers(1, 12),
    n_outputs=st.sampled_from([None, 1, 2]),
    factor=st.sampled_from([0.2, 0.5, 1.0, 1.3, 2.0, 3.7]),
    mode=st.sampled_from(["passthrough", "consume"]),
    weighted=st.booleans(),
    shuffle=st.booleans(),
    X_std=st.sampled_from([None, 0.3]),
    seed=st.integers(0, 2**31 - 1),
)
# Documented sizes: 10 rows at 1.04 give 10.4, back to 10 (only reordered);
# 10 rows at 0.01 shrink to 1; 1 row at 0.3 gives 0, raised to 1; 5 rows at
# 0.5 give 2.5, which rounds to 2. Growing with weights passed through and
# shuffled: every row keeps the weight of its source row.
@example(n=10, n_outputs=None, factor=1.04, mode="passthrough", weighted=True,
         shuffle=True, X_std=0.3, seed=0)
@example(n=10, n_outputs=1, factor=0.01, mode="consume", weighted=True,
         shuffle=False, X_std=0.3, seed=0)
@example(n=1, n_outputs=None, factor=0.3, mode="passthrough", weighted=True,
         shuffle=True, X_std=None, seed=0)
@example(n=5, n_outputs=2, factor=0.5, mode="passthrough", weighted=True,
         shuffle=True, X_std=None, seed=0)
@example(n=4, n_outputs=None, factor=2.5, mode="passthrough", weighted=True,
         shuffle=True, X_std=0.3, seed=0)
def test_rows_targets_weights_stay_aligned(
    n, n_outputs, factor, mode, weighted, shuffle, X_std, seed
):
    rng = np.random.RandomState(seed)
    ids = np.arange(n, dtype=float)
    X = np.column_stack([ids, rng.normal(size=n)])
    y = ids * 10 if n_outputs is None else np.column_stack([ids * 10] * n_outputs)
    w = rng.uniform(0.1, 1.0, size=n) if weighted else None
    copies = [a.copy() for a in (X, y, w) if a is not None]

    X_out, y_out, w_out = gaussian_augment(
        X, y, factor=factor, sample_weight=w, sample_weight_mode=mode,
        X_std=X_std, shuffle=shuffle, random_state=seed,
    )

    for original, copy in zip([a for a in (X, y, w) if a is not None], copies):
        np.testing.assert_array_equal(original, copy)
    n_target = max(1, int(round(n * factor)))
    assert len(X_out) == len(y_out) == n_target
    assert y_out.ndim == y.ndim
    src = (y_out if y_out.ndim == 1 else y_out[:, 0]) / 10
    np.testing.assert_array_equal(src, np.round(src))
    src = src.astype(int)
    if X_std is None or n_target <= n:
        np.testing.assert_array_equal(X_out, X[src])
    if n_target >= n:
        assert set(src) == set(range(n))  # every input row is kept
    else:
        assert len(set(src)) == n_target  # no repeats when shrinking
    if mode == "consume":
        np.testing.assert_array_equal(w_out, np.ones(n_target))
    elif weighted:
        np.testing.assert_array_equal(w_out, w[src])
    else:
        assert w_out is None


@settings(max_examples=15, deadline=None)
@given(
    factor=st.sampled_from([0.5, 1.0, 2.5]),
    rel_std=st.booleans(),
    mode=st.sampled_from(["passthrough", "consume"]),
)
def test_noise_never_touches_caller_arrays(factor, rel_std, mode):
    X, y, w = _data(n=5, n_outputs=2)
    copies = X.copy(), y.copy(), w.copy()
    X_out, y_out, _ = gaussian_augment(
        X, y, factor=factor, sample_weight=w, sample_weight_mode=mode, X_std=1.0,
        y_std=1.0, rel_std=rel_std, shuffle=False, random_state=0,
    )
    np.testing.assert_array_equal(X, copies[0])
    np.testing.assert_array_equal(y, copies[1])
    np.testing.assert_array_equal(w, copies[2])


# ---------------------------------------------------------------------------
# Meta-estimators
# ---------------------------------------------------------------------------

def test_module_namespace():
    # "@py..." names belong to pytest's assertion rewriting, not the module.
    names = [n for n in vars(_gaussian_augmentation) if not n.startswith(("__", "@"))]
    expected_first = [
        "np", "BaseEstimator", "ClassifierMixin", "RegressorMixin", "clone",
        "Interval", "Real", "StrOptions", "validate_params",
        "check_array", "check_is_fitted", "check_random_state", "check_X_y",
        "UnwrapMetaEstimatorMixin",
    ]
    assert names[: len(expected_first)] == expected_first
    public = [n for n in names if not n.startswith("_")]
    assert public == expected_first + [
        "gaussian_augment", "GaussianAugmentedRegressor", "GaussianAugmentedClassifier",
    ]
    assert not hasattr(_gaussian_augmentation, "__all__")
    assert not hasattr(gaussian_augment, "__wrapped__")


def test_class_shape():
    assert GaussianAugmentedRegressor.__bases__ == (
        RegressorMixin, UnwrapMetaEstimatorMixin, BaseEstimator)
    assert GaussianAugmentedClassifier.__bases__ == (
        ClassifierMixin, UnwrapMetaEstimatorMixin, BaseEstimator)
    reg = GaussianAugmentedRegressor._parameter_constraints
    clf = GaussianAugmentedClassifier._parameter_constraints
    for cls, constraints in ((GaussianAugmentedRegressor, reg),
                             (GaussianAugmentedClassifier, clf)):
        signature = list(inspect.signature(cls).parameters)
        assert list(constraints) == signature
    assert "y_std" in reg and "y_std" not in clf and len(reg) == 9 and len(clf) == 8
    assert reg["rel_std"] == ["boolean"] and reg["random_state"] == ["random_state"]
    assert reg["X_std"][1] is None and reg["estimator"] == [BaseEstimator]


def test_positional_constructor_differs():
    reg = GaussianAugmentedRegressor("e", 2.0, "passthrough", 0.1, True)
    clf = GaussianAugmentedClassifier("e", 2.0, "passthrough", 0.1, True)
    assert reg.y_std is True and reg.rel_std is False
    assert clf.rel_std is True
    assert "y_std" not in clf.get_params()


@pytest.mark.parametrize("params", [dict(factor=0), dict(X_std=-1.0),
                                    dict(sample_weight_mode="CONSUME")])
def test_constructor_stores_unchecked_values(params):
    est = GaussianAugmentedRegressor(LinearRegression(), **params)
    for key, value in params.items():
        assert getattr(est, key) == value
    X, y, _ = _data()
    if params.get("factor") == 0:
        with pytest.raises(ValueError, match="factor must be positive, got 0"):
            est.fit(X, y)
    else:
        est.fit(X, y)


@pytest.mark.parametrize("n_outputs, expected", [(None, 1), (1, 1), (3, 3)])
def test_regressor_n_outputs(n_outputs, expected):
    X, y, _ = _data(n_outputs=n_outputs)
    est = GaussianAugmentedRegressor(LinearRegression(), factor=2.0,
                                     store_augmented=True).fit(X, y)
    assert est.n_outputs_ == expected
    assert est.n_features_in_ == 3
    assert est.augmented_y_.ndim == y.ndim
    assert est.predict(X).shape == y.shape


@pytest.mark.parametrize(
    "cls, kwargs, y_std",
    [
        (GaussianAugmentedRegressor, dict(y_std=0.5), 0.5),
        (GaussianAugmentedClassifier, {}, None),
    ],
)
def test_fit_matches_augmenter(cls, kwargs, y_std, recorder, fit_calls):
    X, y, w = _data()
    y = np.round(y) if cls is GaussianAugmentedClassifier else y
    est = cls(recorder(), factor=2.3, X_std=0.2, rel_std=True, random_state=SEED,
              store_augmented=True, **kwargs)
    assert est.fit(X, y, sample_weight=w) is est
    X_exp, y_exp, w_exp = gaussian_augment(
        X, y, factor=2.3, sample_weight=w, X_std=0.2, y_std=y_std, rel_std=True,
        random_state=SEED,
    )
    (call,) = fit_calls
    np.testing.assert_array_equal(call["X"], X_exp)
    np.testing.assert_array_equal(call["y"], y_exp)
    np.testing.assert_array_equal(call["sample_weight"], w_exp)
    assert call["obj"] is est.estimator_
    assert est.augmented_X_ is call["X"] and est.augmented_y_ is call["y"]
    assert not hasattr(est, "sw_aug_")


def test_classifier_never_perturbs_labels_and_sets_classes():
    X, _, _ = _data(n=12)
    y = np.array(["b", "a", "c"] * 4)
    tree = DecisionTreeClassifier(random_state=0)
    est = GaussianAugmentedClassifier(tree, factor=3.0,
                                      X_std=0.5, store_augmented=True, random_state=0)
    est.fit(X, y)
    assert set(est.augmented_y_) == {"a", "b", "c"}
    np.testing.assert_array_equal(est.classes_, ["a", "b", "c"])
    assert not hasattr(est, "n_outputs_")
    assert est.predict(X).dtype == y.dtype


def test_classifier_works_with_named_scorers():
    X, _, _ = _data(n=30)
    y = (X[:, 0] > 0).astype(int)
    est = GaussianAugmentedClassifier(LogisticRegression(), factor=2.0, X_std=0.1,
                                      random_state=0)
    scores = cross_val_score(est, X, y, cv=3, scoring="accuracy", error_score="raise")
    assert scores.shape == (3,) and np.all(np.isfinite(scores))
    grid = GridSearchCV(est, {"factor": [1.0, 2.0]}, cv=3, scoring="balanced_accuracy",
                        error_score="raise").fit(X, y)
    assert np.isfinite(grid.best_score_)


def test_score_comes_from_first_base():
    X, y, _ = _data(n=20)
    reg = GaussianAugmentedRegressor(LinearRegression(), factor=1.0).fit(X, y)
    assert reg.score(X, y) == pytest.approx(1.0 - ((y - reg.predict(X)) ** 2).sum()
                                            / ((y - y.mean()) ** 2).sum())
    labels = (y > 0).astype(int)
    clf = GaussianAugmentedClassifier(LogisticRegression(), factor=1.0).fit(X, labels)
    assert clf.score(X, labels) == np.mean(clf.predict(X) == labels)


@pytest.mark.parametrize(
    "mode, weights, expected_calls",
    [
        ("passthrough", None, 1),
        ("passthrough", np.ones(10), 2),
        ("consume", None, 2),
        ("consume", np.ones(10), 2),
    ],
)
def test_retry_without_weights(mode, weights, expected_calls, recorder, fit_calls):
    X, y, _ = _data()
    est = GaussianAugmentedRegressor(recorder(accept_weights=False), factor=2.0,
                                     sample_weight_mode=mode)
    est.fit(X, y, sample_weight=weights)
    assert len(fit_calls) == expected_calls
    assert fit_calls[-1]["sample_weight"] is None
    assert all(c["obj"] is est.estimator_ for c in fit_calls)  # no new clone
    if expected_calls == 2:
        assert fit_calls[0]["sample_weight"] is not None


def test_retry_with_estimator_lacking_sample_weight(no_weights, fit_calls):
    X, y, _ = _data()
    est = GaussianAugmentedRegressor(no_weights(), sample_weight_mode="consume")
    est.fit(X, y)
    assert len(fit_calls) == 1 and est.estimator_.n_fits_ == 1


def test_bad_fit_params_retried_then_propagated(recorder, fit_calls):
    X, y, _ = _data()
    est = GaussianAugmentedRegressor(recorder(accept_fit_params=False), factor=1.0)
    with pytest.raises(TypeError, match="unexpected") as exc:
        est.fit(X, y, bogus=1)
    assert len(fit_calls) == 2
    assert all(c["fit_params"] == {"bogus": 1} for c in fit_calls)
    assert isinstance(exc.value.__context__, TypeError)
    assert not hasattr(est, "estimator_")


def test_fit_params_reach_inner_fit(recorder, fit_calls):
    class WithParam(recorder):
        def fit(self, X, y, sample_weight=None, note=None):
            fit_calls.append(dict(note=note, sample_weight=sample_weight))
            return self

    X, y, w = _data()
    GaussianAugmentedRegressor(WithParam(), factor=1.5).fit(X, y, w, note="hi")
    assert fit_calls == [dict(note="hi", sample_weight=fit_calls[0]["sample_weight"])]
    assert len(fit_calls[0]["sample_weight"]) == 15


def test_other_inner_error_not_retried(recorder, fit_calls):
    X, y, _ = _data()
    est = GaussianAugmentedRegressor(recorder(fail_with=ValueError))
    with pytest.raises(ValueError, match="inner failure"):
        est.fit(X, y)
    assert len(fit_calls) == 1


def test_clone_failure_not_retried():
    X, y, _ = _data()
    with pytest.raises(TypeError):
        GaussianAugmentedRegressor(None).fit(X, y)


def test_predict_checks_and_delegates(recorder, fit_calls):
    X, y, _ = _data(n=10, d=5)
    est = GaussianAugmentedRegressor(recorder(), factor=1.0)
    with pytest.raises(NotFittedError):
        est.predict(X)
    est.fit(X, y)
    with pytest.raises(ValueError) as exc:
        est.predict(X[:, :3])
    assert str(exc.value) == (
        "X has 3 features, but GaussianAugmentedRegressor is expecting 5 features "
        "as input."
    )
    Sub = type("SubRegressor", (GaussianAugmentedRegressor,), {})
    sub = Sub(recorder(), factor=1.0).fit(X, y)
    with pytest.raises(ValueError, match="but SubRegressor is expecting 5"):
        sub.predict(X[:, :3])
    fit_calls.clear()
    est.predict(X.tolist())
    assert type(fit_calls[0]["predict"]) is np.ndarray


def test_inner_estimator_sees_arrays_only(recorder, fit_calls):
    X, y, _ = _data()
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    est = GaussianAugmentedRegressor(recorder(), factor=1.0).fit(frame, pd.Series(y))
    assert type(fit_calls[0]["X"]) is np.ndarray
    est.predict(frame)
    assert type(fit_calls[-1]["predict"]) is np.ndarray
    assert not hasattr(est, "feature_names_in_")


def test_store_augmented_lifecycle():
    X, y, _ = _data()
    est = GaussianAugmentedRegressor(LinearRegression(), factor=2.0)
    est.fit(X, y)
    assert not hasattr(est, "augmented_X_") and not hasattr(est, "augmented_y_")
    est.set_params(store_augmented=True).fit(X, y)
    assert est.augmented_X_.shape == (20, 3)
    kept = est.augmented_X_
    est.set_params(store_augmented=False, factor=3.0).fit(X, y)
    assert est.augmented_X_ is kept


def test_random_state_handling_across_fits():
    X, y, _ = _data()
    est = GaussianAugmentedRegressor(LinearRegression(), factor=2.0, X_std=0.5,
                                     random_state=1, store_augmented=True)
    first = est.fit(X, y).augmented_X_
    np.testing.assert_array_equal(est.fit(X, y).augmented_X_, first)
    rs = np.random.RandomState(1)
    est.set_params(random_state=rs)
    np.testing.assert_array_equal(est.fit(X, y).augmented_X_, first)
    assert not np.array_equal(est.fit(X, y).augmented_X_, first)
    assert not hasattr(est, "random_state_")


def test_wrapped_estimator_untouched_and_clonable():
    X, y, _ = _data()
    inner = KNeighborsRegressor(n_neighbors=2)
    est = GaussianAugmentedRegressor(inner, factor=2.0, random_state=0)
    assert est.fit(X, y) is est
    assert est.estimator_ is not inner
    assert not hasattr(inner, "n_features_in_")
    params = est.get_params(deep=True)
    assert params["estimator__n_neighbors"] == 2
    assert clone(est).get_params()["factor"] == 2.0


def test_failed_augmentation_keeps_earlier_estimator():
    X, y, _ = _data(d=3)
    est = GaussianAugmentedRegressor(LinearRegression(), factor=1.0).fit(X, y)
    old = est.estimator_
    X5, _, _ = _data(d=5)
    est.set_params(factor=0)
    with pytest.raises(ValueError):
        est.fit(X5, y)
    # the earlier fit stays whole: its column count with its clone
    assert est.n_features_in_ == 3 and est.estimator_ is old
    est.predict(X)


def test_passthrough_weight_length_error_through_wrapper():
    X, y, _ = _data()
    est = GaussianAugmentedClassifier(LogisticRegression(), factor=2.0)
    with pytest.raises(ValueError, match=r"should have shape \(10,\), got \(4,\)"):
        est.fit(X, (y > 0).astype(int), sample_weight=np.ones(4))


@pytest.mark.parametrize(
    "values, dtype, std",
    [
        ([[100], [100]], np.int8, 2),
        ([[-128], [5]], np.int8, 1),
        ([[60000.0], [1.0]], np.float16, 2.0),
        ([[200], [3]], np.uint8, 3),
    ],
)
def test_relative_noise_scale_does_not_wrap_in_narrow_dtypes(values, dtype, std):
    # The scale of each new cell is |value * std| computed in float64, so a
    # narrow input dtype can neither wrap it around nor overflow it.
    X = np.array(values, dtype=dtype)
    y = np.array([0.0, 1.0])
    X_out, _, _ = gaussian_augment(
        X, y, factor=3.0, X_std=std, rel_std=True, shuffle=False, random_state=0
    )
    rs = np.random.RandomState(0)
    idx = rs.randint(0, 2, size=4)
    scale = np.abs(X[idx].astype(np.float64) * std)
    expected_new = X[idx].astype(np.float64) + rs.normal(0, scale, (4, 1))
    np.testing.assert_array_equal(X_out[2:], expected_new)
    assert np.isfinite(X_out).all()


def test_relative_noise_on_a_wider_float_draws_with_its_scale_in_float64():
    # The generator takes its scale in float64: the scale |value * std| of a
    # long double is rounded to float64 for the draw, and the new rows are
    # cast to float64 as for any noise, while the input rows keep their type.
    X = np.array([[1.0], [2.0], [3.0]], dtype=np.longdouble) / 3
    y = np.array([0.0, 1.0, 2.0])
    X_out, _, _ = gaussian_augment(
        X, y, factor=2.0, X_std=0.5, rel_std=True, shuffle=False, random_state=0
    )
    rs = np.random.RandomState(0)
    idx = rs.randint(0, 3, size=3)
    scale = np.abs(X[idx] * 0.5).astype(np.float64)
    expected = np.vstack([X, X[idx].astype(np.float64) + rs.normal(0, scale, (3, 1))])
    assert X_out.dtype == np.longdouble
    np.testing.assert_array_equal(X_out, expected)
