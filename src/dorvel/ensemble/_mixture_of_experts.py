"""Mixture-of-experts regressor.

Each expert is a clone of one template regressor, fitted on its own bootstrap
sample of the training rows.  A prediction is answered by the ``n_active``
experts that are most confident (smallest predicted standard deviation) or
nearest (smallest distance between the row and the centre of the expert's
training sample), and their means and standard deviations are combined.
"""

import math
import numbers

import numpy as np
from joblib import Parallel, delayed, effective_n_jobs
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
from .._validation import (
    _as_float,
    _check_job_count,
    _is_option,
    _real_operand,
    _shown,
    _text,
)


def _top_k(scores, k):
    """Column positions of the ``k`` smallest scores of every row.

    ``scores`` has shape (n, E); the result has shape (n, min(k, E)), each row
    ordered by increasing score.  The sort is NumPy's default (not stable):
    among equal scores any order may come out.
    """
    return np.argsort(scores, axis=1)[:, :k]


def _row_chunks(n_rows, n_jobs, chunks_per_job=4):
    """Split ``range(n_rows)`` into contiguous chunks, in row order.

    One chunk when a single job runs (``effective_n_jobs(n_jobs) == 1``),
    otherwise about ``chunks_per_job`` chunks per job, so that the workers
    stay balanced while each task answers many rows.
    """
    n_workers = int(effective_n_jobs(n_jobs))  # 2.0 jobs are 2
    n_chunks = 1 if n_workers == 1 else min(n_rows, n_workers * chunks_per_job)
    bounds = np.linspace(0, n_rows, n_chunks + 1).round().astype(int)
    return [range(lo, hi) for lo, hi in zip(bounds[:-1], bounds[1:]) if hi > lo]


# The most experts, or rows per expert, that fit can be asked for: an array
# of more 8-byte entries (the row positions of a sample, say) would be larger
# than the largest size in bytes NumPy can describe.
_MAX_COUNT = np.iinfo(np.intp).max // 8


def _as_real(value):
    """``value`` as NumPy computes with it beside float64 arrays.

    A float or NumPy floating value comes back as it is; any other real
    number (an integer, a bool, a fraction, a decimal) as its nearest float,
    the value NumPy would compute with, where a fraction or a decimal would
    make NumPy compute with Python objects or fail.
    """
    if isinstance(value, (float, np.floating)):
        return value
    return float(value)


def _check_positive(name, value, fmt="%f"):
    """The number ``value`` to compute with, if it is finite and above 0.

    ``TypeError`` for a value that is not a real number (see
    :func:`_real_operand`), ``ValueError`` for one of 0 or below or not
    finite.  ``fmt`` formats the value in the message for values of 0 or
    below.  A number beyond the float range counts as the infinity of its
    sign.
    """
    number = _real_operand(name, value)
    if number <= 0:
        raise ValueError(f"{name} must be positive, got %s" % _text(fmt, value))
    if not math.isfinite(_as_float(number)):
        raise ValueError(f"{name} must be finite, got %s" % _text("%s", value))
    return number


def _check_count(name, value, sizes_an_array=True):
    """The count ``value`` as a plain int; ``ValueError`` unless it is above 0.

    A bool (Python's or NumPy's) counts as the integer it stands for.  The
    value is used as a count and as a slice bound: a number of 0 or below,
    or not finite, is refused as by :func:`_check_positive`, then any other
    value that is not an integer (floats, even integral ones, None).  A
    count that sizes an array must also be no more than an array can hold;
    a slice bound may be as large as it likes.
    """
    if isinstance(value, (bool, np.bool_)):
        value = int(value)
    if isinstance(value, numbers.Integral):
        value = int(value)
        if value <= 0:
            raise ValueError(f"{name} must be positive, got %s" % _text("%d", value))
        if sizes_an_array and value > _MAX_COUNT:
            raise ValueError(
                "%s=%s is too large: more than an array can hold"
                % (name, _text("%d", value))
            )
        return value
    if isinstance(value, numbers.Real):
        _check_positive(name, value, "%d")
    raise ValueError("%s must be an integer, got %r" % (name, value))


