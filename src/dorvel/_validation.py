"""Parameter checks shared by the estimators of several subpackages.

Every estimator and function that takes ``n_jobs`` checks it with
:func:`_check_job_count` before any work: one rule, plain arithmetic on the
count, says which job counts are taken, so that a refused count changes
nothing and starts nothing.  The conversions of the other parameters name
what they refuse through the helpers here, and the fits that must leave an
earlier fit whole undo a failure with :func:`_attributes_kept_on_failure`.
"""

import contextlib
import math
import numbers
import reprlib

import numpy as np
from joblib.parallel import get_active_backend
from sklearn.utils._param_validation import Interval

# The most jobs any ``n_jobs`` may ask for.  joblib dispatches twice the job
# count ahead (``pre_dispatch="2*n_jobs"``) and refuses a dispatch count above
# 1,000,000 ("Numeric literal 1000002 is too large, max is 1000000", from
# joblib 1.6 on): 500,000 jobs are the most every supported joblib takes.
_MAX_JOBS = 500_000


def _shown(value):
    """A short ``repr`` of ``value`` for an error message."""
    return reprlib.repr(value)


def _same_kind(exc, message):
    """A new error of the kind of ``exc`` (``TypeError`` or ``ValueError``)
    saying ``message``: a conversion's refusal, reported under the name of
    what was converted."""
    return (TypeError if isinstance(exc, TypeError) else ValueError)(message)


def _real_operand(name, value):
    """``value`` to compute with as a real number, or ``TypeError`` naming it.

    A real number (Python's or NumPy's, a fraction) comes back as it is, so
    that what is computed with it stays as it was; any other value with a
    float value (a NumPy bool, a decimal, a 0-dimensional array) comes back
    as that float.  Strings, complex numbers, arrays of one dimension or
    more, None and other objects are refused.
    """
    if isinstance(value, numbers.Real):
        return value
    if not (
        isinstance(value, (str, bytes)) or np.ndim(value) != 0 or np.iscomplexobj(value)
    ):
        try:
            return float(value)
        except (TypeError, ValueError):
            pass
    raise TypeError(f"{name} must be a real number, got {value!r}")


def _is_option(value, options):
    """Whether ``value`` is one of the strings ``options``, compared exactly.

    A value that is not a string (an array, a list) never is one, and is
    compared without error.
    """
    return isinstance(value, str) and value in options


class _RealInterval(Interval):
    """scikit-learn's ``Interval``, also for fractions.

    ``Interval`` tests every value that is not an integer for NaN with
    ``np.isnan``, which raises ``TypeError`` on a ``Fraction``.  A rational
    number is never NaN: it is compared with the bounds as it is, exactly,
    so that it is taken as the number it is, or refused with the message of
    the interval.  Every other value is tested as ``Interval`` tests it.
    """

    def __contains__(self, val):
        if isinstance(val, numbers.Rational) and not isinstance(val, numbers.Integral):
            left = -math.inf if self.left is None else self.left
            right = math.inf if self.right is None else self.right
            above = val >= left if self.closed in ("left", "both") else val > left
            below = val <= right if self.closed in ("right", "both") else val < right
            return above and below
        return super().__contains__(val)


# Weights count only by their ratios.  They are used as they are while the
# largest of them lies in [2**-64, 2**64]: their sums and their products with
# the values they weigh then stay finite and clear of underflow.  Others are
# first scaled by a power of two (:func:`_weight_exponent`), which is exact
# and changes no weighted mean.
_WEIGHT_LOW = 2.0**-64
_WEIGHT_HIGH = 2.0**64


def _weight_exponent(top):
    """The power of two that brings ``top``, the largest weight, into [0.5, 1).

    0 (no scaling) when ``top`` already lies in ``[_WEIGHT_LOW,
    _WEIGHT_HIGH]``, and when it is zero, infinite or NaN, which no scaling
    mends.
    """
    top = float(top)
    if not 0.0 < top < math.inf or _WEIGHT_LOW <= top <= _WEIGHT_HIGH:
        return 0
    return math.frexp(top)[1]


@contextlib.contextmanager
def _attributes_kept_on_failure(obj):
    """Put every attribute of ``obj`` back as it was when the block raises.

    The estimators that must leave an earlier fit whole when a new one
    fails run their ``fit`` inside this block; whatever the failing fit
    set, replaced or removed is undone before the error propagates.
    """
    earlier = dict(vars(obj))
    try:
        yield
    except BaseException:
        state = vars(obj)
        state.clear()
        state.update(earlier)
        raise


