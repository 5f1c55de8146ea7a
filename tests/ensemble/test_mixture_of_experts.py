"""``MixtureOfExpertsRegressor``: checks, expert training, routing, aggregation."""

import re
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from joblib import parallel_config
from scipy.spatial.distance import cdist
from sklearn.base import BaseEstimator, RegressorMixin, clone, is_regressor
from sklearn.cluster import KMeans
from sklearn.ensemble import VotingRegressor as SklearnVotingRegressor
from sklearn.exceptions import NotFittedError
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, WhiteKernel
from sklearn.linear_model import BayesianRidge
from sklearn.preprocessing import StandardScaler
from sklearn.utils.validation import FLOAT_DTYPES, check_array, check_X_y

from dorvel.ensemble import MixtureOfExpertsRegressor, VotingRegressor
from dorvel.ensemble import _mixture_of_experts

SEED = 3

_TOO_MANY = re.escape(" is too large: more jobs than joblib can start (at most 500000)")


def _data(n=40, d=3, n_outputs=None, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.uniform(-3, 3, size=(n, d))
    coef = rng.uniform(-2, 2, size=d)
    y = X @ coef + 0.1 * rng.normal(size=n)
    if n_outputs is not None:
        y = np.column_stack([y + k for k in range(n_outputs)])
    return X, y


class RowExpert(RegressorMixin, BaseEstimator):
    """Expert whose answers are elementwise functions of each row.

    ``predict`` gives ``offset + scale * x0 - 0.5 * x_last`` and a standard
    deviation of ``spread * (1 + |x0|)``; with ``n_outputs`` each output k
    adds k to the mean and multiplies the deviation by 1 + k.
    """

    def __init__(self, offset=0.0, spread=1.0, n_outputs=None, dtype=np.float64):
        self.offset = offset
        self.spread = spread
        self.n_outputs = n_outputs
        self.dtype = dtype

    def fit(self, X, y):
        self.n_fit_rows_ = len(X)
        return self

    def predict(self, X, return_std=False, scale=1.0):
        X = np.asarray(X, dtype=self.dtype)
        mean = self.offset + scale * X[:, 0] - 0.5 * X[:, -1]
        std = self.spread * (1.0 + np.abs(X[:, 0]))
        if self.n_outputs is not None:
            k = np.arange(self.n_outputs, dtype=self.dtype)
            mean = mean[:, None] + k
            std = std[:, None] * (1 + k)
        mean, std = mean.astype(self.dtype), std.astype(self.dtype)
        return (mean, std) if return_std else mean


class ConstantExpert(RegressorMixin, BaseEstimator):
    """Expert answering the same mean and standard deviation for every row."""

    def __init__(self, mean=0.0, std=1.0):
        self.mean = mean
        self.std = std

    def fit(self, X, y):
        return self

    def predict(self, X, return_std=False):
        n = len(X)
        mean = np.broadcast_to(np.asarray(self.mean, dtype=float), (n,) + np.shape(self.mean))
        std = np.broadcast_to(np.asarray(self.std, dtype=float), (n,) + np.shape(self.std))
        mean, std = mean.copy(), std.copy()
        return (mean, std) if return_std else mean


class FailingExpert(RegressorMixin, BaseEstimator):
    def fit(self, X, y):
        raise ValueError("bad")

    def predict(self, X, return_std=False):
        raise AssertionError("never fitted")


def _assembled(experts, centers, **params):
    """An estimator whose fitted state is set by hand."""
    moe = MixtureOfExpertsRegressor(**params)
    moe.estimators_ = list(experts)
    moe.estimator_centers_ = np.asarray(centers, dtype=float)
    moe.distance_cols_ = np.ones(moe.estimator_centers_.shape[1], dtype=bool)
    return moe


def _random_moe(**params):
    base = dict(
        estimator=BayesianRidge(),
        n_estimators=4,
        split="random",
        random_state=SEED,
        n_jobs=1,
    )
    base.update(params)
    return MixtureOfExpertsRegressor(**base)


def _reference_rule(method, means, stds, epsilon, weights=None):
    """The three aggregation rules written out in NumPy, expert axis first."""
    variances = stds**2
    if method == "simple":
        return np.mean(means, axis=0), np.sqrt(np.mean(variances, axis=0))
    if method == "inverse_variance":
        inv = 1.0 / (variances + epsilon)
        weights = inv / np.sum(inv, axis=0, keepdims=True)
        return np.sum(weights * means, axis=0), np.sqrt(1.0 / np.sum(inv, axis=0))
    if weights is None:
        weights = np.ones(means.shape[0]) / means.shape[0]
    else:
        weights = np.asarray(weights) / np.sum(weights)
    weights = weights.reshape((-1,) + (1,) * (means.ndim - 1))
    mean = np.sum(weights * means, axis=0)
    variance = np.sum(weights * (variances + (means - mean) ** 2), axis=0)
    return mean, np.sqrt(np.maximum(variance, epsilon))


def _per_row_distance(moe, X, **kwargs):
    """Distance routing one row at a time, every chosen expert asked for that row.

    Written independently of the estimator: its own distances, ranking, probe,
    single-row expert calls (nearest first) and aggregation rules.
    """
    X = check_array(X, dtype=FLOAT_DTYPES)
    mask = moe.distance_cols_
    all_distances = cdist(X[:, mask], moe.estimator_centers_[:, mask])
    active = np.argsort(all_distances, axis=1)[:, : moe.n_active]
    example_pred, _ = moe.estimators_[active[0, 0]].predict(
        X[0:1], return_std=True, **kwargs
    )
    multi = np.ndim(example_pred) == 2
    shape = (X.shape[0], example_pred.shape[1]) if multi else (X.shape[0],)
    final_preds, final_stds = np.zeros(shape), np.zeros(shape)
    for i in range(X.shape[0]):
        experts = [moe.estimators_[j] for j in active[i]]
        X_i = X[i].reshape(1, -1)
        answers = [est.predict(X_i, return_std=True, **kwargs) for est in experts]
        if multi:
            point_preds = np.stack([a[0] for a in answers], axis=0)
            point_stds = np.stack([a[1] for a in answers], axis=0)
        else:
            point_preds = np.array([a[0] for a in answers]).reshape(-1, 1)
            point_stds = np.array([a[1] for a in answers]).reshape(-1, 1)
        weights = None
        if moe.aggregation_method == "mixture" and len(experts) > 1:
            weights = 1.0 / (all_distances[i, active[i]] + moe.epsilon)
            weights = weights / np.sum(weights)
        pred, std = _reference_rule(
            moe.aggregation_method, point_preds, point_stds, moe.epsilon, weights
        )
        final_preds[i] = pred[0]
        final_stds[i] = std[0]
    return final_preds, final_stds


# --------------------------------------------------------------- parameters


def test_base_order_makes_a_regressor_usable_by_voting_ensembles():
    X, y = _data()
    assert MixtureOfExpertsRegressor.__mro__[1] is RegressorMixin
    moe = _random_moe(n_estimators=2)
    assert is_regressor(moe)
    for cls in (SklearnVotingRegressor, VotingRegressor):
        vr = cls([("moe", moe), ("br", BayesianRidge())]).fit(X, y)
        assert vr.predict(X).shape == (len(X),)


def test_constructor_stores_arguments_unchanged():
    mask = [True, False]
    moe = MixtureOfExpertsRegressor(estimator="anything", n_estimators=-1, distance_cols=mask)
    params = moe.get_params()
    assert params["estimator"] == "anything"
    assert params["n_estimators"] == -1
    assert params["distance_cols"] is mask
    assert MixtureOfExpertsRegressor().get_params() == dict(
        estimator=None,
        n_estimators=10,
        split="kmeans",
        sampling_factor=2.0,
        n_clusters=5,
        random_state=None,
        routing="confidence",
        n_active=2,
        aggregation_method="mixture",
        copy_X_y_train=True,
        epsilon=1e-09,
        n_jobs=None,
        distance_cols=None,
    )


@pytest.mark.parametrize(
    "params, message",
    [
        (dict(estimator=None, n_estimators=0), "estimator must be provided"),
        (dict(n_estimators=0, n_active=0), "n_estimators must be positive, got 0"),
        (dict(n_active=0, split="x"), "n_active must be positive, got 0"),
        (dict(n_estimators=np.inf), "n_estimators must be finite, got inf"),
        (dict(n_active=np.inf, n_estimators=10), "n_active must be finite, got inf"),
        (dict(n_active=11, n_estimators=10), "n_active cannot exceed n_estimators, got 11 > 10"),
        (dict(n_active=2**70, n_estimators=10), "n_active cannot exceed n_estimators, got 1180591620717411303424 > 10"),
        # Counts and slice bounds must be integers, and fit no more than an array.
        (dict(n_active=2.7, n_estimators=2), "n_active must be an integer, got 2.7$"),
        (dict(n_active=None), "n_active must be an integer, got None$"),
        (dict(n_estimators=3.0), r"n_estimators must be an integer, got 3.0$"),
        (dict(n_estimators=2**70), r"n_estimators=1180591620717411303424 is too large"),
        (dict(n_clusters=2.0, split="random"), "n_clusters must be an integer, got 2.0$"),
        (dict(sampling_factor=1e300), r"sampling_factor=1e\+300 is too large"),
        (dict(split="Random", routing="x"), "split must be 'random' or 'kmeans', got Random"),
        (
            dict(routing="nearest", aggregation_method="x"),
            "routing must be 'confidence' or 'distance', got nearest",
        ),
        (
            dict(aggregation_method="mean", sampling_factor=0),
            "aggregation_method must be 'mixture', 'inverse_variance', or 'simple', got mean",
        ),
        (dict(sampling_factor=0, n_clusters=0), "sampling_factor must be positive, got 0.000000"),
        (dict(n_clusters=0, split="random", epsilon=0), "n_clusters must be positive, got 0"),
        (dict(n_clusters=np.nan, epsilon=0), "n_clusters must be finite, got nan"),
        (dict(sampling_factor=np.nan, epsilon=0), "sampling_factor must be finite, got nan"),
        (dict(sampling_factor=np.inf), "sampling_factor must be finite, got inf"),
        (dict(sampling_factor=-np.inf), "sampling_factor must be positive, got -inf"),
        (dict(epsilon=0), "epsilon must be positive, got 0.000000"),
        (dict(epsilon=0.0, n_clusters=6), "epsilon must be positive, got 0.000000"),
        (dict(epsilon=-1e-12), "epsilon must be positive, got -0.000000"),
        (dict(epsilon=np.nan, n_clusters=6), "epsilon must be finite, got nan"),
        (dict(epsilon=np.inf), "epsilon must be finite, got inf"),
        (dict(split="kmeans", n_clusters=6), r"n_clusters \(6\) cannot exceed number of samples \(5\)"),
        (dict(distance_cols=[True, False]), r"distance_cols mask length must equal n_features \(3\), got 2"),
        (dict(distance_cols=[False, False, False]), "distance_cols must select at least one column"),
        (dict(distance_cols=[0, 0, 0]), "distance_cols must select at least one column"),
        (dict(distance_cols=True), "distance_cols must be a one-dimensional mask"),
        (dict(distance_cols=[[True], [False], [True]]), "distance_cols must be a one-dimensional mask"),
        (dict(distance_cols=[0, 2, 1]), re.escape("distance_cols must hold booleans or 0/1 values, got [0, 2, 1]")),
        (dict(distance_cols=[1, -1, 0]), "distance_cols must hold booleans or 0/1"),
        (dict(distance_cols=[1.0, 0.5, 0.0]), "distance_cols must hold booleans or 0/1"),
        (dict(distance_cols=[1.0, np.nan, 0.0]), "distance_cols must hold booleans or 0/1"),
        (dict(distance_cols=["a", "b", "c"]), "distance_cols must hold booleans or 0/1"),
        (dict(distance_cols=[True, None, False]), "distance_cols must hold booleans or 0/1"),
        # Numbers beyond the float range, and infinities given for counts.
        (dict(n_estimators=10**309), "n_estimators=10{309} is too large"),
        (dict(n_estimators=10**5000), "n_estimators=<5001-digit integer> is too large"),
        (dict(n_estimators=-np.inf), "n_estimators must be positive, got -inf$"),
        (dict(n_active=-np.inf), "n_active must be positive, got -inf$"),
        (dict(n_active=10**309, n_estimators=10), "n_active cannot exceed n_estimators, got 10{309} > 10$"),
        (dict(sampling_factor=10**309), "sampling_factor must be finite, got 10{309}$"),
        (dict(sampling_factor=-(10**309)), "sampling_factor must be positive, got -inf$"),
        (dict(n_clusters=10**309, split="random"), "n_clusters=10{309} is too large"),
        (dict(n_clusters=-np.inf, split="random"), "n_clusters must be positive, got -inf$"),
        (dict(epsilon=10**309), "epsilon must be finite, got 10{309}$"),
        (dict(epsilon=-(10**309)), "epsilon must be positive, got -inf$"),
        (dict(n_jobs=2**31), "n_jobs=2147483648 is too large"),
        (dict(n_jobs=10**309), "n_jobs=10{309} is too large"),
        (dict(n_jobs=-np.inf), "n_jobs must be finite, got -inf$"),
        # A bool given for a count is the integer it stands for.
        (dict(n_estimators=np.False_), "n_estimators must be positive, got 0$"),
        (dict(n_active=np.False_), "n_active must be positive, got 0$"),
        (dict(n_clusters=np.False_, split="random"), "n_clusters must be positive, got 0$"),
    ],
)
def test_fit_checks_in_order(params, message):
    X, y = _data(n=5)
    base = dict(estimator=BayesianRidge(), n_estimators=2, n_active=1, n_clusters=2)
    base.update(params)
    moe = MixtureOfExpertsRegressor(**base)
    with pytest.raises(ValueError, match="^" + message):
        moe.fit(X, y)


def test_input_is_validated_before_parameters():
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        MixtureOfExpertsRegressor(estimator=None).fit(np.ones((4, 2)), np.ones(3))
    with pytest.raises(ValueError, match="NaN"):
        MixtureOfExpertsRegressor(n_estimators=0).fit([[np.nan, 1.0]], [1.0])


@pytest.mark.parametrize(
    "params",
    [dict(split="random", n_clusters=50), dict(split="kmeans", n_clusters=5), dict(n_active=4)],
)
def test_boundary_parameters_accepted(params):
    X, y = _data(n=5)
    moe = _random_moe(**params).fit(X, y)
    assert len(moe.estimators_) == 4


@pytest.mark.parametrize(
    "distance_cols, expected",
    [
        (None, [True, True, True]),
        ([True, False, True], [True, False, True]),
        ([0, 1, 1], [False, True, True]),
        (np.array([1.0, 0.0, 1.0]), [True, False, True]),
        ((np.True_, 0, 1), [True, False, True]),
    ],
)
def test_distance_cols_mask_values(distance_cols, expected):
    X, y = _data(n=12)
    moe = _random_moe(distance_cols=distance_cols).fit(X, y)
    assert moe.distance_cols_.dtype == bool
    assert moe.distance_cols_.tolist() == expected


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(n_estimators=0), "n_estimators must be positive"),
        (dict(n_estimators=np.False_), "n_estimators must be positive"),
        (dict(epsilon=np.nan), "epsilon must be finite"),
        (dict(epsilon=10**309), "epsilon must be finite"),
        (dict(distance_cols=[True, False, True, True]), "distance_cols mask length"),
        (dict(distance_cols=[0, 2, 1]), "distance_cols must hold booleans"),
        (dict(distance_cols=[False, False, False]), "distance_cols must select"),
    ],
)
@pytest.mark.parametrize("routing", ["confidence", "distance"])
def test_failed_check_after_a_fit_leaves_the_estimator_unchanged(change, message, routing):
    X, y = _data()
    moe = _random_moe(routing=routing).fit(X, y)
    before = moe.predict(X)
    state = dict(vars(moe))
    moe.set_params(**change)
    with pytest.raises(ValueError, match=message):
        moe.fit(X[:10], y[:10])
    for name, value in state.items():
        if name.endswith("_"):
            assert vars(moe)[name] is value, name
    assert set(vars(moe)) == set(state)
    moe.set_params(**{name: state[name] for name in change})
    np.testing.assert_array_equal(moe.predict(X), before)


