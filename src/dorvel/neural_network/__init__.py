"""Multilayer perceptrons whose hidden layers taper linearly."""

from ._linear_scaling_mlp import LinearScalingMLPClassifier, LinearScalingMLPRegressor

__all__ = ["LinearScalingMLPRegressor", "LinearScalingMLPClassifier"]
