"""SMOTE augmentation: synthetic rows interpolated between nearest neighbours."""

import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.neighbors import NearestNeighbors
from sklearn.utils import check_consistent_length
from sklearn.utils._param_validation import (
    Integral,
    Interval,
    Real,
    StrOptions,
    validate_params,
)
from sklearn.utils.validation import (
    _num_samples,
    check_array,
    check_is_fitted,
    check_random_state,
    check_X_y,
)

from ._base import (
    _as_count,
    _check_count,
    _check_finite,
    _check_finite_output,
    _check_integer,
    _check_n_features_fitted_with,
    _check_sample_weight_mode,
    _draw_probabilities,
    _finite_size,
    _keeps_earlier_fit,
    _operand,
    _output_weights,
    _predict,
    _probabilities,
    _row_weights,
    _store_and_fit,
    _take,
)
from ._meta_estimator_mixins import UnwrapMetaEstimatorMixin
from .. import _kernels
from .._validation import _check_job_count, _RealInterval


def _interpolation_dtype(A):
    """The dtype synthetic rows of ``A`` are computed in.

    float64, or ``A``'s own floating dtype when it is wider (such as
    ``np.longdouble``): the interpolation never narrows the values, and its
    difference is taken at least in float64.
    """
    dtype = np.asarray(A).dtype
    if dtype.kind == "f":
        return np.promote_types(dtype, np.float64)
    return np.dtype(np.float64)


def _interpolate(X, base_idx, neigh_idx, alpha, out=None):
    """Rows ``X[base] + alpha * (X[neigh] - X[base])``, computed in float64.

    The difference is taken in float64 whatever the dtype of ``X`` (in
    ``X``'s own dtype when it is a wider float, see
    :func:`_interpolation_dtype`), so unsigned, small integer and boolean
    inputs neither wrap around nor fail; for float64 input the result is
    bit-identical to ``base + alpha[:, None] * (neigh - base)``.  The
    compiled core writes float64 rows straight into the result, without
    temporaries.

    Parameters
    ----------
    X : ndarray of shape (n_samples, n_features)
        Source rows.
    base_idx, neigh_idx : ndarray of int of shape (n_new,)
        Positions in ``X`` of the two parents of each new row.
    alpha : ndarray of float64 of shape (n_new,)
        Factor of each new row, shared by all of its columns.
    out : ndarray of float64 of shape (n_new, n_features), default=None
        Array to write the rows into; a new one is made when None.

    Returns
    -------
    out : ndarray of shape (n_new, n_features)
    """
    X = np.asarray(X, dtype=_interpolation_dtype(X))
    return _kernels.smote_rows(X, base_idx, neigh_idx, alpha, out=out)


def _stack_synthetic(X, base_idx, neigh_idx, alpha, order=None, y=None, y_new=None):
    """``X`` stacked on its interpolated rows, in float64, rows in ``order``.

    The same values as ``np.vstack([X, _interpolate(X, ...)])[order]``,
    written in one pass into the result (in ``X``'s own dtype when it is a
    float wider than float64, which keeps the input rows unchanged). With
    ``y`` the targets are written in the same pass and the pair (X_out,
    y_out) is returned: targets interpolated like the features, or, when
    ``y_new`` is given, the labels ``np.concatenate([y, y_new])[order]``.
    """
    X = np.asarray(X, dtype=_interpolation_dtype(X))
    if y is not None and y_new is None:
        y = np.asarray(y, dtype=_interpolation_dtype(y))
    return _kernels.smote_stack(X, base_idx, neigh_idx, alpha, order, y=y, y_new=y_new)


def _drawn_neighbours(neighbours, base_idx, slot):
    """``neighbours[:, 1:][base_idx, slot]``: the drawn neighbour of every base row.

    ``neighbours`` is the table of a neighbour search of the rows among
    themselves, one row of ``k + 1`` positions per row, whose first column
    is left out. The entries are read through the flattened table with one
    ``take``, which is faster than two-dimensional indexing.
    """
    flat = base_idx * neighbours.shape[1]
    flat += slot
    flat += 1
    return np.take(neighbours.ravel(), flat)


