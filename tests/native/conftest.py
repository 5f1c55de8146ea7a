"""Fixtures shared by the tests of the compiled kernels."""

import pytest

from .kernel_checks import _Spy


@pytest.fixture
def spy(monkeypatch):
    spy = _Spy()
    spy.install(monkeypatch)
    return spy
