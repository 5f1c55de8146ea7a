# Everything runs in a private virtual environment on CPython 3.14, which
# tools/bootstrap-python.sh provides when the machine has none.
VENV      ?= .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip
CONSTRAIN := -c requirements/constraints.txt
NATIVE    := $(wildcard src/native/*.cpp src/native/*.hpp) CMakeLists.txt pyproject.toml
# The editable install maps the package's modules when it is made: a module
# added or removed (a folder's time stamp changes) makes it again.
PYDIRS    := $(shell find src/dorvel -type d ! -name __pycache__)

.PHONY: all venv install demo test test-fast sanitize bench clean

all: test

$(PY):
	@set -e; PY314=$$(bash tools/bootstrap-python.sh); \
	"$$PY314" -m venv --without-pip $(VENV); \
	if ! $(PY) -m pip --version >/dev/null 2>&1; then \
	  if "$$PY314" -m ensurepip --version >/dev/null 2>&1 && [ -z "$$(ls $$(dirname $$PY314)/../share/python-wheels/pip-*.whl 2>/dev/null)" ]; then \
	    $(PY) -m ensurepip --upgrade; \
	  else \
	    whl=$$(ls "$$(dirname "$$PY314")"/../share/python-wheels/pip-*.whl | head -n1); \
	    $(PY) "$$whl/pip" install -q --no-index "$$whl"; \
	  fi; \
	fi
	@$(PY) -c 'import sys; assert sys.version_info[:2] == (3, 14), sys.version' || \
	  { echo "ERROR: $(VENV) is not CPython 3.14; remove it and run make again" >&2; exit 1; }

venv: $(PY)

# Build dependencies first, then the package itself (editable: Python files
# are imported from src/, the compiled core from the environment).  The
# stamp rebuilds the core whenever a native source changes.
.make-install.stamp: $(PY) $(NATIVE) $(PYDIRS) requirements/constraints.txt
	$(PIP) install -q $(CONSTRAIN) scikit-build-core nanobind ninja cmake
	$(PIP) install -q $(CONSTRAIN) --no-build-isolation -Ceditable.rebuild=false -e ".[test]"
	@touch $@

install: .make-install.stamp

demo: install
	$(PY) examples/demo.py

test: install
	$(PY) -m pytest -q -p no:cacheprovider

test-fast: install
	$(PY) -m pytest -q -x -p no:cacheprovider

# The tests that reach the compiled core, against an ASan + UBSan build of it.
sanitize: $(PY)
	bash tools/sanitize.sh "$(PY)"

bench: install
	@for b in benchmarks/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV) .make-*.stamp
