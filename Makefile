# Every target runs inside the project's environment: scripts/env make <target>.
PYTHON ?= python3
BUILD ?= build/release
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
FILE ?=
SAMPLE = $(BUILD)/sample.orva
PYTEST_ARGS ?=
JOBS ?= $(shell nproc)

CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON))

.PHONY: build build-package run file-visible test asan tsan bench clean format format-check lint fuzz

# Everything: the module and package, the native tests, the test doubles and the fuzz driver.
build:
	$(CONFIGURE) -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Only what the command line and the benchmarks run: the module and the package.
build-package:
	$(CONFIGURE) -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target cpp orvatensors_python

# The command line on a sample: a safetensors model converted to ORVA
# (compressed, shuffled, checksummed), inspected, verified, loaded, converted
# back and compared byte for byte; then a sharded safetensors checkpoint
# directory the same way; with FILE, inspect, verify and load that file
# (or checkpoint directory).
CLI = PYTHONPATH=$(BUILD)/python $(PYTHON) -m orvatensors
run: $(if $(FILE),file-visible) build-package
ifeq ($(FILE),)
	$(CLI) sample $(BUILD)/sample.safetensors
	$(CLI) convert $(BUILD)/sample.safetensors $(SAMPLE) --compress zstd --shuffle auto --checksum crc32
	$(CLI) inspect $(SAMPLE)
	$(CLI) verify $(SAMPLE)
	$(CLI) load $(SAMPLE)
	$(CLI) convert $(SAMPLE) $(BUILD)/sample.back.safetensors
	cmp $(BUILD)/sample.safetensors $(BUILD)/sample.back.safetensors && echo "round trip: identical safetensors file"
	$(CLI) sample $(BUILD)/sample-checkpoint --shards 3
	$(CLI) convert $(BUILD)/sample-checkpoint $(BUILD)/sample-checkpoint-orva --compress zstd --checksum crc32
	$(CLI) inspect $(BUILD)/sample-checkpoint-orva
	$(CLI) verify $(BUILD)/sample-checkpoint-orva
	$(CLI) load $(BUILD)/sample-checkpoint-orva
	$(CLI) convert $(BUILD)/sample-checkpoint-orva $(BUILD)/sample-checkpoint-back
	diff -r $(BUILD)/sample-checkpoint $(BUILD)/sample-checkpoint-back && echo "round trip: identical checkpoint directory"
else
	$(CLI) inspect $(FILE)
	$(CLI) verify $(FILE)
	$(CLI) load $(FILE)
endif

# Before the build: a FILE outside what scripts/env mounts is simply absent inside it.
file-visible:
	@test -e "$(FILE)" || { if [ -n "$$ORVATENSORS_ENV_SEES" ]; then \
	  echo "make run: $(FILE): no such file inside scripts/env, which sees only $$ORVATENSORS_ENV_SEES:" \
	    "copy a file from elsewhere under one of them (a symbolic link to it does not resolve inside)" >&2; \
	  else echo "make run: $(FILE): no such file" >&2; fi; exit 1; }

test: build
	$(BUILD)/tests/native/orvatensors_native_tests --gtest_brief=1
	ORVATENSORS_BUILD_DIR=$(BUILD) PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest -q tests/python $(PYTEST_ARGS)

# The same suites against an AddressSanitizer + UndefinedBehaviorSanitizer build.
asan:
	$(CONFIGURE) -B $(ASAN_BUILD) -DORVATENSORS_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 $(ASAN_BUILD)/tests/native/orvatensors_native_tests --gtest_brief=1
	ORVATENSORS_BUILD_DIR=$(ASAN_BUILD) ORVATENSORS_SANITIZED=1 PYTHONPATH=$(ASAN_BUILD)/python \
	  PYTHONMALLOC=malloc LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTHON) -m pytest -q --capture=sys -p no:cacheprovider tests/python $(PYTEST_ARGS)

# The reader and checksum read-ahead tests of both suites against a
# ThreadSanitizer build; reports reach the terminal (--capture=sys) and fail
# the run.
tsan:
	$(CONFIGURE) -B $(TSAN_BUILD) -DORVATENSORS_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/native/orvatensors_native_tests --gtest_brief=1 \
	  --gtest_filter='DeviceBuffer.*:RequestResults.*:Readers.*:Sha256FileRange.*:OrderedWork.*'
	ORVATENSORS_BUILD_DIR=$(TSAN_BUILD) ORVATENSORS_SANITIZED=1 PYTHONPATH=$(TSAN_BUILD)/python \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libtsan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  $(PYTHON) -m pytest -q --capture=sys -p no:cacheprovider tests/python/test_io.py tests/python/test_io_devices.py \
	  tests/python/test_decode_large.py tests/python/test_chunked_decode.py tests/python/test_checksums.py \
	  tests/python/test_soundness.py $(PYTEST_ARGS)

bench: build-package
	PYTHONPATH=$(BUILD)/python $(PYTHON) bench/run.py $(BENCH_ARGS)

# C++ style (.clang-format): `format` rewrites the sources in place,
# `format-check` lists what differs and fails.
CLANG_FORMAT ?= clang-format
FORMAT_DIRS = src/cpp tests/native tests/doubles
FORMAT_FILES = $(shell find $(FORMAT_DIRS) -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' | sort)

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES)

# The Python package's floors (scripts/check_layers.py: no upward import, no
# circle), then clang-tidy (.clang-tidy) over every source of the release
# build under LINT_PATHS, from the build's compile_commands.json; fails on
# any finding.
LINT_PATHS ?= src/cpp tests
lint:
	$(PYTHON) scripts/check_layers.py src/orvatensors
	$(CONFIGURE) -B $(BUILD) >/dev/null
	run-clang-tidy -quiet -p $(BUILD) -j $(JOBS) $(foreach p,$(LINT_PATHS),'$(CURDIR)/$(p)/')

# The parse, checksum-field and decode routines under a deterministic mutation
# loop (tests/native/fuzz), on the ASan + UBSan build: FUZZ_ITERATIONS inputs
# per target (times its weight) from the fixed seed FUZZ_SEED; an input that
# ends the run is saved to $(ASAN_BUILD)/fuzz-<target>-<n>.bin.
FUZZ_ITERATIONS ?= 40000
FUZZ_SEED ?= 1
fuzz:
	$(CONFIGURE) -B $(ASAN_BUILD) -DORVATENSORS_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target orvatensors_fuzz
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_BUILD)/tests/native/fuzz/orvatensors_fuzz --iterations $(FUZZ_ITERATIONS) --seed $(FUZZ_SEED) \
	    --crash-dir $(ASAN_BUILD) $(FUZZ_ARGS)

clean:
	rm -rf build
