"""Valid calls give exactly the outputs recorded from an earlier release.

``recorded_outputs.npz`` holds the results of the calls below (rows,
targets, weights, and what a wrapped estimator was fitted with), recorded
before the input checks and the weight rules were gathered in one place.
Every array must come back with the same values, dtype and shape, and every
None as None: the same draws in the same order.

Run this module as a script to record the outputs again.
"""

import warnings
from pathlib import Path

import numpy as np
import pytest

from dorvel import _native
from dorvel._kernels import _random
from dorvel.augmentation import (
    CategoryBalanceAugmentedClassifier,
    CategoryBalanceAugmentedRegressor,
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    HistogramAugmentedClassifier,
    HistogramAugmentedRegressor,
    ResampleAugmentedClassifier,
    ResampleAugmentedRegressor,
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
    category_balance_augment,
    gaussian_augment,
    histogram_augment,
    resample_augment,
    smote_augment,
)

RECORDED = Path(__file__).with_name("recorded_outputs.npz")
SEEDS = (0, 7)


def _data():
    rng = np.random.RandomState(42)
    X = rng.normal(size=(12, 3))
    X[:, 0] = np.repeat([0.0, 1.0, 2.0], [6, 4, 2])  # grouping column
    y = X[:, 1] * 2.0 + rng.normal(size=12)
    y2 = np.column_stack([y, -y])
    w = rng.uniform(0.5, 2.0, size=12)
    labels = np.array([0, 1] * 4 + [2] * 4)
    return X, y, y2, w, labels


def _function_cases():
    X, y, y2, w, _ = _data()
    Xi = np.round(X * 10).astype(np.int64)
    return {
        "gauss_grow_noise": lambda s: gaussian_augment(
            X, y, factor=2.5, X_std=0.1, y_std=0.2, random_state=s),
        "gauss_grow_rel_w": lambda s: gaussian_augment(
            Xi, y2, factor=1.75, sample_weight=w, X_std=0.3, rel_std=True,
            random_state=s),
        "gauss_grow_consume": lambda s: gaussian_augment(
            X, y, factor=3.0, sample_weight=w, sample_weight_mode="consume",
            shuffle=False, random_state=s),
        "gauss_shrink_w": lambda s: gaussian_augment(
            X, y, factor=0.5, sample_weight=w, random_state=s),
        "gauss_same_w": lambda s: gaussian_augment(
            X, y, factor=1.0, sample_weight=list(w), random_state=s),
        "smote_grow": lambda s: smote_augment(
            X, y, factor=2.5, k_neighbors=3, random_state=s),
        "smote_extra_w": lambda s: smote_augment(
            X, y2, factor=2.0, extrapolation=0.2, random_state=s,
            sample_weight=w),
        "smote_consume_dw": lambda s: smote_augment(
            Xi, y, factor=1.5, distance_weights=[1.0, 0.5, 2.0],
            random_state=s, sample_weight=w, sample_weight_mode="Consume"),
        "smote_same_w": lambda s: smote_augment(
            X, y, factor=1.0, random_state=s, sample_weight=w),
        "hist_grow_y": lambda s: histogram_augment(
            X, y, n_bins=3, factor=2.5, random_state=s, sample_weight=w),
        "hist_shrink_xy": lambda s: histogram_augment(
            X, y2, n_bins=4, factor=0.5, target="xy", agg="mean",
            random_state=s),
        "hist_generate_x": lambda s: histogram_augment(
            X, y, factor=2.0, target="X", x_bins=3, agg="max",
            sample_weight=w, sample_weight_mode="generate", random_state=s),
        "hist_generate_shrink": lambda s: histogram_augment(
            X, y, factor=0.75, smoothing_coeff=0.0, y_bins=[-9.0, 0.0, 9.0],
            sample_weight_mode="GENERATE", random_state=s),
        "hist_same_w": lambda s: histogram_augment(
            X, y, factor=1.0, sample_weight=w, random_state=s),
        "resample_grow_w": lambda s: resample_augment(
            X, y, factor=2.5, sample_weight=w, random_state=s),
        "resample_shrink_consume": lambda s: resample_augment(
            X, y2, factor=0.5, sample_weight=w, sample_weight_mode="consume",
            random_state=s),
        "resample_same": lambda s: resample_augment(
            X, y, factor=1.0, sample_weight=w, random_state=s),
        "category_pass": lambda s: category_balance_augment(
            X, y, columns=0, random_state=s),
        "category_pass_two": lambda s: category_balance_augment(
            X, y2, columns=[0, 2], balance_strength=0.5, random_state=s),
        "category_generate_w": lambda s: category_balance_augment(
            X, y, columns=[0], balance_strength=1.5, sample_weight=w,
            sample_weight_mode="generate", random_state=s),
    }


