"""Tests of the SMOTE augmenter and the SMOTE-augmented meta-estimators.

The references below rebuild every output independently: scikit-learn's
``NearestNeighbors`` gives the neighbour table and a fresh ``RandomState``
makes the documented draws in the documented order.
"""

import re
import warnings
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from joblib import parallel_config
from numpy.testing import assert_array_equal
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.neighbors import NearestNeighbors
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils._param_validation import InvalidParameterError

from dorvel.augmentation import (
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
    smote_augment,
)
from dorvel.augmentation._smote_augmentation import _class_quotas, _interpolate

# ---------------------------------------------------------------------------
# helpers


def _data(n=30, d=3, n_outputs=None, seed=0):
    rs = np.random.RandomState(seed)
    X = rs.rand(n, d)
    y = rs.rand(n) if n_outputs is None else rs.rand(n, n_outputs)
    return X, y


def _neighbor_table(X, k, w=None):
    metric_params = None if w is None else {"w": np.asarray(w)}
    nn = NearestNeighbors(
        n_neighbors=k + 1, metric="minkowski", metric_params=metric_params
    )
    return nn.fit(X).kneighbors(X, return_distance=False)[:, 1:]


def _ref_smote(X, y, factor, k_neighbors, seed, *, shuffle, extrapolation=0.0,
               sample_weight=None, mode="passthrough", distance_weights=None):
    """Independent reference of ``smote_augment``'s augmenting path."""
    X = np.asarray(X)
    y = np.asarray(y)
    y2 = y.reshape(-1, 1) if y.ndim == 1 else y
    n = X.shape[0]
    m = int(round(n * (factor - 1.0)))
    k = min(k_neighbors, n - 1)
    rs = np.random.RandomState(seed)
    table = _neighbor_table(X, k, distance_weights)
    if mode == "consume" and sample_weight is not None:
        sw = np.asarray(sample_weight, dtype=float)
        base = rs.choice(n, size=m, replace=True, p=sw / sw.sum())
    else:
        base = rs.randint(0, n, size=m)
    slots = rs.randint(0, k, size=m)
    neigh = table[base, slots]
    alpha = rs.rand(m)
    if extrapolation and extrapolation > 0:
        alpha = (extrapolation + 1.0) * alpha - extrapolation / 2.0
    # Synthesised in float64, or in a wider float of the input's own.
    Xf, yf = (A.astype(np.result_type(A.dtype, np.float64)) for A in (X, y2))
    X_syn = Xf[base] + alpha[:, None] * (Xf[neigh] - Xf[base])
    y_syn = yf[base] + alpha[:, None] * (yf[neigh] - yf[base])
    X_out = np.vstack([Xf, X_syn])
    y_out = np.vstack([yf, y_syn])
    if mode == "consume":
        sw_out = np.ones(n + m)
    elif sample_weight is None:
        sw_out = None
    else:
        w = np.asarray(sample_weight)
        ac = np.clip(alpha, 0.0, 1.0)
        sw_out = np.concatenate([w, (1 - ac) * w[base] + ac * w[neigh]])
    if shuffle:
        perm = rs.permutation(n + m)
        X_out, y_out = X_out[perm], y_out[perm]
        sw_out = None if sw_out is None else sw_out[perm]
    if y.ndim == 1:
        y_out = y_out.reshape(-1)
    return X_out, y_out, sw_out, rs


def _state(rs):
    return rs.get_state(legacy=False)


def _same_state(a, b):
    sa, sb = _state(a), _state(b)
    return np.array_equal(sa["state"]["key"], sb["state"]["key"]) and (
        sa["state"]["pos"] == sb["state"]["pos"]
    )


# ---------------------------------------------------------------------------
# smote_augment


@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize(
    "mode, weights", [("passthrough", False), ("passthrough", True),
                      ("consume", False), ("consume", True), ("CONSUME", True)]
)
@pytest.mark.parametrize("extrapolation", [0.0, 0.2])
def test_smote_augment_matches_reference(shuffle, mode, weights, extrapolation):
    X, y = _data(n=25)
    sw = np.random.RandomState(1).rand(25) + 0.1 if weights else None
    X_out, y_out, sw_out = smote_augment(
        X, y, factor=3.0, k_neighbors=4, random_state=7, shuffle=shuffle,
        extrapolation=extrapolation, sample_weight=sw, sample_weight_mode=mode,
    )
    X_ref, y_ref, sw_ref, _ = _ref_smote(
        X, y, 3.0, 4, 7, shuffle=shuffle, extrapolation=extrapolation,
        sample_weight=sw, mode=mode.lower(),
    )
    assert X_out.shape == (75, 3) and y_out.shape == (75,)
    assert_array_equal(X_out, X_ref)
    assert_array_equal(y_out, y_ref)
    if sw_ref is None:
        assert sw_out is None
    else:
        assert_array_equal(sw_out, sw_ref)


def test_smote_augment_multioutput_and_distance_weights():
    X, y = _data(n=20, d=4, n_outputs=3)
    dw = np.array([1.0, 0.0, 5.0, 0.5])
    X_out, y_out, _ = smote_augment(
        X, y, factor=2.0, k_neighbors=3, random_state=3, distance_weights=dw, shuffle=False
    )
    X_ref, y_ref, _, _ = _ref_smote(X, y, 2.0, 3, 3, shuffle=False, distance_weights=dw)
    assert y_out.shape == (40, 3)
    assert_array_equal(X_out, X_ref)
    assert_array_equal(y_out, y_ref)


def test_smote_augment_column_target_stays_2d_on_every_path():
    X, y = _data(n=10)
    y2 = y.reshape(-1, 1)
    for factor in (1.0, 1.04, 2.0):
        _, y_out, _ = smote_augment(X, y2, factor=factor, random_state=0)
        assert y_out.ndim == 2 and y_out.shape[1] == 1
        _, y_out, _ = smote_augment(X, y, factor=factor, random_state=0)
        assert y_out.ndim == 1


def test_smote_augment_default_factor_and_input_rows_first():
    X, y = _data(n=20)
    X_out, y_out, sw_out = smote_augment(X, y, shuffle=False, random_state=0)
    assert X_out.shape == (200, 3)
    assert_array_equal(X_out[:20], X)
    assert_array_equal(y_out[:20], y)
    assert sw_out is None


@pytest.mark.parametrize(
    "n, factor, n_synthetic", [(2, 1.25, 0), (6, 1.25, 2), (10, 1.25, 2), (5, 1.5, 2)]
)
def test_smote_augment_rounds_half_to_even(n, factor, n_synthetic):
    X, y = _data(n=n)
    X_out, _, _ = smote_augment(X, y, factor=factor, random_state=0)
    assert X_out.shape[0] == n + n_synthetic
    if n_synthetic == 0:
        # The zero-count return is never shuffled.
        assert X_out is X


