"""Ensembles of regressors: a mixture of experts and a voting regressor."""

from ._mixture_of_experts import MixtureOfExpertsRegressor
from ._voting import VotingRegressor

__all__ = ["VotingRegressor", "MixtureOfExpertsRegressor"]
