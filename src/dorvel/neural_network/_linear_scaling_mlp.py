"""Multilayer perceptrons whose hidden layers taper linearly."""

import contextlib
import inspect
import sys
from numbers import Integral, Rational, Real

import numpy as np
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.utils._param_validation import Interval, validate_parameter_constraints
from sklearn.utils.metaestimators import available_if

from .._validation import _RealInterval


# The most units of a layer (and the most layers): a weight matrix of more
# 8-byte entries than this would be larger than the largest size in bytes
# NumPy can describe, so it cannot exist at all.
_MAX_UNITS = np.iinfo(np.intp).max // 8


def _as_count(value):
    """A bool (Python's or NumPy's) as the plain int it stands for.

    Any other value is returned unchanged.
    """
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    return value


def _layer_shape(n_hidden_layers, hidden_layer_width, shrink_factor):
    """The three layer-shape settings as the size computation uses them.

    Bools become the counts they stand for, a width given as a fraction
    becomes a float, and an integer or fractional shrink factor becomes a
    float, so that each behaves as the float of the same value.
    Values that no network can have are refused with a ``ValueError`` that
    names the parameter: a layer count or a width beyond what an array can
    hold, and an integer or fractional shrink factor beyond the range of
    floats.  Other values are left to the computation.
    """
    n_hidden_layers = _as_count(n_hidden_layers)
    if isinstance(n_hidden_layers, Integral) and abs(n_hidden_layers) > _MAX_UNITS:
        raise ValueError(
            f"n_hidden_layers={n_hidden_layers!r} is too large in magnitude: "
            "no array has that many hidden layers"
        )
    hidden_layer_width = _as_count(hidden_layer_width)
    if isinstance(hidden_layer_width, Real) and hidden_layer_width > _MAX_UNITS:
        raise ValueError(
            f"hidden_layer_width={hidden_layer_width!r} is too large: it asks "
            "for hidden layers of more units than an array can hold"
        )
    if isinstance(hidden_layer_width, Rational) and not isinstance(
        hidden_layer_width, Integral
    ):
        hidden_layer_width = float(hidden_layer_width)
    if isinstance(shrink_factor, Rational) and not isinstance(shrink_factor, bool):
        try:
            shrink_factor = float(shrink_factor)
        except OverflowError:
            raise ValueError(
                f"shrink_factor={shrink_factor!r} is too large in magnitude for "
                "a floating-point number"
            ) from None
    return n_hidden_layers, hidden_layer_width, shrink_factor


def _compute_linear_scaled_hidden_sizes(
    n_hidden_layers: int, hidden_layer_width: int, shrink_factor: float, n_outputs: int
):
    """Compute hidden-layer sizes tapering from a width towards the outputs.

    The sizes blend ``n_hidden_layers`` copies of ``hidden_layer_width``
    with a linear ramp from ``hidden_layer_width`` down (or up) to
    ``n_outputs``: ``(1 - shrink_factor) * constant + shrink_factor * ramp``.
    The blend is rounded half to even and every size is at least 1.

    Parameters
    ----------
    n_hidden_layers : int
        Number of hidden layers (the length of the result). A bool counts as
        the integer it stands for.
    hidden_layer_width : int
        Size of the first hidden layer. A bool counts as the integer it
        stands for, a fraction as the float it rounds to.
    shrink_factor : float
        0 keeps every layer at the width; 1 follows the linear ramp, whose
        last value is ``n_outputs``. An integer or a fraction counts as the
        float of the same value.
    n_outputs : int
        Number of outputs of the network.

    Returns
    -------
    hidden_layer_sizes : tuple of numpy integers
        One size per hidden layer.

    Raises
    ------
    ValueError
        When ``n_hidden_layers`` is beyond the dimensions of any array, a
        size would be larger than an array can hold (naming
        ``hidden_layer_width`` when the width itself is, ``shrink_factor``
        otherwise), or ``shrink_factor`` is an integer or a fraction beyond
        the range of floats.

    Examples
    --------
    >>> from dorvel.neural_network._linear_scaling_mlp import (
    ...     _compute_linear_scaled_hidden_sizes)
    >>> sizes = _compute_linear_scaled_hidden_sizes(3, 100, 1.0, 1)
    >>> [int(s) for s in sizes]
    [100, 50, 1]
    """
    given_shrink_factor = shrink_factor
    n_hidden_layers, hidden_layer_width, shrink_factor = _layer_shape(
        n_hidden_layers, hidden_layer_width, shrink_factor
    )
    constant_sizes = np.full(n_hidden_layers, hidden_layer_width)
    linear_sizes = np.linspace(hidden_layer_width, n_outputs, num=n_hidden_layers)
    # Products that overflow give infinite or NaN sizes: NaN and +inf are
    # refused just below, -inf becomes 1 like any size below 1.
    with np.errstate(over="ignore", invalid="ignore"):
        hidden_layer_sizes = (1 - shrink_factor) * constant_sizes + shrink_factor * (
            linear_sizes
        )
    hidden_layer_sizes = np.round(hidden_layer_sizes)
    # A blend beyond the largest layer (or NaN) would otherwise wrap around
    # in the integer conversion.
    if not np.all(hidden_layer_sizes <= _MAX_UNITS):
        raise ValueError(
            f"shrink_factor={given_shrink_factor!r} is too large in magnitude: "
            "it gives hidden layers of more units than an array can hold"
        )
    # Raised to 1 before the conversion, so that very negative blends need
    # no integer of their own.
    hidden_layer_sizes = np.maximum(hidden_layer_sizes, 1).astype(int)
    return tuple(hidden_layer_sizes)


