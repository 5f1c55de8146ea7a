"""Scorers whose sample weights balance the categories of chosen input columns."""

from __future__ import annotations

import math

import numpy as np
from sklearn.utils.validation import check_is_fitted

from dorvel.augmentation._category_balance_augmentation import (
    _resolve_columns_and_groups,
)

from .._validation import _is_option, _same_kind, _shown, _weight_exponent
from ._log_metrics import _converted_to_floats, _scaled


def _compute_balancing_weights(keys, balance_strength: float, normalize: str = "sum_to_n"):
    """One weight per row that lifts smaller groups towards the largest one.

    Rows with equal keys form a group.  Each group smaller than the largest
    (of size ``n_max``) counts as ``max(n_g, ceil(n_max * balance_strength))``
    rows: its rows weigh that number divided by its size ``n_g``.  Rows of
    the largest groups weigh 1.0.  With ``normalize="sum_to_n"`` the weights
    are then scaled to sum to the number of rows; any other value keeps the
    raw factors.

    Parameters
    ----------
    keys : sequence of hashable
        The group key of each row.

    balance_strength : float
        1.0 lifts every group to the size of the largest, 0 (or less) not at
        all.  When there are keys it must be a number (``TypeError``, or
        ``ValueError`` for a string that spells none), finite, and small
        enough for the size it lifts the groups to to be a finite float
        (``ValueError`` otherwise).

    normalize : str, default="sum_to_n"
        "sum_to_n" to scale the weights to a mean of 1.0; any other value
        (a string or not) keeps the raw factors.

    Returns
    -------
    weights : ndarray of shape (n_rows,)
        A new float array.
    """
    n = len(keys)
    index = {}
    group_of_row = np.fromiter(
        (index.setdefault(key, len(index)) for key in keys), dtype=np.intp, count=n
    )
    if not index:
        return np.ones(n, dtype=float)
    sizes = np.bincount(group_of_row).tolist()
    n_max = max(sizes)
    try:
        strength = float(balance_strength)
    except OverflowError:  # an integer beyond the range of floats
        strength = math.inf if balance_strength > 0 else -math.inf
    except (TypeError, ValueError) as exc:  # no number
        raise _same_kind(
            exc, f"balance_strength must be a number, got {_shown(balance_strength)}"
        ) from exc
    else:
        if not np.isfinite(strength):
            raise ValueError(f"balance_strength must be finite, got {strength!r}")
    # A strength of 0 or less lifts no group; a lifted size beyond the range
    # of floats gives no weights.
    lifted = max(n_max * strength, 0.0)
    if not np.isfinite(lifted):
        raise ValueError(
            f"balance_strength={balance_strength!r} is too large: the size it "
            "lifts the groups to is not a finite number"
        )
    target = int(np.ceil(lifted))
    factors = np.ones(len(sizes), dtype=float)
    for g, n_g in enumerate(sizes):
        if n_g < n_max:
            factor = float(max(n_g, target)) / float(n_g)
            if factor > 1.0:
                factors[g] = factor
    w = factors[group_of_row]
    if _is_option(normalize, ("sum_to_n",)):
        with np.errstate(over="ignore"):
            s = float(w.sum())
        if s == np.inf:
            # the factors are finite but their sum overflows: sum them scaled
            # by a power of two (exact), which gives the same normalised weights
            w = _scaled(w, _weight_exponent(np.max(factors)))
            s = float(w.sum())
        if s > 0 and np.isfinite(s):
            w *= n / s
    return w