@pytest.mark.parametrize("factor", [1.0, 1])
def test_smote_augment_factor_one_unshuffled_returns_inputs_without_drawing(factor):
    X, y = _data(n=8)
    sw = np.arange(8.0)
    X_out, y_out, sw_out = smote_augment(
        X, y, factor=factor, shuffle=False, random_state="not a seed", sample_weight=sw
    )
    assert X_out is X
    assert np.shares_memory(y_out, y) and y_out.shape == y.shape
    assert sw_out is sw


def test_smote_augment_factor_one_shuffled_draws_one_permutation():
    X, y = _data(n=8)
    sw = np.arange(8.0)
    rs = np.random.RandomState(4)
    X_out, y_out, sw_out = smote_augment(
        X, y, factor=1.0, random_state=rs, sample_weight=sw
    )
    ref = np.random.RandomState(4)
    perm = ref.permutation(8)
    assert_array_equal(X_out, X[perm])
    assert_array_equal(y_out, y[perm])
    assert_array_equal(sw_out, sw[perm])
    assert _same_state(rs, ref)
    # "consume" returns ones instead, whatever the weights.
    _, _, sw_out = smote_augment(
        X, y, factor=1.0, random_state=0, sample_weight=np.ones(3),
        sample_weight_mode="consume",
    )
    assert_array_equal(sw_out, np.ones(8))


@pytest.mark.parametrize(
    "n, factor, k_neighbors, warns",
    [(10, 1.04, 5, False), (1, 2.0, 5, True), (10, 2.0, 0, True), (10, 2.0, -3, True)],
)
@pytest.mark.parametrize("mode", ["passthrough", "consume"])
def test_smote_augment_early_returns_draw_nothing(n, factor, k_neighbors, warns, mode):
    X, y = _data(n=n)
    sw = np.arange(1.0, n + 1)
    rs = np.random.RandomState(0)
    before = np.random.RandomState(0)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        X_out, y_out, sw_out = smote_augment(
            X, y, factor=factor, k_neighbors=k_neighbors, random_state=rs,
            sample_weight=sw, sample_weight_mode=mode,
        )
    messages = [str(w.message) for w in record if w.category is UserWarning]
    expected = ("Not enough samples for k-nearest neighbors. Returning original "
                "data without augmentation.")
    assert messages == ([expected] if warns else [])
    assert X_out is X
    assert_array_equal(y_out, y)
    if mode == "consume":
        assert_array_equal(sw_out, np.ones(n))
    else:
        assert sw_out is sw
    assert _same_state(rs, before)


def test_smote_augment_consume_wrong_length_passes_on_early_return():
    X, y = _data(n=10)
    _, _, sw_out = smote_augment(
        X, y, factor=1.04, sample_weight=np.ones(3), sample_weight_mode="consume"
    )
    assert_array_equal(sw_out, np.ones(10))


def test_smote_augment_large_k_uses_every_other_row():
    X, y = _data(n=5)
    X_out, y_out, _ = smote_augment(X, y, factor=3.0, k_neighbors=50, random_state=2,
                                    shuffle=False)
    X_ref, y_ref, _, _ = _ref_smote(X, y, 3.0, 50, 2, shuffle=False)
    assert_array_equal(X_out, X_ref)
    assert_array_equal(y_out, y_ref)


def test_smote_augment_shared_generator_advances_by_the_documented_draws():
    X, y = _data(n=12)
    for shuffle in (False, True):
        rs = np.random.RandomState(5)
        smote_augment(X, y, factor=2.0, k_neighbors=3, random_state=rs, shuffle=shuffle)
        _, _, _, ref = _ref_smote(X, y, 2.0, 3, 5, shuffle=shuffle)
        assert _same_state(rs, ref)


def test_smote_augment_same_seed_same_output():
    X, y = _data(n=15)
    a = smote_augment(X, y, factor=2.5, random_state=11)
    b = smote_augment(X, y, factor=2.5, random_state=11)
    for left, right in zip(a[:2], b[:2]):
        assert_array_equal(left, right)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(factor=0.5), "factor must be >= 1.0 for SMOTE augmentation, got 0.5"),
        (dict(factor=0.5, sample_weight_mode="generate"),
         "factor must be >= 1.0 for SMOTE augmentation, got 0.5"),
        (dict(sample_weight_mode="generate"),
         "sample_weight_mode must be one of {'passthrough','consume'}"),
        (dict(sample_weight_mode=None),
         "sample_weight_mode must be one of {'passthrough','consume'}"),
        (dict(distance_weights=[1.0, 1.0]),
         "distance_weights must have shape (3,), got (2,)"),
        (dict(sample_weight=np.ones(4), sample_weight_mode="consume"),
         "sample_weight should have shape (10,), got (4,)"),
        (dict(sample_weight=np.r_[np.ones(9), -1.0], sample_weight_mode="consume"),
         "sample_weight must be non-negative"),
        (dict(sample_weight=np.r_[np.ones(9), np.nan], sample_weight_mode="consume"),
         "Sum of sample_weight must be positive"),
        (dict(sample_weight=np.zeros(10), sample_weight_mode="consume"),
         "Sum of sample_weight must be positive"),
        (dict(sample_weight=np.r_[np.ones(9), np.inf], sample_weight_mode="Consume"),
         "Sum of sample_weight must be positive"),
    ],
)
def test_smote_augment_errors(kwargs, message):
    X, y = _data(n=10)
    with pytest.raises(ValueError) as excinfo:
        smote_augment(X, y, **{"random_state": 0, **kwargs})
    assert str(excinfo.value) == message


@pytest.mark.parametrize("factor", [1.0, 1.04, 2.0])
@pytest.mark.parametrize("weights", [np.ones(9), np.ones(11), np.ones((10, 1)), 1.0])
def test_smote_augment_passthrough_weights_of_wrong_shape_raise(factor, weights):
    # Misaligned (or broadcast) weights would follow the wrong rows.
    X, y = _data(n=10)
    with pytest.raises(ValueError, match=r"sample_weight should have shape \(10,\)"):
        smote_augment(X, y, factor=factor, random_state=0, sample_weight=weights)


def test_smote_augment_accepts_mode_in_any_case():
    X, y = _data(n=10)
    _, _, sw = smote_augment(X, y, factor=2.0, random_state=0,
                             sample_weight_mode="PASSTHROUGH")
    assert sw is None
    _, _, sw = smote_augment(X, y, factor=2.0, random_state=0, sample_weight_mode="Consume")
    assert_array_equal(sw, np.ones(20))