# NaN or infinity (and negative widths) would otherwise be rounded into
# hidden layers of one unit without notice.
_SHAPE_CONSTRAINTS = {
    "hidden_layer_width": [
        Interval(Integral, 0, None, closed="left"),
        _RealInterval(Real, 0, None, closed="left"),
    ],
    "shrink_factor": [_RealInterval(Real, None, None, closed="neither")],
}

# The base classes' real-valued settings that their training does arithmetic
# with; an integer beyond the range of floats would fail there with an
# ``OverflowError``.
_REAL_PARAMS = ("alpha", "learning_rate_init", "power_t", "tol", "epsilon")
# All of their real-valued settings: the base classes neither validate nor
# compute with a fraction, so one is handed to them as the float it rounds
# to (:func:`_fractions_as_floats`).
_BASE_REALS = _REAL_PARAMS + ("momentum", "validation_fraction", "beta_1", "beta_2")


def _is_fraction(value):
    """Whether ``value`` is a rational number that is not an integer."""
    return isinstance(value, Rational) and not isinstance(value, Integral)


def _base_reals_as_floats(estimator):
    """The floats to hand the base class for its real-valued settings.

    Returns a dict holding, for each real-valued setting of the base class
    given as a fraction, the float that fraction rounds to; the other
    settings need no replacement.  Values no float can stand for are
    refused first, with a ``ValueError`` that names the setting: a fraction
    beyond the range of floats, and an integer beyond it in a setting the
    training computes with.  Other values (those outside a setting's
    interval among them) are left to the base class's own checks.
    """
    floats = {}
    for name in _BASE_REALS:
        value = getattr(estimator, name)
        if (
            isinstance(value, Integral)
            and not isinstance(value, bool)
            and name in _REAL_PARAMS
            and value > sys.float_info.max
        ) or (_is_fraction(value) and abs(value) > sys.float_info.max):
            raise ValueError(
                f"{name}={value!r} is too large for a floating-point number"
            )
        if _is_fraction(value):
            floats[name] = float(value)
    return floats


@contextlib.contextmanager
def _fractions_as_floats(estimator):
    """Inside the block, the base class's real-valued settings that hold a
    fraction hold the float it rounds to instead; the fractions are put
    back when the block ends, however it ends.

    The base classes neither validate nor compute with a fraction, so
    ``fit``, ``partial_fit`` and ``_validate_params`` each run the base
    class's method inside this block.  A value no float can stand for is
    refused (:func:`_base_reals_as_floats`) before anything changes.
    """
    floats = _base_reals_as_floats(estimator)
    given = {name: getattr(estimator, name) for name in floats}
    for name, value in floats.items():
        setattr(estimator, name, value)
    try:
        yield
    finally:
        for name, value in given.items():
            setattr(estimator, name, value)


