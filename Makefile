# Thin wrapper over CMake. build/ is the release build, build-san/ the
# AddressSanitizer + UndefinedBehaviorSanitizer build used by the tests.
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all demo test install clean configure configure-san bench fuzz

all: configure
	cmake --build build -j $(JOBS) -- --no-print-directory

configure:
	@test -f build/CMakeCache.txt || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

configure-san:
	@test -f build-san/CMakeCache.txt || cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON >/dev/null

demo: all
	@echo '$$ kiv -D VERSION=3 examples/demo.c'
	@cd examples && ../build/kiv -D VERSION=3 demo.c
	@echo
	@echo '$$ kiv -T -P examples/demo.c'
	@cd examples && ../build/kiv -T -P demo.c
	@echo
	@echo '$$ kiv -d -P examples/demo.c   (first 30 lines)'
	@cd examples && ../build/kiv -d -P demo.c | head -n 30
	@echo
	@echo '$$ brelk examples/demo.brelk'
	@./build/brelk examples/demo.brelk
	@echo
	@echo '$$ brelk < examples/session.txt'
	@./build/brelk < examples/session.txt; echo

test: configure configure-san
	cmake -S . -B build -DWERROR=ON >/dev/null
	cmake --build build -j $(JOBS) -- --no-print-directory
	cmake --build build-san -j $(JOBS) -- --no-print-directory
	ctest --test-dir build --output-on-failure -j $(JOBS)
	ctest --test-dir build-san --output-on-failure -j $(JOBS)

install: all
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-san

# Benchmarks against the peers (never part of `make test`); see bench/README.md.
bench: all
	bench/run

# Coverage-guided fuzzing with AFL++ (never part of `make test`); see fuzz/README.md.
# FUZZ_SECONDS (default 60) is the time per target.
fuzz:
	fuzz/run
