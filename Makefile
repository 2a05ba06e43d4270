# make        builds build/lumeks (Release)
# make run    builds and starts the quiz
# make test   builds and runs every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
CMAKE_FLAGS ?=

PREFIX ?= /usr/local

.PHONY: all build run test asan-test bench fuzz install package clean

all: build

build:
	@sh scripts/setup-deps.sh
	@$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

run: build
	@./$(BUILD_DIR)/lumeks

test:
	@sh scripts/setup-deps.sh tests
	@$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test:
	@sh scripts/setup-deps.sh tests
	@$(CMAKE) -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DLUMEKS_SANITIZE=ON >/dev/null
	@$(CMAKE) --build $(BUILD_DIR)-asan -j $(JOBS)
	@ctest --test-dir $(BUILD_DIR)-asan --output-on-failure -j $(JOBS) -LE end_to_end

# The performance figures, measured on the real binary over a pseudo-terminal.
bench: build
	@sh scripts/setup-deps.sh bench
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target lumeks_bench
	@./$(BUILD_DIR)/bench/lumeks_bench

# The key decoder and the code page mapping under libFuzzer (needs clang), for FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz:
	@$(CMAKE) -S . -B $(BUILD_DIR)-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DLUMEKS_FUZZ=ON -DLUMEKS_TESTS=OFF >/dev/null
	@$(CMAKE) --build $(BUILD_DIR)-fuzz -j $(JOBS)
	@sh fuzz/run.sh $(BUILD_DIR)-fuzz $(FUZZ_SECONDS)

install: build
	@$(CMAKE) --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-fuzz