def _estimator_cases(recorder, recorder_classifier):
    """Meta-estimators around recording doubles, with their training data."""
    X, y, y2, w, labels = _data()
    reg, clf = recorder(), recorder_classifier()
    return {
        "GaussianReg": (GaussianAugmentedRegressor(
            reg, factor=2.0, X_std=0.1, y_std=0.1), X, y2, w),
        "GaussianClf": (GaussianAugmentedClassifier(
            clf, factor=1.5, sample_weight_mode="consume"), X, labels, w),
        "SMOTEReg": (SMOTEAugmentedRegressor(
            reg, factor=2.0, k_neighbors=3, extrapolation=0.1), X, y, w),
        "SMOTEClf": (SMOTEAugmentedClassifier(
            clf, factor=2.5, k_neighbors=2), X, labels, w),
        "SMOTEClfConsume": (SMOTEAugmentedClassifier(
            clf, factor=2.0, sample_weight_mode="consume"), X, labels, w),
        "HistReg": (HistogramAugmentedRegressor(
            reg, n_bins=3, factor=3.0, target="xy"), X, y, w),
        "HistClf": (HistogramAugmentedClassifier(
            clf, factor=2.0, sample_weight_mode="generate"), X, labels, w),
        "ResampleReg": (ResampleAugmentedRegressor(
            reg, factor=0.75, sample_weight_mode="consume"), X, y, w),
        "ResampleClf": (ResampleAugmentedClassifier(clf, factor=2.0), X, labels, w),
        "CategoryReg": (CategoryBalanceAugmentedRegressor(
            reg, columns=[0], sample_weight_mode="generate"), X, y, w),
        "CategoryClf": (CategoryBalanceAugmentedClassifier(
            clf, columns=0), X, labels, None),
    }


def _fit_outputs(meta, X, y, w, seed):
    meta.set_params(random_state=seed)
    inner = meta.fit(X, y, sample_weight=w).estimator_
    return inner.X_, inner.y_, inner.sample_weight_


def _calls(recorder, recorder_classifier):
    """Every case and seed, keyed ``(case, seed)``: a call giving its outputs."""
    calls = {}
    for name, call in _function_cases().items():
        for seed in SEEDS:
            calls[(name, seed)] = lambda call=call, seed=seed: call(seed)
    estimators = _estimator_cases(recorder, recorder_classifier)
    for name, (meta, X, y, w) in estimators.items():
        for seed in SEEDS:
            calls[(name, seed)] = lambda args=(meta, X, y, w), seed=seed: _fit_outputs(*args, seed)
    return calls