@pytest.mark.parametrize("distance_cols", [[True, False], [False, False, False], [0, 2, 1]])
def test_failed_mask_check_on_a_first_fit_creates_no_experts(distance_cols):
    X, y = _data()
    moe = _random_moe(distance_cols=distance_cols)
    with pytest.raises(ValueError, match="^distance_cols"):
        moe.fit(X, y)
    assert not hasattr(moe, "estimators_")
    with pytest.raises(NotFittedError, match="not fitted yet"):
        moe.predict(X)


@pytest.mark.parametrize("true", [True, np.True_])
@pytest.mark.parametrize("split", ["random", "kmeans"])
def test_true_given_for_a_count_is_one(true, split):
    X, y = _data()
    want = _random_moe(split=split, n_estimators=1, n_active=1, n_clusters=1).fit(X, y)
    got = _random_moe(split=split, n_estimators=true, n_active=true, n_clusters=true).fit(X, y)
    assert len(got.estimators_) == 1
    np.testing.assert_array_equal(got.estimator_train_indices_[0], want.estimator_train_indices_[0])
    np.testing.assert_array_equal(got.estimator_centers_, want.estimator_centers_)
    # At prediction too, with more experts than the one chosen.
    moe = _random_moe(split=split, n_clusters=2).fit(X, y)
    for routing in ("confidence", "distance"):
        moe.set_params(routing=routing, n_active=1)
        expected = moe.predict(X, return_std=True)
        moe.set_params(n_active=true)
        _assert_identical(moe.predict(X, return_std=True), expected)


