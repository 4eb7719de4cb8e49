# Front door for people: `make run` and `make test`. The real build is CMake.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
PYTHON ?= /usr/bin/python3

.PHONY: all deps build build-asan run test test-unit test-py clean bench fuzz

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORV_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@exec $(BUILD)/src/corvelane -c docs/corvelane.conf.example -v

# Both configurations, then the unit tests and the program-level tests in each.
test: build build-asan
	@scripts/run-tests $(BUILD) $(ASAN_BUILD)

# Optimised build, then every benchmark scenario (about 3 minutes); figures in bench/results/.
bench: build
	@$(PYTHON) bench/run_bench.py --build $(BUILD)

# libFuzzer targets (clang), each run for FUZZ_SECONDS; new findings land in build-fuzz/artifacts/.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORV_FUZZ=ON -DBUILD_TESTING=OFF \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
