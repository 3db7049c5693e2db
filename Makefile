# make run: install what is missing, build, start the service in the normal mode.
# make test: install what is missing, build, build the Debian package, run every test.
# make package: install what is missing, build, build the Debian package into the build folder.
BUILD_DIR ?= build
APP := $(BUILD_DIR)/Vocanta Local Transcription.app
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all setup configure build package run test test-sanitize clean

all: build

setup:
	@bash scripts/setup.sh "$(BUILD_DIR)"

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

package: build
	@cmake --build $(BUILD_DIR) --target package

run: build
	"$(APP)/Contents/MacOS/VocantaLocal"

test: package
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer and a tools environment of its
# own (without the package test: the package is built from the release build).
test-sanitize: setup
	@bash scripts/python-env.sh "$(BUILD_DIR)-sanitize"
	@cmake -S . -B $(BUILD_DIR)-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOCANTA_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)-sanitize -j $(JOBS)
	cd $(BUILD_DIR)-sanitize && ctest --output-on-failure -j $(JOBS) -LE package

clean:
	rm -rf $(BUILD_DIR)
