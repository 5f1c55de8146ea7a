"""Balancing of a training set over the groups formed by chosen columns."""

from __future__ import annotations

import itertools
import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.utils._param_validation import (
    Integral,
    Real,
    StrOptions,
    validate_params,
)
from sklearn.utils.validation import (
    check_array,
    check_is_fitted,
    check_random_state,
    check_X_y,
)

from ._base import (
    _check_count,
    _check_n_features,
    _check_non_negative,
    _check_sample_weight_mode,
    _finite_size,
    _fit_augmented,
    _keeps_earlier_fit,
    _n_rows,
    _real,
    _row_weights,
    _store_and_fit,
    _validate_and_record,
)
from ._meta_estimator_mixins import UnwrapMetaEstimatorMixin
from .. import _kernels
from .._validation import _RealInterval

# Shared stand-in for every missing cell inside a group key: it is equal only
# to itself, so all missing cells of a column fall into one group whatever
# their type (float NaN, not-a-time, pandas' NA).
_NAN_GROUP = object()


def _as_numpy_2d(X):
    """Convert ``X`` to a NumPy array, making a 1-D input one column."""
    X = np.asarray(X)
    if X.ndim == 1:
        return X.reshape(-1, 1)
    return X


def _is_nan_scalar(x):
    """Return whether ``x`` is a missing value (it compares unequal to itself).

    The result of the comparison is returned as it is (a NumPy boolean for a
    NumPy scalar).  A missing-value singleton whose self-comparison yields
    the value itself (such as pandas' ``NA``) counts as missing; a value
    whose comparison raises counts as present.
    """
    try:
        result = x != x
    except Exception:
        return False
    if result is x and x is not False and x is not np.False_:
        return True
    return result


def _missing_mask_loop(col):
    """Missing-cell mask of a 1-D array, one cell at a time."""
    return np.fromiter(
        (bool(_is_nan_scalar(v)) for v in col), dtype=bool, count=len(col)
    )


def _missing_mask(col):
    """Missing-cell mask of a 1-D array, vectorised where the dtype allows it."""
    kind = col.dtype.kind
    if kind in "fc":
        return np.isnan(col)
    if kind in "mM":
        return np.isnat(col)
    if kind in "iubUS":
        return np.zeros(col.shape[0], dtype=bool)
    if kind == "O":
        try:
            # Truth values of all self-comparisons in one pass.
            return np.not_equal(col, col)
        except Exception:
            # A cell without a plain truth value (pandas' NA) or whose
            # comparison raises: decide cell by cell.
            pass
    return _missing_mask_loop(col)


def _build_keys(values, n_samples):
    """One tuple key per row of the 2-D ``values``, missing cells replaced."""
    if values.ndim != 2:
        # Cells of an array of other dimensionality are sub-arrays; build
        # the keys cell by cell.
        keys = np.empty(n_samples, dtype=object)
        for i in range(n_samples):
            row = values[i]
            keys[i] = tuple(
                _NAN_GROUP if _is_nan_scalar(cell) else cell for cell in row
            )
        return keys
    n_columns = values.shape[1]
    if n_columns == 0:
        empty = itertools.repeat((), n_samples)
        return np.fromiter(empty, dtype=object, count=n_samples)
    columns = []
    for j in range(n_columns):
        col = values[:, j]
        mask = _missing_mask(col)
        if mask.any():
            if col.dtype.kind == "O":
                col = col.copy()
            else:
                cells = col
                col = np.empty(cells.shape[0], dtype=object)
                col[:] = list(cells)
            col[mask] = _NAN_GROUP
        columns.append(col)
    return np.fromiter(zip(*columns), dtype=object, count=n_samples)


