"""The top-level package and its version module."""

import subprocess
import sys
import textwrap

import dorvel
from dorvel import _version


def _run(code):
    """Run ``code`` in a fresh interpreter and return its stdout."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=True,
    )
    return result.stdout


def test_version_is_one_object():
    assert dorvel.__version__ == "0.0.22"
    assert dorvel.__version__ is _version.__version__ is _version.version


def test_version_tuple():
    assert _version.__version_tuple__ is _version.version_tuple
    assert type(_version.version_tuple) is tuple
    assert _version.version_tuple == (0, 0, 22)
    assert all(type(part) is int for part in _version.version_tuple)


def test_commit_id():
    assert _version.__commit_id__ is _version.commit_id
    assert isinstance(_version.commit_id, str) and _version.commit_id


def test_version_all():
    assert _version.__all__ == [
        "__version__",
        "__version_tuple__",
        "version",
        "version_tuple",
        "__commit_id__",
        "commit_id",
    ]


def test_import_loads_no_subpackage_and_exposes_only_the_version():
    out = _run(
        """
        import sys
        import dorvel
        print(sorted(m for m in sys.modules if m.startswith("dorvel")))
        print(sorted(name for name in vars(dorvel) if not name.startswith("__")))
        """
    )
    assert out.split("\n")[:2] == ["['dorvel', 'dorvel._version']", "['_version']"]
