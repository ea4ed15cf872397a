# Thin wrapper over CMake and CTest.
#   make run      install dependencies, build Release, start the app
#   make test     install dependencies, build with sanitizers, run every test
#   make bench    build Release and run the benchmarks
#   make package  build Release and make the Debian package (build/release/nimbal-email_*.deb)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE_DIR ?= build/release
TEST_DIR ?= build/test

.PHONY: deps run test bench package release test-build clean

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBAL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	$(RELEASE_DIR)/launcher/nimbal-email --sandbox

test-build: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DNIMBAL_SANITIZE=ON -DNIMBAL_BUILD_BENCH=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)

test: test-build
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: release
	scripts/run-benchmarks $(RELEASE_DIR)

package: release
	cd $(RELEASE_DIR) && cpack -G DEB

clean:
	rm -rf build