def _check_distance_weights(dw):
    """Raise ``ValueError`` unless every distance weight is finite and >= 0.

    An integer beyond the range of floats counts as not finite.
    """
    if dw.dtype.kind == "c":
        raise ValueError("distance_weights must hold real numbers, got complex values")
    try:
        converted = dw.astype(np.float64)
    except OverflowError:
        converted = None
    if (
        converted is None
        or not np.all(np.isfinite(converted))
        or np.any(converted < 0)
    ):
        shown = dw if converted is None else converted
        raise ValueError(
            f"distance_weights must be finite and non-negative, got {shown}"
        )


def smote_augment(
    X,
    y,
    factor=10.0,
    k_neighbors=5,
    random_state=None,
    distance_weights=None,
    shuffle=True,
    algorithm="auto",
    n_jobs=None,
    extrapolation=0.0,
    *,
    sample_weight=None,
    sample_weight_mode="passthrough",
):
    """Append rows interpolated between rows and their nearest neighbours.

    Every input row is kept, and ``round(n_samples * (factor - 1))``
    synthetic rows (rounded half to even) are appended. Each synthetic row
    lies on the segment between a randomly drawn base row and one of that
    row's ``k_neighbors`` nearest neighbours, at a random factor ``alpha``
    in [0, 1), and its target lies between the two parents' targets in the
    same proportion. A positive ``extrapolation`` of e widens the factors
    to [-e/2, 1 + e/2). The caller's arrays are never modified.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        Training features; sparse matrices are rejected.

    y : array-like of shape (n_samples,) or (n_samples, n_outputs)
        Numeric training targets. A one-dimensional ``y`` comes back
        one-dimensional.

    factor : float, default=10.0
        Ratio of output rows to input rows, through the number of added
        rows; values below 1.0, non-finite values and values asking for more
        rows than an array can hold are rejected.

    k_neighbors : int, default=5
        Number of nearest neighbours a partner row is drawn from; capped at
        ``n_samples - 1``. Must be an integer (a bool counts as the integer
        it stands for).

    random_state : int, RandomState instance or None, default=None
        Source of every random draw. Draws, in this order: the base rows,
        the neighbour slots, the factors and, when ``shuffle``, the final
        permutation.

    distance_weights : array-like of shape (n_features,), default=None
        Per-feature weights of the Euclidean distance used to find the
        neighbours; finite and non-negative.

    shuffle : bool, default=True
        Permute the output rows (rows, targets and weights together).

    algorithm : {"auto", "ball_tree", "kd_tree", "brute"}, default="auto"
        Algorithm of the neighbour search.

    n_jobs : int, default=None
        Number of parallel jobs of the neighbour search: None, a positive
        count, or a negative one counted back from the number of CPUs (-1
        uses them all); a bool counts as the integer it stands for.  0,
        counts above 500,000 (more than joblib can dispatch), non-finite or
        fractional values and non-numbers are refused, naming ``n_jobs``,
        before any work, and so is None when joblib's active configuration
        (``parallel_config(n_jobs=...)``) sets a count above 500,000.  The
        check starts no process or thread.  The neighbour search refuses
        other values (a float) itself.

    extrapolation : float, default=0.0
        Widening of the interpolation interval beyond both parents; only a
        positive value widens it. Must be finite (or None, which does not
        widen), and small enough for the synthetic rows to be finite.

    sample_weight : array-like of shape (n_samples,), default=None
        Per-row weights.

    sample_weight_mode : {"passthrough", "consume"}, default="passthrough"
        Compared case-insensitively. ``"passthrough"``: input rows keep
        their weights, a synthetic row carries the weights of its parents
        interpolated with its factor clipped to [0, 1], and no weights in
        gives no weights out; the weights must hold one entry per row.
        ``"consume"``: given weights are the draw probabilities of the base
        rows (one finite, non-negative entry per row, not all zero; only
        their ratios count, even when their sum is beyond the range of
        floats: long doubles, Python integers beyond int64 and fractions
        are taken as float64 weights of the same ratios, and entries that
        are no real numbers are refused), and all-ones weights come out.

    Returns
    -------
    X_out : ndarray of shape (n_samples + n_synthetic, n_features)
        The input rows followed by the synthetic rows (before shuffling);
        float64 whenever rows were added.

    y_out : ndarray of shape (n_samples + n_synthetic,) or \
            (n_samples + n_synthetic, n_outputs)
        Targets aligned with ``X_out``.

    sample_weight_out : ndarray of shape (n_samples + n_synthetic,) or None
        Weights aligned with ``X_out``; None in ``"passthrough"`` mode
        without weights.

    Raises
    ------
    ValueError
        If ``factor`` is below 1.0, not finite or too large,
        ``extrapolation`` is not finite or carries the synthetic rows beyond
        the range of floats (raised after the draws), ``sample_weight_mode``
        is unknown, ``distance_weights`` has the wrong shape or holds
        non-finite or negative values, or the weights are invalid for the
        chosen mode.
    TypeError
        If ``factor`` or ``extrapolation`` is not a real number, or
        ``k_neighbors`` is not an integer (a bool counts as one).

    Warns
    -----
    UserWarning
        When there are too few rows for any neighbour; the input then comes
        back unaugmented.

    Examples
    --------
    >>> import numpy as np
    >>> from dorvel.augmentation import smote_augment
    >>> X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    >>> y = np.array([0.0, 1.0, 2.0, 3.0])
    >>> X_aug, y_aug, sw = smote_augment(
    ...     X, y, factor=2.0, k_neighbors=2, shuffle=False, random_state=0)
    >>> X_aug.shape, y_aug.shape, sw is None
    ((8, 2), (8,), True)
    >>> bool((X_aug[:4] == X).all())
    True
    """
    X = check_array(X, accept_sparse=False, ensure_2d=True)
    y = check_array(y, ensure_2d=False)
    y_was_1d = y.ndim == 1
    if y_was_1d:
        y = y.reshape(-1, 1)
    check_consistent_length(X, y)
    n_samples = _num_samples(X)

    factor_value = _operand("factor", factor)
    if factor_value < 1.0:
        raise ValueError(
            "factor must be >= 1.0 for SMOTE augmentation, got %r" % (factor,)
        )
    mode = _check_sample_weight_mode(sample_weight_mode, ("passthrough", "consume"))
    consume = mode == "consume"
    k_neighbors = _check_integer("k_neighbors", k_neighbors)
    _check_job_count(n_jobs)
    _check_finite("extrapolation", extrapolation, allow_none=True)
    if extrapolation is not None:
        extrapolation = _operand("extrapolation", extrapolation)
    # Passed-through weights must follow their rows one to one; consumed
    # weights are validated only where the base rows are drawn with them.
    sw = None
    if sample_weight is not None and not consume:
        sw = _row_weights(sample_weight, n_samples)

    def _unshape(targets):
        return targets.reshape(-1) if y_was_1d else targets

    if factor_value == 1.0:
        if shuffle:
            rng = check_random_state(random_state)
            perm = _kernels.permutation(rng, n_samples)
            sw_out = _output_weights(consume, sw, perm, n_samples)
            return X[perm], _unshape(y[perm]), sw_out
        return X, _unshape(y), _output_weights(consume, sw, None, n_samples)

    n_synthetic = int(
        round(_finite_size(n_samples * (factor_value - 1.0), "factor", factor))
    )
    _check_count(n_samples + n_synthetic, "factor", factor)
    if n_synthetic == 0:
        return X, _unshape(y), _output_weights(consume, sw, None, n_samples)

    k = min(k_neighbors, n_samples - 1)
    if k <= 0:
        warnings.warn(
            "Not enough samples for k-nearest neighbors. "
            "Returning original data without augmentation.",
            UserWarning,
        )
        return X, _unshape(y), _output_weights(consume, sw, None, n_samples)

    rng = check_random_state(random_state)

    metric_params = None
    if distance_weights is not None:
        dw = np.asarray(distance_weights)
        if dw.shape != (X.shape[1],):
            raise ValueError(
                f"distance_weights must have shape ({X.shape[1]},), got {dw.shape}"
            )
        _check_distance_weights(dw)
        metric_params = {"w": dw}

    nn = NearestNeighbors(
        n_neighbors=k + 1,
        algorithm=algorithm,
        n_jobs=_as_count(n_jobs),
        metric="minkowski",
        metric_params=metric_params,
    )
    nn.fit(X)
    neighbor_indices = nn.kneighbors(X, return_distance=False)

    if consume and sample_weight is not None:
        selected_indices = _kernels.weighted_choice(
            rng, n_samples, n_synthetic, _draw_probabilities(sample_weight, n_samples)
        )
    else:
        selected_indices = rng.randint(0, n_samples, size=n_synthetic)
    selected_neighbors = rng.randint(0, k, size=n_synthetic)
    chosen_neighbor_indices = _drawn_neighbours(
        neighbor_indices, selected_indices, selected_neighbors
    )

    alpha = rng.rand(n_synthetic)
    if extrapolation and extrapolation > 0.0:
        alpha = (extrapolation + 1.0) * alpha - extrapolation / 2.0

    n_total = n_samples + n_synthetic
    if sw is not None:
        # A synthetic row weighs its parents' weights interpolated with its
        # factor clipped to [0, 1].
        alpha_clip = np.clip(alpha, 0.0, 1.0)
        w_syn = (1.0 - alpha_clip) * sw[selected_indices] + alpha_clip * sw[
            chosen_neighbor_indices
        ]
        sw = np.concatenate([sw, w_syn])

    # The input rows first, then the synthetic rows, each output written
    # once, straight into its (permuted) place.
    perm = _kernels.permutation(rng, n_total) if shuffle else None
    parents = (selected_indices, chosen_neighbor_indices, alpha)
    X_augmented, y_augmented = _stack_synthetic(X, *parents, perm, y=y)
    if extrapolation and extrapolation > 0.0:
        # Factors far outside [0, 1] can carry rows beyond the range of floats.
        _check_finite_output(X_augmented, "extrapolation", extrapolation, "rows")
        _check_finite_output(y_augmented, "extrapolation", extrapolation, "targets")
    sw_augmented = _output_weights(consume, sw, perm, n_total)

    return X_augmented, _unshape(y_augmented), sw_augmented