@pytest.mark.parametrize(
    "n, n_estimators, factor, expected",
    [(100, 10, 2.0, 20), (10, 4, 1.0, 2), (6, 4, 1.0, 2), (7, 4, 2.0, 4), (2, 4, 1.0, 1)],
)
def test_get_n_samples(n, n_estimators, factor, expected):
    moe = MixtureOfExpertsRegressor(n_estimators=n_estimators, sampling_factor=factor)
    got = moe._get_n_samples(np.zeros((n, 2)))
    assert got == expected and moe.n_samples_ == expected
    assert type(got) is int


def test_training_copies():
    X, y = _data(n_outputs=2)
    X_caller, y_caller = X.copy(), y.copy()
    moe = _random_moe(estimator=RowExpert(n_outputs=2)).fit(X_caller, y_caller)
    X_caller[:] = 0
    y_caller[:] = 0
    np.testing.assert_array_equal(moe.X_train_, X)
    np.testing.assert_array_equal(moe.y_train_, y)
    assert moe.y_train_.shape == y.shape

    fresh = _random_moe(estimator=RowExpert(), copy_X_y_train=False).fit(X, y)
    for name in ("X_train_", "y_train_", "estimator_train_indices_"):
        assert not hasattr(fresh, name)
    # A later fit without copies keeps what an earlier fit stored.
    moe.set_params(copy_X_y_train=False).fit(X[:20], y[:20])
    assert moe.X_train_.shape == X.shape


def test_fit_keeps_float_dtype_and_does_not_modify_inputs():
    X, y = _data()
    X32 = X.astype(np.float32)
    X_copy, y_copy = X32.copy(), y.copy()
    moe = _random_moe().fit(X32, y)
    assert moe.X_train_.dtype == np.float32
    np.testing.assert_array_equal(X32, X_copy)
    np.testing.assert_array_equal(y, y_copy)


# --------------------------------------------------------- expert training


def _assert_experts_match(moe, X, y, draws):
    X_test = _data(n=7, seed=9)[0]
    assert moe.n_samples_ == len(draws[0])
    assert len(moe.estimators_) == len(draws)
    for i, idx in enumerate(draws):
        np.testing.assert_array_equal(moe.estimator_train_indices_[i], idx)
        np.testing.assert_array_equal(moe.estimator_centers_[i], X[idx].mean(axis=0))
        reference = clone(moe.estimator).fit(moe.X_train_[idx], moe.y_train_[idx])
        got = moe.estimators_[i].predict(X_test, return_std=True)
        want = reference.predict(X_test, return_std=True)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
        assert moe.estimators_[i] is not moe.estimator


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_random_split_draws_and_experts(n_jobs):
    X, y = _data(n=30)
    moe = _random_moe(n_estimators=5, sampling_factor=1.5, n_jobs=n_jobs).fit(X, y)
    rs = np.random.RandomState(SEED)
    n = round(30 / 5 * 1.5)
    draws = [rs.choice(30, size=n, replace=True) for _ in range(5)]
    _assert_experts_match(moe, X, y, draws)
    assert moe.estimator_centers_.shape == (5, 3)
    assert moe.estimator_centers_.dtype == np.float64
    assert not hasattr(moe, "kmeans_")


def test_kmeans_split_draws_and_experts():
    X, y = _data(n=30)
    mask = np.array([True, False, True])
    moe = _random_moe(
        split="kmeans", n_clusters=3, n_estimators=5, distance_cols=mask, epsilon=1e-6
    ).fit(X, y)

    rs = np.random.RandomState(SEED)
    km = KMeans(n_clusters=3, random_state=rs, n_init="auto").fit(X[:, mask])
    targets = rs.choice(3, 5)
    n = round(30 / 5 * 2.0)
    weights = 1.0 / (cdist(X[:, mask], km.cluster_centers_) + 1e-6)
    weights /= weights.sum(axis=0, keepdims=True)
    draws = [rs.choice(30, size=n, replace=True, p=weights[:, t]) for t in targets]

    np.testing.assert_array_equal(moe.cluster_centers_masked_, km.cluster_centers_)
    np.testing.assert_array_equal(moe.kmeans_.cluster_centers_, km.cluster_centers_)
    np.testing.assert_array_equal(moe.target_clusters_, targets)
    assert moe.cluster_centers_masked_.shape == (3, 2)
    _assert_experts_match(moe, X, y, draws)


def test_kmeans_split_single_cluster_and_center_row_dominates():
    X, y = _data(n=20)
    moe = _random_moe(split="kmeans", n_clusters=1, n_estimators=3).fit(X, y)
    np.testing.assert_array_equal(moe.target_clusters_, [0, 0, 0])

    # Two tight groups; one row sits exactly on a cluster centre.
    X = np.array([[0.0, 0.0], [1.0, 0.0], [-1.0, 0.0], [10.0, 10.0], [11.0, 10.0], [9.0, 10.0]])
    y = np.arange(6.0)
    moe = MixtureOfExpertsRegressor(
        BayesianRidge(), n_estimators=4, n_clusters=2, random_state=0, sampling_factor=4
    ).fit(X, y)
    for i, t in enumerate(moe.target_clusters_):
        center = moe.cluster_centers_masked_[t]
        center_row = np.flatnonzero(np.all(X == center, axis=1))
        assert len(center_row) == 1
        assert np.all(moe.estimator_train_indices_[i] == center_row[0])


def test_random_state_object_advances_and_integers_reproduce():
    X, y = _data()
    a = _random_moe(split="kmeans", n_clusters=3).fit(X, y)
    b = _random_moe(split="kmeans", n_clusters=3).fit(X, y)
    for ia, ib in zip(a.estimator_train_indices_, b.estimator_train_indices_):
        np.testing.assert_array_equal(ia, ib)
    np.testing.assert_array_equal(a.target_clusters_, b.target_clusters_)

    rs = np.random.RandomState(0)
    moe = _random_moe(random_state=rs).fit(X, y)
    assert moe.random_state_ is rs
    first = [idx.copy() for idx in moe.estimator_train_indices_]
    moe.fit(X, y)
    assert any(not np.array_equal(f, s) for f, s in zip(first, moe.estimator_train_indices_))


def test_single_expert_and_tiny_samples():
    X, y = _data(n=6)
    moe = _random_moe(n_estimators=1, n_active=1, sampling_factor=0.01).fit(X, y)
    assert moe.n_samples_ == 1
    assert moe.estimator_centers_.shape == (1, 3)
    assert len(moe.estimator_train_indices_[0]) == 1