def _check_shape_params(estimator):
    """Check the layer-shape settings before ``fit`` changes anything.

    The width must be a finite number of at least 0 (0 gives layers of one
    unit) and the shrink factor a finite number; these raise
    ``InvalidParameterError`` (a ``ValueError``) otherwise.  Then the layer
    count, the width and the shrink factor must describe layers an array
    can hold (:func:`_layer_shape`); these raise ``ValueError``.  A bool
    given as the layer count or the width counts as the integer it stands
    for.
    """
    values = {name: getattr(estimator, name) for name in _SHAPE_CONSTRAINTS}
    values["hidden_layer_width"] = _as_count(values["hidden_layer_width"])
    validate_parameter_constraints(
        _SHAPE_CONSTRAINTS, values, caller_name=type(estimator).__name__
    )
    _layer_shape(
        estimator.n_hidden_layers,
        estimator.hidden_layer_width,
        estimator.shrink_factor,
    )


def _fit_metadata(base):
    """The metadata that ``base.fit`` takes besides X and y, as requests.

    ``fit`` collects its extra arguments in ``*args, **kwargs``, which hides
    them from scikit-learn's metadata routing; declaring them (with the
    default request None) lets ``set_fit_request`` route them to ``fit``.
    """
    params = inspect.signature(base.fit).parameters.values()
    return {
        p.name: None
        for p in params
        if p.name not in ("self", "X", "y")
        and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
    }


def _base_offers(cls, estimator, name):
    """Whether the class after ``cls`` in the method order of ``estimator``
    offers the method ``name`` to it (an ``available_if`` check).

    The base class's own ``AttributeError``, which says why it does not
    (``partial_fit`` is only there for the stochastic solvers), propagates
    and so becomes the cause of the one ``available_if`` raises.
    """
    getattr(super(cls, estimator), name)
    return True


_SHAPE_PARAMS_DOC = """
    n_hidden_layers : int, default=1
        Number of hidden layers; a bool counts as the integer it stands for.

    hidden_layer_width : int, default=100
        Number of units of the first hidden layer; a finite number of at
        least 0 (sizes below 1 become 1) and no more units than an array can
        hold. A bool counts as the integer it stands for.

    shrink_factor : float, default=1.0
        How far the hidden layers taper towards the number of outputs. With
        0 every hidden layer has ``hidden_layer_width`` units; with 1 the
        sizes fall in equal steps from ``hidden_layer_width`` to the number
        of outputs; values in between blend the two linearly, and values
        outside [0, 1] extrapolate. It must be finite, and no size may be
        more units than an array can hold. Sizes are rounded half to even and
        never fall below 1.
"""

_SHARED_PARAMS_DOC = """
    activation : {"identity", "logistic", "tanh", "relu"}, default="relu"
        Activation function of the hidden layers.

    solver : {"lbfgs", "sgd", "adam"}, default="adam"
        Weight optimisation solver.

    alpha : float, default=0.0001
        Strength of the L2 regularisation term.

    batch_size : int or "auto", default="auto"
        Size of the minibatches of the stochastic solvers.

    learning_rate : {"constant", "invscaling", "adaptive"}, default="constant"
        Learning-rate schedule of the "sgd" solver.

    learning_rate_init : float, default=0.001
        Initial learning rate of the "sgd" and "adam" solvers.

    power_t : float, default=0.5
        Exponent of the inverse scaling learning rate.

    max_iter : int, default=200
        Maximum number of iterations (epochs for the stochastic solvers).

    shuffle : bool, default=True
        Whether to shuffle the samples in each iteration.

    random_state : int, RandomState instance or None, default=None
        Seed of the weight initialisation, the shuffling, the batch
        sampling and the early-stopping split.

    tol : float, default=0.0001
        Tolerance of the optimisation.

    verbose : bool, default=False
        Whether to print progress messages.

    warm_start : bool, default=False
        Whether to reuse the previous solution as initialisation.

    momentum : float, default=0.9
        Momentum of the "sgd" solver.

    nesterovs_momentum : bool, default=True
        Whether to use Nesterov's momentum.

    early_stopping : bool, default=False
        Whether to stop when the validation score stops improving.

    validation_fraction : float, default=0.1
        Share of the training data set aside for early stopping.

    beta_1 : float, default=0.9
        Decay rate of the first moment estimates of "adam".

    beta_2 : float, default=0.999
        Decay rate of the second moment estimates of "adam".

    epsilon : float, default=1e-08
        Numerical stability term of "adam".

    n_iter_no_change : int, default=10
        Number of iterations without improvement before stopping.

    max_fun : int, default=15000
        Maximum number of loss function calls of the "lbfgs" solver.

    store_training_data : bool, default=False
        Whether ``fit`` keeps references to its training inputs and targets
        as ``X_train_`` and ``y_train_``.
"""