def _is_bytes_like(value):
    """Whether ``value`` is bytes-like or a NumPy array of bytes (dtype 'S')."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return True
    return isinstance(value, np.ndarray) and value.dtype.kind == "S"


def _column_items(columns):
    """The grouping-column selection as a non-empty list of items.

    A single label (a string) or a single position (an integer, NumPy's
    included) becomes a one-item list; any other iterable gives its items,
    except bytes (whose items are character codes), which are refused, as
    are bytes among the items (``int`` would read the digits they spell).
    A 0-d array among the items stands for the value it holds.  Items that
    are neither labels nor positions in any data (a list, an array of one
    or more dimensions, anything else that cannot be hashed) are refused,
    so a selection of two or more dimensions is refused whole.
    """
    if isinstance(columns, (str, numbers.Integral)) and not isinstance(
        columns, (bool, np.bool_)
    ):
        return [columns]
    message = (
        "columns must be a column label, a column position or a list of "
        f"them, got {columns!r}"
    )
    # Bytes are no list of positions: iterating them gives character codes.
    refused = (bool, np.bool_, numbers.Number)
    if (
        isinstance(columns, refused)
        or _is_bytes_like(columns)
        or not np.iterable(columns)
    ):
        raise TypeError(message)
    items = [
        item.item() if isinstance(item, np.ndarray) and item.ndim == 0 else item
        for item in columns
    ]
    if not items:
        raise ValueError("columns must select at least one column, got none")
    if any(_is_bytes_like(item) or not _is_hashable(item) for item in items):
        raise TypeError(message)
    return items


def _is_hashable(value):
    """Whether ``value`` can be hashed (a label or a position can)."""
    try:
        hash(value)
    except TypeError:
        return False
    return True


def _column_position(item):
    """Zero-based position given by one item of the selection.

    Integers (and integral numbers such as 2.0) are positions, and so is a
    string of decimal digits (its number).  Booleans, numbers with a
    fractional part, other strings and every other object (None, a tuple)
    are refused, naming ``columns``.
    """
    if isinstance(item, (bool, np.bool_)):
        raise TypeError(
            f"columns positions must be integers, got the boolean {item!r}"
        )
    if isinstance(item, numbers.Integral):
        return int(item)
    if isinstance(item, numbers.Number):
        try:
            value = float(item)
        except TypeError:
            value = None
        if value is None or not value.is_integer():
            raise ValueError(f"columns positions must be integers, got {item!r}")
        return int(value)
    if isinstance(item, str):
        try:
            return int(item)
        except ValueError:
            raise ValueError(
                f"columns positions must be integers, got {item!r}"
            ) from None
    raise TypeError(f"columns positions must be integers, got {item!r}")


def _resolve_columns_and_groups(X, columns):
    """Resolve grouping columns against ``X`` and build one group key per row.

    Columns are resolved by label when ``X`` has a ``columns`` attribute
    (a data frame) and at least one item of ``columns`` is a string; in
    every other case every item is a zero-based position.

    Parameters
    ----------
    X : array-like or data frame of shape (n_samples, n_features)
        Data whose rows are grouped; a 1-D input counts as one column.
    columns : str, int or iterable of str or int
        Grouping column labels or positions; at least one.

    Returns
    -------
    column_names : list of str or None
        String form of each column's label, or None when the columns were
        resolved by position on an ``X`` without labels.
    column_indexes : list of int
        Zero-based position of each column, in the order given.
    keys : ndarray of object, shape (n_samples,)
        Tuple key of row ``i``: its cells in the chosen columns, each
        missing cell replaced by the shared sentinel ``_NAN_GROUP``.

    Raises
    ------
    ValueError
        When ``X`` is a scalar, ``columns`` is empty, or a position has a
        fractional part or is a string that spells no integer.
    TypeError
        When ``columns`` is neither a label, a position nor a list of them
        (bytes, lists or arrays among the items, or a selection of two or
        more dimensions, included), or a position is a boolean or no
        number at all (None, a tuple).
    IndexError
        When a position lies outside the columns of ``X``.
    """
    n_samples = _n_rows(X)
    has_columns = hasattr(X, "columns")
    spec = _column_items(columns)

    if has_columns and any(isinstance(item, str) for item in spec):
        if len(spec) == 1:
            item = spec[0]
            column_names = [str(item)]
            column_indexes = [int(X.columns.get_loc(item))]
            values = np.asarray(X[item])
        else:
            column_names = [str(item) for item in spec]
            column_indexes = [int(X.columns.get_loc(item)) for item in spec]
            values = np.asarray(X[spec])
        if values.ndim == 1:
            values = values.reshape(-1, 1)
    else:
        data = _as_numpy_2d(X)
        positions = [_column_position(item) for item in spec]
        n_columns = data.shape[1]
        for p in positions:
            if p < 0 or p >= n_columns:
                raise IndexError("columns index out of bounds")
        column_indexes = positions
        if has_columns:
            column_names = [str(X.columns[p]) for p in positions]
        else:
            column_names = None
        values = data[:, positions]
        if values.ndim == 1:
            values = values.reshape(-1, 1)

    keys = _build_keys(values, n_samples)
    return column_names, column_indexes, keys


def _compute_group_indices(keys):
    """Map each distinct key to the ascending row positions that carry it.

    The mapping lists the keys in order of first appearance.
    """
    groups = {}
    for i, key in enumerate(keys):
        groups.setdefault(key, []).append(i)
    return groups


def _take_rows(data, rows):
    """Rows of ``data`` by position: through ``iloc`` when offered."""
    if hasattr(data, "iloc"):
        return data.iloc[rows]
    return data[rows]


# The smallest positive normal float: a product below it keeps fewer bits.
_TINY = np.finfo(np.float64).tiny


def _weighted_balance(factors, sw):
    """The balancing weights: each row's group factor times its given weight.

    ``factors`` holds the group factor of every row (finite, at least 1.0)
    and ``sw`` the given weights (none below 0) or None.  The products come
    back as they are, unless

    - they overflow: their sum is not finite while every given weight is
      (huge weights, or a ``balance_strength`` near the largest float), or
    - every positive given weight is subnormal, so that the products would
      be rounded to a few bits and the groups would lose their balance.

    Then the given weights are scaled by the power of two that brings the
    largest into [0.5, 1), and the products by a further power of two,
    ``2**-(e + b - 1023)``, whenever the largest group factor is at least
    ``2**(1023 - b)``: ``b`` is the number of bits of the row count and
    ``2**e`` the smallest power of two above that factor.  Either way every
    product is below ``2**(1023 - b)``, so the sum of the fewer than
    ``2**b`` rows is below ``2**1023``.  Scaling by a power of two is exact:
    the groups keep equal totals, and these totals are finite.  NaN and
    infinite given weights are multiplied in as they are (the given weights
    are then not scaled).
    """
    with np.errstate(over="ignore"):
        weights = factors if sw is None else factors * sw
        total = float(weights.sum())
    if np.isfinite(total) and (sw is None or not 0.0 < np.max(sw, initial=0.0) < _TINY):
        return weights
    # The sum overflowed or every positive given weight is subnormal.  A NaN
    # or infinite largest weight has exponent 0: such weights are not scaled.
    with np.errstate(over="ignore", under="ignore"):
        if sw is not None:
            weights = factors * np.ldexp(sw, -np.frexp(np.max(sw))[1])
        excess = int(np.frexp(np.max(factors))[1]) + len(factors).bit_length() - 1023
        if excess > 0:
            weights = np.ldexp(weights, -excess)
    return weights


@validate_params(
    {
        "X": ["array-like"],
        "y": ["array-like"],
        "columns": [str, Integral, "array-like"],
        "balance_strength": [_RealInterval(Real, 0.0, None, closed="neither")],
        "shuffle": ["boolean"],
        "random_state": ["random_state"],
        "sample_weight_mode": [StrOptions({"passthrough", "generate"})],
    },
    prefer_skip_nested_validation=True,
)
def category_balance_augment(
    X,
    y,
    *,
    columns,
    balance_strength: float = 1.0,
    shuffle: bool = True,
    random_state=None,
    sample_weight=None,
    sample_weight_mode: str = "passthrough",
):
    """Balance a training set over the groups formed by chosen columns.

    Rows that share their values in ``columns`` form a group (missing
    values all fall into one group).  With ``T = ceil(n_max *
    balance_strength)``, ``n_max`` being the size of the largest group,
    every group smaller than ``n_max`` is raised to ``max(n_g, T)`` rows;
    groups of the largest size are left as they are and no group is ever
    reduced.

    Parameters
    ----------
    X : array-like or data frame of shape (n_samples, n_features)
        Training features; cells may hold strings and NaN.
    y : array-like, series or data frame of shape (n_samples,) or \
            (n_samples, n_outputs)
        Training targets.
    columns : str, int or list of str or int
        Grouping columns, at least one: labels of a data frame (when at
        least one item is a string) or zero-based positions (integers,
        NumPy's included; booleans and numbers with a fractional part are
        refused).
    balance_strength : float, default=1.0
        Multiplier of the largest group size that gives the target size;
        positive and finite, and in "passthrough" mode asking for no more
        rows than an array can hold.
    shuffle : bool, default=True
        Permute the output rows ("passthrough" mode only).
    random_state : int, RandomState instance or None, default=None
        Source of the draws: the copies of each raised group, in group
        order, then the permutation.
    sample_weight : array-like of shape (n_samples,), default=None
        Per-row weights, multiplied into the generated weights in
        "generate" mode (an integer too large for a float is refused);
        ignored in "passthrough" mode.
    sample_weight_mode : {"passthrough", "generate"}, default="passthrough"
        "passthrough" fills small groups up with copies of their own rows,
        drawn with replacement; "generate" keeps the rows and returns
        balancing weights instead.

    Returns
    -------
    X_out : ndarray or data frame
        In "passthrough" mode the selected rows, taken through ``iloc``
        when ``X`` offers it (index labels repeat for copied rows); in
        "generate" mode the validated ``X``.
    y_out : ndarray, series or data frame
        The matching targets, in the same form rules as ``X_out``.
    sample_weight_out : ndarray of shape (n_samples,) or None
        The balancing weights in "generate" mode, else None.  When the
        products of the group weights and the given weights would overflow
        (their sum is not finite while every given weight is), or every
        positive given weight is subnormal, the given weights are first
        scaled by the power of two that brings the largest into [0.5, 1),
        and the products by a further power of two, ``2**-(e + b - 1023)``,
        whenever the largest group weight is at least ``2**(1023 - b)``,
        where ``b`` is the number of bits of the row count and ``2**e`` the
        smallest power of two above that group weight; every product is
        then below ``2**(1023 - b)``.  The ratios of the weights, and so the
        balance of the groups, are kept exactly, and the totals of the
        groups are finite.

    Raises
    ------
    IndexError
        When a column position lies outside the columns of ``X``.
    ValueError
        For invalid parameters, an empty ``columns``, a position with a
        fractional part, inputs that fail validation, or (in "generate"
        mode) a ``sample_weight`` of the wrong shape, with complex or
        negative entries, or holding an integer too large for a float.
    TypeError
        For a ``columns`` that is neither a label, a position nor a list of
        them (bytes, alone or among the items, included), or a boolean
        position.

    Examples
    --------
    >>> import numpy as np
    >>> from dorvel.augmentation import category_balance_augment
    >>> X = np.array([[0, 1.0], [0, 2.0], [0, 3.0], [1, 4.0]])
    >>> y = np.array([1.0, 2.0, 3.0, 4.0])
    >>> X_out, y_out, sw = category_balance_augment(
    ...     X, y, columns=0, shuffle=False, random_state=0)
    >>> X_out.shape, sw
    ((6, 2), None)
    >>> category_balance_augment(
    ...     X, y, columns=0, sample_weight_mode="generate")[2]
    array([1., 1., 1., 3.])
    """
    _, _, keys = _resolve_columns_and_groups(X, columns)
    X_valid, y_valid = check_X_y(
        X, y, multi_output=True, dtype=None, ensure_all_finite="allow-nan"
    )
    n_samples = X_valid.shape[0]
    rng = check_random_state(random_state)
    mode = _check_sample_weight_mode(sample_weight_mode, ("passthrough", "generate"))

    groups = _compute_group_indices(keys)
    sizes = [len(rows) for rows in groups.values()]
    n_max = max(sizes)
    target_base = int(
        np.ceil(
            _finite_size(
                _real("balance_strength", balance_strength) * n_max,
                "balance_strength",
                balance_strength,
            )
        )
    )

    if mode == "generate":
        weights = np.ones(n_samples, dtype=float)
        for rows, n_g in zip(groups.values(), sizes):
            if n_g < n_max:
                factor = float(max(n_g, target_base)) / float(n_g)
                if factor > 1.0:
                    weights[rows] = factor
        sw = None
        if sample_weight is not None:
            # Given weights scale the balancing weights; NaN, infinite and
            # all-zero weights are multiplied in as they are.
            sw = _row_weights(sample_weight, n_samples, dtype=float)
            _check_non_negative(sw)
        return X_valid, y_valid, _weighted_balance(weights, sw)

    targets = [n_g if n_g >= n_max else max(n_g, target_base) for n_g in sizes]
    _check_count(sum(targets), "balance_strength", balance_strength)
    aug_indices = []
    for rows, n_g, target in zip(groups.values(), sizes, targets):
        n_add = target - n_g
        aug_indices.extend(rows)
        if n_add > 0:
            aug_indices.extend(rng.choice(rows, size=n_add, replace=True).tolist())
    aug_indices = np.asarray(aug_indices, dtype=int)

    X_out = X.iloc[aug_indices] if hasattr(X, "iloc") else X_valid[aug_indices]
    y_out = y.iloc[aug_indices] if hasattr(y, "iloc") else y_valid[aug_indices]
    if shuffle:
        order = _kernels.permutation(rng, len(aug_indices))
        X_out = _take_rows(X_out, order)
        y_out = _take_rows(y_out, order)
    return X_out, y_out, None


def _drop_columns(data, column_indexes):
    """Return ``data`` as an array without the given column positions.

    Returns the array and the sorted positions actually removed.
    """
    data = np.asarray(data)
    removed = set(column_indexes)
    kept = [p for p in range(data.shape[1]) if p not in removed]
    return data[:, kept], sorted(p for p in removed if 0 <= p < data.shape[1])


def _balance(meta, X, y, sample_weight):
    """Record the grouping columns of ``meta`` and balance the caller's data.

    Sets ``column_names_`` and ``column_indexes_`` from the caller's ``X``,
    then calls :func:`category_balance_augment` with the caller's ``X`` and
    ``y``.  The returned weights are kept only when ``sample_weight_mode``
    is exactly "generate": only then do they reach the wrapped estimator.
    """
    meta.column_names_, meta.column_indexes_, _ = _resolve_columns_and_groups(
        X, meta.columns
    )
    X_aug, y_aug, sw_aug = category_balance_augment(
        X,
        y,
        columns=meta.columns,
        balance_strength=meta.balance_strength,
        shuffle=meta.shuffle,
        random_state=meta.random_state,
        sample_weight=sample_weight,
        sample_weight_mode=meta.sample_weight_mode,
    )
    if meta.sample_weight_mode != "generate":
        sw_aug = None
    return X_aug, y_aug, sw_aug


class CategoryBalanceAugmentedRegressor(
    RegressorMixin, UnwrapMetaEstimatorMixin, BaseEstimator
):
    """Regressor fitted on a training set balanced over column categories.

    ``fit`` balances the training set with :func:`category_balance_augment`
    and fits a clone of ``estimator`` on the result.  In "generate" mode the
    clone receives the balancing weights as ``sample_weight`` and is fitted
    without the grouping columns; ``predict`` then removes the same columns
    from the full-width ``X`` it is given.

    Parameters
    ----------
    estimator : estimator object
        Regressor to fit on the balanced data.
    columns : str, int or list of str or int
        Grouping columns, at least one: labels of a data frame (when at
        least one item is a string) or zero-based positions (integers).
    balance_strength : float, default=1.0
        Multiplier of the largest group size that gives the target size.
    sample_weight_mode : {"passthrough", "generate"}, default="passthrough"
        "passthrough" duplicates rows of small groups; "generate" keeps the
        rows and fits with balancing weights.
    shuffle : bool, default=True
        Permute the augmented rows ("passthrough" mode).
    random_state : int, RandomState instance or None, default=None
        Source of the draws of the augmentation.
    store_augmented : bool, default=False
        Keep the augmented training set as ``augmented_X_`` and
        ``augmented_y_``.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of ``estimator``.
    n_features_in_ : int
        Number of features seen during ``fit``.
    column_names_ : list of str or None
        String labels of the grouping columns, or None when resolved by
        position on data without labels.
    column_indexes_ : list of int
        Positions of the grouping columns.
    augmented_X_, augmented_y_ : ndarray, data frame or series
        The augmented training set, with all columns (only when
        ``store_augmented`` is true).

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.linear_model import LinearRegression
    >>> from dorvel.augmentation import CategoryBalanceAugmentedRegressor
    >>> X = np.array([[0, 1.0], [0, 2.0], [0, 3.0], [1, 4.0]])
    >>> y = np.array([2.0, 4.0, 6.0, 8.0])
    >>> reg = CategoryBalanceAugmentedRegressor(
    ...     LinearRegression(), columns=0, sample_weight_mode="generate")
    >>> reg.fit(X, y).predict([[1, 5.0]])
    array([10.])
    """

    def __init__(
        self,
        estimator,
        *,
        columns,
        balance_strength: float = 1.0,
        sample_weight_mode: str = "passthrough",
        shuffle: bool = True,
        random_state=None,
        store_augmented: bool = False,
    ):
        self.estimator = estimator
        self.columns = columns
        self.balance_strength = balance_strength
        self.sample_weight_mode = sample_weight_mode
        self.shuffle = shuffle
        self.random_state = random_state
        self.store_augmented = store_augmented

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None, **fit_params):
        """Balance the training set, then fit a clone of ``estimator``.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
            Training features; cells may hold strings and NaN.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Training targets.
        sample_weight : array-like of shape (n_samples,), default=None
            Per-row weights, used in "generate" mode only.
        **fit_params : dict
            Further keyword arguments for the wrapped estimator's ``fit``.

        Returns
        -------
        self : object
            The fitted regressor.
        """
        _validate_and_record(
            self, X, y, record_outputs=False,
            multi_output=True, dtype=None, ensure_all_finite="allow-nan",
        )
        X_aug, y_aug, sw_aug = _balance(self, X, y, sample_weight)
        # Only a weighted ("generate") fit trains without the grouping
        # columns; a failed removal is swallowed and trains on all of them.
        X_train, removed = X_aug, []
        if sw_aug is not None and self.column_indexes_:
            try:
                X_train, removed = _drop_columns(X_aug, self.column_indexes_)
            except Exception:
                X_train, removed = X_aug, []
        return _store_and_fit(
            self, X_aug, y_aug, sw_aug, fit_params,
            X_train=X_train, _removed_columns=removed,
        )

    def predict(self, X):
        """Predict with the fitted clone.

        After a fit in "generate" mode the grouping columns are removed from
        ``X`` first, as they were from the training data.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
            Input data, with the same columns as in ``fit``.

        Returns
        -------
        y_pred : ndarray
            What the fitted clone's ``predict`` returns.
        """
        check_is_fitted(self, attributes=["estimator_"])
        removed = getattr(self, "_removed_columns", [])
        if removed:
            # Present X as in training: converted like the validated
            # training array (finiteness is left to the wrapped estimator),
            # without the grouping columns.
            X = check_array(X, dtype=None, ensure_all_finite=False)
            _check_n_features(self, X)
            X, _ = _drop_columns(X, removed)
        return self.estimator_.predict(X)


class CategoryBalanceAugmentedClassifier(
    ClassifierMixin, UnwrapMetaEstimatorMixin, BaseEstimator
):
    """Classifier fitted on a training set balanced over column categories.

    ``fit`` balances the training set with :func:`category_balance_augment`
    and fits a clone of ``estimator`` on the result, with all columns; in
    "generate" mode the clone receives the balancing weights as
    ``sample_weight``.

    Parameters
    ----------
    estimator : estimator object
        Classifier to fit on the balanced data.
    columns : str, int or list of str or int
        Grouping columns, at least one: labels of a data frame (when at
        least one item is a string) or zero-based positions (integers).
    balance_strength : float, default=1.0
        Multiplier of the largest group size that gives the target size.
    sample_weight_mode : {"passthrough", "generate"}, default="passthrough"
        "passthrough" duplicates rows of small groups; "generate" keeps the
        rows and fits with balancing weights.
    shuffle : bool, default=True
        Permute the augmented rows ("passthrough" mode).
    random_state : int, RandomState instance or None, default=None
        Source of the draws of the augmentation.
    store_augmented : bool, default=False
        Keep the augmented training set as ``augmented_X_`` and
        ``augmented_y_``.

    Attributes
    ----------
    estimator_ : estimator object
        The fitted clone of ``estimator``.
    classes_ : ndarray
        Sorted unique training labels.
    n_features_in_ : int
        Number of features seen during ``fit``.
    column_names_ : list of str or None
        String labels of the grouping columns, or None when resolved by
        position on data without labels.
    column_indexes_ : list of int
        Positions of the grouping columns.
    augmented_X_, augmented_y_ : ndarray, data frame or series
        The augmented training set (only when ``store_augmented`` is true).

    Examples
    --------
    >>> from sklearn.tree import DecisionTreeClassifier
    >>> from dorvel.augmentation import CategoryBalanceAugmentedClassifier
    >>> X = [[0, 0.0], [0, 1.0], [0, 2.0], [1, 3.0]]
    >>> y = [0, 0, 1, 1]
    >>> clf = CategoryBalanceAugmentedClassifier(
    ...     DecisionTreeClassifier(random_state=0), columns=[0], random_state=0)
    >>> clf.fit(X, y).predict([[0, 0.5], [1, 3.0]])
    array([0, 1])
    >>> clf.classes_
    array([0, 1])
    """

    def __init__(
        self,
        estimator,
        *,
        columns,
        balance_strength: float = 1.0,
        sample_weight_mode: str = "passthrough",
        shuffle: bool = True,
        random_state=None,
        store_augmented: bool = False,
    ):
        self.estimator = estimator
        self.columns = columns
        self.balance_strength = balance_strength
        self.sample_weight_mode = sample_weight_mode
        self.shuffle = shuffle
        self.random_state = random_state
        self.store_augmented = store_augmented

    @_keeps_earlier_fit
    def fit(self, X, y, sample_weight=None, **fit_params):
        """Balance the training set, then fit a clone of ``estimator``.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
            Training features; cells may hold strings and NaN.
        y : array-like of shape (n_samples,)
            Training labels.
        sample_weight : array-like of shape (n_samples,), default=None
            Per-row weights, used in "generate" mode only.
        **fit_params : dict
            Further keyword arguments for the wrapped estimator's ``fit``.

        Returns
        -------
        self : object
            The fitted classifier.
        """
        # The augmenter receives the caller's X and y, not the validated ones.
        return _fit_augmented(
            self, X, y, sample_weight,
            lambda meta, X_valid, y_valid, sw: _balance(meta, X, y, sw),
            fit_params,
            multi_output=False, dtype=None, ensure_all_finite="allow-nan",
        )

    def predict(self, X):
        """Predict with the fitted clone.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
            Input data, handed to the fitted clone as given.

        Returns
        -------
        y_pred : ndarray
            What the fitted clone's ``predict`` returns.
        """
        check_is_fitted(self, attributes=["estimator_"])
        return self.estimator_.predict(X)
