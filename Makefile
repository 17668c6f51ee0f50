BUILD ?= build
SANITIZE_BUILD ?= $(BUILD)-sanitize
JOBS  ?= $(shell nproc)
PYTHON ?= python3

.PHONY: deps build build-sanitize run test test-plain test-sanitized bench clean
# cmake and ctest run their own jobs in parallel; two suites at once would
# starve each other's timed tests.
.NOTPARALLEL:

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The C++ tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
$(SANITIZE_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

run: build
	PYTHONPATH=$(BUILD) $(PYTHON) -c "import tarnwick; tarnwick.run()"

# Every test of the plain build (C++, Python, end-to-end), then the C++ tests
# under the sanitizers; a sanitizer report anywhere fails the run.
test: test-plain test-sanitized

test-plain: build
	bash scripts/test-setup.sh
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitized: build-sanitize
	bash scripts/test-setup.sh
	bash scripts/test-sanitized.sh $(SANITIZE_BUILD) $(JOBS)

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON -DTARNWICK_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(BUILD)-bench
