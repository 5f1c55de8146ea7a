"""Settings shared by every test, doctest and README example."""

import faulthandler
import os
import signal
import threading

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


def _fix_the_pool_of_source_constants():
    """Keep derandomized examples independent of what the run imported.

    Besides its built-in edge cases, Hypothesis now and then draws a literal
    read from the source of every project module (not a test, not an
    installed package) found in ``sys.modules``.  That pool is global to the
    process and grows as tests import more of the package, so a derandomized
    test would draw other examples after some test files than alone, or
    after a literal changed in an unrelated module.  While the loaded
    profile derandomizes, the pool is kept empty; an exploring profile keeps
    Hypothesis's own pool.  Versions without such a pool need nothing.
    """
    try:
        from hypothesis.internal.conjecture import providers
        from hypothesis.internal.constants_ast import Constants
    except ImportError:
        return
    discovered = getattr(providers, "_get_local_constants", None)
    if discovered is None:
        return
    no_constants = Constants()

    def local_constants():
        return no_constants if settings.default.derandomize else discovered()

    providers._get_local_constants = local_constants


_fix_the_pool_of_source_constants()


@pytest.fixture(autouse=True, scope="session")
def _one_blas_thread():
    """The test data are tiny: extra BLAS threads only contend for the cores."""
    with threadpool_limits(limits=1):
        yield


# ---------------------------------------------------------------------------
# A cap on the processes a test may start, so that no test can fork freely.
#
# loky and multiprocessing both start their workers through
# ``multiprocessing.process.BaseProcess.start``.  Every test runs with that
# method counting the processes it starts (the ``process_starts`` fixture,
# which a test may also request to read the count) and refusing, with
# ``RuntimeError``, to start more than a pool of every CPU twice over.

_MAX_PROCESS_STARTS = 2 * (os.cpu_count() or 1) + 8


@pytest.fixture(autouse=True)
def process_starts(monkeypatch):
    """The class name of every process the test starts, in order."""
    import multiprocessing.process

    starts = []
    start = multiprocessing.process.BaseProcess.start

    def counted_start(self):
        if len(starts) >= _MAX_PROCESS_STARTS:
            raise RuntimeError(
                f"a test may start at most {_MAX_PROCESS_STARTS} processes"
            )
        starts.append(type(self).__name__)
        start(self)

    monkeypatch.setattr(multiprocessing.process.BaseProcess, "start", counted_start)
    return starts


# ---------------------------------------------------------------------------
# A time limit per test, so that a hang fails fast and names its test.
#
# When a test (setup, call and teardown together) runs past the limit, an
# alarm fails it where the interpreter is, and the run goes on with the next
# test.  A hang that never returns to the interpreter (a loop in compiled
# code) cannot be interrupted that way: at twice the limit, faulthandler
# prints the stack of every thread, the hung test's frame among them, to the
# terminal and ends the run with exit status 1.


class TimeLimitExceeded(BaseException):
    """Raised in a test that runs past the time limit (not an ``Exception``,
    so that no ``except Exception`` in the code under test swallows it)."""


def pytest_addoption(parser):
    parser.addini(
        "test_time_limit",
        "seconds a test may run before it fails; 0 disables the limit",
        default="60",
    )


def pytest_configure(config):
    # The terminal's stderr, duplicated before output capture redirects
    # descriptor 2 during the tests: the hard stop must reach the terminal.
    config._dorvel_stderr = os.fdopen(os.dup(2), "w")


def pytest_unconfigure(config):
    stream = getattr(config, "_dorvel_stderr", None)
    if stream is not None:
        stream.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    limit = float(item.config.getini("test_time_limit"))
    if limit <= 0 or threading.current_thread() is not threading.main_thread():
        yield
        return

    def expire(signum, frame):
        raise TimeLimitExceeded(f"{item.nodeid} ran longer than its {limit:g} s time limit")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, limit)
    faulthandler.dump_traceback_later(2 * limit, exit=True, file=item.config._dorvel_stderr)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