def _as_float(value):
    """``float(value)``, or the infinity of its sign beyond the float range."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def _text(fmt, value):
    """``fmt % value`` for a message, where ``%`` cannot show the value itself.

    ``"%d"`` of an infinity and ``"%f"`` of an integer beyond the float range
    give the infinity ("-inf"); an integer with more digits than Python
    converts to text gives "<N-digit integer>".
    """
    try:
        return fmt % value
    except OverflowError:
        return str(_as_float(value))
    except ValueError:
        if not isinstance(value, numbers.Integral):
            raise
        magnitude = abs(int(value))
        digits = math.floor(math.log10(magnitude)) + 1  # may be one off
        if 10 ** (digits - 1) > magnitude:
            digits -= 1
        elif 10**digits <= magnitude:
            digits += 1
        return "<%d-digit %sinteger>" % (digits, "negative " if value < 0 else "")


def _too_many_jobs(count):
    """The ``ValueError`` for a job count above ``_MAX_JOBS``, described by
    ``count``."""
    return ValueError(
        "%s is too large: more jobs than joblib can start (at most %d)"
        % (count, _MAX_JOBS)
    )


def _check_n_jobs(n_jobs):
    """The job count ``n_jobs`` as None or a plain int, or an error naming it.

    The limits every ``n_jobs`` parameter of the package shares.  None
    leaves the choice to joblib (one job unless a ``parallel_config`` says
    otherwise).  A positive integer asks for that many jobs, a negative one
    counts back from the number of CPUs as joblib does (-1 uses them all,
    -2 all but one, and those below minus the number of CPUs run one job).
    A bool, Python's or NumPy's, counts as the integer it stands for, and a
    float or fraction with an integral value (``2.0``) as that integer, here
    (where an estimator hands ``n_jobs`` on unchanged, what receives it may
    refuse a float itself).

    Refused before any work, so that a failing call changes nothing:

    - 0 (or False), which asks for no job at all (``ValueError``);
    - counts above 500,000, more jobs than joblib can dispatch
      (``ValueError``);
    - infinities and NaN (``ValueError``);
    - real numbers that are not whole, such as 2.5 or 1/3, which joblib
      would truncate, to 0 for those below 1 (``ValueError``);
    - anything else: strings, arrays, complex or decimal numbers
      (``TypeError``).

    Parameters
    ----------
    n_jobs : int, float, None or object
        The value given for ``n_jobs``.

    Returns
    -------
    n_jobs : int or None
        ``n_jobs`` as a plain int (None stays None).

    Raises
    ------
    ValueError
        For the numbers refused above.
    TypeError
        For a value that is neither None nor a real number.
    """
    if n_jobs is None:
        return None
    if isinstance(n_jobs, (numbers.Integral, np.bool_)):
        count = int(n_jobs)
    elif isinstance(n_jobs, numbers.Real):
        try:
            count = math.floor(n_jobs)
        except (OverflowError, ValueError):  # an infinity, NaN
            raise ValueError(f"n_jobs must be finite, got {n_jobs}") from None
        if count != n_jobs:
            raise ValueError(f"n_jobs must be an integer, got {n_jobs!r}")
    else:
        raise TypeError(f"n_jobs must be an integer or None, got {n_jobs!r}")
    if count == 0:
        raise ValueError(f"n_jobs must be a non-zero integer or None, got {n_jobs!r}")
    if count > _MAX_JOBS:
        if isinstance(n_jobs, (numbers.Integral, np.bool_)):
            raise _too_many_jobs("n_jobs=" + _text("%d", count))
        raise _too_many_jobs("n_jobs=%r" % (n_jobs,))
    return count


def _check_configured_job_count():
    """Refuse the job count joblib's active configuration sets, when too large.

    ``joblib.Parallel(n_jobs=None)`` runs the count that the innermost
    ``joblib.parallel_config`` (or ``parallel_backend``) sets, if any.  That
    count is read from the configuration, without asking the backend
    anything, and refused by the rule of :func:`_check_n_jobs` when it is a
    real number that runs more than 500,000 jobs (joblib truncates it to an
    int: 500,000.5 runs 500,000).  Whatever else the configuration holds, a
    count that is no number included, is joblib's to report when the work
    runs.

    Raises
    ------
    ValueError
        Naming ``n_jobs`` and the configuration, for a configured count
        of 500,001 or more.
    """
    configured = get_active_backend()[1]
    if isinstance(configured, numbers.Real) and configured >= _MAX_JOBS + 1:
        if isinstance(configured, numbers.Integral):
            shown = _text("%d", configured)
        else:
            shown = _shown(configured)
        raise _too_many_jobs("n_jobs=None runs joblib's configured count, %s, which" % shown)


def _check_job_count(n_jobs):
    """The job count ``n_jobs`` as None or a plain int, if it is taken.

    The one check of every job count the package hands to joblib, or to
    scikit-learn code that hands it on to joblib, made before any state
    changes so that a refused count changes nothing: :func:`_check_n_jobs`
    (whose result it returns, and whose errors it raises), and, for None,
    :func:`_check_configured_job_count`.  It is arithmetic on the count:
    no joblib work runs, and no process, thread or pool is started or
    resized, whatever the backend.
    """
    count = _check_n_jobs(n_jobs)
    if count is None:
        _check_configured_job_count()
    return count