@pytest.mark.parametrize("split", ["random", "kmeans"])
def test_expert_failure(split):
    X, y = _data()
    moe = _random_moe(estimator=FailingExpert(), split=split, n_clusters=2)
    with pytest.raises(RuntimeError, match="^Expert failed to fit: bad$") as info:
        moe.fit(X, y)
    assert isinstance(info.value.__context__, ValueError)
    assert info.value.__cause__ is None
    assert moe.estimators_ == []
    assert np.all(moe.estimator_centers_ == 0)
    assert moe.estimator_train_indices_ == []
    with pytest.raises(NotFittedError, match="last call to 'fit' failed"):
        moe.predict(X)


def test_kmeans_failure(monkeypatch):
    class BrokenKMeans:
        def __init__(self, **kwargs):
            pass

        def fit(self, X):
            raise ValueError("no clusters today")

    monkeypatch.setattr(_mixture_of_experts, "KMeans", BrokenKMeans)
    X, y = _data()
    moe = _random_moe(split="kmeans", n_clusters=2)
    with pytest.raises(RuntimeError, match="^K-means clustering failed: no clusters today$") as info:
        moe.fit(X, y)
    assert isinstance(info.value.__context__, ValueError)
    assert moe.estimators_ == []
    assert not hasattr(moe, "n_samples_")


@pytest.mark.parametrize("routing", ["confidence", "distance"])
def test_failed_refit_leaves_no_stale_experts(routing):
    X, y = _data()
    moe = _random_moe(routing=routing).fit(X, y)
    moe.set_params(estimator=FailingExpert())
    with pytest.raises(RuntimeError):
        moe.fit(X, y)
    with pytest.raises(NotFittedError, match="last call to 'fit' failed"):
        moe.predict(X)
    # A later successful fit makes it usable again.
    moe.set_params(estimator=BayesianRidge()).fit(X, y)
    assert moe.predict(X).shape == (len(X),)


def test_failed_copy_of_the_training_data_leaves_no_experts(monkeypatch):
    class Uncopyable(np.ndarray):
        def copy(self, *args, **kwargs):
            raise MemoryError("no room for a copy")

    def validated_but_uncopyable(*args, **kwargs):
        return tuple(a.view(Uncopyable) for a in check_X_y(*args, **kwargs))

    X, y = _data()
    moe = _random_moe().fit(X, y)
    monkeypatch.setattr(_mixture_of_experts, "check_X_y", validated_but_uncopyable)
    with pytest.raises(MemoryError, match="no room for a copy"):
        moe.fit(X, y)
    with pytest.raises(NotFittedError, match="last call to 'fit' failed"):
        moe.predict(X)


def test_predict_before_fit():
    with pytest.raises(NotFittedError):
        MixtureOfExpertsRegressor(BayesianRidge()).predict([[1.0]])


# ------------------------------------------------------------------ routing


def test_confidence_routing_picks_least_uncertain_experts():
    experts = [
        ConstantExpert(mean=0.0, std=3.0),
        ConstantExpert(mean=10.0, std=1.0),
        ConstantExpert(mean=20.0, std=2.0),
    ]
    X = np.zeros((4, 2))
    moe = _assembled(experts, np.zeros((3, 2)), n_active=2, aggregation_method="simple")
    mean, std = moe.predict(X, return_std=True)
    np.testing.assert_allclose(mean, 15.0)
    np.testing.assert_allclose(std, np.sqrt((1 + 4) / 2))

    moe.set_params(n_active=1, aggregation_method="mixture")
    mean, std = moe.predict(X, return_std=True)
    np.testing.assert_allclose(mean, 10.0)
    np.testing.assert_allclose(std, 1.0)


def test_confidence_routing_per_row_against_numpy():
    X = _data(n=9, d=2, seed=4)[0]
    experts = [RowExpert(offset=o, spread=s) for o, s in [(0, 1.0), (1, 0.5), (2, 2.0), (3, 0.7)]]
    # Make the ranking differ from row to row.
    experts[1].spread = 0.5
    moe = _assembled(experts, np.zeros((4, 2)), n_active=2, aggregation_method="inverse_variance")
    X[:, 0] = np.linspace(-2, 2, 9)
    got_mean, got_std = moe.predict(X, return_std=True)

    answers = [e.predict(X, return_std=True) for e in experts]
    means = np.array([a[0] for a in answers])
    stds = np.array([a[1] for a in answers])
    order = np.argsort(stds, axis=0, kind="stable")[:2]
    m = np.take_along_axis(means, order, axis=0)
    s = np.take_along_axis(stds, order, axis=0)
    u = 1.0 / (s**2 + 1e-9)
    np.testing.assert_allclose(got_mean, (u * m).sum(0) / u.sum(0), rtol=1e-12)
    np.testing.assert_allclose(got_std, np.sqrt(1.0 / u.sum(0)), rtol=1e-12)


@pytest.mark.parametrize("method", ["mixture", "inverse_variance", "simple"])
@pytest.mark.parametrize("n_active", [1, 3, 9])
@pytest.mark.parametrize("n_outputs", [None, 2])
def test_confidence_routing_equals_expert_stack_formulation(method, n_active, n_outputs):
    rng = np.random.RandomState(n_active)
    X = rng.uniform(-3, 3, size=(20, 2))
    experts = [
        RowExpert(offset=rng.normal() * 10, spread=rng.uniform(0.1, 3), n_outputs=n_outputs)
        for _ in range(10)
    ]
    moe = _assembled(experts, np.zeros((10, 2)), n_active=n_active, aggregation_method=method)
    answers = [e.predict(X, return_std=True) for e in experts]
    all_preds = np.array([a[0] for a in answers])
    all_stds = np.array([a[1] for a in answers])
    if n_outputs is None:
        active = np.argsort(all_stds, axis=0)[:n_active, :]
    else:
        active = np.argsort(np.mean(all_stds, axis=2), axis=0)[:n_active, :][:, :, None]
    want = moe._aggregate_predictions(
        np.take_along_axis(all_preds, active, axis=0),
        np.take_along_axis(all_stds, active, axis=0),
    )
    got = moe.predict(X, return_std=True)
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_array_equal(g, w)


def test_confidence_routing_multi_output_ranks_by_mean_std():
    # Expert 0: small std on output 0, huge on output 1 (mean 5.5);
    # expert 1: moderate on both (mean 2): expert 1 wins for every output.
    experts = [
        ConstantExpert(mean=[0.0, 0.0], std=[1.0, 10.0]),
        ConstantExpert(mean=[5.0, 7.0], std=[2.0, 2.0]),
        ConstantExpert(mean=[9.0, 9.0], std=[8.0, 8.0]),
    ]
    moe = _assembled(experts, np.zeros((3, 2)), n_active=1)
    mean, std = moe.predict(np.zeros((3, 2)), return_std=True)
    assert mean.shape == std.shape == (3, 2)
    np.testing.assert_allclose(mean, [[5.0, 7.0]] * 3)
    np.testing.assert_allclose(std, [[2.0, 2.0]] * 3)


def test_confidence_ties_choose_one_of_the_tied_experts():
    experts = [
        ConstantExpert(mean=1.0, std=1.0),
        ConstantExpert(mean=2.0, std=1.0),
        ConstantExpert(mean=3.0, std=5.0),
    ]
    moe = _assembled(experts, np.zeros((3, 1)), n_active=1, aggregation_method="simple")
    mean = moe.predict(np.zeros((6, 1)))
    assert set(np.unique(mean)) <= {1.0, 2.0}
    moe.set_params(n_active=2)
    np.testing.assert_allclose(moe.predict(np.zeros((6, 1))), 1.5)


def test_distance_routing_picks_nearest_experts():
    centers = np.array([[0.0, 0.0], [5.0, 0.0], [10.0, 0.0]])
    experts = [ConstantExpert(mean=float(k), std=1.0) for k in range(3)]
    moe = _assembled(experts, centers, routing="distance", n_active=1)
    X = np.array([[0.4, 3.0], [4.0, -1.0], [9.0, 0.0], [100.0, 0.0]])
    mean, std = moe.predict(X, return_std=True)
    np.testing.assert_array_equal(mean, [0.0, 1.0, 2.0, 2.0])
    np.testing.assert_allclose(std, 1.0)
    assert mean.dtype == np.float64

    # Two nearest, combined without distance weights under "simple".
    moe.set_params(n_active=2, aggregation_method="simple")
    np.testing.assert_allclose(moe.predict(X), [0.5, 0.5, 1.5, 1.5])