class LinearScalingMLPRegressor(MLPRegressor):
    __metadata_request__fit = _fit_metadata(MLPRegressor)

    __doc__ = (
        """Multilayer-perceptron regressor with linearly tapering hidden layers.

    Instead of an explicit ``hidden_layer_sizes``, the network shape is
    given by the number of hidden layers, the width of the first one and a
    shrink factor. At every ``fit`` the sizes are computed from these three
    settings and the number of target columns, written to
    ``hidden_layer_sizes`` and recorded as ``hidden_layer_sizes_``; the
    training itself, prediction and scoring are those of
    :class:`sklearn.neural_network.MLPRegressor`.

    Parameters
    ----------"""
        + _SHAPE_PARAMS_DOC
        + """
    loss : {"squared_error", "poisson"}, default="squared_error"
        Loss function to minimise.
"""
        + _SHARED_PARAMS_DOC
        + """
    Attributes
    ----------
    hidden_layer_sizes_ : tuple of numpy integers
        Hidden-layer sizes computed at the latest ``fit``.

    X_train_ : ndarray of shape (n_samples, n_features)
        The validated training inputs. Only set when ``store_training_data``
        is true.

    y_train_ : ndarray of shape (n_samples,) or (n_samples, n_outputs)
        The validated training targets. Only set when
        ``store_training_data`` is true.

    Every other fitted attribute (``coefs_``, ``intercepts_``,
    ``loss_curve_``, ``n_iter_``, ...) is that of
    :class:`sklearn.neural_network.MLPRegressor`.

    Notes
    -----
    ``hidden_layer_sizes`` is not a parameter of this estimator: the
    constructor sets it to ``(hidden_layer_width,)`` as a placeholder and
    every ``fit`` overwrites it with the computed sizes. Only ``fit``
    computes them: ``partial_fit`` before any ``fit`` trains a network with
    the placeholder's single hidden layer.

    Examples
    --------
    >>> import numpy as np
    >>> from dorvel.neural_network import LinearScalingMLPRegressor
    >>> X = np.linspace(0.0, 1.0, 20).reshape(-1, 1)
    >>> y = np.column_stack([X[:, 0], 2.0 * X[:, 0]])
    >>> reg = LinearScalingMLPRegressor(
    ...     n_hidden_layers=3, hidden_layer_width=8, solver="lbfgs",
    ...     max_iter=500, random_state=0)
    >>> reg = reg.fit(X, y)
    >>> [int(size) for size in reg.hidden_layer_sizes_]
    [8, 5, 2]
    >>> reg.predict(X[:3]).shape
    (3, 2)
    """
    )

    def __init__(
        self,
        n_hidden_layers=1,
        hidden_layer_width=100,
        shrink_factor=1.0,
        *,
        loss="squared_error",
        activation="relu",
        solver="adam",
        alpha=0.0001,
        batch_size="auto",
        learning_rate="constant",
        learning_rate_init=0.001,
        power_t=0.5,
        max_iter=200,
        shuffle=True,
        random_state=None,
        tol=0.0001,
        verbose=False,
        warm_start=False,
        momentum=0.9,
        nesterovs_momentum=True,
        early_stopping=False,
        validation_fraction=0.1,
        beta_1=0.9,
        beta_2=0.999,
        epsilon=1e-08,
        n_iter_no_change=10,
        max_fun=15000,
        store_training_data=False,
    ):
        self.n_hidden_layers = n_hidden_layers
        self.hidden_layer_width = hidden_layer_width
        self.shrink_factor = shrink_factor
        self.loss = loss
        self.hidden_layer_sizes = (hidden_layer_width,)
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun
        self.store_training_data = store_training_data

    def fit(self, X, y, *args, **kwargs):
        """Compute the hidden-layer sizes, then fit the network.

        A real-valued setting of the base class (``alpha``, ``tol``,
        ``momentum``, ``beta_1`` and the like) given as a fraction is
        validated and trained with as the float it rounds to; the setting
        itself keeps the fraction.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training inputs.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Training targets.

        *args, **kwargs
            Passed unchanged to
            :meth:`sklearn.neural_network.MLPRegressor.fit` (for instance
            ``sample_weight``, which metadata routing can also deliver after
            ``set_fit_request(sample_weight=True)``).

        Returns
        -------
        self : LinearScalingMLPRegressor
            The fitted estimator.

        Raises
        ------
        InvalidParameterError
            When ``hidden_layer_width`` is negative or not finite, or
            ``shrink_factor`` is not finite; raised before anything changes.
        ValueError
            When ``n_hidden_layers`` or ``hidden_layer_width`` asks for more
            than an array can hold, or ``shrink_factor`` or a real-valued
            setting of the base class is an integer or a fraction beyond
            the range of floats (raised before anything changes), or the shrink factor
            gives a hidden layer of more units than an array can hold.
        """
        _check_shape_params(self)
        # Entered before anything changes: it refuses the base class's
        # settings that no float can stand for.
        with _fractions_as_floats(self):
            X, y = self._validate_input(X, y, incremental=False, reset=True)
            n_outputs = 1 if y.ndim == 1 else y.shape[1]
            self.hidden_layer_sizes = _compute_linear_scaled_hidden_sizes(
                n_hidden_layers=self.n_hidden_layers,
                hidden_layer_width=self.hidden_layer_width,
                shrink_factor=self.shrink_factor,
                n_outputs=n_outputs,
            )
            self.hidden_layer_sizes_ = self.hidden_layer_sizes
            if self.store_training_data:
                self.X_train_ = X
                self.y_train_ = y
            # The base class sees the validated array only; keep the column
            # names of a data frame X, so that predicting on the same frame is
            # consistent.
            feature_names = getattr(self, "feature_names_in_", None)
            fitted = super().fit(X, y, *args, **kwargs)
        if feature_names is not None:
            self.feature_names_in_ = feature_names
        return fitted

    @available_if(
        lambda est: _base_offers(LinearScalingMLPRegressor, est, "partial_fit")
    )
    def partial_fit(self, X, y, sample_weight=None):
        """Update the network with one iteration over the given data.

        The training is that of
        :meth:`sklearn.neural_network.MLPRegressor.partial_fit`. Only ``fit``
        computes the hidden-layer sizes: a ``partial_fit`` before any ``fit``
        trains the placeholder ``hidden_layer_sizes`` that the constructor
        sets (one hidden layer of the width it was given, an integer), and
        later calls go on with the network they find. A real-valued setting of the base class
        (``alpha``, ``momentum``, ``beta_1`` and the like) given as a
        fraction is validated and trained with as the float it rounds to; the
        setting itself keeps the fraction.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training inputs.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Training targets.

        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self : LinearScalingMLPRegressor
            The updated estimator.

        Raises
        ------
        ValueError
            When a real-valued setting of the base class is an integer or a
            fraction beyond the range of floats; raised before anything
            changes.
        """
        with _fractions_as_floats(self):
            return super().partial_fit(X, y, sample_weight=sample_weight)

    def _validate_params(self):
        """Validate the base class's settings, fractions as their floats.

        Raises ``ValueError`` naming the setting for a real-valued setting
        of the base class that no float can stand for, and scikit-learn's
        ``InvalidParameterError`` for a value outside a setting's range.
        """
        with _fractions_as_floats(self):
            super()._validate_params()


