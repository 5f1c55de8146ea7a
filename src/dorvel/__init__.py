"""Scikit-learn-style estimators for tabular machine learning.

Subpackages are imported explicitly: ``dorvel.augmentation``,
``dorvel.metrics``, ``dorvel.ensemble``, ``dorvel.neural_network`` and
``dorvel.preprocessing``.
"""

from ._version import __version__