def test_distance_ties_choose_among_the_equidistant_experts():
    centers = np.array([[-1.0], [1.0], [5.0]])
    experts = [ConstantExpert(mean=float(k), std=1.0) for k in range(3)]
    moe = _assembled(experts, centers, routing="distance", n_active=1, aggregation_method="simple")
    assert set(moe.predict(np.zeros((5, 1)))) <= {0.0, 1.0}


def test_distance_mixture_weights_and_center_row():
    centers = np.array([[0.0], [1.0], [4.0]])
    experts = [ConstantExpert(mean=float(10 * k), std=0.5) for k in range(3)]
    moe = _assembled(experts, centers, routing="distance", n_active=2)
    # A row on an expert's centre takes nearly all the weight.
    mean, std = moe.predict([[1.0]], return_std=True)
    np.testing.assert_allclose(mean, [10.0], atol=1e-6)
    # Between two centres: inverse-distance weights 1/0.25 and 1/0.75.
    mean, std = moe.predict([[0.25]], return_std=True)
    w = np.array([1 / (0.25 + 1e-9), 1 / (0.75 + 1e-9)])
    w /= w.sum()
    m = w @ [0.0, 10.0]
    np.testing.assert_allclose(mean, [m], rtol=1e-12)
    np.testing.assert_allclose(
        std, [np.sqrt(w @ (0.25 + (np.array([0.0, 10.0]) - m) ** 2))], rtol=1e-12
    )
    # Other rules ignore the distances.
    moe.set_params(aggregation_method="inverse_variance")
    np.testing.assert_allclose(moe.predict([[0.25], [0.75]]), [5.0, 5.0])


def test_distance_columns_choose_experts_but_experts_see_every_column():
    centers = np.array([[0.0, 100.0], [10.0, -100.0]])
    experts = [RowExpert(offset=0.0), RowExpert(offset=1000.0)]
    moe = _assembled(experts, centers, routing="distance", n_active=1)
    moe.distance_cols_ = np.array([True, False])
    X = np.array([[1.0, -100.0], [1.0, 100.0]])
    mean = moe.predict(X)
    # Same expert (0) for both rows, but its answer depends on column 1.
    np.testing.assert_allclose(mean, [1.0 + 50.0, 1.0 - 50.0])


@pytest.mark.parametrize(
    "distance_cols, expected",
    [(None, 0.0), ([True, False], 1.0), ([True, False, True], 0.0), (True, 0.0)],
)
def test_distance_mask_fallback_without_fitted_mask(distance_cols, expected):
    centers = np.array([[0.0, 50.0], [1.0, 0.0]])
    experts = [ConstantExpert(mean=0.0), ConstantExpert(mean=1.0)]
    moe = _assembled(experts, centers, routing="distance", n_active=1, distance_cols=distance_cols)
    del moe.distance_cols_
    assert moe.predict([[0.9, 45.0]])[0] == expected


def test_return_std_kwargs_and_single_row():
    X, y = _data()
    for routing in ("confidence", "distance"):
        moe = _random_moe(estimator=RowExpert(), routing=routing).fit(X, y)
        single = moe.predict(X[:1])
        assert isinstance(single, np.ndarray) and single.shape == (1,)
        out = moe.predict(X[:1], return_std=True)
        assert isinstance(out, tuple) and len(out) == 2 and out[1].shape == (1,)
        # Extra keywords reach every expert.
        np.testing.assert_allclose(
            moe.predict(X[:1], scale=0.0), moe.predict(X[:1] * [0, 1, 1])
        )


def test_all_experts_active_under_both_routes():
    X, y = _data()
    X_test = _data(n=5, seed=8)[0]
    for routing in ("confidence", "distance"):
        moe = _random_moe(routing=routing, n_active=4, aggregation_method="simple").fit(X, y)
        answers = [e.predict(X_test, return_std=True) for e in moe.estimators_]
        mean, std = moe.predict(X_test, return_std=True)
        np.testing.assert_allclose(mean, np.mean([a[0] for a in answers], axis=0), rtol=1e-12)
        np.testing.assert_allclose(
            std, np.sqrt(np.mean([a[1] ** 2 for a in answers], axis=0)), rtol=1e-12
        )
        # n_active above the number of experts keeps them all.
        moe.set_params(n_active=10)
        np.testing.assert_allclose(moe.predict(X_test), mean, rtol=1e-12)


def test_routing_switch_without_refit_and_unknown_values():
    X, y = _data()
    moe = _random_moe().fit(X, y)
    confidence = moe.predict(X)
    moe.set_params(routing="distance")
    assert moe.predict(X).shape == confidence.shape
    moe.set_params(routing="Distance")
    with pytest.raises(ValueError, match="^Unknown routing strategy: Distance$"):
        moe.predict(X)
    moe.set_params(routing="confidence", aggregation_method="median")
    with pytest.raises(ValueError, match="^Unknown aggregation method: median$"):
        moe.predict(X)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(n_active=0), "n_active must be positive, got 0"),
        (dict(n_active=-1), "n_active must be positive, got -1"),
        (dict(n_active=1.5), "n_active must be an integer, got 1.5"),
        (dict(epsilon=0.0), "epsilon must be positive, got 0.000000"),
        (dict(epsilon=np.nan), "epsilon must be finite, got nan"),
        (dict(epsilon=np.inf), "epsilon must be finite, got inf"),
        (dict(n_active=-np.inf), "n_active must be positive, got -inf"),
        (dict(n_active=np.False_), "n_active must be positive, got 0"),
        (dict(epsilon=10**309), "epsilon must be finite, got 1" + "0" * 309),
        (dict(epsilon=-(10**309)), "epsilon must be positive, got -inf"),
        (dict(n_jobs=np.inf), "n_jobs must be finite, got inf"),
        (dict(n_jobs=10**309), "n_jobs=1" + "0" * 309 + _TOO_MANY),
        (dict(n_jobs=500_001), "n_jobs=500001" + _TOO_MANY),
    ],
)
@pytest.mark.parametrize("routing", ["confidence", "distance"])
def test_prediction_parameters_changed_after_fit_are_checked(change, message, routing):
    X, y = _data()
    moe = _random_moe(routing=routing).fit(X, y)
    moe.set_params(**change)
    with pytest.raises(ValueError, match="^" + message + "$"):
        moe.predict(X[:3])


@pytest.mark.parametrize("n_active", [2**70, 10**309], ids=["2**70", "10**309"])
@pytest.mark.parametrize("routing", ["confidence", "distance"])
def test_n_active_beyond_the_experts_after_fit_keeps_every_expert(routing, n_active):
    # n_active is a slice bound: set after fit, any larger value means all.
    X, y = _data()
    moe = _random_moe(routing=routing).fit(X, y)
    moe.set_params(n_active=len(moe.estimators_))
    expected = moe.predict(X[:5])
    moe.set_params(n_active=n_active)
    np.testing.assert_array_equal(moe.predict(X[:5]), expected)


@pytest.mark.parametrize("n_columns", [2, 4])
def test_distance_routing_wrong_column_count(n_columns):
    X, y = _data()
    moe = _random_moe(routing="distance").fit(X, y)
    X_test = np.ones((3, n_columns))
    message = (
        f"X has {n_columns} features, but MixtureOfExpertsRegressor is "
        "expecting 3 features as input."
    )
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        moe.predict(X_test)
    # Also when the fitted state was assembled without the mask.
    del moe.distance_cols_
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        moe.predict(X_test)


def test_multi_output_distance_routing_layout():
    X, y = _data(n_outputs=2)
    moe = _random_moe(estimator=RowExpert(n_outputs=2), routing="distance").fit(X, y)
    mean, std = moe.predict(X[:5], return_std=True)
    assert mean.shape == std.shape == (5, 2)
    # A (1, 1) probe answer gives (n, 1) results.
    moe = _random_moe(estimator=RowExpert(n_outputs=1), routing="distance").fit(X, y)
    assert moe.predict(X[:5]).shape == (5, 1)