def _check_template(estimator):
    """Raise unless ``estimator`` can be the template of the experts.

    ``ValueError`` when it is None.  ``TypeError`` when
    ``sklearn.base.clone`` cannot copy it (an object without
    ``get_params``, such as a string, a class rather than an instance, or
    an estimator whose constructor alters its parameters), or when the copy
    has no ``fit`` or ``predict`` method.  Each expert is such a copy; the
    one made here is dropped.
    """
    if estimator is None:
        raise ValueError("estimator must be provided")
    try:
        template = clone(estimator)
    except Exception as exc:
        raise TypeError(
            "estimator must be a scikit-learn estimator, got %s: %s"
            % (_shown(estimator), exc)
        ) from exc
    for method in ("fit", "predict"):
        if not callable(getattr(template, method, None)):
            raise TypeError(
                "estimator must have a %r method, got %s" % (method, _shown(estimator))
            )


_SPLITS = ("random", "kmeans")
_ROUTINGS = ("confidence", "distance")
_AGGREGATIONS = ("mixture", "inverse_variance", "simple")


def _rows_per_expert(n_samples, n_estimators, sampling_factor):
    """Rows drawn for each expert: ``n_samples / n_estimators * sampling_factor``.

    Rounded half to even, at least 1.
    """
    return max(1, int(round(n_samples / n_estimators * sampling_factor)))


