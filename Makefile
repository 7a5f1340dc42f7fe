# Thin wrapper over CMake + Ninja.  `make demo` and `make test` are the two
# commands a newcomer needs; both first install what the machine lacks
# (scripts/install-deps.sh, the project's one list of packages).

PREFIX ?= /usr/local
DESTDIR ?=
RELEASE_DIR ?= build/release
# `make install` writes its PREFIX here; `make install-systemd` without a
# PREFIX of its own names the program where that install put it.
INSTALL_RECORD ?= $(RELEASE_DIR)/installed-prefix
ifeq ($(filter command line environment,$(origin PREFIX)),)
UNIT_PREFIX := $(or $(shell cat '$(INSTALL_RECORD)' 2>/dev/null),$(PREFIX))
else
UNIT_PREFIX := $(PREFIX)
endif
# Where install-systemd puts the units; systemd reads both /usr/local/lib
# and /etc below.
UNITDIR ?= $(UNIT_PREFIX)/lib/systemd/system
UNITS := kavitd.service kavitd.socket kavitd@.service
CMAKE ?= cmake
# FUZZ_SECONDS empty: fuzz/run.sh shares out its time budget over the targets.
FUZZ_SECONDS ?=
# Jobs: JOBS=N, else make's own -jN, else every core.
make_jobs = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
JOBS ?= $(or $(make_jobs),$(shell nproc))

BENCH_DIR := build/bench
BENCH_REFERENCE_COMMIT ?= c78baac

export CMAKE JOBS FUZZ_SECONDS

.PHONY: all deps deps-build release demo test test-plain test-asan test-tsan test-thread-safety \
        fuzz bench install install-built install-systemd clean

all: release

deps-build:
	bash scripts/install-deps.sh build

deps:
	bash scripts/install-deps.sh test

# The program alone: no tests, no benchmarks, no reference libraries.
release:
	$(CMAKE) -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVIT_TESTS=OFF -DKAVIT_BENCH=OFF
	$(CMAKE) --build $(RELEASE_DIR) -j $(JOBS)

demo: deps-build
	$(MAKE) release
	bash scripts/demo.sh $(RELEASE_DIR)/kavit

# Every stage (plain, sanitizers, the lock analysis, fuzz) runs; the last
# line totals them.
test: deps
	bash scripts/run-tests.sh plain asan tsan thread-safety fuzz

test-plain:
	bash scripts/run-tests.sh plain

test-asan:
	bash scripts/run-tests.sh asan

test-tsan:
	bash scripts/run-tests.sh tsan

test-thread-safety:
	bash scripts/run-tests.sh thread-safety

fuzz:
	bash scripts/run-tests.sh fuzz

# Both tables (7 cores, then 2).  The re-sync row held to "today's" time
# compares with a release build of BENCH_REFERENCE_COMMIT when the repository
# has it (or with the binary KAVIT_BENCH_REFERENCE names).
bench: deps
	$(CMAKE) -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVIT_TESTS=OFF -DKAVIT_BENCH=ON
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)
	@ref="$${KAVIT_BENCH_REFERENCE:-}"; \
	if [ -z "$$ref" ] && git cat-file -e '$(BENCH_REFERENCE_COMMIT)^{commit}' 2>/dev/null; then \
	  ref=$$(bash bench/reference.sh $(BENCH_REFERENCE_COMMIT) $(BENCH_DIR)-reference) || \
	    { echo "bench: the reference build of $(BENCH_REFERENCE_COMMIT) failed; its row is skipped"; ref=; }; \
	fi; \
	KAVIT_BENCH_REFERENCE="$$ref" bash bench/run.sh $(BENCH_DIR)

# The stripped program, both manual pages and the bash completion, all
# under $(DESTDIR)$(PREFIX).
install: deps-build
	$(MAKE) release
	$(MAKE) install-built

# What `make release` built, installed; the PREFIX is recorded for
# install-systemd.
install-built:
	DESTDIR=$(DESTDIR) $(CMAKE) --install $(RELEASE_DIR) --prefix $(PREFIX) --strip
	printf '%s\n' '$(PREFIX)' >'$(INSTALL_RECORD)'

# The systemd units, naming the program where `make install` put it: under
# the PREFIX given here, else the one the last `make install` used, else
# /usr/local.  Nothing needs building.
install-systemd:
	@test -x '$(DESTDIR)$(UNIT_PREFIX)/bin/kavit' || test -x '$(UNIT_PREFIX)/bin/kavit' || \
	  echo "warning: no $(DESTDIR)$(UNIT_PREFIX)/bin/kavit: run make install with PREFIX=$(UNIT_PREFIX) too" >&2
	install -d $(DESTDIR)$(UNITDIR)
	for u in $(UNITS); do \
	  sed 's|@BINDIR@|$(UNIT_PREFIX)/bin|g' dist/systemd/$$u.in >$(DESTDIR)$(UNITDIR)/$$u.tmp && \
	  chmod 644 $(DESTDIR)$(UNITDIR)/$$u.tmp && \
	  mv -f $(DESTDIR)$(UNITDIR)/$$u.tmp $(DESTDIR)$(UNITDIR)/$$u || exit 1; \
	done
	@echo "installed $(UNITS) in $(DESTDIR)$(UNITDIR)"

clean:
	rm -rf build