# ------------------------------------- distance routing: one row per expert call


def _assert_identical(got, want):
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype == np.float64
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("method", ["mixture", "inverse_variance", "simple"])
@pytest.mark.parametrize("n_active", [1, 2, 3, 8, 10])
@pytest.mark.parametrize("n_outputs", [None, 1, 3])
def test_distance_routing_equals_per_row(method, n_active, n_outputs):
    rng = np.random.RandomState(n_active)
    X = rng.uniform(-3, 3, size=(25, 3))
    centers = rng.uniform(-3, 3, size=(10, 3))
    experts = [
        RowExpert(offset=rng.normal() * 10, spread=rng.uniform(0.1, 3), n_outputs=n_outputs)
        for _ in range(10)
    ]
    moe = _assembled(
        experts, centers, routing="distance", n_active=n_active, aggregation_method=method
    )
    moe.distance_cols_ = np.array([True, False, True])
    _assert_identical(
        moe.predict(X, return_std=True, scale=0.5), _per_row_distance(moe, X, scale=0.5)
    )


class TwoOutputRidges(RegressorMixin, BaseEstimator):
    """One ``BayesianRidge`` per target column, answers stacked as (n, 2)."""

    def fit(self, X, y):
        self.models_ = [BayesianRidge().fit(X, y[:, k]) for k in range(y.shape[1])]
        return self

    def predict(self, X, return_std=False):
        answers = [m.predict(X, return_std=True) for m in self.models_]
        mean = np.column_stack([a[0] for a in answers])
        std = np.column_stack([a[1] for a in answers])
        return (mean, std) if return_std else mean


def _gaussian_process():
    return GaussianProcessRegressor(RBF(1.0) + WhiteKernel(0.1), optimizer=None)


@pytest.mark.parametrize(
    "template, n_outputs",
    [
        (BayesianRidge(), None),
        (TwoOutputRidges(), 2),
        (_gaussian_process(), None),
        (_gaussian_process(), 2),
    ],
    ids=["ridge", "ridge-2-outputs", "gp", "gp-2-outputs"],
)
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_fitted_experts_distance_routing_identical_to_per_row(template, n_outputs, n_jobs):
    # Experts whose answers for a row depend in the last bits on how many rows
    # they are asked at once: every chosen expert must see the row alone.
    X, y = _data(n=60, d=3, n_outputs=n_outputs, seed=2)
    X_test = _data(n=37, d=3, seed=9)[0]
    moe = _random_moe(
        estimator=template, routing="distance", n_estimators=6, n_jobs=n_jobs
    ).fit(X, y)
    rules = [("mixture", 3), ("mixture", 1), ("inverse_variance", 2), ("simple", 6)]
    for method, n_active in rules:
        moe.set_params(aggregation_method=method, n_active=n_active)
        _assert_identical(moe.predict(X_test, return_std=True), _per_row_distance(moe, X_test))


def test_distance_routing_float32_experts_identical_to_per_row():
    rng = np.random.RandomState(1)
    X = rng.uniform(-3, 3, size=(15, 2))
    experts = [RowExpert(offset=k, spread=1 + k, dtype=np.float32) for k in range(4)]
    moe = _assembled(experts, rng.uniform(-3, 3, size=(4, 2)), routing="distance", n_active=3)
    for method in ("mixture", "inverse_variance", "simple"):
        moe.set_params(aggregation_method=method)
        _assert_identical(moe.predict(X, return_std=True), _per_row_distance(moe, X))


class RecordingExpert(RowExpert):
    """``RowExpert`` that records every input it is asked to predict."""

    def __init__(self, offset=0.0, log=None):
        super().__init__(offset=offset)
        self.log = log

    def predict(self, X, return_std=False, scale=1.0):
        self.log.append((self.offset, np.array(X, copy=True)))
        return super().predict(X, return_std=return_std, scale=scale)


def test_distance_routing_asks_each_expert_for_one_row_at_a_time():
    log = []
    experts = [RecordingExpert(offset=k, log=log) for k in range(3)]
    centers = np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0]])
    moe = _assembled(experts, centers, routing="distance", n_active=2, n_jobs=1)
    moe.distance_cols_ = np.array([True, False])
    X = np.array([[0.1, 5.0], [2.9, 6.0], [1.2, 7.0]])
    moe.predict(X)
    # The probe (first row's nearest expert), then row by row, nearest first.
    assert [offset for offset, _ in log] == [0, 0, 1, 2, 1, 1, 0]
    rows = [0, 0, 0, 1, 1, 2, 2]
    for (_, seen), i in zip(log, rows):
        assert seen.shape == (1, 2)
        np.testing.assert_array_equal(seen, X[i : i + 1])


@pytest.mark.parametrize(
    "n_rows, n_jobs, n_chunks",
    [(1, None, 1), (100, None, 1), (100, 1, 1), (100, 2, 8), (5, 2, 5), (9, 3, 9)],
)
def test_row_chunks_are_contiguous_and_in_order(n_rows, n_jobs, n_chunks):
    chunks = _mixture_of_experts._row_chunks(n_rows, n_jobs)
    assert len(chunks) == n_chunks
    assert [i for chunk in chunks for i in chunk] == list(range(n_rows))
    assert all(len(chunk) > 0 for chunk in chunks)
    assert max(map(len, chunks)) - min(map(len, chunks)) <= 1


def test_parallel_prediction_matches_sequential():
    X, y = _data(n=30)
    X_test = _data(n=12, seed=5)[0]
    for routing in ("confidence", "distance"):
        moe = _random_moe(routing=routing, split="kmeans", n_clusters=2).fit(X, y)
        sequential = moe.predict(X_test, return_std=True)
        moe.set_params(n_jobs=2)
        parallel = moe.predict(X_test, return_std=True)
        for s, p in zip(sequential, parallel):
            np.testing.assert_array_equal(s, p)


def test_kmeans_split_parallel_training_matches_sequential():
    X, y = _data(n=30)
    a = _random_moe(split="kmeans", n_clusters=3, n_jobs=1).fit(X, y)
    b = _random_moe(split="kmeans", n_clusters=3, n_jobs=2).fit(X, y)
    np.testing.assert_array_equal(a.estimator_centers_, b.estimator_centers_)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))


# -------------------------------------------------------------- aggregation


def _rule(method, epsilon=1e-9):
    return MixtureOfExpertsRegressor(aggregation_method=method, epsilon=epsilon)


@pytest.mark.parametrize(
    "method, mean, std",
    [
        ("simple", 1.0, 0.0),
        ("inverse_variance", 1.0, np.sqrt(1e-9 / 2)),
        ("mixture", 1.0, 1.0),
    ],
)
def test_three_rules_on_two_exact_experts(method, mean, std):
    got_mean, got_std = _rule(method)._aggregate_predictions([[0.0], [2.0]], [[0.0], [0.0]])
    np.testing.assert_allclose(got_mean, [mean])
    np.testing.assert_allclose(got_std, [std], rtol=1e-12)


def test_single_expert_under_each_rule():
    means, stds = np.array([[3.0, -1.0]]), np.array([[0.5, 0.0]])
    m, s = _rule("simple")._aggregate_predictions(means, stds)
    np.testing.assert_array_equal(m, [3.0, -1.0])
    np.testing.assert_array_equal(s, [0.5, 0.0])
    m, s = _rule("inverse_variance")._aggregate_predictions(means, stds)
    np.testing.assert_allclose(s, np.sqrt([0.25 + 1e-9, 1e-9]), rtol=1e-12)
    m, s = _rule("mixture")._aggregate_predictions(means, stds)
    np.testing.assert_allclose(s, [0.5, np.sqrt(1e-9)], rtol=1e-12)