def test_smote_augment_consume_never_draws_zero_weight_bases():
    X, y = _data(n=10)
    sw = np.r_[np.zeros(5), np.ones(5)]
    # Each synthetic target lies between its base's target and a neighbour's;
    # checking the bases directly is easiest through the reference draws.
    rs = np.random.RandomState(0)
    base = rs.choice(10, size=90, replace=True, p=sw / sw.sum())
    assert base.min() >= 5
    X_out, _, sw_out = smote_augment(X, y, random_state=0, shuffle=False,
                                     sample_weight=sw, sample_weight_mode="consume")
    X_ref, _, _, _ = _ref_smote(X, y, 10.0, 5, 0, shuffle=False, sample_weight=sw,
                                mode="consume")
    assert_array_equal(X_out, X_ref)
    assert_array_equal(sw_out, np.ones(100))


def test_smote_augment_extrapolated_weights_stay_between_parents():
    X, y = _data(n=20)
    sw = np.random.RandomState(2).rand(20) + 0.5
    X_out, y_out, sw_out = smote_augment(
        X, y, factor=11.0, k_neighbors=3, random_state=8, shuffle=False,
        extrapolation=0.2, sample_weight=sw,
    )
    rs = np.random.RandomState(8)
    table = _neighbor_table(X, 3)
    base = rs.randint(0, 20, size=200)
    neigh = table[base, rs.randint(0, 3, size=200)]
    alpha = 1.2 * rs.rand(200) - 0.1
    assert alpha.min() < 0 and alpha.max() > 1
    w_syn = sw_out[20:]
    lo = np.minimum(sw[base], sw[neigh])
    hi = np.maximum(sw[base], sw[neigh])
    assert np.all((w_syn >= lo - 1e-12) & (w_syn <= hi + 1e-12))
    assert_array_equal(w_syn[alpha < 0], sw[base][alpha < 0])
    assert_array_equal(w_syn[alpha > 1], sw[neigh][alpha > 1])
    # Features and targets follow the unclipped factor.
    expected = X[base] + alpha[:, None] * (X[neigh] - X[base])
    assert_array_equal(X_out[20:], expected)


@pytest.mark.parametrize("extrapolation", [None, 0, -0.5])
def test_smote_augment_non_positive_extrapolation_interpolates(extrapolation):
    X, y = _data(n=10)
    X_out, _, _ = smote_augment(X, y, factor=3.0, random_state=1, shuffle=False,
                                extrapolation=extrapolation)
    X_ref, _, _, _ = _ref_smote(X, y, 3.0, 5, 1, shuffle=False)
    assert_array_equal(X_out, X_ref)


@pytest.mark.parametrize(
    "dtype", [np.uint8, np.int8, np.int64, np.bool_, np.float32, np.longdouble]
)
def test_smote_augment_synthesis_in_float64_for_any_dtype(dtype):
    # Unsigned subtraction would wrap around and bool subtraction fails: the
    # rows are formed from the float64 values of their parents (or from the
    # values themselves in a wider float, which is never narrowed).
    rs = np.random.RandomState(0)
    if dtype is np.bool_:
        X = rs.rand(12, 3) > 0.5
        y = rs.rand(12) > 0.5
    else:
        X = rs.randint(0, 100, size=(12, 3)).astype(dtype)
        y = rs.randint(0, 100, size=12).astype(dtype)
        if dtype is np.longdouble:
            X, y = X / 3, y / 3
    X_out, y_out, _ = smote_augment(X, y, factor=3.0, k_neighbors=3, random_state=0,
                                    shuffle=False)
    work = np.result_type(dtype, np.float64)
    assert X_out.dtype == work and y_out.dtype == work
    X_ref, y_ref, _, _ = _ref_smote(X, y, 3.0, 3, 0, shuffle=False)
    assert_array_equal(X_out, X_ref)
    assert_array_equal(y_out, y_ref)
    Xc = X.astype(work)
    assert X_out.min() >= Xc.min() and X_out.max() <= Xc.max()


def test_interpolate_is_bit_identical_and_does_not_wrap():
    rs = np.random.RandomState(0)
    X = rs.rand(50, 7) * 1e3 - 500
    base = rs.randint(0, 50, size=5000)
    neigh = rs.randint(0, 50, size=5000)
    alpha = rs.rand(5000) * 1.4 - 0.2
    out = _interpolate(X, base, neigh, alpha)
    assert_array_equal(out, X[base] + alpha[:, np.newaxis] * (X[neigh] - X[base]))
    # Writing into a given array gives the same values.
    dest = np.empty((5000, 7))
    assert _interpolate(X, base, neigh, alpha, out=dest) is dest
    assert_array_equal(dest, out)
    Xu = np.array([[10, 0], [0, 255]], dtype=np.uint8)
    res = _interpolate(Xu, np.array([0, 1]), np.array([1, 0]), np.array([0.5, 0.25]))
    assert_array_equal(res, [[5.0, 127.5], [2.5, 191.25]])
    Xb = np.array([[True, False], [False, True]])
    res = _interpolate(Xb, np.array([0]), np.array([1]), np.array([0.25]))
    assert_array_equal(res, [[0.75, 0.25]])


def test_smote_augment_integer_inputs_keep_dtype_on_early_returns():
    X = np.arange(20).reshape(10, 2)
    y = np.arange(10)
    X_out, y_out, _ = smote_augment(X, y, factor=1.0, shuffle=False)
    assert X_out.dtype == X.dtype and y_out.dtype == y.dtype
    X_out, y_out, _ = smote_augment(X, y, factor=2.0, random_state=0)
    assert X_out.dtype == np.float64 and y_out.dtype == np.float64


def test_smote_augment_rejects_sparse_and_mismatched_lengths():
    from scipy import sparse

    X, y = _data(n=10)
    with pytest.raises(TypeError):
        smote_augment(sparse.csr_matrix(X), y)
    with pytest.raises(ValueError):
        smote_augment(X, y[:9])


_DTYPES = ["float64", "float32", "int64", "uint8", "bool"]


@st.composite
def _frames(draw):
    n = draw(st.integers(2, 14))
    d = draw(st.integers(1, 3))
    dtype = draw(st.sampled_from(_DTYPES))
    seed = draw(st.integers(0, 2**31 - 1))
    rs = np.random.RandomState(seed)
    if dtype == "bool":
        X = rs.rand(n, d) > 0.5
    elif dtype in ("int64", "uint8"):
        X = rs.randint(0, 200, size=(n, d)).astype(dtype)
    else:
        X = (rs.rand(n, d) * 100).astype(dtype)
    return X, seed


