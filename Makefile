BUILD ?= build
JOBS ?= $(shell nproc)
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
WERROR ?= ON
CMAKE_ARGS ?=

.PHONY: all deps configure build test demo bench clean test-asan fuzz install

all: build

deps:
	@scripts/install-deps.sh

# A build directory made before (by this Makefile or by a plain cmake, with any generator) is
# built as it was configured; a new one is configured with Ninja and warnings as errors, the
# way the project checks itself. CMAKE_ARGS adds to a new one's configuration (compiler, build type).
$(BUILD)/CMakeCache.txt:
	@$(MAKE) --no-print-directory deps
	cmake -S . -B $(BUILD) -G Ninja -DKMT_WERROR=$(WERROR) $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)/bin

# Installs kmt, kmtjoin, kmtlabel and kmtcheck into $(DESTDIR)$(PREFIX)/bin.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

bench: build
	@bench/run.sh $(BUILD)/bin

# The whole suite (unit and end-to-end tests) against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer; a finding ends the program with status 86, so no test can take it
# for a tool's own failure. Asserts stay on (-O1 keeps the end-to-end tests quick).
SANITIZER_ENV = ASAN_OPTIONS=exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
	UBSAN_OPTIONS=exitcode=86:halt_on_error=1:print_stacktrace=1

test-asan:
	@$(MAKE) --no-print-directory deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DKMT_WERROR=$(WERROR) -DKMT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Builds the libFuzzer targets of fuzz/ with clang and runs each for FUZZ_SECONDS.
fuzz:
	@scripts/install-deps.sh clang libclang-rt-dev
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKMT_WERROR=$(WERROR) -DKMT_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
