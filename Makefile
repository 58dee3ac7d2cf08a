# The project's commands. Each installs what is missing first, so a fresh
# Debian 12 machine needs nothing but `make test` or `make run`.
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
RELEASE_DIR := build/release
# Warnings are errors in the sanitizer build that CI runs, so nobody lands what
# CI refuses; the release build (-O3) keeps GCC 12's inlining-driven false
# alarms (format-truncation and the like) as warnings, so `make run` never
# fails on them.
WERROR ?= ON
RELEASE_WERROR ?= OFF
CTEST_ARGS ?=

.PHONY: deps test build-asan build-release run bench format format-check clean screenshots install fuzz

deps:
	@bash scripts/install-deps.sh

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DHALVORN_SANITIZE=ON -DHALVORN_WERROR=$(WERROR)
	cmake --build $(ASAN_DIR) -j $(JOBS)

test: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_WERROR=$(RELEASE_WERROR)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build-release
	exec $(RELEASE_DIR)/app/halvorn $(ARGS)

# The desktop app: frames of its pages from a loopback download, and the
# per-user install with the magnet: and .torrent handlers.
screenshots: build-release
	bash scripts/screenshots.sh $(RELEASE_DIR)

install: build-release
	bash scripts/install-desktop.sh $(RELEASE_DIR)

bench: build-release
	bash bench/run.sh $(RELEASE_DIR)

# The libFuzzer targets of tests/fuzz, built with clang, ASan and UBSan into
# build/fuzz and run FUZZ_SECONDS each, FUZZ_PARALLEL at a time; FUZZ_TARGETS
# picks some (e.g. FUZZ_TARGETS="BEncoding Torrent").
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 4
FUZZ_TARGETS ?=
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DHALVORN_SANITIZE=ON -DHALVORN_FUZZ=ON -DHALVORN_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

SOURCES_FIND := find platform engine dht nat search app gui tests bench -name '*.[ch]pp' 2>/dev/null

format:
	$(SOURCES_FIND) | xargs -r clang-format -i

format-check: deps
	$(SOURCES_FIND) | xargs -r clang-format --dry-run --Werror

clean:
	rm -rf build
