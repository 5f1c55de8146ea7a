"""Job counts: one rule for every ``n_jobs``, checked without starting anything.

Every estimator and function that takes ``n_jobs`` takes None, negative
counts and 1 ... 500,000, and refuses larger counts by name before any
work.  The check is arithmetic on the count: it runs no joblib batch and
starts, resizes or asks no worker pool, so a refused count starts nothing
and a taken one starts only what the work itself starts.  When ``n_jobs``
is None, the count joblib's configuration sets is checked by the same rule.
"""

import os
import re

import joblib
import numpy as np
import pytest
from joblib import parallel_backend, parallel_config
from joblib.parallel import ParallelBackendBase
from sklearn.linear_model import BayesianRidge, LinearRegression
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from dorvel._validation import _MAX_JOBS, _check_job_count
from dorvel.augmentation import (
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
    smote_augment,
)
from dorvel.ensemble import MixtureOfExpertsRegressor, VotingRegressor

_REFUSED = re.escape(" is too large: more jobs than joblib can start (at most 500000)")

# With JOBLIB_MULTIPROCESSING=0, joblib runs every batch in the caller.
NEEDS_PROCESSES = pytest.mark.skipif(
    os.environ.get("JOBLIB_MULTIPROCESSING") == "0", reason="joblib starts no processes here"
)

# ``process_starts`` (see conftest.py) lists the processes a test starts.


@pytest.fixture
def joblib_runs(monkeypatch):
    """The ``n_jobs`` of every ``joblib.Parallel`` run (scikit-learn's included)."""
    runs = []
    call = joblib.Parallel.__call__

    def counted_call(self, iterable):
        runs.append(self.n_jobs)
        return call(self, iterable)

    monkeypatch.setattr(joblib.Parallel, "__call__", counted_call)
    return runs