class LinearScalingMLPClassifier(MLPClassifier):
    __metadata_request__fit = _fit_metadata(MLPClassifier)

    __doc__ = (
        """Multilayer-perceptron classifier with linearly tapering hidden layers.

    Instead of an explicit ``hidden_layer_sizes``, the network shape is
    given by the number of hidden layers, the width of the first one and a
    shrink factor. At every ``fit`` the sizes are computed from these three
    settings and the number of network outputs (1 for at most two classes,
    otherwise the number of classes; the column count for a label matrix),
    written to ``hidden_layer_sizes`` and recorded as
    ``hidden_layer_sizes_``; the training itself, prediction and scoring
    are those of :class:`sklearn.neural_network.MLPClassifier`.

    Parameters
    ----------"""
        + _SHAPE_PARAMS_DOC
        + _SHARED_PARAMS_DOC
        + """
    Attributes
    ----------
    hidden_layer_sizes_ : tuple of numpy integers
        Hidden-layer sizes computed at the latest ``fit``.

    X_train_ : object
        The training inputs exactly as passed to ``fit``. Only set when
        ``store_training_data`` is true.

    y_train_ : object
        The training labels exactly as passed to ``fit``. Only set when
        ``store_training_data`` is true.

    Every other fitted attribute (``classes_``, ``coefs_``,
    ``intercepts_``, ``loss_curve_``, ...) is that of
    :class:`sklearn.neural_network.MLPClassifier`.

    Notes
    -----
    ``hidden_layer_sizes`` is not a parameter of this estimator: the
    constructor sets it to ``(hidden_layer_width,)`` as a placeholder and
    every ``fit`` overwrites it with the computed sizes. Only ``fit``
    computes them: ``partial_fit`` before any ``fit`` trains a network with
    the placeholder's single hidden layer. ``loss`` is always
    "log_loss".

    Examples
    --------
    >>> import numpy as np
    >>> from dorvel.neural_network import LinearScalingMLPClassifier
    >>> X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]])
    >>> y = np.array([0, 0, 1, 1, 2, 2])
    >>> clf = LinearScalingMLPClassifier(
    ...     n_hidden_layers=3, hidden_layer_width=9, solver="lbfgs",
    ...     max_iter=1000, random_state=0)
    >>> clf = clf.fit(X, y)
    >>> [int(size) for size in clf.hidden_layer_sizes_]
    [9, 6, 3]
    >>> clf.classes_
    array([0, 1, 2])
    """
    )

    def __init__(
        self,
        n_hidden_layers=1,
        hidden_layer_width=100,
        shrink_factor=1.0,
        *,
        activation="relu",
        solver="adam",
        alpha=0.0001,
        batch_size="auto",
        learning_rate="constant",
        learning_rate_init=0.001,
        power_t=0.5,
        max_iter=200,
        shuffle=True,
        random_state=None,
        tol=0.0001,
        verbose=False,
        warm_start=False,
        momentum=0.9,
        nesterovs_momentum=True,
        early_stopping=False,
        validation_fraction=0.1,
        beta_1=0.9,
        beta_2=0.999,
        epsilon=1e-08,
        n_iter_no_change=10,
        max_fun=15000,
        store_training_data=False,
    ):
        self.n_hidden_layers = n_hidden_layers
        self.hidden_layer_width = hidden_layer_width
        self.shrink_factor = shrink_factor
        self.loss = "log_loss"
        self.hidden_layer_sizes = (hidden_layer_width,)
        self.activation = activation
        self.solver = solver
        self.alpha = alpha
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.learning_rate_init = learning_rate_init
        self.power_t = power_t
        self.max_iter = max_iter
        self.shuffle = shuffle
        self.random_state = random_state
        self.tol = tol
        self.verbose = verbose
        self.warm_start = warm_start
        self.momentum = momentum
        self.nesterovs_momentum = nesterovs_momentum
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.beta_1 = beta_1
        self.beta_2 = beta_2
        self.epsilon = epsilon
        self.n_iter_no_change = n_iter_no_change
        self.max_fun = max_fun
        self.store_training_data = store_training_data

    def fit(self, X, y, *args, **kwargs):
        """Compute the hidden-layer sizes, then fit the network.

        A real-valued setting of the base class (``alpha``, ``tol``,
        ``momentum``, ``beta_1`` and the like) given as a fraction is
        validated and trained with as the float it rounds to; the setting
        itself keeps the fraction.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training inputs.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Class labels, or a label-indicator matrix for multi-label
            classification.

        *args, **kwargs
            Passed unchanged to
            :meth:`sklearn.neural_network.MLPClassifier.fit` (for instance
            ``sample_weight``, which metadata routing can also deliver after
            ``set_fit_request(sample_weight=True)``).

        Returns
        -------
        self : LinearScalingMLPClassifier
            The fitted estimator.

        Raises
        ------
        InvalidParameterError
            When ``hidden_layer_width`` is negative or not finite, or
            ``shrink_factor`` is not finite; raised before anything changes.
        ValueError
            When ``n_hidden_layers`` or ``hidden_layer_width`` asks for more
            than an array can hold, or ``shrink_factor`` or a real-valued
            setting of the base class is an integer or a fraction beyond
            the range of floats (raised before anything changes), or the shrink factor
            gives a hidden layer of more units than an array can hold.
        """
        _check_shape_params(self)
        # Entered before anything changes: it refuses the base class's
        # settings that no float can stand for.
        with _fractions_as_floats(self):
            y_arr = np.asarray(y)
            if y_arr.ndim == 1:
                n_classes = np.unique(y_arr).size
                n_outputs = 1 if n_classes <= 2 else int(n_classes)
            else:
                n_outputs = int(y_arr.shape[1])
            self.hidden_layer_sizes = _compute_linear_scaled_hidden_sizes(
                n_hidden_layers=self.n_hidden_layers,
                hidden_layer_width=self.hidden_layer_width,
                shrink_factor=self.shrink_factor,
                n_outputs=n_outputs,
            )
            self.hidden_layer_sizes_ = self.hidden_layer_sizes
            if self.store_training_data:
                self.X_train_ = X
                self.y_train_ = y
            return super().fit(X, y, *args, **kwargs)

    @available_if(
        lambda est: _base_offers(LinearScalingMLPClassifier, est, "partial_fit")
    )
    def partial_fit(self, X, y, sample_weight=None, classes=None):
        """Update the network with one iteration over the given data.

        The training is that of
        :meth:`sklearn.neural_network.MLPClassifier.partial_fit`.
        Only ``fit`` computes the hidden-layer sizes: a ``partial_fit``
        before any ``fit`` trains the placeholder ``hidden_layer_sizes``
        that the constructor sets (one hidden layer of the width it was
        given, an integer), and later calls go on with the network they
        find. A real-valued setting of the base class
        (``alpha``, ``momentum``, ``beta_1`` and the like) given as a
        fraction is validated and trained with as the float it rounds to; the
        setting itself keeps the fraction.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training inputs.

        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Class labels, or a label-indicator matrix for multi-label
            classification.

        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        classes : array of shape (n_classes,), default=None
            Every class across all calls; required at the first call.

        Returns
        -------
        self : LinearScalingMLPClassifier
            The updated estimator.

        Raises
        ------
        ValueError
            When a real-valued setting of the base class is an integer or a
            fraction beyond the range of floats; raised before anything
            changes.
        """
        with _fractions_as_floats(self):
            return super().partial_fit(
                X, y, sample_weight=sample_weight, classes=classes
            )

    def _validate_params(self):
        """Validate the base class's settings, fractions as their floats.

        Raises ``ValueError`` naming the setting for a real-valued setting
        of the base class that no float can stand for, and scikit-learn's
        ``InvalidParameterError`` for a value outside a setting's range.
        """
        with _fractions_as_floats(self):
            super()._validate_params()
