# Entry points for a fresh Debian 12 machine; see README.md.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all deps build test run clean

all: build

deps:
	scripts/deps.sh build test

build: deps
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# GUI tests need a display: each run gets its own Xvfb server.
test: build
	xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir $(BUILD) --output-on-failure

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: Tallyvane is a desktop program and needs a graphical session (DISPLAY is not set)."; \
	  exit 1; \
	fi
	$(BUILD)/app/tallyvane

clean:
	rm -rf $(BUILD)
