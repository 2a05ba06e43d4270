# make        builds build/lumeks (Release)
# make run    builds and starts the quiz
# make test   builds and runs every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
CMAKE_FLAGS ?=

.PHONY: all build run test asan-test clean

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

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan
