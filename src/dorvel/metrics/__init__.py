"""Regression metrics in log space, the fraction of variance unexplained, and
scorers that balance categories of the input."""

from ._balanced_scorer import make_categorical_balanced_scorer
from ._fvu import (
    fraction_of_variance_unexplained,
    log10_fraction_of_variance_unexplained,
    log_fraction_of_variance_unexplained,
)
from ._log_metrics import (
    log10_r2_score,
    log_r2_score,
    mean_absolute_log10_error,
    mean_absolute_log_error,
    mean_absolute_percentage_log10_error,
    mean_absolute_percentage_log_error,
    mean_squared_log10_error,
    mean_squared_log_error,
    root_mean_squared_log10_error,
    root_mean_squared_log_error,
)

__all__ = [
    "mean_absolute_log_error",
    "mean_squared_log_error",
    "mean_absolute_percentage_log_error",
    "log_r2_score",
    "root_mean_squared_log_error",
    "mean_absolute_log10_error",
    "mean_squared_log10_error",
    "mean_absolute_percentage_log10_error",
    "log10_r2_score",
    "root_mean_squared_log10_error",
    "fraction_of_variance_unexplained",
    "log_fraction_of_variance_unexplained",
    "log10_fraction_of_variance_unexplained",
    "make_categorical_balanced_scorer",
]