def make_categorical_balanced_scorer(
    score_func,
    *,
    response_method="predict",
    greater_is_better=True,
    columns=None,
    balance_strength: float = 1.0,
    normalize_weights: str = "sum_to_n",
    **kwargs,
):
    """Make a scorer that weights the rows of X to balance chosen categories.

    At every call the scorer gets the estimator's response on ``X``, groups
    the rows of that ``X`` by their values in ``columns`` (all missing values
    of a column form one group), and evaluates ``score_func`` with sample
    weights under which each smaller group counts as if it had
    ``balance_strength`` times as many rows as the largest group (rounded up,
    and never fewer than it has).  Weights passed to the scorer as
    ``sample_weight`` are multiplied in; when the largest of them (in
    magnitude), or the largest balancing weight, lies outside
    [2**-64, 2**64], those weights are first scaled by the power of two that
    brings it into [0.5, 1), so that the products do not overflow and the
    largest do not underflow (a weighted mean is the same for weights scaled
    alike).

    Parameters
    ----------
    score_func : callable
        Metric called as ``score_func(y_true, y_pred, sample_weight=..., **kw)``.

    response_method : str, list or tuple of str, or None, default="predict"
        Name of the estimator method that gives the response, or names tried
        in order; the first one the estimator has is used, and ``predict``
        when none is present (or when None).

    greater_is_better : bool, default=True
        When false the scorer returns the negated metric.

    columns : label, int, or list of them
        The grouping columns of ``X``, at least one: labels for a data
        frame, integer positions otherwise (bytes, alone or among the
        items, are refused, as by the category-balance augmenter).
        Required.

    balance_strength : float, default=1.0
        How far smaller groups are lifted towards the size of the largest
        group: 1.0 fully, 0 (or less) not at all.  A value that is not
        finite, or so large that the lifted size is not, makes every call on
        rows raise ``ValueError``.

    normalize_weights : str, default="sum_to_n"
        "sum_to_n" scales the balancing weights to sum to the number of rows;
        any other value keeps the raw factors.

    **kwargs
        Further keyword arguments for every call of ``score_func``.

    Returns
    -------
    scorer : callable
        ``scorer(estimator, X, y_true, **score_kwargs)``, usable as
        ``scoring`` in scikit-learn's model selection tools.

    Raises
    ------
    ValueError
        If ``columns`` is None, or if ``greater_is_better`` has no truth
        value (an array of several values).  The columns themselves are
        resolved against ``X`` at every call of the scorer.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.dummy import DummyRegressor
    >>> from sklearn.metrics import mean_absolute_error
    >>> from dorvel.metrics import make_categorical_balanced_scorer
    >>> X = np.array([[0], [0], [0], [1]])
    >>> y = np.array([1.0, 1.0, 1.0, 5.0])
    >>> model = DummyRegressor(strategy="constant", constant=1.0).fit(X, y)
    >>> scorer = make_categorical_balanced_scorer(
    ...     mean_absolute_error, greater_is_better=False, columns=0)
    >>> float(scorer(model, X, y))
    -2.0
    """
    if columns is None:
        raise ValueError("columns must be specified to make_categorical_balanced_scorer")
    try:
        sign = 1 if greater_is_better else -1
    except (TypeError, ValueError) as exc:  # no single truth value
        raise _same_kind(
            exc, f"greater_is_better must be a boolean, got {_shown(greater_is_better)}"
        ) from exc

    def _get_response(estimator, X):
        methods = "predict" if response_method is None else response_method
        if isinstance(methods, (list, tuple)):
            for m in methods:
                if hasattr(estimator, m):
                    return getattr(estimator, m)(X)
            return estimator.predict(X)
        if hasattr(estimator, methods):
            return getattr(estimator, methods)(X)
        return estimator.predict(X)

    def scorer(estimator, X, y_true, **score_kwargs):
        try:
            check_is_fitted(estimator)
        except Exception:
            pass
        y_pred = _get_response(estimator, X)
        _, _, keys = _resolve_columns_and_groups(X, columns)
        w_bal = _compute_balancing_weights(keys, balance_strength, normalize_weights)
        user_sw = score_kwargs.pop("sample_weight", None)
        if user_sw is not None:
            with _converted_to_floats("sample_weight", user_sw):
                user_sw = np.asarray(user_sw, dtype=float)
            if user_sw.shape != w_bal.shape:
                raise ValueError(
                    f"user sample_weight shape {user_sw.shape} does not match "
                    f"(n_samples,) {w_bal.shape}"
                )
            # only the ratios of the weights count in a weighted metric:
            # factors too large or too small for the product (it would
            # overflow, or underflow and lose the balance) are first scaled
            # by a power of two
            top = np.max(np.abs(user_sw), initial=0.0)
            w_final = _scaled(w_bal, _weight_exponent(np.max(w_bal, initial=0.0))) * _scaled(
                user_sw, _weight_exponent(top)
            )
        else:
            w_final = w_bal
        result = score_func(y_true, y_pred, sample_weight=w_final, **kwargs, **score_kwargs)
        return sign * result

    return scorer