@settings(max_examples=25, deadline=None)
@given(
    frame=_frames(),
    factor=st.floats(1.0, 4.0),
    k=st.integers(1, 6),
    shuffle=st.booleans(),
)
# Documented counts: 2 rows at 1.25 make no row (0.5 rounds to 0), 6 rows
# make 2 (1.5 rounds to 2), 5 rows at 1.5 make 2 (2.5 rounds to 2); a single
# row makes none (too few for a neighbour); k above the rows but one takes
# every other row as a candidate.
@example(frame=(np.arange(4.0).reshape(2, 2), 0), factor=1.25, k=5, shuffle=True)
@example(frame=(np.arange(12).reshape(6, 2), 1), factor=1.25, k=5, shuffle=True)
@example(frame=(np.arange(5.0).reshape(5, 1) ** 2, 2), factor=1.5, k=2, shuffle=False)
@example(frame=(np.ones((1, 3)), 3), factor=2.0, k=5, shuffle=True)
@example(frame=(np.arange(9.0).reshape(3, 3), 4), factor=3.0, k=6, shuffle=True)
def test_smote_augment_keeps_rows_targets_weights_aligned(frame, factor, k, shuffle):
    X, seed = frame
    coef = np.arange(1.0, X.shape[1] + 1)
    Xf = X.astype(np.float64)
    y = Xf @ coef
    sw = Xf @ coef + 1.0
    X_copy, y_copy, sw_copy = X.copy(), y.copy(), sw.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        X_out, y_out, sw_out = smote_augment(
            X, y, factor=factor, k_neighbors=k, random_state=seed, shuffle=shuffle,
            sample_weight=sw,
        )
    n_expected = X.shape[0] + int(round(X.shape[0] * (factor - 1.0)))
    if X.shape[0] > 1 or n_expected == X.shape[0]:
        assert X_out.shape[0] == n_expected
    assert y_out.shape == (X_out.shape[0],) and sw_out.shape == (X_out.shape[0],)
    # Targets and weights are affine in the features, and interpolation keeps
    # that relation for every row, wherever the shuffle put it.
    Xo = np.asarray(X_out, dtype=np.float64)
    np.testing.assert_allclose(y_out, Xo @ coef, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(sw_out, Xo @ coef + 1.0, rtol=1e-9, atol=1e-9)
    assert_array_equal(X, X_copy)
    assert_array_equal(y, y_copy)
    assert_array_equal(sw, sw_copy)


# ---------------------------------------------------------------------------
# estimators: construction, validation of the estimator, predict


def test_constructors_store_arguments_and_defaults():
    est = LinearRegression()
    reg = SMOTEAugmentedRegressor(est)
    clf = SMOTEAugmentedClassifier(est)
    assert reg.factor == 10.0 and clf.factor == 2.0
    w = np.ones(3)
    reg = SMOTEAugmentedRegressor(est, 3.0, 7, w)
    assert reg.distance_weights is w and reg.k_neighbors == 7
    clf = SMOTEAugmentedClassifier(est, 3.0, 7, 42)
    assert clf.random_state == 42
    with pytest.raises(TypeError):
        SMOTEAugmentedClassifier(est, distance_weights=w)
    odd = SMOTEAugmentedRegressor(est, factor=0.5, k_neighbors=0, algorithm="nope",
                                  sample_weight_mode="generate")
    assert (odd.factor, odd.k_neighbors, odd.algorithm, odd.sample_weight_mode) == (
        0.5, 0, "nope", "generate")


def test_parameter_constraints_keys():
    keys = ["estimator", "factor", "k_neighbors", "distance_weights", "random_state",
            "shuffle", "algorithm", "n_jobs", "extrapolation", "sample_weight_mode",
            "store_augmented"]
    assert list(SMOTEAugmentedRegressor._parameter_constraints) == keys
    keys.remove("distance_weights")
    assert list(SMOTEAugmentedClassifier._parameter_constraints) == keys


class _PredictOnly:
    def predict(self, X):
        return X


class _FitOnly:
    def fit(self, X, y):
        return self


class _Neither:
    pass


@pytest.mark.parametrize("cls", [SMOTEAugmentedRegressor, SMOTEAugmentedClassifier])
@pytest.mark.parametrize(
    "est, method", [(_PredictOnly(), "fit"), (_Neither(), "fit"), (_FitOnly(), "predict")]
)
def test_validate_estimator_messages(cls, est, method):
    X, y = _data(n=10)
    y = (y > 0.5).astype(int)
    with pytest.raises(ValueError) as excinfo:
        cls(est).fit(X, y)
    assert str(excinfo.value) == f"estimator {est} does not have a '{method}' method"
    assert not hasattr(cls(est), "n_features_in_")


@pytest.mark.parametrize("cls", [SMOTEAugmentedRegressor, SMOTEAugmentedClassifier])
def test_predict_checks(cls, recorder, recorder_classifier):
    est = recorder() if cls is SMOTEAugmentedRegressor else recorder_classifier()
    X, y = _data(n=10, d=4)
    y = (y > 0.5).astype(int)
    meta = cls(est, factor=2.0, random_state=0)
    with pytest.raises(NotFittedError):
        meta.predict(X)
    meta.fit(X, y)
    with pytest.raises(ValueError) as excinfo:
        meta.predict(X[:, :3])
    assert str(excinfo.value) == "X has 3 features, but this estimator was fitted with 4 features"
    # A nested list reaches the inner estimator as the validated array.
    seen = {}
    meta.estimator_.predict = lambda Z: seen.setdefault("X", Z)
    meta.predict([[0.0, 1.0, 2.0, 3.0]])
    assert isinstance(seen["X"], np.ndarray) and seen["X"].shape == (1, 4)


# ---------------------------------------------------------------------------
# SMOTEAugmentedRegressor.fit


@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize("n_outputs", [None, 1, 3])
def test_regressor_matches_reference_with_own_shuffle(shuffle, n_outputs, recorder):
    X, y = _data(n=20, n_outputs=n_outputs)
    sw = np.random.RandomState(3).rand(20) + 0.1
    reg = SMOTEAugmentedRegressor(
        recorder(), factor=2.5, k_neighbors=3, random_state=9,
        shuffle=shuffle, store_augmented=True,
    ).fit(X, y, sw)
    X_ref, y_ref, sw_ref, rs = _ref_smote(
        X, y.reshape(20, -1), 2.5, 3, 9, shuffle=False, sample_weight=sw
    )
    if shuffle:
        idx = np.arange(X_ref.shape[0])
        rs.shuffle(idx)
        X_ref, y_ref, sw_ref = X_ref[idx], y_ref[idx], sw_ref[idx]
    if n_outputs is None:
        y_ref = y_ref.ravel()
    inner = reg.estimator_
    assert_array_equal(inner.X_, X_ref)
    assert_array_equal(inner.y_, y_ref)
    assert_array_equal(inner.sample_weight_, sw_ref)
    assert inner.X_ is reg.augmented_X_ and inner.y_ is reg.augmented_y_
    assert reg.n_samples_ == 20 and reg.n_synthetic_ == 30
    assert reg.n_features_in_ == 3
    assert reg.n_outputs_ == (1 if n_outputs is None else n_outputs)
    assert reg._y_was_1d is (n_outputs is None)
    assert inner.y_.ndim == (1 if n_outputs is None else 2)


@pytest.mark.parametrize("factor, k_neighbors", [(1.0, 5), (1.04, 5), (2.0, 0)])
def test_regressor_without_synthetic_rows_still_shuffles(factor, k_neighbors, recorder):
    X, y = _data(n=10)
    rs = np.random.RandomState(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        reg = SMOTEAugmentedRegressor(recorder(), factor=factor,
                                      k_neighbors=k_neighbors, random_state=rs).fit(X, y)
    assert reg.n_synthetic_ == 0 and reg.random_state_ is rs
    ref = np.random.RandomState(1)
    idx = np.arange(10)
    ref.shuffle(idx)
    assert_array_equal(reg.estimator_.X_, X[idx])
    assert_array_equal(reg.estimator_.y_, y[idx])
    assert _same_state(rs, ref)


def test_regressor_unshuffled_without_rows_draws_nothing_and_copies_nothing(recorder):
    X, y = _data(n=10)
    rs = np.random.RandomState(1)
    reg = SMOTEAugmentedRegressor(recorder(), factor=1.0, shuffle=False,
                                  random_state=rs, store_augmented=True).fit(X, y)
    assert _same_state(rs, np.random.RandomState(1))
    assert reg.augmented_X_ is X


@pytest.mark.parametrize("weights", [None, "given"])
def test_regressor_consume_gives_ones_to_inner_fit(weights, recorder):
    X, y = _data(n=10)
    sw = None if weights is None else np.arange(1.0, 11.0)
    reg = SMOTEAugmentedRegressor(recorder(), factor=2.0, random_state=0,
                                  sample_weight_mode="consume").fit(X, y, sample_weight=sw)
    assert_array_equal(reg.estimator_.sample_weight_, np.ones(20))


def test_regressor_retries_without_weights(no_weights):
    X, y = _data(n=10)
    reg = SMOTEAugmentedRegressor(no_weights(), factor=2.0, random_state=0,
                                  sample_weight_mode="consume").fit(X, y)
    assert reg.estimator_.n_fits_ == 1 and reg.estimator_.X_.shape == (20, 3)


def test_regressor_second_type_error_propagates(always_type_error):
    X, y = _data(n=10)
    with pytest.raises(TypeError, match="call 2") as excinfo:
        SMOTEAugmentedRegressor(always_type_error(), factor=2.0, random_state=0).fit(X, y)
    assert str(excinfo.value.__context__) == "call 1"


def test_regressor_same_seed_same_fit_and_stored_arrays_survive():
    X, y = _data(n=12)
    a = SMOTEAugmentedRegressor(LinearRegression(), factor=3.0, random_state=0,
                                store_augmented=True).fit(X, y)
    b = SMOTEAugmentedRegressor(LinearRegression(), factor=3.0, random_state=0,
                                store_augmented=True).fit(X, y)
    assert_array_equal(a.augmented_X_, b.augmented_X_)
    assert_array_equal(a.augmented_y_, b.augmented_y_)
    stored = a.augmented_X_
    a.set_params(store_augmented=False, random_state=1).fit(X, y)
    assert a.augmented_X_ is stored


def test_regressor_errors_and_partial_state(recorder):
    X, y = _data(n=10)
    reg = SMOTEAugmentedRegressor(recorder(), factor=0.5)
    with pytest.raises(ValueError, match="got 0.5"):
        reg.fit(X, y)
    assert reg.n_features_in_ == 3 and reg.n_outputs_ == 1
    assert not hasattr(reg, "n_synthetic_") and not hasattr(reg, "estimator_")
    with pytest.raises(InvalidParameterError):
        SMOTEAugmentedRegressor(LinearRegression()).fit(None, y)
    with pytest.raises(InvalidParameterError):
        SMOTEAugmentedRegressor(LinearRegression()).fit(X, y, sample_weight=1.0)


def test_regressor_keeps_nested_parameter_validation():
    # The wrapped estimator and the neighbour search check their parameters.
    X, y = _data(n=10)
    with pytest.raises(InvalidParameterError):
        SMOTEAugmentedRegressor(Ridge(alpha=-5.0), factor=2.0, random_state=0).fit(X, y)
    with pytest.raises(InvalidParameterError):
        SMOTEAugmentedRegressor(Ridge(solver="misspelt"), factor=2.0,
                                random_state=0).fit(X, y)
    with pytest.raises(InvalidParameterError):
        SMOTEAugmentedRegressor(LinearRegression(), factor=2.0, algorithm="bogus",
                                random_state=0).fit(X, y)


def test_regressor_passthrough_weights_of_wrong_length_raise():
    X, y = _data(n=10)
    with pytest.raises(ValueError, match=r"should have shape \(10,\), got \(12,\)"):
        SMOTEAugmentedRegressor(LinearRegression(), factor=1.0).fit(X, y, np.ones(12))


# ---------------------------------------------------------------------------
# SMOTEAugmentedClassifier.fit


def _ref_classifier(X, y, factor, k_neighbors, seed, *, shuffle, sample_weight=None,
                    mode="passthrough", extrapolation=0.0, quotas=None):
    """Independent reference of the classifier's augmenting path."""
    rs = np.random.RandomState(seed)
    classes = np.unique(y)
    blocks_X, blocks_y = [], []
    for i, c in enumerate(classes):
        q = quotas[i]
        mask = y == c
        X_c = X[mask]
        if q <= 0 or X_c.shape[0] <= 1:
            continue
        k = min(k_neighbors, X_c.shape[0] - 1)
        table = _neighbor_table(X_c, k)
        if mode == "consume" and sample_weight is not None:
            sw_c = np.asarray(sample_weight)[mask]
            base = rs.choice(X_c.shape[0], size=q, replace=True, p=sw_c / sw_c.sum())
        else:
            base = rs.randint(0, X_c.shape[0], size=q)
        neigh = table[base, rs.randint(0, k, size=q)]
        alpha = rs.rand(q)
        if extrapolation and extrapolation > 0:
            alpha = (extrapolation + 1.0) * alpha - extrapolation / 2.0
        Xc = X_c.astype(np.float64)
        blocks_X.append(Xc[base] + alpha[:, None] * (Xc[neigh] - Xc[base]))
        blocks_y.append(np.full(q, c))
    X_out = np.vstack([X] + blocks_X)
    y_out = np.concatenate([y] + blocks_y)
    sw_out = None
    if sample_weight is not None and mode == "passthrough":
        sw_out = np.concatenate([sample_weight, np.ones(X_out.shape[0] - X.shape[0])])
    if shuffle:
        perm = rs.permutation(X_out.shape[0])
        X_out, y_out = X_out[perm], y_out[perm]
        sw_out = None if sw_out is None else sw_out[perm]
    return X_out, y_out, sw_out, rs


def _labels(sizes):
    return np.repeat(np.arange(len(sizes)), sizes)


@pytest.mark.parametrize(
    "sizes, factor, quotas",
    [
        ((4, 6), 2.0, [4, 6]),
        ((3, 5), 1.5, [2, 2]),            # halves to even, no adjustment
        ((5, 5), 1.1, [1, 0]),            # tie in remainders: smaller label
        ((3, 3, 4), 1.2, [0, 1, 1]),      # surplus taken from the most rounded up
        ((2, 6, 6, 6), 1.1, [0, 0, 1, 1]),  # never below zero
        ((1, 4, 5), 2.0, [1, 4, 5]),
        ((1,) * 6, 1.5, [1, 1, 1, 0, 0, 0]),
    ],
)
def test_class_quotas(sizes, factor, quotas):
    total = int(round(sum(sizes) * (factor - 1.0)))
    got = _class_quotas(total, list(sizes))
    assert got == quotas
    assert sum(got) == total and min(got) >= 0


@settings(max_examples=50, deadline=None)
@given(sizes=st.lists(st.integers(1, 40), min_size=1, max_size=8),
       factor=st.floats(1.0, 3.0))
# The documented sharing cases (worked out in test_class_quotas).
@example(sizes=[4, 6], factor=2.0)
@example(sizes=[3, 5], factor=1.5)
@example(sizes=[5, 5], factor=1.1)
@example(sizes=[3, 3, 4], factor=1.2)
@example(sizes=[2, 6, 6, 6], factor=1.1)
@example(sizes=[1, 4, 5], factor=2.0)
@example(sizes=[1] * 6, factor=1.5)
def test_class_quotas_sum_to_total(sizes, factor):
    total = int(round(sum(sizes) * (factor - 1.0)))
    if total <= 0:
        return
    got = _class_quotas(total, sizes)
    assert sum(got) == total and min(got) >= 0
    # Each quota stays within one row of its exact share.
    for q, s in zip(got, sizes):
        assert abs(q - total * s / sum(sizes)) < 1.0 + 1e-9


@pytest.mark.parametrize(
    "sizes, factor, made",
    [((4, 6), 2.0, [4, 6]), ((2, 6, 6, 6), 1.1, [0, 0, 1, 1]), ((1, 4, 5), 2.0, [0, 4, 5])],
)
def test_classifier_rows_made_per_class(sizes, factor, made, recorder_classifier):
    y = _labels(sizes)
    X = np.random.RandomState(0).rand(len(y), 2)
    clf = SMOTEAugmentedClassifier(recorder_classifier(), factor=factor, random_state=0,
                                   shuffle=False).fit(X, y)
    y_in = clf.estimator_.y_
    assert_array_equal(y_in[: len(y)], y)
    assert [int(np.sum(y_in[len(y):] == c)) for c in range(len(sizes))] == made
    # Synthetic rows come grouped by class in ascending label order.
    assert np.all(np.diff(y_in[len(y):]) >= 0)


@pytest.mark.parametrize("shuffle", [False, True])
@pytest.mark.parametrize("mode, weights", [("passthrough", False), ("passthrough", True),
                                           ("consume", True), ("Consume", True),
                                           ("generate", True)])
@pytest.mark.parametrize("extrapolation", [0.0, 0.2])
def test_classifier_matches_reference(shuffle, mode, weights, extrapolation, recorder_classifier):
    rs = np.random.RandomState(0)
    y = np.array([2] * 7 + [0] * 12 + [5] * 4 + [9])
    X = rs.rand(len(y), 3)
    sw = rs.rand(len(y)) + 0.1 if weights else None
    clf = SMOTEAugmentedClassifier(
        recorder_classifier(), factor=2.5, k_neighbors=4, random_state=3, shuffle=shuffle,
        extrapolation=extrapolation, sample_weight_mode=mode, store_augmented=True,
    ).fit(X, y, sw)
    quotas = _class_quotas(36, [12, 7, 4, 1])
    X_ref, y_ref, sw_ref, _ = _ref_classifier(
        X, y, 2.5, 4, 3, shuffle=shuffle, sample_weight=sw, mode=mode,
        extrapolation=extrapolation, quotas=quotas,
    )
    inner = clf.estimator_
    assert_array_equal(inner.X_, X_ref)
    assert_array_equal(inner.y_, y_ref)
    if sw_ref is None:
        assert inner.sample_weight_ is None
    else:
        assert_array_equal(inner.sample_weight_, sw_ref)
    assert inner.X_ is clf.augmented_X_ and inner.y_ is clf.augmented_y_
    assert_array_equal(clf.classes_, [0, 2, 5, 9])
    assert clf.n_features_in_ == 3


@pytest.mark.parametrize("mode", ["passthrough", "consume", "other"])
@pytest.mark.parametrize("shuffle", [False, True])
def test_classifier_factor_one_hands_on_caller_weights(mode, shuffle, recorder_classifier):
    X, y = _data(n=10)
    y = (y > 0.5).astype(int)
    sw = np.arange(1.0, 11.0)
    rs = np.random.RandomState(2)
    clf = SMOTEAugmentedClassifier(recorder_classifier(), factor=1.0, shuffle=shuffle,
                                   random_state=rs, sample_weight_mode=mode).fit(X, y, sw)
    ref = np.random.RandomState(2)
    if shuffle:
        idx = ref.permutation(10)
        assert_array_equal(clf.estimator_.X_, X[idx])
        assert_array_equal(clf.estimator_.y_, y[idx])
        assert_array_equal(clf.estimator_.sample_weight_, sw[idx])
    else:
        assert clf.estimator_.sample_weight_ is sw
    assert _same_state(rs, ref)


@pytest.mark.parametrize("mode", ["passthrough", "consume"])
def test_classifier_zero_count_draws_nothing_and_never_shuffles(mode, recorder_classifier):
    X, y = _data(n=10)
    y = (y > 0.5).astype(int)
    sw = np.arange(1.0, 11.0)
    rs = np.random.RandomState(2)
    clf = SMOTEAugmentedClassifier(recorder_classifier(), factor=1.04, random_state=rs,
                                   sample_weight_mode=mode, store_augmented=True)
    clf.fit(X, y, sw)
    assert clf.augmented_X_ is clf.estimator_.X_
    assert_array_equal(clf.estimator_.X_, X)
    assert clf.estimator_.sample_weight_ is sw
    assert _same_state(rs, np.random.RandomState(2))


def test_classifier_no_class_makes_rows(recorder_classifier):
    # Single-row classes make nothing: the input goes on, shuffled, with weights.
    X = np.arange(12.0).reshape(6, 2)
    y = np.arange(6)
    sw = np.arange(1.0, 7.0)
    clf = SMOTEAugmentedClassifier(recorder_classifier(), factor=1.5, random_state=0,
                                   sample_weight_mode="consume").fit(X, y, sw.tolist())
    idx = np.random.RandomState(0).permutation(6)
    assert_array_equal(clf.estimator_.X_, X[idx])
    assert_array_equal(clf.estimator_.sample_weight_, sw[idx])
    # k_neighbors 0 skips every class without a warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        clf = SMOTEAugmentedClassifier(recorder_classifier(), k_neighbors=0,
                                       shuffle=False).fit(X, y % 2)
    assert_array_equal(clf.estimator_.X_, X)


def test_classifier_consume_checks_each_class_sum(recorder_classifier):
    X, y = _data(n=10)
    y = np.repeat([0, 1], 5)
    sw = np.r_[np.ones(5), np.zeros(5)]
    clf = SMOTEAugmentedClassifier(recorder_classifier(), random_state=0,
                                   sample_weight_mode="consume")
    with pytest.raises(ValueError) as excinfo:
        clf.fit(X, y, sw)
    assert str(excinfo.value) == "Sum of sample_weight must be positive"
    # Wrong-length weights are refused before any class is selected.
    with pytest.raises(ValueError, match=r"should have shape \(10,\), got \(12,\)"):
        clf.fit(X, y, np.ones(12))


def test_classifier_consume_zero_weight_rows_are_never_bases(recorder_classifier):
    rs = np.random.RandomState(0)
    X = rs.rand(20, 2)
    y = np.repeat([0, 1], 10)
    sw = np.tile(np.r_[np.zeros(5), np.ones(5)], 2)
    clf = SMOTEAugmentedClassifier(recorder_classifier(), factor=3.0, random_state=1,
                                   sample_weight_mode="consume", shuffle=False)
    clf.fit(X, y, sw)
    X_ref, _, _, _ = _ref_classifier(X, y, 3.0, 5, 1, shuffle=False, sample_weight=sw,
                                     mode="consume", quotas=[20, 20])
    assert_array_equal(clf.estimator_.X_, X_ref)
    assert clf.estimator_.sample_weight_ is None


@pytest.mark.parametrize(
    "mode", ["passthrough", "PASSTHROUGH", "generate", None, "consume"]
)
@pytest.mark.parametrize("factor", [1.0, 1.04, 2.0])
def test_classifier_weights_of_wrong_length_raise(mode, factor, recorder_classifier):
    X, y = _data(n=10)
    y = (y > 0.5).astype(int)
    clf = SMOTEAugmentedClassifier(recorder_classifier(), factor=factor,
                                   sample_weight_mode=mode)
    with pytest.raises(ValueError, match=r"sample_weight should have shape \(10,\)"):
        clf.fit(X, y, np.ones(11))


def test_classifier_errors(recorder_classifier):
    X, y = _data(n=10)
    y = (y > 0.5).astype(int)
    clf = SMOTEAugmentedClassifier(recorder_classifier(), factor=0.5)
    with pytest.raises(ValueError) as excinfo:
        clf.fit(X, y)
    assert str(excinfo.value) == "factor must be >= 1.0 for SMOTE augmentation"
    assert clf.n_features_in_ == 3
    with pytest.raises(ValueError):
        SMOTEAugmentedClassifier(recorder_classifier(), random_state="bad").fit(X, y)


def test_classifier_string_labels_and_retry(no_weights):
    rs = np.random.RandomState(0)
    X = rs.rand(12, 2)
    y = np.array(["cat"] * 5 + ["dog"] * 7)
    clf = SMOTEAugmentedClassifier(no_weights(), random_state=0,
                                   store_augmented=True).fit(X, y, np.ones(12))
    assert set(clf.augmented_y_) == {"cat", "dog"}
    assert clf.augmented_X_.shape == (24, 2)
    assert clf.estimator_.n_fits_ == 1
    assert_array_equal(clf.classes_, ["cat", "dog"])


def test_classifier_works_with_sklearn_scoring():
    from sklearn.model_selection import cross_val_score

    rs = np.random.RandomState(0)
    X = rs.rand(40, 2)
    y = (X[:, 0] > 0.5).astype(int)
    clf = SMOTEAugmentedClassifier(DecisionTreeClassifier(random_state=0), random_state=0)
    scores = cross_val_score(clf, X, y, cv=2, scoring="accuracy")
    assert scores.shape == (2,)


def test_classifier_same_seed_same_fit(recorder_classifier):
    rs = np.random.RandomState(0)
    X = rs.rand(15, 2)
    y = np.repeat([0, 1, 2], 5)
    a = SMOTEAugmentedClassifier(recorder_classifier(), random_state=0,
                                 store_augmented=True).fit(X, y)
    b = SMOTEAugmentedClassifier(recorder_classifier(), random_state=0,
                                 store_augmented=True).fit(X, y)
    assert_array_equal(a.augmented_X_, b.augmented_X_)
    assert_array_equal(a.augmented_y_, b.augmented_y_)


@settings(max_examples=25, deadline=None)
@given(
    dtype=st.sampled_from(_DTYPES),
    sizes=st.lists(st.integers(1, 8), min_size=1, max_size=4),
    factor=st.floats(1.0, 3.0),
    seed=st.integers(0, 2**31 - 1),
)
# Documented cases: single-row classes make nothing (classes of 1, 4 and 5
# rows at 2.0; six classes of one row at 1.5), a quota below the rows of its
# class (2, 6, 6 and 6 rows at 1.1), a factor too small to add a row.
@example(dtype="float64", sizes=[1, 4, 5], factor=2.0, seed=0)
@example(dtype="int64", sizes=[1] * 6, factor=1.5, seed=0)
@example(dtype="uint8", sizes=[2, 6, 6, 6], factor=1.1, seed=0)
@example(dtype="bool", sizes=[4, 6], factor=1.04, seed=0)
def test_classifier_keeps_rows_labels_weights_aligned(dtype, sizes, factor, seed, recorder_classifier):
    rs = np.random.RandomState(seed)
    y = _labels(sizes)
    n = len(y)
    # Column 0 encodes the label, so every row (input or synthetic, inside
    # its class's hull) tells its label; weights above 1 mark input rows.
    if dtype == "bool":
        X = np.column_stack([y % 2 == 1, rs.rand(n) > 0.5])
        label_of = None
    else:
        scale = 40 if dtype == "uint8" else 100
        X = np.column_stack([y * scale + rs.randint(0, 10, n), rs.randint(0, 50, n)])
        X = X.astype(dtype)
        label_of = scale
    sw = 2.0 + np.arange(n, dtype=float)
    X_copy, y_copy, sw_copy = X.copy(), y.copy(), sw.copy()
    clf = SMOTEAugmentedClassifier(recorder_classifier(), factor=factor, k_neighbors=3,
                                   random_state=seed).fit(X, y, sw)
    X_in, y_in, sw_in = clf.estimator_.X_, clf.estimator_.y_, clf.estimator_.sample_weight_
    assert X_in.shape[0] == y_in.shape[0] == sw_in.shape[0] >= n
    Xf = np.asarray(X_in, dtype=np.float64)
    if label_of is not None:
        assert_array_equal(np.floor(Xf[:, 0] / label_of).astype(int), y_in)
    else:
        assert_array_equal(Xf[:, 0] > 0.5, y_in % 2 == 1)
    original = sw_in > 1.0
    assert_array_equal(sw_in[~original], 1.0)
    assert int(original.sum()) == n
    # Input rows keep their label and weight.
    pos = (sw_in[original] - 2.0).astype(int)
    assert_array_equal(y_in[original], y[pos])
    assert_array_equal(Xf[original], np.asarray(X, dtype=np.float64)[pos])
    assert_array_equal(X, X_copy)
    assert_array_equal(y, y_copy)
    assert_array_equal(sw, sw_copy)


# ---------------------------------------------------------------------------
# n_jobs: the rule every estimator taking it shares

_TOO_MANY = re.escape(" is too large: more jobs than joblib can start (at most 500000)") + "$"

REFUSED_N_JOBS = [
    pytest.param(0, ValueError, "^n_jobs must be a non-zero integer or None, got 0$", id="0"),
    pytest.param(500_001, ValueError, "^n_jobs=500001" + _TOO_MANY, id="500_001"),
    pytest.param(2**31, ValueError, "^n_jobs=2147483648" + _TOO_MANY, id="2**31"),
    pytest.param(2**63, ValueError, "^n_jobs=9223372036854775808" + _TOO_MANY, id="2**63"),
    pytest.param(10**309, ValueError, "^n_jobs=10{309}" + _TOO_MANY, id="10**309"),
    pytest.param(1e19, ValueError, r"^n_jobs=1e\+19" + _TOO_MANY, id="1e19"),
    pytest.param(2.5, ValueError, "^n_jobs must be an integer, got 2.5$", id="2.5"),
    pytest.param(np.nan, ValueError, "^n_jobs must be finite, got nan$", id="nan"),
    pytest.param("2", TypeError, "^n_jobs must be an integer or None, got '2'$", id="'2'"),
]


def _assert_augmenting_refuses(n_jobs, error, message):
    """``smote_augment`` refuses ``n_jobs`` before any draw."""
    X, y = _data(n=10)
    rs = np.random.RandomState(0)
    before = rs.get_state()
    # factor 1.0 searches no neighbours, but would shuffle
    for factor in (1.0, 2.0):
        with pytest.raises(error, match=message):
            smote_augment(X, y, factor=factor, n_jobs=n_jobs, random_state=rs,
                          algorithm="kd_tree")
    after = rs.get_state()
    assert_array_equal(after[1], before[1])
    assert after[2:] == before[2:]


@pytest.mark.parametrize("n_jobs, error, message", REFUSED_N_JOBS)
def test_smote_augment_refuses_job_counts_before_any_draw(n_jobs, error, message):
    _assert_augmenting_refuses(n_jobs, error, message)


def _fitted_meta_estimator(kind, **params):
    X, y = _data(n=20)
    if kind == "regressor":
        est = SMOTEAugmentedRegressor(LinearRegression(), factor=2.0, random_state=0,
                                      algorithm="kd_tree", **params)
    else:
        y = (y > 0.5).astype(int)
        est = SMOTEAugmentedClassifier(DecisionTreeClassifier(random_state=0), factor=2.0,
                                       random_state=0, algorithm="kd_tree", **params)
    return est.fit(X, y), X, y


def _assert_fitting_refuses(kind, n_jobs, error, message):
    """A meta-estimator refuses ``n_jobs`` before anything changes: a refit
    keeps the earlier fit whole, a first fit leaves no fitted attribute."""
    est, X, y = _fitted_meta_estimator(kind)
    before = est.predict(X)
    state = dict(vars(est))
    est.set_params(n_jobs=n_jobs)
    with pytest.raises(error, match=message):
        est.fit(X[:10], y[:10])
    assert set(vars(est)) == set(state)
    for name, value in state.items():
        if name.endswith("_"):
            assert vars(est)[name] is value, name
    est.set_params(n_jobs=None)
    assert_array_equal(est.predict(X), before)

    fresh = clone(est).set_params(n_jobs=n_jobs)
    with pytest.raises(error, match=message):
        fresh.fit(X, y)
    assert [name for name in vars(fresh) if name.endswith("_")] == []


@pytest.mark.parametrize("n_jobs, error, message", REFUSED_N_JOBS)
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_meta_estimators_refuse_job_counts_and_keep_the_fit(kind, n_jobs, error, message):
    _assert_fitting_refuses(kind, n_jobs, error, message)


@pytest.mark.parametrize("n_jobs", [2.0, Fraction(4, 2)], ids=repr)
def test_job_counts_that_are_no_integers_are_left_to_the_neighbour_search(n_jobs):
    # within the limits every n_jobs shares, the neighbour search keeps its
    # own rule: it takes integers only
    X, y = _data(n=20)
    with pytest.raises(InvalidParameterError, match="'n_jobs' parameter of NearestNeighbors"):
        smote_augment(X, y, factor=2.0, n_jobs=n_jobs, random_state=0)


@pytest.mark.parametrize("n_jobs", [-1, np.True_, 500_000], ids=repr)
def test_job_counts_are_taken_as_their_integer(n_jobs):
    # The neighbour search gets the integer (a bool as the integer it stands
    # for); under joblib's sequential backend even 500,000 jobs start no
    # worker.
    X, y = _data(n=20)
    with parallel_config(backend="sequential"):
        got = smote_augment(X, y, factor=2.0, n_jobs=n_jobs, algorithm="kd_tree",
                            random_state=0)
        want = smote_augment(X, y, factor=2.0, algorithm="kd_tree", random_state=0)
        for a, b in zip(got[:2], want[:2]):
            assert_array_equal(a, b)
        for kind in ("regressor", "classifier"):
            got = _fitted_meta_estimator(kind, n_jobs=n_jobs, store_augmented=True)[0]
            want = _fitted_meta_estimator(kind, store_augmented=True)[0]
            assert_array_equal(got.augmented_X_, want.augmented_X_)
            assert_array_equal(got.augmented_y_, want.augmented_y_)