def _distance_mask(distance_cols, n_features):
    """The boolean column mask that ``distance_cols`` gives for ``n_features``.

    None selects every column.  Otherwise ``distance_cols`` must be a
    one-dimensional sequence of ``n_features`` booleans or 0/1 values (column
    positions are not accepted) that selects at least one column.
    """
    if distance_cols is None:
        return np.ones(n_features, dtype=bool)
    values = np.asarray(distance_cols)
    if values.ndim != 1:
        raise ValueError(
            "distance_cols must be a one-dimensional mask of n_features (%d) "
            "entries, got an array of shape %s" % (n_features, values.shape)
        )
    if values.shape[0] != n_features:
        raise ValueError(
            "distance_cols mask length must equal n_features (%d), got %d"
            % (n_features, values.shape[0])
        )
    if values.dtype.kind != "b" and not (
        values.dtype.kind in "iuf" and np.all((values == 0) | (values == 1))
    ):
        raise ValueError(
            "distance_cols must hold booleans or 0/1 values, got %s" % (distance_cols,)
        )
    mask = values.astype(bool)
    if not np.any(mask):
        raise ValueError("distance_cols must select at least one column")
    return mask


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
        Template of the experts.  It must be given, as an estimator that
        ``sklearn.base.clone`` can copy, with ``fit`` and ``predict``
        methods (:meth:`fit` refuses anything else, naming ``estimator``,
        before anything changes), and its ``predict`` must accept
        ``return_std=True`` and then return the pair (mean, standard
        deviation) of equal shapes.

    n_estimators : int, default=10
        Number of experts.

    split : {"kmeans", "random"}, default="kmeans"
        How each expert's sample is drawn.

    sampling_factor : float, default=2.0
        Rows drawn per expert relative to ``n_samples / n_estimators``
        (rounded half to even, at least 1).  Any real number is taken as the
        number it is (a fraction as its nearest float).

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
        Positive finite constant added to distances and variances; also the
        floor of the mixture variance.  Any real number is taken as the
        number it is: an integer or a fraction as its nearest float.

    n_jobs : int, default=None
        Number of joblib jobs for training and prediction, handed to joblib
        as it is.  None, a positive count or a negative one (-1 for all
        CPUs, as joblib counts) is taken, a float of integral value as that
        integer; 0, counts above 500,000 (more than joblib can dispatch),
        non-finite or fractional values and non-numbers are refused, naming
        ``n_jobs``, by :meth:`fit` and :meth:`predict` before anything
        changes, and so is None when joblib's active configuration
        (``parallel_config(n_jobs=...)``) sets a count above 500,000.  The
        check starts no process or thread.

    distance_cols : array-like of bool of shape (n_features,), default=None
        Mask of the columns that every distance uses, given as booleans or
        0/1 values (not as column positions); None uses all columns.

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
        TypeError
            For an ``estimator`` that cannot be copied or has no ``fit`` or
            ``predict`` method, a ``sampling_factor`` or ``epsilon`` that is
            not a real number, or an ``n_jobs`` that is neither None nor a
            number.
        RuntimeError
            When k-means or an expert fails to fit.

        Notes
        -----
        The input, the parameter values and the ``distance_cols`` mask are
        checked before anything changes, so such a failure leaves an earlier
        fit in place.  The counts ``n_estimators``, ``n_clusters`` and
        ``n_active`` take a bool as the integer it stands for (True is 1).
        When k-means or an expert fails, the estimator is left without
        experts: ``predict`` then raises ``NotFittedError`` until a later
        ``fit`` succeeds.
        """
        X, y = check_X_y(X, y, dtype=FLOAT_DTYPES, multi_output=True)
        n_samples, n_features = X.shape

        _check_template(self.estimator)
        n_estimators = _check_count("n_estimators", self.n_estimators)
        n_active = _check_count("n_active", self.n_active, sizes_an_array=False)
        if n_active > n_estimators:
            raise ValueError(
                "n_active cannot exceed n_estimators, got %s > %d"
                % (_text("%d", n_active), n_estimators)
            )
        if not _is_option(self.split, _SPLITS):
            raise ValueError(
                "split must be 'random' or 'kmeans', got %s" % (self.split,)
            )
        if not _is_option(self.routing, _ROUTINGS):
            raise ValueError(
                "routing must be 'confidence' or 'distance', got %s" % (self.routing,)
            )
        if not _is_option(self.aggregation_method, _AGGREGATIONS):
            raise ValueError(
                "aggregation_method must be 'mixture', 'inverse_variance', or "
                "'simple', got %s" % (self.aggregation_method,)
            )
        sampling_factor = _check_positive("sampling_factor", self.sampling_factor)
        if not n_samples / self.n_estimators * sampling_factor <= _MAX_COUNT:
            raise ValueError(
                "sampling_factor=%r is too large: it asks for more rows per "
                "expert than an array can hold" % (self.sampling_factor,)
            )
        n_clusters = _check_count("n_clusters", self.n_clusters)
        _check_positive("epsilon", self.epsilon)
        if self.split == "kmeans" and n_clusters > n_samples:
            raise ValueError(
                "n_clusters (%d) cannot exceed number of samples (%d)"
                % (n_clusters, n_samples)
            )
        _check_job_count(self.n_jobs)
        try:
            copy_X_y_train = bool(self.copy_X_y_train)
        except (TypeError, ValueError) as exc:
            raise ValueError(
                "copy_X_y_train must be true or false, got %r" % (self.copy_X_y_train,)
            ) from exc

        try:
            random_state = check_random_state(self.random_state)
        except (TypeError, ValueError) as exc:
            raise ValueError(
                "random_state must be None, an integer in [0, 2**32 - 1] or a "
                "numpy.random.RandomState, got %r" % (self.random_state,)
            ) from exc
        mask = _distance_mask(self.distance_cols, n_features)

        # From here on the fitted state is being replaced: a failure must not
        # leave the experts of an earlier fit answering predictions.
        try:
            self.random_state_ = random_state
            if copy_X_y_train:
                self.X_train_ = X.copy()
                self.y_train_ = y.copy()
                self.estimator_train_indices_ = []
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
        sampling_factor = _real_operand("sampling_factor", self.sampling_factor)
        n = _rows_per_expert(len(X), self.n_estimators, sampling_factor)
        self.n_samples_ = n
        return n

    def _store_experts(self, results):
        """Store the workers' results in expert order."""
        for i, (expert, expert_center, sample_indices) in enumerate(results):
            self.estimators_.append(expert)
            self.estimator_centers_[i] = expert_center
            if self.copy_X_y_train:
                self.estimator_train_indices_.append(sample_indices)

    def _fit_expert(self, expert_data):
        """Fit a clone of ``estimator`` on one expert's sample.

        Returns the fitted expert, the mean of its sample rows (its centre)
        and the sample's row positions; any failure is raised again as
        ``RuntimeError``.
        """
        X_sample, y_sample, sample_indices = expert_data
        try:
            expert = clone(self.estimator)
            expert.fit(X_sample, y_sample)
            expert_center = np.mean(X_sample, axis=0)
        except Exception as e:
            raise RuntimeError(f"Expert failed to fit: {e}")
        return expert, expert_center, sample_indices

    def _fit_random_split(self, X, y):
        """Train every expert on a uniform bootstrap sample of the rows."""
        n_estimators = int(self.n_estimators)  # checked by fit; True is 1
        n = self._get_n_samples(X)
        self.estimator_centers_ = np.zeros((n_estimators, X.shape[1]))

        sampled_data = []
        for _ in range(n_estimators):
            sample_indices = self.random_state_.choice(len(X), size=n, replace=True)
            sampled_data.append((X[sample_indices], y[sample_indices], sample_indices))

        results = Parallel(n_jobs=self.n_jobs, backend="threading")(
            delayed(self._fit_expert)(item) for item in sampled_data
        )
        self._store_experts(results)

    def _fit_kmeans_split(self, X, y):
        """Train every expert on a sample favouring the rows near a cluster."""
        n_estimators = int(self.n_estimators)  # checked by fit; True is 1
        n_clusters = int(self.n_clusters)
        try:
            mask = self.distance_cols_
            X_masked = X[:, mask]
            self.kmeans_ = KMeans(
                n_clusters=n_clusters,
                random_state=self.random_state_,
                n_init="auto",
            ).fit(X_masked)
            self.cluster_centers_masked_ = self.kmeans_.cluster_centers_
        except Exception as e:
            raise RuntimeError(f"K-means clustering failed: {e}")

        self.target_clusters_ = self.random_state_.choice(n_clusters, n_estimators)
        self.estimator_centers_ = np.zeros((n_estimators, X.shape[1]))
        n = self._get_n_samples(X)

        all_distances = cdist(X[:, self.distance_cols_], self.cluster_centers_masked_)
        # (a float: the draw probabilities must stay float64 whatever
        # floating type epsilon has)
        all_weights = 1.0 / (all_distances + float(self.epsilon))
        all_weights = all_weights / np.sum(all_weights, axis=0, keepdims=True)

        sampled_data = []
        for i in range(n_estimators):
            p = all_weights[:, self.target_clusters_[i]]
            sample_indices = self.random_state_.choice(
                len(X), size=n, replace=True, p=p
            )
            sampled_data.append((X[sample_indices], y[sample_indices], sample_indices))

        results = Parallel(n_jobs=self.n_jobs)(
            delayed(self._fit_expert)(item) for item in sampled_data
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

        Raises
        ------
        ValueError
            Under distance routing, when X has another number of columns than
            the training data; for an unknown ``routing`` or
            ``aggregation_method``, an ``n_active`` below 1, an
            ``epsilon`` that is not a finite positive number or an
            ``n_jobs`` that is refused (see the class's parameters).
        TypeError
            For an ``epsilon`` that is not a real number, or an ``n_jobs``
            that is neither None nor a number.

        Notes
        -----
        ``routing``, ``aggregation_method``, ``n_active``, ``epsilon`` and
        ``n_jobs`` are read at every call and checked before any expert is
        asked, so that a value set with ``set_params`` after the fit acts at
        once; a refused value leaves the fit as it was.
        """
        check_is_fitted(self, ["estimators_"])
        if len(self.estimators_) == 0:
            raise NotFittedError(
                f"This {type(self).__name__} instance has no fitted experts: the "
                "last call to 'fit' failed. Call 'fit' again before using this "
                "estimator."
            )
        X = check_array(X, dtype=FLOAT_DTYPES)
        # Read at every call, so that set_params acts without a new fit; a
        # value that fit would refuse must not silently drop experts (a
        # negative n_active slices them off) or give NaN.
        _check_count("n_active", self.n_active, sizes_an_array=False)
        _check_positive("epsilon", self.epsilon)
        _check_job_count(self.n_jobs)
        if not _is_option(self.routing, _ROUTINGS):
            raise ValueError(f"Unknown routing strategy: {self.routing}")
        if not _is_option(self.aggregation_method, _AGGREGATIONS):
            raise ValueError(f"Unknown aggregation method: {self.aggregation_method}")

        if self.routing == "confidence":
            preds, stds = self._route_confidence(X, **kwargs)
        else:
            preds, stds = self._route_distance(X, **kwargs)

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
        n_active = int(self.n_active)  # checked by predict; True is 1
        return _kernels.moe_route(
            all_preds,
            all_stds,
            n_active,
            self.aggregation_method,
            _as_real(self.epsilon),
        )

    def _route_distance(self, X, **kwargs):
        """The experts whose sample centres lie nearest to a row answer it.

        Every row is answered on its own: each of its chosen experts predicts
        that single row, and their answers are combined for that row alone.
        The rows are handed to the joblib workers in a few contiguous chunks
        (one chunk when a single job runs) rather than one task per row; the
        results are the same whatever the number of jobs.
        """
        n_features = self.estimator_centers_.shape[1]
        if X.shape[1] != n_features:
            raise ValueError(
                f"X has {X.shape[1]} features, but {type(self).__name__} is "
                f"expecting {n_features} features as input."
            )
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
        active_indices = _top_k(all_distances, int(self.n_active))  # True is 1

        # The nearest expert of the first row fixes the output layout.
        example_pred, example_std = self.estimators_[active_indices[0, 0]].predict(
            X[0:1], return_std=True, **kwargs
        )
        multi_output = np.ndim(example_pred) == 2
        n_rows = X.shape[0]
        if multi_output:
            n_outputs = example_pred.shape[1]
            final_preds = np.zeros((n_rows, n_outputs))
            final_stds = np.zeros((n_rows, n_outputs))
        else:
            final_preds = np.zeros(n_rows)
            final_stds = np.zeros(n_rows)

        def _predict_point(i):
            point_active_experts = [self.estimators_[j] for j in active_indices[i]]
            X_i = X[i].reshape(1, -1)
            preds_list = [
                est.predict(X_i, return_std=True, **kwargs)
                for est in point_active_experts
            ]
            if multi_output:
                point_preds = np.stack([p[0] for p in preds_list], axis=0)
                point_stds = np.stack([p[1] for p in preds_list], axis=0)
            else:
                point_preds = np.array([p[0] for p in preds_list]).reshape(-1, 1)
                point_stds = np.array([p[1] for p in preds_list]).reshape(-1, 1)

            if self.aggregation_method == "mixture" and len(point_active_experts) > 1:
                point_distances = all_distances[i, active_indices[i]]
                weights = 1.0 / (point_distances + _as_real(self.epsilon))
                weights = weights / np.sum(weights)
                pred, std = self._mixture_aggregation(point_preds, point_stds, weights)
            else:
                pred, std = self._aggregate_predictions(point_preds, point_stds)
            return pred[0], std[0]

        def _predict_chunk(rows):
            return [_predict_point(i) for i in rows]

        chunk_results = Parallel(n_jobs=self.n_jobs)(
            delayed(_predict_chunk)(rows) for rows in _row_chunks(n_rows, self.n_jobs)
        )
        i = 0
        for results in chunk_results:
            for pred, std in results:
                final_preds[i] = pred
                final_stds[i] = std
                i += 1
        return final_preds, final_stds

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
        return _kernels.simple_aggregation(means, stds)

    def _inverse_variance_aggregation(self, means, stds):
        """Means weighted by ``1 / (variance + epsilon)`` per position."""
        epsilon = _as_real(self.epsilon)
        return _kernels.inverse_variance_aggregation(means, stds, epsilon)

    def _mixture_aggregation(self, means, stds, weights=None):
        """Mean and spread of the weighted mixture of the experts' answers.

        ``weights`` is None (equal weights) or one weight per expert (shape
        (K,)), divided by their sum.  The variance is
        ``sum_k w_k * (v_k + (m_k - mean)**2)``, floored at ``epsilon``.
        """
        epsilon = _as_real(self.epsilon)
        return _kernels.mixture_aggregation(means, stds, epsilon, weights)