def test_mixture_with_given_weights():
    moe = _rule("mixture")
    mean, std = moe._mixture_aggregation(np.array([[0.0], [4.0]]), np.array([[1.0], [1.0]]), [1, 3])
    np.testing.assert_allclose(mean, [3.0])
    np.testing.assert_allclose(std, [2.0])
    # Weights reach the mixture rule only through the dispatcher.
    m, _ = moe._aggregate_predictions([[0.0], [4.0]], [[1.0], [1.0]], weights=[1, 3])
    np.testing.assert_allclose(m, [3.0])
    m, _ = _rule("simple")._aggregate_predictions([[0.0], [4.0]], [[1.0], [1.0]], weights=[1, 3])
    np.testing.assert_allclose(m, [2.0])


def test_mixture_variance_does_not_cancel():
    # One confident expert far from zero: the spread must stay its own.
    moe = _rule("mixture")
    _, std = moe._mixture_aggregation(np.array([[1e8]]), np.array([[1.0]]))
    np.testing.assert_allclose(std, [1.0], rtol=1e-12)
    _, std = moe._mixture_aggregation(
        np.array([[1e8], [1e8 + 2.0]]), np.array([[1.0], [1.0]]), [1, 1]
    )
    np.testing.assert_allclose(std, [np.sqrt(2.0)], rtol=1e-12)


def test_mixture_identical_means_and_floor():
    moe = _rule("mixture", epsilon=1e-6)
    means = np.array([[2.0, 2.0], [2.0, 2.0]])
    _, std = moe._mixture_aggregation(means, np.array([[1.0, 0.0], [3.0, 0.0]]), [3, 1])
    np.testing.assert_allclose(std, [np.sqrt(0.75 * 1 + 0.25 * 9), 1e-3], rtol=1e-12)


class TableExpert(RegressorMixin, BaseEstimator):
    """Expert answering row ``X[i, 0]`` of its own tables of means and stds."""

    def __init__(self, means=(), stds=()):
        self.means = means
        self.stds = stds

    def fit(self, X, y):
        return self

    def predict(self, X, return_std=False):
        rows = np.asarray(X)[:, 0].astype(int)
        mean, std = np.asarray(self.means)[rows], np.asarray(self.stds)[rows]
        return (mean, std) if return_std else mean


@pytest.mark.parametrize("epsilon", [1e-6, 1e-2])
@pytest.mark.parametrize("n_outputs", [None, 2])
def test_confidence_mixture_floors_the_variance_of_agreeing_experts(epsilon, n_outputs):
    # Per row, the two least uncertain experts (a, b) are combined; c differs.
    #   row 0: a and b agree exactly, no spread      -> floor
    #   row 1: they differ by 1e-4, no spread        -> variance 2.5e-9, floor
    #   row 2: they agree with std 0.5               -> 0.5, untouched
    #   row 3: they agree exactly at a negative mean -> floor
    a = ([2.0, 2.0, 2.0, -3.0], [0.0, 0.0, 0.5, 0.0])
    b = ([2.0, 2.0001, 2.0, -3.0], [0.0, 0.0, 0.5, 0.0])
    c = ([7.0, -5.0, 0.0, 100.0], [1.0, 3.0, 2.0, 50.0])
    if n_outputs is not None:
        a, b, c = ([np.column_stack([v, v]) for v in e] for e in (a, b, c))
    experts = [TableExpert(*e) for e in (a, b, c)]
    moe = _assembled(
        experts, np.zeros((3, 1)), n_active=2, aggregation_method="mixture", epsilon=epsilon
    )
    mean, std = moe.predict(np.arange(4.0).reshape(-1, 1), return_std=True)
    floor = np.sqrt(epsilon)
    want_mean = [2.0, 2.00005, 2.0, -3.0]
    want_std = [floor, floor, 0.5, floor]
    if n_outputs is not None:
        want_mean, want_std = np.column_stack([want_mean] * 2), np.column_stack([want_std] * 2)
    np.testing.assert_allclose(mean, want_mean, rtol=1e-15)
    np.testing.assert_array_equal(std, want_std)


def test_inverse_variance_exact_expert_dominates():
    m, _ = _rule("inverse_variance")._aggregate_predictions([[1.0], [50.0]], [[0.0], [10.0]])
    np.testing.assert_allclose(m, [1.0], atol=1e-9)


@pytest.mark.parametrize("method", ["mixture", "inverse_variance", "simple"])
def test_three_dimensional_stacks(method):
    rng = np.random.RandomState(2)
    means = rng.normal(size=(3, 4, 2))
    stds = rng.uniform(0.5, 2, size=(3, 4, 2))
    moe = _rule(method)
    m, s = moe._aggregate_predictions(means, stds)
    assert m.shape == s.shape == (4, 2)
    for k in range(2):
        mk, sk = moe._aggregate_predictions(means[:, :, k], stds[:, :, k])
        np.testing.assert_allclose(m[:, k], mk, rtol=1e-12)
        np.testing.assert_allclose(s[:, k], sk, rtol=1e-12)
    if method == "mixture":
        w = np.array([1.0, 2.0, 5.0])
        m, _ = moe._mixture_aggregation(means, stds, w)
        np.testing.assert_allclose(m, np.einsum("k,knm->nm", w / w.sum(), means), rtol=1e-12)


@settings(max_examples=25, deadline=None)
@given(
    means=st.lists(st.floats(-1e3, 1e3), min_size=1, max_size=6),
    std=st.floats(0.0, 10.0),
)
def test_equal_stds_give_the_same_mean_under_every_rule(means, std):
    means = np.array(means)[:, None]
    stds = np.full_like(means, std)
    results = [_rule(m)._aggregate_predictions(means, stds)[0] for m in
               ("mixture", "inverse_variance", "simple")]
    for r in results[1:]:
        np.testing.assert_allclose(r, results[0], rtol=1e-9, atol=1e-9)


# ------------------------------------------- refused values keep the fit whole


def _assert_refusal_keeps_the_fit(change, error, message, predict_message=None, **params):
    """Fit, set ``change``, and check that a refit is refused before anything
    changes (and a prediction too, when ``predict_message`` is given); the
    earlier fit, its parameters restored, then predicts as before."""
    X, y = _data()
    moe = _random_moe(**params).fit(X, y)
    expected = moe.predict(X, return_std=True)
    state = dict(vars(moe))
    moe.set_params(**change)
    with pytest.raises(error, match=message):
        moe.fit(X[:10], y[:10])
    assert set(vars(moe)) == set(state)
    for name, value in state.items():
        if name.endswith("_"):
            assert vars(moe)[name] is value, name
    if predict_message is not None:
        with pytest.raises(error, match=predict_message):
            moe.predict(X)
    moe.set_params(**{name: state[name] for name in change})
    _assert_identical(moe.predict(X, return_std=True), expected)


def _n_jobs_case(n_jobs, error, message, id=None):
    return pytest.param(n_jobs, error, "^" + message + "$", id=id or repr(n_jobs))


# One class of refused value per row: no job at all, fractions joblib would
# truncate, non-finite values, counts above 500,000 (as integers and as
# floats, which joblib would fail on after the fit was dropped), non-numbers.
REFUSED_N_JOBS = [
    _n_jobs_case(0, ValueError, "n_jobs must be a non-zero integer or None, got 0"),
    _n_jobs_case(False, ValueError, "n_jobs must be a non-zero integer or None, got False"),
    _n_jobs_case(Fraction(1, 3), ValueError, r"n_jobs must be an integer, got Fraction\(1, 3\)"),
    _n_jobs_case(0.5, ValueError, "n_jobs must be an integer, got 0.5"),
    _n_jobs_case(2.5, ValueError, "n_jobs must be an integer, got 2.5"),
    _n_jobs_case(np.nan, ValueError, "n_jobs must be finite, got nan"),
    _n_jobs_case(np.inf, ValueError, "n_jobs must be finite, got inf"),
    _n_jobs_case(500_001, ValueError, "n_jobs=500001" + _TOO_MANY),
    _n_jobs_case(2**31, ValueError, "n_jobs=2147483648" + _TOO_MANY),
    _n_jobs_case(
        10**5000,
        ValueError,
        "n_jobs=<5001-digit integer>" + _TOO_MANY,
        id="10**5000",
    ),
    _n_jobs_case(2.0**31, ValueError, r"n_jobs=2147483648\.0" + _TOO_MANY),
    _n_jobs_case(1e19, ValueError, r"n_jobs=1e\+19" + _TOO_MANY),
    _n_jobs_case(1e308, ValueError, r"n_jobs=1e\+308" + _TOO_MANY),
    _n_jobs_case("2", TypeError, "n_jobs must be an integer or None, got '2'"),
    _n_jobs_case(b"2", TypeError, "n_jobs must be an integer or None, got b'2'"),
    _n_jobs_case(Decimal("2"), TypeError, r"n_jobs must be an integer or None, got Decimal\('2'\)"),
    _n_jobs_case([2], TypeError, re.escape("n_jobs must be an integer or None, got [2]")),
]