def _check_estimator_methods(estimator):
    """Raise ``ValueError`` unless ``estimator`` has ``fit`` and ``predict``."""
    for method in ("fit", "predict"):
        if not hasattr(estimator, method):
            raise ValueError(
                f"estimator {estimator} does not have a '{method}' method"
            )


class SMOTEAugmentedRegressor(RegressorMixin, UnwrapMetaEstimatorMixin, BaseEstimator):
    """Regressor trained on a SMOTE-augmented copy of its training set.

    ``fit`` appends synthetic rows interpolated between each drawn row and
    one of its nearest neighbours (see :func:`smote_augment`), permutes the
    enlarged set with its own generator when ``shuffle`` is set, and fits a
    clone of ``estimator`` on it; ``predict`` delegates to that clone.

    Parameters
    ----------
    estimator : object
        Regressor with ``fit`` and ``predict``; a clone of it is trained.

    factor : float, default=10.0
        Ratio of the augmented set's rows to the input rows.

    k_neighbors : int, default=5
        Number of nearest neighbours a partner row is drawn from.

    distance_weights : array-like of shape (n_features,), default=None
        Per-feature weights of the distance used to find neighbours.

    random_state : int, RandomState instance or None, default=None
        Seed or generator of every draw of the fit.

    shuffle : bool, default=True
        Permute the augmented set before the inner fit.

    algorithm : {"auto", "ball_tree", "kd_tree", "brute"}, default="auto"
        Algorithm of the neighbour search.

    n_jobs : int, default=None
        Number of parallel jobs of the neighbour search: None, a positive
        count, or a negative one counted back from the number of CPUs (-1
        uses them all); a bool counts as the integer it stands for.  0,
        counts above 500,000 (more than joblib can dispatch), non-finite or
        fractional values and non-numbers are refused, naming ``n_jobs``,
        before any work, and so is None when joblib's active configuration
        (``parallel_config(n_jobs=...)``) sets a count above 500,000.  The
        check starts no process or thread.  The neighbour search refuses
        other values (a float) itself.

    extrapolation : float, default=0.0
        How far synthetic rows may reach beyond their two parents.

    sample_weight_mode : {"passthrough", "consume"}, default="passthrough"
        Treatment of sample weights, as in :func:`smote_augment`.

    store_augmented : bool, default=False
        Keep the augmented set as ``augmented_X_`` and ``augmented_y_``.

    Attributes
    ----------
    random_state_ : numpy.random.RandomState
        Generator of the last fit.

    n_samples_ : int
        Number of input rows.

    n_features_in_ : int
        Number of features seen during fit.

    n_outputs_ : int
        Number of target columns.

    n_synthetic_ : int
        Number of synthetic rows added.

    augmented_X_ : ndarray
        Augmented features given to the inner fit (only when stored).

    augmented_y_ : ndarray
        Augmented targets given to the inner fit (only when stored).

    estimator_ : object
        The fitted clone of ``estimator``.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.linear_model import LinearRegression
    >>> from dorvel.augmentation import SMOTEAugmentedRegressor
    >>> X = np.arange(20, dtype=float).reshape(10, 2)
    >>> y = X.sum(axis=1)
    >>> reg = SMOTEAugmentedRegressor(
    ...     LinearRegression(), factor=3.0, random_state=0).fit(X, y)
    >>> reg.n_synthetic_
    20
    >>> reg.predict([[1.0, 2.0]]).round(6)
    array([3.])
    """

    _parameter_constraints = {
        "estimator": [object],
        "factor": [_RealInterval(Real, 1.0, None, closed="left")],
        "k_neighbors": [Interval(Integral, 1, None, closed="left")],
        "distance_weights": ["array-like", None],
        "random_state": ["random_state"],
        "shuffle": ["boolean"],
        "algorithm": [StrOptions({"auto", "brute", "ball_tree", "kd_tree"})],
        "n_jobs": [Integral, None],
        "extrapolation": [_RealInterval(Real, 0.0, None, closed="left")],
        "sample_weight_mode": [StrOptions({"consume", "passthrough"})],
        "store_augmented": ["boolean"],
    }

    def __init__(
        self,
        estimator,
        factor=10.0,
        k_neighbors=5,
        distance_weights=None,
        random_state=None,
        shuffle=True,
        algorithm="auto",
        n_jobs=None,
        extrapolation=0.0,
        sample_weight_mode="passthrough",
        store_augmented=False,
    ):
        self.estimator = estimator
        self.factor = factor
        self.k_neighbors = k_neighbors
        self.distance_weights = distance_weights
        self.random_state = random_state
        self.shuffle = shuffle
        self.algorithm = algorithm
        self.n_jobs = n_jobs
        self.extrapolation = extrapolation
        self.sample_weight_mode = sample_weight_mode
        self.store_augmented = store_augmented

    def _validate_estimator(self):
        """Raise ``ValueError`` unless ``estimator`` has ``fit`` and ``predict``."""
        _check_estimator_methods(self.estimator)

    # Nested validation stays on, so the wrapped estimator and the neighbour
    # search keep checking their own parameters during the fit.
    @validate_params(
        {
            "X": ["array-like", "sparse matrix"],
            "y": ["array-like"],
            "sample_weight": ["array-like", None],
        },
        prefer_skip_nested_validation=False,
    )
    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Augment the training set with SMOTE and fit a clone of the estimator.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Numeric training targets.

        sample_weight : array-like of shape (n_samples,), default=None
            Per-row weights, handled as ``sample_weight_mode`` says.

        Returns
        -------
        self : object
            The fitted regressor.
        """
        X, y = check_X_y(X, y, multi_output=True, y_numeric=True)
        check_consistent_length(X, y)
        self._validate_estimator()
        _check_job_count(self.n_jobs)
        self.random_state_ = check_random_state(self.random_state)
        self.n_samples_ = _num_samples(X)
        self.n_features_in_ = X.shape[1]
        self._y_was_1d = y.ndim == 1
        if self._y_was_1d:
            y = y.reshape(-1, 1)
        self.n_outputs_ = y.shape[1]

        X_aug, y_aug, sw_aug = smote_augment(
            X,
            y,
            factor=self.factor,
            distance_weights=self.distance_weights,
            k_neighbors=self.k_neighbors,
            random_state=self.random_state_,
            shuffle=False,
            algorithm=self.algorithm,
            n_jobs=self.n_jobs,
            extrapolation=self.extrapolation,
            sample_weight=sample_weight,
            sample_weight_mode=self.sample_weight_mode,
        )
        self.n_synthetic_ = _num_samples(X_aug) - self.n_samples_

        if self.shuffle:
            indices = _kernels.permutation(self.random_state_, _num_samples(X_aug))
            X_aug = X_aug[indices]
            y_aug = y_aug[indices]
            sw_aug = _take(sw_aug, indices)
        if self._y_was_1d:
            y_aug = y_aug.ravel()
        return _store_and_fit(self, X_aug, y_aug, sw_aug)

    def predict(self, X):
        """Predict with the fitted clone of the estimator.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        y_pred : ndarray
            What the fitted clone's ``predict`` returns.
        """
        return _predict(self, X, _check_n_features_fitted_with)


class SMOTEAugmentedClassifier(ClassifierMixin, UnwrapMetaEstimatorMixin, BaseEstimator):
    """Classifier trained on a training set enlarged by per-class SMOTE.

    ``fit`` shares ``round(n_samples * (factor - 1))`` synthetic rows among
    the classes in proportion to their sizes and, within each class,
    interpolates between drawn rows and their nearest neighbours of the same
    class; each synthetic row gets its class's label. The enlarged set is
    optionally shuffled and a clone of ``estimator`` is fitted on it;
    ``predict`` delegates to that clone.

    Parameters
    ----------
    estimator : object
        Classifier with ``fit`` and ``predict``; a clone of it is trained.

    factor : float, default=2.0
        Ratio of the augmented set's rows to the input rows.

    k_neighbors : int, default=5
        Number of nearest neighbours (within the class) a partner row is
        drawn from.

    random_state : int, RandomState instance or None, default=None
        Seed or generator of every draw of the fit. Per class making rows,
        in ascending label order: the base rows, the neighbour slots and the
        factors; then, when ``shuffle``, one permutation of all rows.

    shuffle : bool, default=True
        Permute the augmented set before the inner fit.

    algorithm : {"auto", "ball_tree", "kd_tree", "brute"}, default="auto"
        Algorithm of the neighbour search.

    n_jobs : int, default=None
        Number of parallel jobs of the neighbour search: None, a positive
        count, or a negative one counted back from the number of CPUs (-1
        uses them all); a bool counts as the integer it stands for.  0,
        counts above 500,000 (more than joblib can dispatch), non-finite or
        fractional values and non-numbers are refused, naming ``n_jobs``,
        before any work, and so is None when joblib's active configuration
        (``parallel_config(n_jobs=...)``) sets a count above 500,000.  The
        check starts no process or thread.  The neighbour search refuses
        other values (a float) itself.

    extrapolation : float, default=0.0
        How far synthetic rows may reach beyond their two parents.

    sample_weight_mode : str, default="passthrough"
        Compared exactly. Given weights must hold one entry per row in
        every mode. ``"passthrough"``: the input rows keep their weights and
        synthetic rows weigh 1.0. ``"consume"``: each class's weights (finite,
        none negative, not all zero; only their ratios count, even when
        their sum is beyond the range of floats or they are long doubles,
        Python integers beyond int64 or fractions) are the draw
        probabilities of its base rows, and the inner fit gets no weights when rows were
        made. Any other value draws uniformly and gives the inner fit no
        weights when rows were made.

    store_augmented : bool, default=False
        Keep the augmented set as ``augmented_X_`` and ``augmented_y_``.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        Sorted unique training labels.

    n_features_in_ : int
        Number of features seen during fit.

    augmented_X_ : ndarray
        Augmented features given to the inner fit (only when stored).

    augmented_y_ : ndarray
        Augmented labels given to the inner fit (only when stored).

    estimator_ : object
        The fitted clone of ``estimator``.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.tree import DecisionTreeClassifier
    >>> from dorvel.augmentation import SMOTEAugmentedClassifier
    >>> X = np.array([[0.0], [0.1], [0.2], [0.3], [5.0], [5.1], [5.2]])
    >>> y = np.array([0, 0, 0, 0, 1, 1, 1])
    >>> clf = SMOTEAugmentedClassifier(
    ...     DecisionTreeClassifier(random_state=0), factor=2.0,
    ...     k_neighbors=2, random_state=0, store_augmented=True).fit(X, y)
    >>> clf.augmented_X_.shape
    (14, 1)
    >>> clf.classes_
    array([0, 1])
    >>> clf.predict([[0.05], [5.05]])
    array([0, 1])
    """

    _parameter_constraints = {
        "estimator": [object],
        "factor": [_RealInterval(Real, 1.0, None, closed="left")],
        "k_neighbors": [Interval(Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
        "shuffle": ["boolean"],
        "algorithm": [StrOptions({"auto", "brute", "ball_tree", "kd_tree"})],
        "n_jobs": [Integral, None],
        "extrapolation": [_RealInterval(Real, 0.0, None, closed="left")],
        "sample_weight_mode": [StrOptions({"consume", "passthrough"})],
        "store_augmented": ["boolean"],
    }

    def __init__(
        self,
        estimator,
        factor=2.0,
        k_neighbors=5,
        random_state=None,
        shuffle=True,
        algorithm="auto",
        n_jobs=None,
        extrapolation=0.0,
        sample_weight_mode="passthrough",
        store_augmented=False,
    ):
        self.estimator = estimator
        self.factor = factor
        self.k_neighbors = k_neighbors
        self.random_state = random_state
        self.shuffle = shuffle
        self.algorithm = algorithm
        self.n_jobs = n_jobs
        self.extrapolation = extrapolation
        self.sample_weight_mode = sample_weight_mode
        self.store_augmented = store_augmented

    def _validate_estimator(self):
        """Raise ``ValueError`` unless ``estimator`` has ``fit`` and ``predict``."""
        _check_estimator_methods(self.estimator)

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Augment each class with SMOTE and fit a clone of the estimator.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features.

        y : array-like of shape (n_samples,)
            Class labels.

        sample_weight : array-like of shape (n_samples,), default=None
            Per-row weights, handled as ``sample_weight_mode`` says.

        Returns
        -------
        self : object
            The fitted classifier.
        """
        X, y = check_X_y(X, y, multi_output=False)
        self._validate_estimator()
        _check_job_count(self.n_jobs)
        rng = check_random_state(self.random_state)
        self.n_features_in_ = X.shape[1]
        # The sorted labels (``classes_``), with each row's class and the
        # class sizes for the shares of synthetic rows.
        y_arr = np.asarray(y)
        classes, y_codes, counts = np.unique(
            y_arr, return_inverse=True, return_counts=True
        )
        self.classes_ = classes
        n_samples = _num_samples(X)

        factor = _operand("factor", self.factor)
        if factor < 1.0:
            raise ValueError("factor must be >= 1.0 for SMOTE augmentation")
        k_neighbors = _check_integer("k_neighbors", self.k_neighbors)
        _check_finite("extrapolation", self.extrapolation, allow_none=True)
        extrapolation = self.extrapolation
        if extrapolation is not None:
            extrapolation = _operand("extrapolation", extrapolation)
        # Weights reach the inner fit row by row, or draw the base rows in
        # "consume" mode: either way they must hold one entry per row.
        sw = None if sample_weight is None else _row_weights(sample_weight, n_samples)

        if factor == 1.0:
            if self.shuffle:
                idx = _kernels.permutation(rng, n_samples)
                X, y = X[idx], y[idx]
                sample_weight = _take(sw, idx)
            return _store_and_fit(self, X, y, sample_weight)

        n_synthetic_total = int(
            round(_finite_size(n_samples * (factor - 1.0), "factor", self.factor))
        )
        _check_count(n_samples + n_synthetic_total, "factor", self.factor)
        if n_synthetic_total <= 0:
            return _store_and_fit(self, X, y, sample_weight)

        quotas = _class_quotas(n_synthetic_total, [int(c) for c in counts])

        # The classes that make rows, with their draw probabilities in
        # "consume" mode, all checked before the first draw.
        consume = sw is not None and self.sample_weight_mode == "consume"
        plan = []
        for i, c in enumerate(classes):
            rows_c = np.flatnonzero(y_codes == i)
            k = min(k_neighbors, rows_c.shape[0] - 1)
            if quotas[i] <= 0 or rows_c.shape[0] <= 1 or k <= 0:
                continue
            p_c = _probabilities(sw[rows_c]) if consume else None
            plan.append((c, quotas[i], rows_c, k, p_c))

        # Per class, in its block of the synthetic rows: parents as row
        # positions of X, factors and labels.
        n_made = sum(n_synth_c for _, n_synth_c, _, _, _ in plan)
        base_rows = np.empty(n_made, dtype=np.intp)
        neigh_rows = np.empty(n_made, dtype=np.intp)
        alpha = np.empty(n_made, dtype=np.float64)
        y_synth_list = []
        start = 0
        for c, n_synth_c, rows_c, k, p_c in plan:
            block = slice(start, start + n_synth_c)
            start += n_synth_c
            X_c = X[rows_c]
            nn = NearestNeighbors(
                n_neighbors=k + 1,
                algorithm=self.algorithm,
                n_jobs=_as_count(self.n_jobs),
            )
            nn.fit(X_c)
            neigh_idx = nn.kneighbors(X_c, return_distance=False)

            if p_c is not None:
                base_idx = _kernels.weighted_choice(rng, X_c.shape[0], n_synth_c, p_c)
            else:
                base_idx = rng.randint(0, X_c.shape[0], size=n_synth_c)
            neigh_choice = rng.randint(0, k, size=n_synth_c)
            neigh_pick = _drawn_neighbours(neigh_idx, base_idx, neigh_choice)

            alpha_c = rng.rand(n_synth_c)
            if extrapolation and extrapolation > 0.0:
                alpha_c = (extrapolation + 1.0) * alpha_c - extrapolation / 2.0
            np.take(rows_c, base_idx, out=base_rows[block])
            np.take(rows_c, neigh_pick, out=neigh_rows[block])
            alpha[block] = alpha_c
            y_synth_list.append(np.full(n_synth_c, c))

        if not y_synth_list:
            X_aug, y_aug = X, y
            idx = None
            if self.shuffle:
                idx = _kernels.permutation(rng, X_aug.shape[0])
                X_aug, y_aug = X_aug[idx], y_aug[idx]
            return _store_and_fit(self, X_aug, y_aug, _take(sw, idx))

        # The input rows, then every class's block in class order, each row
        # written once, straight into its (permuted) place.
        y_synth = np.concatenate(y_synth_list)
        sw_aug = None
        if sw is not None and self.sample_weight_mode == "passthrough":
            # Synthetic rows weigh 1.0; in every other mode the inner fit
            # gets no weights.
            sw_aug = np.concatenate([sw, np.ones(n_made, dtype=float)])
        idx = _kernels.permutation(rng, n_samples + n_made) if self.shuffle else None
        X_aug, y_aug = _stack_synthetic(
            X, base_rows, neigh_rows, alpha, idx, y=y_arr, y_new=y_synth
        )
        if extrapolation and extrapolation > 0.0:
            _check_finite_output(X_aug, "extrapolation", self.extrapolation, "rows")
        return _store_and_fit(self, X_aug, y_aug, _take(sw_aug, idx))

    def predict(self, X):
        """Predict with the fitted clone of the estimator.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        y_pred : ndarray
            What the fitted clone's ``predict`` returns.
        """
        return _predict(self, X, _check_n_features_fitted_with)