def _data(n=30, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.uniform(-2, 2, size=(n, 3))
    return X, X @ [1.0, -2.0, 0.5] + 0.1 * rng.normal(size=n)


# Every place that checks a job count.  Each entry builds what it needs
# (fitting with n_jobs=None where the step needs a fitted estimator) and
# returns the step, a function of the job count.


def _voting_fit():
    X, y = _data()
    est = VotingRegressor(
        [("lin", LinearRegression()), ("tree", DecisionTreeRegressor(random_state=0))]
    )
    return lambda n_jobs: est.set_params(n_jobs=n_jobs).fit(X, y)


def _moe(X, y, **params):
    return MixtureOfExpertsRegressor(
        BayesianRidge(), n_estimators=2, n_clusters=2, random_state=0, **params
    )


def _moe_fit(split):
    def build():
        X, y = _data()
        est = _moe(X, y, split=split).fit(X, y)
        return lambda n_jobs: est.set_params(n_jobs=n_jobs).fit(X, y)

    return build


def _moe_predict(routing):
    def build():
        X, y = _data()
        est = _moe(X, y, split="kmeans", routing=routing).fit(X, y)
        return lambda n_jobs: est.set_params(n_jobs=n_jobs).predict(X)

    return build


def _smote(algorithm):
    def build():
        X, y = _data()
        return lambda n_jobs: smote_augment(
            X, y, factor=2.0, algorithm=algorithm, n_jobs=n_jobs, random_state=0
        )

    return build


def _smote_regressor():
    X, y = _data()
    est = SMOTEAugmentedRegressor(LinearRegression(), factor=2.0, random_state=0).fit(X, y)
    return lambda n_jobs: est.set_params(n_jobs=n_jobs).fit(X, y)


def _smote_classifier():
    X, y = _data()
    y = (y > 0).astype(int)
    est = SMOTEAugmentedClassifier(
        DecisionTreeClassifier(random_state=0), factor=2.0, random_state=0
    ).fit(X, y)
    return lambda n_jobs: est.set_params(n_jobs=n_jobs).fit(X, y)


PLACES = {
    "VotingRegressor.fit": _voting_fit,
    "MixtureOfExpertsRegressor.fit-random": _moe_fit("random"),
    "MixtureOfExpertsRegressor.fit-kmeans": _moe_fit("kmeans"),
    "MixtureOfExpertsRegressor.predict-confidence": _moe_predict("confidence"),
    "MixtureOfExpertsRegressor.predict-distance": _moe_predict("distance"),
    **{f"smote_augment-{a}": _smote(a) for a in ("auto", "ball_tree", "kd_tree", "brute")},
    "SMOTEAugmentedRegressor.fit": _smote_regressor,
    "SMOTEAugmentedClassifier.fit": _smote_classifier,
}

# The places whose work can run under the multiprocessing backend (the
# mixture of experts hands joblib local functions, which it cannot pickle).
PICKLABLE = [name for name in PLACES if not name.startswith("MixtureOfExperts")]


class NoWorkers(ParallelBackendBase):
    """A backend that takes any job count, starts nothing and runs no task;
    every question it is asked is recorded in ``asked``."""

    asked = []

    def effective_n_jobs(self, n_jobs):
        self.asked.append(("effective_n_jobs", n_jobs))
        return n_jobs

    def configure(self, n_jobs=1, parallel=None, **backend_args):
        self.asked.append(("configure", n_jobs))
        return super().configure(n_jobs=n_jobs, parallel=parallel, **backend_args)

    def submit(self, func, callback=None):  # pragma: no cover - no task is given
        raise AssertionError("the batch is empty")

    apply_async = submit


def test_the_most_jobs_is_what_joblib_dispatches():
    # joblib dispatches 2 * n_jobs batches ahead and refuses a dispatch count
    # above 1,000,000: the installed joblib says which counts it takes.
    with parallel_config(backend=NoWorkers()):
        assert joblib.Parallel(n_jobs=_MAX_JOBS)(iter(())) == []
        try:
            joblib.Parallel(n_jobs=10**7)(iter(()))
        except ValueError:
            pass
        else:
            pytest.skip(f"joblib {joblib.__version__} sets no limit on the count")
        with pytest.raises(ValueError, match="is too large"):
            joblib.Parallel(n_jobs=_MAX_JOBS + 1)(iter(()))


@pytest.mark.parametrize(
    "configured, refused",
    [
        (None, False),
        (500_000, False),
        (500_000.5, False),  # joblib runs int(500_000.5) jobs
        (-600_000, False),
        # no count above the limit: joblib's to report when the work runs
        (0, False),
        ("many", False),
        (float("nan"), False),
        (500_001, True),
        (500_001.0, True),
        (np.int64(600_000), True),
        (float("inf"), True),
        (10**400, True),
    ],
    ids=repr,
)
def test_the_configured_count_is_read_without_asking_the_backend(configured, refused):
    backend = NoWorkers()
    backend.asked = []
    with parallel_config(backend=backend, n_jobs=configured):
        if refused:
            with pytest.raises(ValueError, match="^n_jobs=None runs joblib's configured count, "):
                _check_job_count(None)
        else:
            assert _check_job_count(None) is None
        # an explicit count leaves the configured one aside
        assert _check_job_count(2) == 2
    assert backend.asked == []


def test_a_configured_count_is_shown_as_its_integer():
    with parallel_config(backend="sequential", n_jobs=np.int64(600_000)):
        with pytest.raises(ValueError, match="^n_jobs=None runs joblib's configured count, "
                           "600000, which" + _REFUSED + "$"):
            _check_job_count(None)


@pytest.mark.parametrize("ask", ["n_jobs", "parallel_config"])
@pytest.mark.parametrize("scenario", ["default backend", "loky pool up", "multiprocessing"])
@pytest.mark.parametrize("place", PLACES)
def test_a_refused_count_starts_nothing(place, scenario, ask, process_starts, joblib_runs):
    step = PLACES[place]()
    if scenario == "loky pool up":
        # ordinary fits leave loky's shared pool of workers up, around a
        # refused count
        fit = _voting_fit()
        fit(-1)
        with pytest.raises(ValueError):
            fit(1_000_001)
        fit(-1)
    config = {"backend": "multiprocessing"} if scenario == "multiprocessing" else {}
    if ask == "n_jobs":
        n_jobs, shown = 600_000, "600000"
    else:
        config["n_jobs"], n_jobs = 600_000, None
        shown = "None runs joblib's configured count, 600000, which"
    process_starts.clear()
    joblib_runs.clear()
    with parallel_config(**config):
        with pytest.raises(ValueError, match="^n_jobs=" + re.escape(shown) + _REFUSED):
            step(n_jobs)
    assert process_starts == []
    assert joblib_runs == []


@pytest.mark.parametrize("place", PLACES)
def test_a_taken_count_runs_joblib_no_more_than_none(place, joblib_runs):
    step = PLACES[place]()
    with parallel_config(backend="threading"):
        joblib_runs.clear()
        step(None)
        with_none = len(joblib_runs)
        joblib_runs.clear()
        step(2)
    assert len(joblib_runs) == with_none


@NEEDS_PROCESSES
@pytest.mark.parametrize("place", PICKLABLE)
def test_a_taken_count_starts_only_the_work_s_processes(place, process_starts, joblib_runs):
    # Under the multiprocessing backend every run of two jobs starts a pool
    # of two processes; the check adds none (the brute neighbour search runs
    # no joblib work, so it starts nothing at all).
    step = PLACES[place]()
    with parallel_config(backend="threading"):
        joblib_runs.clear()
        step(None)
    work_runs = len(joblib_runs)
    process_starts.clear()
    with parallel_config(backend="multiprocessing"):
        step(2)
    assert len(process_starts) == 2 * work_runs
    if place == "smote_augment-brute":
        assert process_starts == []


@pytest.mark.parametrize(
    "configure",
    [
        lambda: parallel_config(n_jobs=500_001),
        lambda: parallel_config(backend="threading", n_jobs=500_001),
        lambda: parallel_backend("threading", n_jobs=500_001),
        lambda: parallel_config(n_jobs=float("inf")),
    ],
    ids=["parallel_config", "threading", "parallel_backend", "inf"],
)
@pytest.mark.parametrize("split", ["random", "kmeans"])
def test_a_configured_count_is_refused_and_the_mixture_keeps_its_fit(configure, split):
    X, y = _data()
    est = _moe(X, y, split=split).fit(X, y)
    before = est.predict(X, return_std=True)
    state = dict(vars(est))
    with configure():
        with pytest.raises(ValueError, match="^n_jobs=None runs joblib's configured count, "):
            est.fit(X[:20], y[:20])
        with pytest.raises(ValueError, match="^n_jobs=None runs joblib's configured count, "):
            est.predict(X)
        # a count given explicitly is what the work runs: the configured
        # one does not matter then
        est.set_params(n_jobs=1)
        np.testing.assert_array_equal(est.predict(X), before[0])
    est.set_params(n_jobs=None)
    assert vars(est).keys() == state.keys()
    for name, value in state.items():
        if name.endswith("_"):
            assert vars(est)[name] is value, name
    for got, want in zip(est.predict(X, return_std=True), before):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("place", PLACES)
def test_configured_counts_within_the_rule_are_taken(place):
    # The sequential backend runs any count without starting a worker (the
    # random split names the threading backend, which would start 500,000
    # threads, so it takes a negative count instead); an explicit count
    # leaves the configured one aside.
    counts = [-500_000] if place.endswith("fit-random") else [500_000, 500_000.5]
    step = PLACES[place]()
    for configured in counts:
        with parallel_config(backend="sequential", n_jobs=configured):
            step(None)
    with parallel_config(backend="sequential", n_jobs=500_001):
        step(1)


@pytest.mark.parametrize("place", [name for name in PLACES if name != "smote_augment-brute"])
@pytest.mark.parametrize(
    "config, n_jobs, fault",
    [
        # a malformed size for loky's memory mapping
        (dict(backend="loky", max_nbytes="10X"), 2, "10X"),
        # a configured count that is no count above the limit
        (dict(backend="sequential", n_jobs=0), None, "n_jobs == 0 in Parallel has no meaning"),
    ],
    ids=["max_nbytes", "configured 0"],
)
def test_faults_of_joblib_s_configuration_are_joblib_s_to_report(place, config, n_jobs, fault):
    # joblib refuses them when the work starts, under its own message: none
    # is reported as a fault of the job count
    step = PLACES[place]()
    with parallel_config(**config):
        with pytest.raises(Exception) as info:
            step(n_jobs)
    error = info.value
    messages = [str(error), str(error.__cause__ or ""), str(error.__context__ or "")]
    assert any(fault in message for message in messages)
    assert not any("more jobs than joblib can start" in message for message in messages)
