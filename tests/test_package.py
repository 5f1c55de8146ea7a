"""The top-level package and its version module."""

import subprocess
import sys
import textwrap

import pytest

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


def test_version_annotations():
    annotations = _version.__annotations__
    assert list(annotations) == [
        "version",
        "__version__",
        "__version_tuple__",
        "version_tuple",
        "commit_id",
        "__commit_id__",
    ]
    assert annotations["version"] is str
    assert annotations["__version__"] is str
    for name in ("__version_tuple__", "version_tuple", "commit_id", "__commit_id__"):
        assert annotations[name] is object


def test_version_helpers():
    assert _version.TYPE_CHECKING is False
    assert _version.VERSION_TUPLE is object
    assert _version.COMMIT_ID is object


def test_version_source_has_plain_annotations():
    # Annotations are evaluated lazily on 3.14: no __future__ import and no
    # hand-made mapping, the interpreter builds ``__annotations__`` itself.
    with open(_version.__file__, encoding="utf-8") as f:
        source = f.read()
    assert "from __future__" not in source
    assert "__annotations__" not in source


@pytest.mark.parametrize(
    "module, expected",
    [
        (
            "dorvel._version",
            [
                "__commit_id__",
                "__version__",
                "__version_tuple__",
                "commit_id",
                "version",
                "version_tuple",
            ],
        ),
        ("dorvel", []),
    ],
)
def test_star_import(module, expected):
    out = _run(
        f"""
        before = set(globals())
        from {module} import *
        print(sorted(set(globals()) - before - {{"before"}}))
        """
    )
    assert out.strip() == repr(expected)


def test_import_loads_no_subpackage():
    out = _run(
        """
        import sys
        import dorvel
        print(sorted(m for m in sys.modules if m.startswith("dorvel")))
        print(hasattr(dorvel, "augmentation"), hasattr(dorvel, "_version"))
        print(dorvel._version is sys.modules["dorvel._version"])
        """
    )
    assert out.split("\n")[:3] == [
        "['dorvel', 'dorvel._version']",
        "False True",
        "True",
    ]


def test_subpackage_import_loads_parent():
    out = _run(
        """
        import sys
        from dorvel.augmentation import gaussian_augment
        print("dorvel" in sys.modules, "dorvel.augmentation" in sys.modules)
        """
    )
    assert out.strip() == "True True"
