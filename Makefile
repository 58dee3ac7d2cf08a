# The project's commands. Each installs what is missing first, so a fresh
# Debian 12 machine needs nothing but `make test` or `make run`.
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
RELEASE_DIR := build/release
# Warnings are errors in the sanitizer build that CI runs, so nobody lands what
# CI refuses; the release build (-O3) keeps GCC 12's inlining-driven false
# alarms (format-truncation and the like) as warnings, so `make run` never
# fails on them.
# The sanitizer builds keep line tables only (-g1): a sanitizer's report still
# names every frame's file and line, and the tree is a fraction of the size
# full debug information makes (each test binary links most of the engine).
WERROR ?= ON
RELEASE_WERROR ?= OFF
CTEST_ARGS ?=

.PHONY: deps test build-asan build-release run bench format format-check clean screenshots install fuzz tsan

deps:
	@bash scripts/install-deps.sh

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DHALVORN_SANITIZE=ON -DHALVORN_WERROR=$(WERROR)
	cmake --build $(ASAN_DIR) -j $(JOBS)

# A local written after its frame returned (a handler that outlived the test
# body it counted into) is reported, not left to smash a later frame.
test: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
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

# The engine's tests (and the platform's, DHT's, NAT's and the app shell's,
# not the Qt ones) under ThreadSanitizer, built into build/tsan and run; too
# slow for `make test`, so CI does not run it.
# Thread leaks are not reported: the process-wide pools stop at exit without
# being joined, by design.
TSAN_DIR := build/tsan
TSAN_TESTS := platform_unit bencoding_unit common_unit runtime_unit rates_unit messages_unit peers_unit \
  connections_unit connections_integration connections_interop encryption_unit picking_unit disk_unit \
  tracker_unit tracker_integration tracker_interop client_unit client_integration client_interop \
  dht_unit dht_integration dht_interop nat_unit nat_integration \
  app_unit app_integration
# The tests run with address randomisation off (setarch -R): GCC 12's TSan
# runtime cannot map its shadow under the kernel's wider randomisation.
# fetch and shell are the drivers some of the tests run. The suppressions are
# third-party false reports, each with its reason.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DHALVORN_TSAN=ON -DHALVORN_BENCH=ON -DHALVORN_WERROR=$(WERROR)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target fetch shell $(addprefix test_,$(TSAN_TESTS))
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0 \
	  suppressions=$(CURDIR)/tests/tsan-suppressions.txt" \
	  setarch $$(uname -m) -R ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) \
	  -E '_NOT_BUILT|^gui_qml_|^FuzzReplay\.' $(CTEST_ARGS)

# The libFuzzer targets of tests/fuzz, built with clang, ASan and UBSan into
# build/fuzz and run FUZZ_SECONDS each, FUZZ_PARALLEL at a time; FUZZ_TARGETS
# picks some (e.g. FUZZ_TARGETS="BEncoding Torrent").
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 4
FUZZ_TARGETS ?=
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DHALVORN_SANITIZE=ON -DHALVORN_FUZZ=ON -DHALVORN_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

SOURCES_FIND := find platform engine dht nat search app gui tests bench -name '*.[ch]pp' 2>/dev/null

format:
	$(SOURCES_FIND) | xargs -r clang-format -i

format-check: deps
	$(SOURCES_FIND) | xargs -r clang-format --dry-run --Werror

clean:
	rm -rf build
