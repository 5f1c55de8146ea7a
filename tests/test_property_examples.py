"""Property tests draw the same examples whatever the run imported before.

Hypothesis may mix into its draws literals read from the source of the
project's modules loaded so far.  The suite's derandomized profile must not
let that pool change the examples: a test run alone and the same test after
other test files (which import more of the package) try the same inputs.
"""

import importlib.util
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st


def _examples():
    """The examples a small derandomized property test draws, in order."""
    drawn = []

    @settings(max_examples=40, database=None)
    @given(st.lists(st.integers(0, 10**6) | st.floats(-1e6, 1e6), min_size=10, max_size=10))
    def probe(values):
        drawn.append(repr(values))

    probe()
    return drawn


def test_examples_do_not_depend_on_the_modules_imported(tmp_path, monkeypatch):
    if not settings.default.derandomize:
        pytest.skip("the loaded profile draws fresh random examples")
    before = _examples()

    # A new project module full of literals that any draw above could take.
    path = tmp_path / "many_literals.py"
    literals = [str(v) for v in range(1000, 1400)] + [f"{v}.25" for v in range(1000, 1400)]
    path.write_text(f"LITERALS = ({', '.join(literals)})\n")
    spec = importlib.util.spec_from_file_location("many_literals", path)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, "many_literals", module)
    spec.loader.exec_module(module)

    assert _examples() == before
