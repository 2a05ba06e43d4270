# make        builds build/lumeks (Release)
# make run    builds and starts the quiz
# make test   builds and runs every test
BUILD_DIR ?= build
# cmake's own make, run from here, need not say which directory it enters and leaves.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
CMAKE_FLAGS ?=

PREFIX ?= /usr/local
# bin, or games as the Debian package does (Debian's PATH for users has /usr/local/games too).
BINDIR ?= bin

.PHONY: all build run test asan-test tsan-test bench bench-clock bench-ssh bench-web fuzz install package clean

all: build

# The quiz alone needs no GoogleTest: the tests are configured by `make test`, in the same build
# directory (switching LUMEKS_TESTS re-configures it; what was built stays built). The tests run
# the program with its internal contracts strict, `make` and `make install` build it repairing
# them (only main.cpp is built again on a switch).
build:
	@sh scripts/setup-deps.sh
	@$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DLUMEKS_TESTS=OFF -DLUMEKS_STRICT_CONTRACTS=OFF $(CMAKE_FLAGS) >/dev/null
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

run: build
	@./$(BUILD_DIR)/lumeks

test:
	@sh scripts/setup-deps.sh tests
	@$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DLUMEKS_TESTS=ON -DLUMEKS_STRICT_CONTRACTS=ON $(CMAKE_FLAGS) >/dev/null
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	@sh scripts/skipped-tests.sh $(BUILD_DIR)

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer (not the
# real-terminal tests, nor the Debian package's, which builds its own).
asan-test:
	@sh scripts/setup-deps.sh tests
	@$(CMAKE) -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DLUMEKS_SANITIZE=ON >/dev/null
	@$(CMAKE) --build $(BUILD_DIR)-asan -j $(JOBS)
	@ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) -LE '^(end_to_end|emulators|package|ssh|haproxy|web)$$'

# The unit tests once more under ThreadSanitizer: the tone player runs beside the main thread.
tsan-test:
	@sh scripts/setup-deps.sh tests
	@$(CMAKE) -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=Debug -DLUMEKS_TSAN=ON >/dev/null
	@$(CMAKE) --build $(BUILD_DIR)-tsan -j $(JOBS)
	@ctest --test-dir $(BUILD_DIR)-tsan --output-on-failure -j $(JOBS) -LE '^(end_to_end|emulators|package|ssh|haproxy|web)$$'

# The performance figures, measured on the real binary over a pseudo-terminal.
bench: build
	@sh scripts/setup-deps.sh bench
	@$(CMAKE) -S . -B $(BUILD_DIR) -DLUMEKS_TESTS=ON >/dev/null
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target lumeks_bench
	@./$(BUILD_DIR)/bench/lumeks_bench

# When the status line's time of day turns in twelve quizzes started side by side, each on a
# pseudo-terminal of its own: spread over the clock's tick, never before the wall clock's second.
BENCH_CLOCK_ARGS ?=
bench-clock: build
	@sh scripts/setup-deps.sh bench
	@$(CMAKE) -S . -B $(BUILD_DIR) -DLUMEKS_TESTS=ON >/dev/null
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target lumeks_clock_bench
	@./$(BUILD_DIR)/bench/lumeks_clock_bench $(BENCH_CLOCK_ARGS)

# Many players at once over SSH, against the guide's own server on a private sshd on loopback
# (needs openssh-server and root). The two-core server: make bench-ssh BENCH_SSH_ARGS='--server-cores 0,1'
# Three two-core servers behind the guide's HAProxy (needs haproxy): BENCH_SSH_SERVERS=3, with
# BENCH_SSH_ARGS='--sessions 3000 --pace class'. Each run adds its p99 to BENCH_SSH_RECORD and
# draws p99 against players from all of them with gnuplot (gnuplot-nox) into BENCH_SSH_PICTURE.
BENCH_SSH_ARGS ?=
BENCH_SSH_SERVERS ?= 1
BENCH_SSH_RECORD ?= $(BUILD_DIR)/bench-ssh-p99.dat
BENCH_SSH_PICTURE ?= $(BUILD_DIR)/bench-ssh-p99.png
bench-ssh: build
	@sh scripts/setup-deps.sh bench
	@$(CMAKE) -S . -B $(BUILD_DIR) -DLUMEKS_TESTS=ON >/dev/null
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target lumeks_ssh_bench
	@./$(BUILD_DIR)/bench/lumeks_ssh_bench --servers $(BENCH_SSH_SERVERS) --record $(BENCH_SSH_RECORD) \
	  --picture $(BENCH_SSH_PICTURE) $(BENCH_SSH_ARGS)

# Many pupils at once in a web browser: headless Chromium pages through wetty in front of a
# private sshd (needs what the browser tests need: chromium, node, npm ci in tests/web, wetty by tests/web/install_wetty.mjs).
bench-web: build
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target lumeks_web_bench
	@./$(BUILD_DIR)/bench/lumeks_web_bench

# The key decoder, the code page mapping, the colour query's answers and the terminfo entry's
# reading under libFuzzer (needs clang), for FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz:
	@$(CMAKE) -S . -B $(BUILD_DIR)-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DLUMEKS_FUZZ=ON -DLUMEKS_TESTS=OFF >/dev/null
	@$(CMAKE) --build $(BUILD_DIR)-fuzz -j $(JOBS)
	@sh fuzz/run.sh $(BUILD_DIR)-fuzz $(FUZZ_SECONDS)

install: build
	@$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_BINDIR=$(BINDIR) >/dev/null
	@$(CMAKE) --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, built by dpkg-buildpackage from a copy of the tree: $(BUILD_DIR)/*.deb.
# It needs the build dependencies of debian/control: sudo apt-get build-dep ./
package:
	@sh scripts/build-package.sh $(BUILD_DIR) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-fuzz
