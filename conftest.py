"""Settings shared by every test, doctest and README example."""

import pytest
from threadpoolctl import threadpool_limits


@pytest.fixture(autouse=True, scope="session")
def _one_blas_thread():
    """The test data are tiny: extra BLAS threads only contend for the cores."""
    with threadpool_limits(limits=1):
        yield
