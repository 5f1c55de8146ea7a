"""Settings shared by every test, doctest and README example."""

import pytest
from hypothesis import settings
from threadpoolctl import threadpool_limits

# Property tests draw their examples from a fixed seed (derived from each
# test) and keep no example database, so every run, on CI or locally, tries
# the same examples and a failure reproduces.  Each test still sets how many
# examples it runs.  For exploration with fresh random examples and the
# local database, run pytest with ``--hypothesis-profile=explore``.
settings.register_profile("ci", derandomize=True, database=None, deadline=None)
settings.register_profile("explore", deadline=None)
settings.load_profile("ci")


@pytest.fixture(autouse=True, scope="session")
def _one_blas_thread():
    """The test data are tiny: extra BLAS threads only contend for the cores."""
    with threadpool_limits(limits=1):
        yield