def _outputs(recorder, recorder_classifier):
    """The outputs of every case and seed, keyed ``(case, seed)``."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {key: call() for key, call in _calls(recorder, recorder_classifier).items()}


def _key(name, seed, i):
    return f"{name}/{seed}/{i}"


def _record():
    from conftest import Recorder, RecorderClassifier

    arrays = {}
    for (name, seed), triple in _outputs(Recorder, RecorderClassifier).items():
        for i, value in enumerate(triple):
            if value is not None:
                arrays[_key(name, seed, i)] = np.asarray(value)
    np.savez_compressed(RECORDED, **arrays)


@pytest.fixture(scope="module")
def recorded():
    with np.load(RECORDED) as data:
        return {key: data[key] for key in data.files}


@pytest.fixture(scope="module")
def outputs(recorder, recorder_classifier):
    return _outputs(recorder, recorder_classifier)


CASE_NAMES = list(_function_cases()) + [
    "GaussianReg", "GaussianClf", "SMOTEReg", "SMOTEClf", "SMOTEClfConsume",
    "HistReg", "HistClf", "ResampleReg", "ResampleClf", "CategoryReg", "CategoryClf",
]


def test_every_case_is_checked(recorder, recorder_classifier):
    estimators = _estimator_cases(recorder, recorder_classifier)
    assert CASE_NAMES == list(_function_cases()) + list(estimators)


@pytest.fixture(scope="module")
def outputs_compiled_shuffle(recorder, recorder_classifier):
    """The outputs with every shuffle of an index array made by the compiled kernel.

    Returns the outputs and the names of the cases that ran the kernel.
    """
    shuffled = set()
    kernel = _native.legacy_shuffle

    def legacy_shuffle(*args):
        shuffled.add(name)
        return kernel(*args)

    out = {}
    with pytest.MonkeyPatch.context() as mp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mp.setattr(_random, "_SHUFFLE_MIN_ITEMS", 0)
        mp.setattr(_native, "legacy_shuffle", legacy_shuffle)
        for (name, seed), call in _calls(recorder, recorder_classifier).items():
            out[(name, seed)] = call()
    return out, shuffled


# The cases that draw no permutation (no shuffle, or weights generated for
# the rows in their order).
UNSHUFFLED = {
    "gauss_grow_consume", "hist_generate_x", "hist_generate_shrink", "category_generate_w",
    "HistClf", "CategoryReg",
}


def test_every_shuffle_can_run_compiled(outputs_compiled_shuffle):
    assert outputs_compiled_shuffle[1] == set(CASE_NAMES) - UNSHUFFLED


def test_draws_by_probability_run_compiled(recorder, recorder_classifier, monkeypatch):
    # The paths that draw rows by probability make the legacy generator's
    # draws through the compiled kernels, with replacement (weighted_draws)
    # and without (new_draws after weighted_draws); their outputs are checked
    # against the recording below.
    reached = {"weighted_draws": set(), "new_draws": set()}
    for kernel_name, names in reached.items():
        kernel = getattr(_native, kernel_name)

        def spy(*args, kernel=kernel, names=names):
            names.add(name)
            return kernel(*args)

        monkeypatch.setattr(_native, kernel_name, spy)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for (name, seed), call in _calls(recorder, recorder_classifier).items():
            call()
    without = {"hist_shrink_xy", "resample_shrink_consume", "ResampleReg"}
    assert reached["new_draws"] == without
    assert reached["weighted_draws"] == without | {
        "hist_grow_y", "HistReg", "gauss_grow_consume", "GaussianClf", "smote_consume_dw",
        "SMOTEClfConsume",
    }


@pytest.mark.parametrize("compiled_shuffle", [False, True])
@pytest.mark.parametrize("name", CASE_NAMES)
def test_outputs_match_recording(name, compiled_shuffle, recorded, request):
    if compiled_shuffle:
        outputs = request.getfixturevalue("outputs_compiled_shuffle")[0]
    else:
        outputs = request.getfixturevalue("outputs")
    for seed in SEEDS:
        for i, value in enumerate(outputs[(name, seed)]):
            key = _key(name, seed, i)
            if value is None:
                assert key not in recorded, key
                continue
            got = np.asarray(value)
            expected = recorded[key]
            assert got.dtype == expected.dtype, key
            assert got.shape == expected.shape, key
            np.testing.assert_array_equal(got, expected, err_msg=key, strict=True)


if __name__ == "__main__":
    _record()
