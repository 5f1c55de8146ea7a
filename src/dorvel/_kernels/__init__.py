"""Numeric stages of dorvel: compiled kernels beside their NumPy formulations.

Every stage is a small class in the manner of scikit-learn's pairwise
dispatchers: ``is_usable_for(...)`` tells whether the compiled kernel of
:mod:`dorvel._native` takes the arguments (dtypes, dimensions, index arrays,
memory layout), ``compute(...)`` runs that kernel and ``numpy(...)`` is the
NumPy formulation of the same stage. The stage's module-level function
(``smote_stack``, ``gather_stack``, ...) runs the kernel when it is usable
and the formulation otherwise; both give the same results bit for bit. The
kernels perform the element-wise IEEE operations of the formulation in the
same order, and whatever they cannot reproduce exactly (other dtypes,
NumPy's pairwise summation over a single position, bin edges out of order)
is left to NumPy; so is an output given by the caller that shares memory
with an input (NumPy computes the whole result before it writes it, the
kernels write as they go and refuse such an output). One corner is stated
instead: where NaN meets NaN, the NaN that comes out may carry the other
operand's sign bit and payload (NumPy itself is not consistent there).

Arrays that a float64 kernel reads are copied when they are not
C-contiguous or not aligned for their element type (NumPy can hand out
misaligned views, which the kernels refuse): before the call, or, for the
small blocks of the metric sums, once the kernel has refused them. The row
gathers read rows as bytes and take aligned and misaligned arrays alike.

The compiled core is part of every installation: when it cannot be
imported, importing this module fails with an ``ImportError`` that says how
to rebuild it. The NumPy formulations remain for the inputs the kernels do
not take and as the oracles of the tests, which run them through
``_numpy_only()``.

Callers make their random draws in their documented order. The stages
that draw themselves (``random_sample_into``, ``weighted_choice``,
``shuffle``, ...) make exactly the draws of the legacy ``RandomState``
method they stand for, in its order.
"""

# The stages live in one private module per concern; every name is
# re-exported here. A few names are state that the stages read where it is
# defined: the switch that ``_numpy_only()`` sets (``_FORCE_NUMPY``), the
# lengths below which NumPy shuffles and samples (``_SHUFFLE_MIN_ITEMS`` and
# ``_RANDOM_SAMPLE_MIN_DRAWS``) and the compiled module each concern calls
# (``_native``). This package reads and sets them in those modules (see
# ``_Package`` below), so that a value read here is the live one and a value
# set here is the one the stages see.
import sys
import types

from . import _base, _histogram, _metrics, _random, _routing, _rows
from ._base import _aligned, _is_count, _is_f64, _numpy_only, _Stage
from ._rows import (
    _GatherStack,
    _GaussianStack,
    _index,
    _is_plain,
    _no_rows,
    _numpy_gather,
    _numpy_gaussian_stack,
    _numpy_smote_rows,
    _order,
    _positions,
    _row_bytes,
    _smote_parents_usable,
    _SmoteRows,
    _SmoteStack,
    gather_stack,
    gaussian_stack,
    noise_scale,
    smote_rows,
    smote_stack,
)
from ._random import (
    _members,
    _on_legacy_state,
    _P_TOLERANCE,
    _positions_out,
    _RandomSample,
    _Shuffle,
    _weighted_population,
    _WeightedChoice,
    _WeightedChoiceWithoutReplacement,
    choice_without_replacement,
    permutation,
    random_sample_into,
    shuffle,
    weighted_choice,
    weighted_choice_without_replacement,
)
from ._histogram import (
    _check_agg,
    _column_values,
    _compares_as_float64,
    _edges_usable,
    _exact_in_float64,
    _GEOMETRIC_FLOOR,
    _Histogram,
    _HistogramRowWeights,
    _inverse_counts,
    _native_table,
    _numpy_bin_weights,
    _numpy_histogram_row_weights,
    aggregate_weight_vectors,
    histogram,
    histogram_row_weights,
    histogram_weights,
)
from ._metrics import (
    _behaved,
    _ERROR_TERMS,
    _ErrorSums,
    _F64,
    _metric_block_usable,
    _numpy_column_sums,
    _numpy_compensated_add,
    _numpy_error_sums,
    _numpy_squares_sums,
    _SquaresSums,
    _weight_sum,
    _weighted,
    error_sums,
    error_totals,
    squares_sums,
    squares_totals,
)
from ._routing import (
    _AGGREGATIONS,
    _MoeRoute,
    _numpy_moe_route,
    inverse_variance_aggregation,
    mixture_aggregation,
    moe_route,
    simple_aggregation,
)

__all__ = []


def _state(name, *modules):
    """A name of this package that reads ``name`` in ``modules[0]`` and sets it in all."""

    def get(package):
        return getattr(modules[0], name)

    def set(package, value):
        for module in modules:
            setattr(module, name, value)

    return property(get, set)


class _Package(types.ModuleType):
    """This package, with its state names read from and set in their modules."""

    _FORCE_NUMPY = _state("_FORCE_NUMPY", _base)
    _SHUFFLE_MIN_ITEMS = _state("_SHUFFLE_MIN_ITEMS", _random)
    _RANDOM_SAMPLE_MIN_DRAWS = _state("_RANDOM_SAMPLE_MIN_DRAWS", _random)
    _native = _state("_native", _base, _rows, _random, _histogram, _metrics, _routing)


sys.modules[__name__].__class__ = _Package
