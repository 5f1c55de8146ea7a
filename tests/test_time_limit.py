"""The suite's per-test time limit turns a hang into a failure that names the test."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

HANGS = textwrap.dedent(
    """
    import signal
    import time

    def test_loops_forever():
        while True:
            time.sleep(0.01)

    def test_after_the_hang():
        pass

    def test_swallows_exceptions_around_a_hang():
        try:
            while True:
                time.sleep(0.01)
        except Exception:
            pass

    def test_sleeps_with_no_alarm_pending():
        time.sleep(0.3)
        assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)

    def test_never_returns_to_the_interpreter():
        # The alarm is blocked, as it is in effect while compiled code loops.
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
        time.sleep(60)

    def test_not_reached():
        pass
    """
)


@pytest.fixture
def run_hangs(tmp_path):
    (tmp_path / "test_hangs.py").write_text(HANGS)

    def run(*selection, limit=1):
        return subprocess.run(
            [sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider",
             "-o", f"test_time_limit={limit}", "-rf", *selection],
            cwd=tmp_path, env={"PYTHONPATH": str(ROOT), "PATH": ""},
            capture_output=True, text=True, timeout=120,
        )

    return run


def test_a_hang_fails_with_its_name_and_the_run_goes_on(run_hangs):
    result = run_hangs("test_hangs.py::test_loops_forever", "test_hangs.py::test_after_the_hang")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "test_hangs.py::test_loops_forever ran longer than its 1 s time limit" in result.stdout
    assert "1 failed, 1 passed" in result.stdout


def test_a_hang_inside_except_exception_still_fails(run_hangs):
    # The code under test cannot swallow the time limit.
    result = run_hangs("test_hangs.py::test_swallows_exceptions_around_a_hang")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "test_swallows_exceptions_around_a_hang ran longer than its 1 s time limit" in result.stdout
    assert "1 failed" in result.stdout


def test_a_limit_of_zero_disables_the_limit(run_hangs):
    result = run_hangs("test_hangs.py::test_sleeps_with_no_alarm_pending", limit=0)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout


def test_an_unresponsive_hang_ends_the_run_showing_its_test(run_hangs):
    result = run_hangs(
        "test_hangs.py::test_never_returns_to_the_interpreter", "test_hangs.py::test_not_reached"
    )
    assert result.returncode == 1, result.stdout + result.stderr
    assert "in test_never_returns_to_the_interpreter" in result.stderr
    assert "passed" not in result.stdout
