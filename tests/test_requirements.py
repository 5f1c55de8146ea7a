"""The dependency floors agree wherever they are written down.

``pyproject.toml`` declares them; ``requirements/oldest.txt`` pins exactly
them for the run against the oldest supported dependencies; the README
lists them; and the pins of the main run must not fall below them.
"""

import re
import tomllib
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

ROOT = Path(__file__).resolve().parents[1]


def _declared_floors():
    """``{name: floor}`` of every requirement that pyproject.toml declares."""
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    project = pyproject["project"]
    declared = (
        pyproject["build-system"]["requires"]
        + project["dependencies"]
        + project["optional-dependencies"]["test"]
    )
    floors = {}
    for text in declared:
        requirement = Requirement(text)
        specifiers = list(requirement.specifier)
        assert len(specifiers) == 1 and specifiers[0].operator == ">=", (
            f"{text!r} should be declared with a single lower bound, name>=X.Y.Z"
        )
        assert requirement.marker is None and not requirement.extras, text
        floors[canonicalize_name(requirement.name)] = Version(specifiers[0].version)
    return floors


def _pins(relative_path):
    """``{name: version}`` of a file of ``name==version`` lines."""
    pins = {}
    for line in (ROOT / relative_path).read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        requirement = Requirement(line)
        (specifier,) = requirement.specifier
        assert specifier.operator == "==", f"{relative_path}: {line!r} is not a pin"
        pins[canonicalize_name(requirement.name)] = Version(specifier.version)
    return pins


def test_oldest_run_pins_the_declared_floors():
    floors = _declared_floors()
    oldest = _pins("requirements/oldest.txt")
    assert {name: oldest.get(name) for name in floors} == floors


def test_main_pins_are_not_below_the_floors():
    floors = _declared_floors()
    pinned = _pins("requirements/constraints.txt")
    assert not {
        name: (str(pinned.get(name)), str(floor))
        for name, floor in floors.items()
        if name not in pinned or pinned[name] < floor
    }


def test_readme_lists_the_declared_floors():
    rows = re.findall(
        r"^\| ([A-Za-z0-9_.-]+)(?: \([a-z]+\))? \| ([0-9][0-9.]*) \|$",
        (ROOT / "README.md").read_text(),
        flags=re.MULTILINE,
    )
    listed = {canonicalize_name(name): Version(version) for name, version in rows}
    assert listed == _declared_floors()
