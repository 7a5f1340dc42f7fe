# Thin wrapper over CMake + Ninja.  `make demo` and `make test` are the two
# commands a newcomer needs; everything else is for day-to-day work.

PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE ?= cmake

RELEASE_DIR := build/release
TEST_DIR := build/test
ASAN_DIR := build/asan
FUZZ_DIR := build/fuzz

.PHONY: all release demo test test-plain test-asan fuzz bench install clean

all: release

release:
	$(CMAKE) -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVIT_TESTS=OFF
	$(CMAKE) --build $(RELEASE_DIR) -j $(JOBS)

demo: release
	bash scripts/demo.sh $(RELEASE_DIR)/kavit

test: test-plain test-asan fuzz

test-plain:
	$(CMAKE) -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVIT_WERROR=ON -DKAVIT_BENCH=OFF
	$(CMAKE) --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

test-asan:
	$(CMAKE) -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVIT_WERROR=ON -DKAVIT_SANITIZE=ON -DKAVIT_BENCH=OFF
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) -L unit

fuzz:
	bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

bench:
	$(CMAKE) -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVIT_TESTS=OFF -DKAVIT_BENCH=ON
	$(CMAKE) --build $(RELEASE_DIR) -j $(JOBS)
	bash bench/run.sh $(RELEASE_DIR)

install: release
	$(CMAKE) --install $(RELEASE_DIR) --prefix $(PREFIX)

clean:
	rm -rf build
