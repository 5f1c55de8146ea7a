# Everything runs in a private virtual environment on CPython 3.14, which
# tools/bootstrap-python.sh provides when the machine has none.
VENV      ?= .venv
OLDEST    ?= .venv-oldest
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip
CONSTRAIN := -c requirements/constraints.txt
NATIVE    := $(wildcard src/native/*.cpp src/native/*.hpp) CMakeLists.txt pyproject.toml
# The editable install maps the package's modules when it is made: a module
# added or removed (a folder's time stamp changes) makes it again.
PYDIRS    := $(shell find src/dorvel -type d ! -name __pycache__)

.PHONY: all venv install demo test test-fast test-oldest sanitize bench clean

all: test

$(PY):
	bash tools/make-venv.sh $(VENV)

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

# The oldest supported dependencies: a second environment holding exactly
# the pins of requirements/oldest.txt (the floors declared in pyproject.toml,
# build requirements included), installed from wheels only, and made anew
# whenever the pins change so that nothing else stays installed.  The package
# is built from source with the floor build requirements, in its own build
# directory.
$(OLDEST)/.pins: requirements/oldest.txt
	rm -rf $(OLDEST)
	bash tools/make-venv.sh $(OLDEST)
	$(OLDEST)/bin/python -m pip install -q --only-binary :all: -r requirements/oldest.txt
	cp requirements/oldest.txt $@

.make-oldest.stamp: $(OLDEST)/.pins $(NATIVE) $(PYDIRS)
	$(OLDEST)/bin/python -m pip install -q --no-build-isolation --no-deps \
	  -Cbuild-dir="build/oldest/{wheel_tag}" -Ceditable.rebuild=false -e .
	$(OLDEST)/bin/python -m pip check
	@touch $@

test-oldest: .make-oldest.stamp
	@echo "== whole suite at the oldest supported dependencies (requirements/oldest.txt)"
	$(OLDEST)/bin/python -m pytest -q -p no:cacheprovider

# The tests that reach the compiled core, against an ASan + UBSan build of it.
sanitize: $(PY)
	bash tools/sanitize.sh "$(PY)"

bench: install
	@for b in benchmarks/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV) $(OLDEST) .make-*.stamp
