# Top-level entry points. `make` builds, `make test` runs every test layer,
# `make demo` serves the example zone on loopback, `make bench` runs bench/.
JOBS      ?= $(shell nproc)
DEBUG_DIR  = build/debug
REL_DIR    = build/release
FUZZ_DIR   = build/fuzz
PYTHON    ?= /usr/bin/python3
FUZZ_SECONDS ?= 15

.PHONY: all build release deps test unit system fuzz demo bench clean

all: build

deps:
	@scripts/deps

$(DEBUG_DIR)/build.ninja:
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON

build: $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)

$(REL_DIR)/build.ninja:
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF

release: $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)

$(FUZZ_DIR)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_FUZZ=ON

unit: build
	cd $(DEBUG_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

system: build
	TARN_BUILD=$(CURDIR)/$(DEBUG_DIR) $(PYTHON) -m pytest -q -n $(JOBS) --timeout 180 tests/system

fuzz: $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run $(FUZZ_DIR)/bin

test: deps
	$(MAKE) build
	$(MAKE) unit
	$(MAKE) system
	$(MAKE) fuzz

demo: build
	@if [ -x $(DEBUG_DIR)/bin/tarnd ]; then \
	  cd examples && exec ../$(DEBUG_DIR)/bin/tarnd -g -c tarnd.conf; \
	else \
	  echo "tarnd is not built yet: make demo will serve examples/ once it is"; \
	fi

bench: deps release
	bench/run $(REL_DIR)/bin

clean:
	rm -rf build
