"""The demo script runs to completion and prints every section."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_demo_runs_and_prints_each_family():
    result = subprocess.run(
        [sys.executable, str(DEMO)], capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    for title in (
        "Gaussian augmentation",
        "SMOTE augmentation",
        "Log-space metrics",
        "Ensembles",
        "LinearScalingMLPRegressor",
        "LogarithmScaler",
    ):
        assert title in result.stdout