def _class_quotas(n_synthetic_total, class_counts):
    """Share ``n_synthetic_total`` rows among classes in proportion to size.

    Each class first gets its exact share rounded half to even. When the
    rounded quotas fall short of the total, the missing rows go one by one,
    cyclically, to the classes with the largest remainders (exact share
    minus quota; ties to the earlier class). When they exceed it, rows are
    taken one by one from the classes rounded up the most (smallest
    remainders first; ties to the earlier class), skipping quotas already at
    0, so that the quotas always sum to the total.

    Parameters
    ----------
    n_synthetic_total : int
        Number of rows to share; at least 1.
    class_counts : list of int
        Rows per class, in ascending label order.

    Returns
    -------
    quotas : list of int
        Non-negative rows per class, summing to ``n_synthetic_total``.
    """
    total = float(sum(class_counts))
    shares = [n_synthetic_total * (count / total) for count in class_counts]
    quotas = [max(0, int(round(share))) for share in shares]
    delta = n_synthetic_total - sum(quotas)
    if delta == 0:
        return quotas
    remainders = [share - quota for share, quota in zip(shares, quotas)]
    positions = range(len(quotas))
    if delta > 0:
        order = sorted(positions, key=lambda i: remainders[i], reverse=True)
        for step in range(delta):
            quotas[order[step % len(order)]] += 1
    else:
        order = sorted(positions, key=lambda i: remainders[i])
        step = 0
        for _ in range(-delta):
            while quotas[order[step % len(order)]] <= 0:
                step += 1
            quotas[order[step % len(order)]] -= 1
            step += 1
    return quotas
