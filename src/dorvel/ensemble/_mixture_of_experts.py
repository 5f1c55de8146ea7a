"""Mixture-of-experts regressor.

Each expert is a clone of one template regressor, fitted on its own bootstrap
sample of the training rows.  A prediction is answered by the ``n_active``
experts that are most confident (smallest predicted standard deviation) or
nearest (smallest distance between the row and the centre of the expert's
training sample), and their means and standard deviations are combined.
"""

import numpy as np
from joblib import Parallel, delayed
from scipy.spatial.distance import cdist
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.cluster import KMeans
from sklearn.exceptions import NotFittedError
from sklearn.utils import check_random_state
from sklearn.utils.validation import (
    FLOAT_DTYPES,
    check_array,
    check_is_fitted,
    check_X_y,
)

from .. import _kernels


def _top_k(scores, k):
    """Column positions of the ``k`` smallest scores of every row.

    ``scores`` has shape (n, E); the result has shape (n, min(k, E)), each row
    ordered by increasing score.  The sort is NumPy's default (not stable):
    among equal scores any order may come out.
    """
    return np.argsort(scores, axis=1)[:, :k]


class MixtureOfExpertsRegressor(RegressorMixin, BaseEstimator):
    """Regressor that routes each prediction to a few of its experts.

    ``n_estimators`` experts are trained, each a clone of ``estimator`` fitted
    on ``n_samples / n_estimators * sampling_factor`` rows drawn with
    replacement from the training set: uniformly (``split="random"``) or with
    probabilities proportional to ``1 / (distance + epsilon)`` to a k-means
    cluster centre picked at random for the expert (``split="kmeans"``).

    For every row to predict, the ``n_active`` experts with the smallest
    predicted standard deviation (``routing="confidence"``) or whose training
    sample's centre lies nearest to the row (``routing="distance"``) answer,
    and their means and standard deviations are combined with
    ``aggregation_method``.

    Parameters
    ----------
    estimator : regressor, default=None
        Template of the experts.  It must be given, and its ``predict`` must
        accept ``return_std=True`` and then return the pair (mean, standard
        deviation) of equal shapes.

    n_estimators : int, default=10
        Number of experts.

    split : {"kmeans", "random"}, default="kmeans"
        How each expert's sample is drawn.

    sampling_factor : float, default=2.0
        Rows drawn per expert relative to ``n_samples / n_estimators``
        (rounded half to even, at least 1).

    n_clusters : int, default=5
        Number of k-means clusters (k-means split only).

    random_state : int, RandomState instance or None, default=None
        Source of every draw of the splits, also handed to k-means.

    routing : {"confidence", "distance"}, default="confidence"
        How a prediction picks its experts.

    n_active : int, default=2
        Number of experts combined per prediction.

    aggregation_method : {"mixture", "inverse_variance", "simple"}, \
            default="mixture"
        How the chosen experts' answers are combined: "mixture" gives the
        mean and spread of the (weighted) mixture of the experts'
        distributions, "inverse_variance" weighs each expert by
        ``1 / (variance + epsilon)``, "simple" averages the means and the
        variances.

    copy_X_y_train : bool, default=True
        Keep copies of the training data (``X_train_``, ``y_train_``) and of
        every expert's row positions (``estimator_train_indices_``).

    epsilon : float, default=1e-9
        Positive constant added to distances and variances; also the floor of
        the mixture variance.

    n_jobs : int, default=None
        Number of joblib jobs for training and prediction.

    distance_cols : array-like of bool of shape (n_features,), default=None
        Mask of the columns that every distance uses; None uses all columns.

    Attributes
    ----------
    random_state_ : numpy.random.RandomState
        Generator of the splits' draws.

    X_train_ : ndarray of shape (n_samples, n_features)
        Copy of the training inputs (only when ``copy_X_y_train``).

    y_train_ : ndarray of shape (n_samples,) or (n_samples, n_outputs)
        Copy of the training targets (only when ``copy_X_y_train``).

    estimator_train_indices_ : list of ndarray
        Row positions, with repeats, of each expert's sample (only when
        ``copy_X_y_train``).

    distance_cols_ : ndarray of bool of shape (n_features,)
        The columns that every distance uses.

    estimators_ : list of estimators
        The fitted experts.

    n_samples_ : int
        Number of rows drawn for each expert.

    estimator_centers_ : ndarray of shape (n_estimators, n_features)
        Column means of each expert's sample.

    kmeans_ : KMeans
        The clustering of the training rows (k-means split only).

    cluster_centers_masked_ : ndarray of shape (n_clusters, n_distance_cols)
        The cluster centres on the distance columns (k-means split only).

    target_clusters_ : ndarray of shape (n_estimators,)
        The cluster assigned to each expert (k-means split only).

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.linear_model import BayesianRidge
    >>> from dorvel.ensemble import MixtureOfExpertsRegressor
    >>> rng = np.random.RandomState(0)
    >>> X = rng.uniform(-3, 3, size=(60, 2))
    >>> y = X[:, 0] - 2 * X[:, 1]
    >>> moe = MixtureOfExpertsRegressor(
    ...     BayesianRidge(), n_estimators=4, split="random", random_state=0
    ... ).fit(X, y)
    >>> len(moe.estimators_), moe.n_samples_
    (4, 30)
    >>> mean, std = moe.predict(X[:3], return_std=True)
    >>> mean.shape, std.shape
    ((3,), (3,))
    """

    def __init__(
        self,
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
    ):
        self.estimator = estimator
        self.n_estimators = n_estimators
        self.split = split
        self.sampling_factor = sampling_factor
        self.n_clusters = n_clusters
        self.random_state = random_state
        self.routing = routing
        self.n_active = n_active
        self.aggregation_method = aggregation_method
        self.copy_X_y_train = copy_X_y_train
        self.epsilon = epsilon
        self.n_jobs = n_jobs
        self.distance_cols = distance_cols

    # ------------------------------------------------------------------ fit

    def fit(self, X, y):
        """Train the experts.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Training targets.

        Returns
        -------
        self : MixtureOfExpertsRegressor
            The fitted estimator.

        Raises
        ------
        ValueError
            For invalid input or an invalid parameter.
        RuntimeError
            When k-means or an expert fails to fit.

        Notes
        -----
        The input and the parameter values are checked before anything
        changes, so such a failure leaves an earlier fit in place.  A failure
        after that point (an invalid ``distance_cols`` mask, k-means, an
        expert) leaves the estimator without experts: ``predict`` then raises
        ``NotFittedError`` until a later ``fit`` succeeds.
        """
        X, y = check_X_y(X, y, dtype=FLOAT_DTYPES, multi_output=True)
        n_samples, n_features = X.shape

        if self.estimator is None:
            raise ValueError("estimator must be provided")
        if self.n_estimators <= 0:
            raise ValueError("n_estimators must be positive, got %d" % self.n_estimators)
        if self.n_active <= 0:
            raise ValueError("n_active must be positive, got %d" % self.n_active)
        if self.n_active > self.n_estimators:
            raise ValueError(
                "n_active cannot exceed n_estimators, got %d > %d"
                % (self.n_active, self.n_estimators)
            )
        if self.split not in ("random", "kmeans"):
            raise ValueError(
                "split must be 'random' or 'kmeans', got %s" % (self.split,)
            )
        if self.routing not in ("confidence", "distance"):
            raise ValueError(
                "routing must be 'confidence' or 'distance', got %s" % (self.routing,)
            )
        if self.aggregation_method not in ("mixture", "inverse_variance", "simple"):
            raise ValueError(
                "aggregation_method must be 'mixture', 'inverse_variance', or "
                "'simple', got %s" % (self.aggregation_method,)
            )
        if self.sampling_factor <= 0:
            raise ValueError(
                "sampling_factor must be positive, got %f" % self.sampling_factor
            )
        if self.n_clusters <= 0:
            raise ValueError("n_clusters must be positive, got %d" % self.n_clusters)
        if self.epsilon <= 0:
            raise ValueError("epsilon must be positive, got %f" % self.epsilon)
        if self.split == "kmeans" and self.n_clusters > n_samples:
            raise ValueError(
                "n_clusters (%d) cannot exceed number of samples (%d)"
                % (self.n_clusters, n_samples)
            )

        # From here on the fitted state is being replaced: a failure must not
        # leave the experts of an earlier fit answering predictions.
        try:
            self.random_state_ = check_random_state(self.random_state)

            if self.copy_X_y_train:
                self.X_train_ = X.copy()
                self.y_train_ = y.copy()
                self.estimator_train_indices_ = []

            if self.distance_cols is None:
                self.distance_cols_ = np.ones(n_features, dtype=bool)
            else:
                mask = np.asarray(self.distance_cols, dtype=bool)
                if mask.ndim == 0:
                    raise ValueError(
                        "distance_cols mask length must equal n_features (%d), "
                        "got a scalar" % n_features
                    )
                if mask.shape[0] != n_features:
                    raise ValueError(
                        "distance_cols mask length must equal n_features (%d), got %d"
                        % (n_features, mask.shape[0])
                    )
                if not np.any(mask):
                    raise ValueError("distance_cols must select at least one column")
                self.distance_cols_ = mask

            self.estimators_ = []
            if self.split == "random":
                self._fit_random_split(X, y)
            elif self.split == "kmeans":
                self._fit_kmeans_split(X, y)
        except BaseException:
            self.estimators_ = []
            raise
        return self

    def _get_n_samples(self, X):
        """Number of rows drawn for each expert, stored as ``n_samples_``."""
        n = max(1, int(round(len(X) / self.n_estimators * self.sampling_factor)))
        self.n_samples_ = n
        return n

    def _store_experts(self, results):
        """Store the workers' results in expert order."""
        for i, (expert, expert_center, sample_indices) in enumerate(results):
            self.estimators_.append(expert)
            self.estimator_centers_[i] = expert_center
            if self.copy_X_y_train:
                self.estimator_train_indices_.append(sample_indices)

    def _fit_random_split(self, X, y):
        """Train every expert on a uniform bootstrap sample of the rows."""
        n = self._get_n_samples(X)
        self.estimator_centers_ = np.zeros((self.n_estimators, X.shape[1]))

        sampled_data = []
        for _ in range(self.n_estimators):
            sample_indices = self.random_state_.choice(len(X), size=n, replace=True)
            sampled_data.append((X[sample_indices], y[sample_indices], sample_indices))

        def _fit_single_expert_random(expert_data):
            X_sample, y_sample, sample_indices = expert_data
            try:
                expert = clone(self.estimator)
                expert.fit(X_sample, y_sample)
                expert_center = np.mean(X_sample, axis=0)
            except Exception as e:
                raise RuntimeError(f"Expert failed to fit: {e}")
            return expert, expert_center, sample_indices

        results = Parallel(n_jobs=self.n_jobs, backend="threading")(
            delayed(_fit_single_expert_random)(item) for item in sampled_data
        )
        self._store_experts(results)

    def _fit_kmeans_split(self, X, y):
        """Train every expert on a sample favouring the rows near a cluster."""
        try:
            mask = self.distance_cols_
            X_masked = X[:, mask]
            self.kmeans_ = KMeans(
                n_clusters=self.n_clusters,
                random_state=self.random_state_,
                n_init="auto",
            ).fit(X_masked)
            self.cluster_centers_masked_ = self.kmeans_.cluster_centers_
        except Exception as e:
            raise RuntimeError(f"K-means clustering failed: {e}")

        self.target_clusters_ = self.random_state_.choice(
            self.n_clusters, self.n_estimators
        )
        self.estimator_centers_ = np.zeros((self.n_estimators, X.shape[1]))
        n = self._get_n_samples(X)

        all_distances = cdist(X[:, self.distance_cols_], self.cluster_centers_masked_)
        all_weights = 1.0 / (all_distances + self.epsilon)
        all_weights = all_weights / np.sum(all_weights, axis=0, keepdims=True)

        sampled_data = []
        for i in range(self.n_estimators):
            p = all_weights[:, self.target_clusters_[i]]
            sample_indices = self.random_state_.choice(
                len(X), size=n, replace=True, p=p
            )
            sampled_data.append((X[sample_indices], y[sample_indices], sample_indices))

        def _fit_single_expert_kmeans(expert_data):
            X_sample, y_sample, sample_indices = expert_data
            try:
                expert = clone(self.estimator)
                expert.fit(X_sample, y_sample)
                expert_center = np.mean(X_sample, axis=0)
            except Exception as e:
                raise RuntimeError(f"Expert failed to fit: {e}")
            return expert, expert_center, sample_indices

        results = Parallel(n_jobs=self.n_jobs)(
            delayed(_fit_single_expert_kmeans)(item) for item in sampled_data
        )
        self._store_experts(results)

    # -------------------------------------------------------------- predict

    def predict(self, X, return_std=False, **kwargs):
        """Predict with the experts chosen for every row.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs.

        return_std : bool, default=False
            Also return the combined standard deviation.

        **kwargs : dict
            Passed on unchanged to every expert's ``predict``.

        Returns
        -------
        preds : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            Combined means.

        stds : ndarray of the same shape
            Combined standard deviations, only when ``return_std`` is true.
        """
        check_is_fitted(self, ["estimators_"])
        if len(self.estimators_) == 0:
            raise NotFittedError(
                f"This {type(self).__name__} instance has no fitted experts: the "
                "last call to 'fit' failed. Call 'fit' again before using this "
                "estimator."
            )
        X = check_array(X, dtype=FLOAT_DTYPES)

        if self.routing == "confidence":
            preds, stds = self._route_confidence(X, **kwargs)
        elif self.routing == "distance":
            preds, stds = self._route_distance(X, **kwargs)
        else:
            raise ValueError(f"Unknown routing strategy: {self.routing}")

        if return_std:
            return preds, stds
        return preds

    def _route_confidence(self, X, **kwargs):
        """Every expert predicts every row; the least uncertain ones answer."""

        def _predict_expert(est):
            return est.predict(X, return_std=True, **kwargs)

        all_predictions = Parallel(n_jobs=self.n_jobs)(
            delayed(_predict_expert)(est) for est in self.estimators_
        )
        all_preds = np.array([pred[0] for pred in all_predictions])
        all_stds = np.array([pred[1] for pred in all_predictions])

        # Per row, the n_active experts with the smallest standard deviation
        # (averaged over the outputs for multi-output experts, so a row keeps
        # the same experts for all its outputs) are combined by
        # ``aggregation_method``: one pass of the compiled core over the
        # stacked answers, the same values as taking the chosen experts'
        # answers and handing them to ``_aggregate_predictions``.
        return _kernels.moe_route(
            all_preds, all_stds, self.n_active, self.aggregation_method, self.epsilon
        )

    def _route_distance(self, X, **kwargs):
        """The experts whose sample centres lie nearest to a row answer it.

        Each expert predicts, in one call, all the rows for which it is among
        the ``n_active`` nearest; the answers are then combined row by row as
        if every row had been predicted on its own.
        """
        try:
            mask = self.distance_cols_
        except AttributeError:
            mask = getattr(self, "distance_cols", None)
            if mask is None:
                mask = np.ones(X.shape[1], dtype=bool)
            else:
                try:
                    mask = np.asarray(mask, dtype=bool)
                    if mask.shape[0] != X.shape[1]:
                        mask = np.ones(X.shape[1], dtype=bool)
                except (TypeError, ValueError, IndexError):
                    mask = np.ones(X.shape[1], dtype=bool)

        X_masked = X[:, mask]
        centers_masked = self.estimator_centers_[:, mask]
        all_distances = cdist(X_masked, centers_masked)
        active_indices = _top_k(all_distances, self.n_active)

        # The nearest expert of the first row fixes the output layout.
        example_pred, example_std = self.estimators_[active_indices[0, 0]].predict(
            X[0:1], return_std=True, **kwargs
        )
        multi_output = np.ndim(example_pred) == 2
        n_rows = X.shape[0]
        row_shape = (np.shape(example_pred)[1],) if multi_output else ()

        n_experts = len(self.estimators_)
        routed_rows = [
            np.flatnonzero(np.any(active_indices == e, axis=1)) for e in range(n_experts)
        ]

        def _predict_rows(est, rows):
            mean, std = est.predict(X[rows], return_std=True, **kwargs)
            shape = (len(rows),) + row_shape
            return np.reshape(mean, shape), np.reshape(std, shape)

        answers = Parallel(n_jobs=self.n_jobs)(
            delayed(_predict_rows)(self.estimators_[e], rows)
            for e, rows in enumerate(routed_rows)
            if len(rows)
        )
        answered = [e for e, rows in enumerate(routed_rows) if len(rows)]
        dtype = np.result_type(*[a for pair in answers for a in pair])
        means = np.zeros((n_rows, n_experts) + row_shape, dtype=dtype)
        stds = np.zeros((n_rows, n_experts) + row_shape, dtype=dtype)
        for e, (mean, std) in zip(answered, answers):
            means[routed_rows[e], e] = mean
            stds[routed_rows[e], e] = std

        pred, std = self._select_and_aggregate(
            all_distances, means, stds, active=active_indices, distance_weights=True
        )
        final_preds = np.zeros((n_rows,) + row_shape)
        final_stds = np.zeros((n_rows,) + row_shape)
        final_preds[...] = pred
        final_stds[...] = std
        return final_preds, final_stds

    def _select_and_aggregate(
        self, scores, means, stds, active=None, distance_weights=False
    ):
        """Pick every row's experts by score and combine their answers.

        The distance route gathers and combines the chosen experts of all
        rows here; the confidence route does the same in one pass of the
        compiled core (``dorvel._kernels.moe_route``).

        Parameters
        ----------
        scores : ndarray of shape (n, E)
            Per row and expert; the ``n_active`` smallest of a row choose its
            experts (predicted standard deviations or distances).
        means, stds : ndarray of shape (n, E) or (n, E, m)
            The experts' answers; only the entries of chosen experts are read.
        active : ndarray of shape (n, K), default=None
            The chosen experts, when the caller has already ranked ``scores``.
        distance_weights : bool, default=False
            True for distance routing: under the "mixture" rule with more than
            one chosen expert, weigh each expert by ``1 / (score + epsilon)``,
            normalised per row, and combine every row's experts exactly as if
            that row were combined on its own.

        Returns
        -------
        mean, std : ndarray of shape (n,) or (n, m)
        """
        if active is None:
            active = _top_k(scores, self.n_active)
        gather = active if means.ndim == 2 else active[:, :, np.newaxis]
        # (n, K[, m]) blocks, handed to the aggregation rules expert axis
        # first.  NumPy sums follow the memory layout: with each row's experts
        # adjacent (distance route) every sum over the experts equals the sum
        # for that row alone; in expert-major blocks (confidence route) the
        # sums run expert by expert, as over the stacked answers of all rows.
        active_means = np.moveaxis(np.take_along_axis(means, gather, axis=1), 1, 0)
        active_stds = np.moveaxis(np.take_along_axis(stds, gather, axis=1), 1, 0)
        if not distance_weights:
            active_means = np.ascontiguousarray(active_means)
            active_stds = np.ascontiguousarray(active_stds)

        if (
            distance_weights
            and self.aggregation_method == "mixture"
            and active.shape[1] > 1
        ):
            weights = 1.0 / (np.take_along_axis(scores, active, axis=1) + self.epsilon)
            weights = weights / np.sum(weights, axis=1, keepdims=True)
            return self._mixture_aggregation(active_means, active_stds, weights.T)
        return self._aggregate_predictions(active_means, active_stds)

    # ---------------------------------------------------------- aggregation

    def _aggregate_predictions(self, means, stds, weights=None):
        """Combine stacked expert answers with ``aggregation_method``.

        ``means`` and ``stds`` have the expert axis first, shape (K, n) or
        (K, n, m); the result drops that axis.
        """
        means = np.asarray(means)
        stds = np.asarray(stds)
        if self.aggregation_method == "simple":
            return self._simple_aggregation(means, stds)
        elif self.aggregation_method == "inverse_variance":
            return self._inverse_variance_aggregation(means, stds)
        elif self.aggregation_method == "mixture":
            return self._mixture_aggregation(means, stds, weights)
        raise ValueError(f"Unknown aggregation method: {self.aggregation_method}")

    def _simple_aggregation(self, means, stds):
        """Mean of the means; root mean square of the standard deviations."""
        return np.mean(means, axis=0), np.sqrt(np.mean(stds**2, axis=0))

    def _inverse_variance_aggregation(self, means, stds):
        """Means weighted by ``1 / (variance + epsilon)`` per position."""
        variances = stds**2
        inv_variances = 1.0 / (variances + self.epsilon)
        weights = inv_variances / np.sum(inv_variances, axis=0, keepdims=True)
        final_mean = np.sum(weights * means, axis=0)
        final_variance = 1.0 / np.sum(inv_variances, axis=0)
        return final_mean, np.sqrt(final_variance)

    def _mixture_aggregation(self, means, stds, weights=None):
        """Mean and spread of the weighted mixture of the experts' answers.

        ``weights`` is None (equal weights), one weight per expert (shape
        (K,)), or one weight per expert and sample (shape (K, n)); weights are
        divided by their sum over the experts.  The variance is
        ``sum_k w_k * (v_k + (m_k - mean)**2)``, floored at ``epsilon``.
        """
        variances = stds**2
        n_experts = means.shape[0]
        if weights is None:
            weights = np.ones(n_experts) / n_experts
        else:
            weights = np.asarray(weights)
            if weights.ndim == 1:
                weights = weights / np.sum(weights)
            else:
                weights = weights / np.sum(weights, axis=0, keepdims=True)
        weights = weights.reshape(weights.shape + (1,) * (means.ndim - weights.ndim))

        final_mean = np.sum(weights * means, axis=0)
        final_variance = np.sum(weights * (variances + (means - final_mean) ** 2), axis=0)
        final_variance = np.maximum(final_variance, self.epsilon)
        return final_mean, np.sqrt(final_variance)
