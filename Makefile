# Thin wrapper over CMake. build/ is the release build. `make test` adds three
# more, each running the whole suite:
#   build-san/        AddressSanitizer + UndefinedBehaviorSanitizer, with $(CXX)
#   build-nofast/     release without the fast paths (they must not change a result)
#   build-clang-san/  the sanitizer build with clang, so that both compilers' warnings
#                     and frame sizes are tested; left out when $(CXX) is clang already
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CLANG_CC ?= clang
CLANG_CXX ?= clang++

TEST_DIRS := build build-san build-nofast
ifneq ($(findstring clang,$(shell $(CXX) --version 2>/dev/null | head -n 1)),clang)
  TEST_DIRS += build-clang-san
endif

.PHONY: all demo test install clean configure configure-san configure-nofast \
        configure-clang-san bench fuzz check-real

all: configure
	cmake --build build -j $(JOBS) -- --no-print-directory

configure:
	@test -f build/CMakeCache.txt || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

configure-san:
	@test -f build-san/CMakeCache.txt || cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON >/dev/null

configure-nofast:
	@test -f build-nofast/CMakeCache.txt || cmake -S . -B build-nofast -DCMAKE_BUILD_TYPE=Release -DFAST_PATHS=OFF -DWERROR=ON >/dev/null

configure-clang-san:
	@command -v $(CLANG_CXX) >/dev/null || { echo "make test: $(CLANG_CXX) missing; install the Debian packages clang and libclang-rt-dev" >&2; exit 1; }
	@test -f build-clang-san/CMakeCache.txt || cmake -S . -B build-clang-san --no-warn-unused-cli \
	  -DCMAKE_C_COMPILER=$(CLANG_CC) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
	  -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=ON >/dev/null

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
	@echo '$$ kiv -std=c11 -P -D VERSION=3 examples/demo.c   (the ISO C dialect)'
	@cd examples && ../build/kiv -std=c11 -P -D VERSION=3 demo.c
	@echo
	@echo '$$ brelk examples/demo.brelk'
	@./build/brelk examples/demo.brelk
	@echo
	@echo '$$ brelk < examples/session.txt'
	@./build/brelk < examples/session.txt; echo

# Every build first, so that a compile error anywhere stops before the long runs;
# then every suite, each to its end, and the builds that failed are named.
test: configure $(patsubst build-%,configure-%,$(filter-out build,$(TEST_DIRS)))
	cmake -S . -B build -DWERROR=ON >/dev/null
	@for d in $(TEST_DIRS); do \
	  echo "== building $$d"; cmake --build $$d -j $(JOBS) -- --no-print-directory || exit 1; \
	done
	@failed=; for d in $(TEST_DIRS); do \
	  echo "== testing $$d"; ctest --test-dir $$d --output-on-failure -j $(JOBS) || failed="$$failed $$d"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: tests failed in$$failed" >&2; exit 1; fi

install: all
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-san build-nofast build-clang-san

# Benchmarks against the peers (never part of `make test`); see bench/README.md.
bench: all
	bench/run

# Coverage-guided fuzzing with AFL++ (never part of `make test`); see fuzz/README.md.
# FUZZ_SECONDS (default 60) is the time per target.
fuzz:
	fuzz/run

# zlib, Lua and SQLite from ../shared/corpus built through `kiv -std=c11` and run, the
# token streams of the corpus and of the system headers compared with gcc -E's, and the
# C headers of a set of -dev packages (installed when root) compared with gcc -E's exact
# text, line markers and all, under four option sets (never part of `make test`;
# minutes). REAL_ARGS passes options, e.g. REAL_ARGS="--jobs 4 packages": see
# tests/real/run --help. Then real builds with kivcc as the C compiler, each against the
# same build by gcc: zlib from the corpus and from its package's configure and CMake
# builds, two autotools packages with make check, a Meson project, ccache in both modes
# and distcc (tests/real/kivcc-builds; KIVCC_REAL_ARGS passes its options). Both run to
# their end; either failing fails the target.
check-real: all
	@status=0; tests/real/run $(REAL_ARGS) || status=1; \
	tests/real/kivcc-builds $(KIVCC_REAL_ARGS) || status=1; exit $$status