@pytest.mark.parametrize("n_jobs, error, message", REFUSED_N_JOBS)
@pytest.mark.parametrize("split, routing", [("random", "confidence"), ("kmeans", "distance")])
def test_refused_n_jobs_keeps_the_fit(n_jobs, error, message, split, routing):
    _assert_refusal_keeps_the_fit(
        dict(n_jobs=n_jobs), error, message, message, split=split, n_clusters=2, routing=routing
    )


class AlteringConstructor(RegressorMixin, BaseEstimator):
    """A regressor whose constructor changes its parameter: clone refuses it."""

    def __init__(self, alpha=1.0):
        self.alpha = alpha * 2

    def fit(self, X, y):
        return self

    def predict(self, X, return_std=False):
        return np.zeros(len(X))


class PredictNone(BayesianRidge):
    """A regressor whose ``predict`` is not callable."""

    predict = None


class FitOnly(RegressorMixin, BaseEstimator):
    """A regressor without ``predict``; an instance may be given one of its own."""

    def fit(self, X, y):
        return self


def _predict_on_the_instance_only():
    est = FitOnly()
    est.predict = lambda X, return_std=False: ConstantExpert().predict(X, return_std)
    return est


@pytest.mark.parametrize(
    "estimator, message",
    [
        ("notanestimator", "estimator must be a scikit-learn estimator, got 'notanestimator': "),
        (BayesianRidge, "estimator must be a scikit-learn estimator, got <class "),
        (
            AlteringConstructor(),
            r"estimator must be a scikit-learn estimator, got AlteringConstructor\(alpha=2.0\): ",
        ),
        (StandardScaler(), r"estimator must have a 'predict' method, got StandardScaler\(\)$"),
        ([BayesianRidge()], r"estimator must have a 'fit' method, got \[BayesianRidge\(\)\]$"),
        (PredictNone(), r"estimator must have a 'predict' method, got PredictNone\(\)$"),
        # the experts are clones, which do not have what was set on the
        # instance only
        (_predict_on_the_instance_only(), r"estimator must have a 'predict' method, got FitOnly\(\)$"),
    ],
    ids=["str", "class", "altering constructor", "no predict", "list", "predict None",
         "predict on the instance only"],
)
def test_refused_estimator_keeps_the_fit(estimator, message):
    # what clone cannot copy, or a copy that could not be an expert, is
    # refused by name before the experts of the earlier fit are dropped
    _assert_refusal_keeps_the_fit(dict(estimator=estimator), TypeError, "^" + message)


def _real_case(name, value):
    message = "^" + re.escape(f"{name} must be a real number, got {value!r}") + "$"
    return pytest.param(name, value, message, id=f"{name}={value!r}")


REFUSED_REALS = [
    _real_case(name, value)
    for name in ("epsilon", "sampling_factor")
    for value in ("3", b"3", None, 3j, np.complex128(2 + 1j), [3.0], np.array([3.0]), object)
]


@pytest.mark.parametrize("name, value, message", REFUSED_REALS)
@pytest.mark.parametrize("split, routing", [("random", "confidence"), ("kmeans", "distance")])
def test_refused_real_parameter_keeps_the_fit(name, value, message, split, routing):
    # epsilon is also read by every prediction, sampling_factor only by fit.
    at_predict = message if name == "epsilon" else None
    _assert_refusal_keeps_the_fit(
        {name: value}, TypeError, message, at_predict, split=split, n_clusters=2, routing=routing
    )


@pytest.mark.parametrize(
    "change, message, predict_message",
    [
        (dict(copy_X_y_train=np.array([True, False])), "copy_X_y_train must be true or", None),
        (dict(random_state="abc"), "random_state must be None, an integer", None),
        (dict(random_state=2**32), "random_state must be None, an integer", None),
        (dict(random_state=np.random.default_rng(0)), "random_state must be None, an", None),
        (dict(split=np.array(["random", "kmeans"])), "split must be 'random' or 'kmeans'", None),
        (
            dict(routing=np.array(["distance", "confidence"])),
            "routing must be 'confidence' or 'distance'",
            "Unknown routing strategy",
        ),
        (
            dict(aggregation_method=np.array(["mixture", "simple"])),
            "aggregation_method must be 'mixture', 'inverse_variance', or 'simple'",
            "Unknown aggregation method",
        ),
    ],
)
@pytest.mark.parametrize("split", ["random", "kmeans"])
def test_other_refused_values_name_the_parameter_and_keep_the_fit(
    change, message, predict_message, split
):
    _assert_refusal_keeps_the_fit(
        change, ValueError, "^" + message, predict_message and "^" + predict_message,
        split=split, n_clusters=2,
    )


@pytest.mark.parametrize(
    "name, value",
    [
        ("epsilon", Fraction(1, 3)),
        ("epsilon", Decimal("0.25")),
        ("epsilon", np.array(0.25)),
        ("epsilon", 1),
        ("sampling_factor", Fraction(3, 2)),
        ("sampling_factor", Decimal("1.5")),
    ],
    ids=repr,
)
def test_real_numbers_of_other_types_act_as_their_float(name, value):
    X, y = _data(n=30)
    X_test = _data(n=7, seed=5)[0]
    for split in ("random", "kmeans"):
        got = _random_moe(split=split, n_clusters=3, **{name: value}).fit(X, y)
        want = _random_moe(split=split, n_clusters=3, **{name: float(value)}).fit(X, y)
        assert got.n_samples_ == want.n_samples_
        np.testing.assert_array_equal(got.estimator_centers_, want.estimator_centers_)
        for routing in ("confidence", "distance"):
            for method in ("mixture", "inverse_variance", "simple"):
                got.set_params(routing=routing, aggregation_method=method)
                want.set_params(routing=routing, aggregation_method=method)
                # many rows (the compiled core) and a single one (NumPy)
                for rows in (X_test, X_test[:1]):
                    _assert_identical(
                        got.predict(rows, return_std=True), want.predict(rows, return_std=True)
                    )


@pytest.mark.parametrize(
    "n_jobs, count",
    [(2.0, 2), (np.float64(2.0), 2), (Fraction(4, 2), 2), (-1.0, -1), (True, 1), (np.True_, 1)],
    ids=repr,
)
def test_job_counts_of_other_types_act_as_their_integer(n_jobs, count):
    X, y = _data(n=30)
    with parallel_config(backend="threading"):
        for split in ("random", "kmeans"):
            got = _random_moe(split=split, n_clusters=2, n_jobs=n_jobs).fit(X, y)
            want = _random_moe(split=split, n_clusters=2, n_jobs=count).fit(X, y)
            np.testing.assert_array_equal(got.estimator_centers_, want.estimator_centers_)
            for routing in ("confidence", "distance"):
                got.set_params(routing=routing)
                want.set_params(routing=routing)
                _assert_identical(got.predict(X, return_std=True), want.predict(X, return_std=True))


def test_largest_job_count_is_taken():
    # 500,000 jobs reach joblib (500,001 are refused, see REFUSED_N_JOBS);
    # the sequential backend runs them without starting a worker.  The
    # random split names joblib's threading backend, which no configuration
    # replaces and which would start that many threads, so the k-means split
    # stands for both.
    X, y = _data(n=30)
    want = _random_moe(split="kmeans", n_clusters=2).fit(X, y)
    with parallel_config(backend="sequential"):
        got = _random_moe(split="kmeans", n_clusters=2, n_jobs=500_000).fit(X, y)
        for routing in ("confidence", "distance"):
            got.set_params(routing=routing)
            want.set_params(routing=routing)
            _assert_identical(got.predict(X, return_std=True), want.predict(X, return_std=True))
