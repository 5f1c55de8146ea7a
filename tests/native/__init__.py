"""Tests of the compiled core and its stages, one module per concern.

A package, so that its modules and conftest do not clash with the
modules of the same names in the other test folders.
"""
