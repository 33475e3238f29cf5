# Entry points for a fresh Debian 12 machine; see README.md.
BUILD ?= build
# Benchmarks get their own optimised tree, apart from the test build.
RELEASE_BUILD ?= build-release
JOBS  ?= $(shell nproc)

# The Windows program, cross-built with mingw-w64 (cmake/mingw-w64.cmake) and tested under Wine.
WINDOWS_BUILD ?= build-windows

.PHONY: all deps build test run install uninstall deb clean bench-md5 bench-prints bench \
	bench-device bench-drives bench-writer bench-probe windows test-windows

all: build

deps:
	scripts/deps.sh build test

build: deps
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# GUI tests need a display: each run gets its own Xvfb server. -noreset: by default Xvfb resets
# when its last client leaves, and a test process connecting during the reset fails to start.
# The maps every test run leaves go to a cache folder of the build tree, not the user's.
test: build
	scripts/deps.sh deb package
	XDG_CACHE_HOME=$(abspath $(BUILD))/test-cache \
	  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir $(BUILD) --output-on-failure

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: Tallyvane is a desktop program and needs a graphical session (DISPLAY is not set)."; \
	  exit 1; \
	fi
	$(BUILD)/app/tallyvane

# The program, its menu entry, icons and metadata under PREFIX (stripped, then sealed again).
# DESTDIR=/stage make install stages them under /stage instead.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# Removes what the last make install put in place, as listed in the build tree's manifest.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || \
	  { echo "Nothing to remove: $(BUILD)/install_manifest.txt is missing (no make install here)."; exit 1; }
	xargs -d '\n' rm -fv -- < $(BUILD)/install_manifest.txt

# The Debian package, in $(BUILD)/: tallyvane_VERSION_ARCH.deb.
deb: build
	scripts/deps.sh deb
	cd $(BUILD) && cpack -G DEB

# CMD5Digest against OpenSSL's MD5, both throughputs and their ratio. Extra flags for Google
# Benchmark: make bench-md5 BENCH_ARGS=--benchmark_repetitions=20
bench-md5:
	scripts/deps.sh build bench
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target bench_md5
	$(RELEASE_BUILD)/benchmarks/bench_md5 $(BENCH_ARGS)

# What the stretch prints of the test files cost per GiB on one core, beside the writer's fill
# and MD5, and the memory they take for runs of a few sizes. make bench-prints BENCH_ARGS=9
bench-prints:
	scripts/deps.sh build bench
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target bench_prints
	$(RELEASE_BUILD)/benchmarks/bench_prints $(BENCH_ARGS)

# The side-by-side table: our workers and MD5 against OpenSSL, md5sum, dd, cp and cmp, and the
# window's drain. A benchmark, not a test. Timed runs per row: make bench RUNS=7
RUNS ?= 5
bench:
	RELEASE_BUILD=$(RELEASE_BUILD) benchmarks/run $(RUNS)

# The capacity test on a block device (a good fake drive) beside f3write and f3read; needs
# root, /dev/fuse and loop devices. make bench runs it too.
bench-device:
	RELEASE_BUILD=$(RELEASE_BUILD) benchmarks/device $(RUNS)

# tallyvane-check on 1, 2, 3 and 4 good fake drives at once: each drive's write and read speed,
# their sum, the slowest and the fastest. Needs root, /dev/fuse, loop devices and 8 GiB free.
bench-drives:
	RELEASE_BUILD=$(RELEASE_BUILD) benchmarks/drives

# What the writer's samples and prints cost: the writer on a good fake drive with both (as
# the program runs it), with prints alone and bare. Needs root, /dev/fuse and loop devices.
bench-writer:
	RELEASE_BUILD=$(RELEASE_BUILD) benchmarks/writer $(RUNS)

# The block-level probe beside f3probe on fakes of every kind: each one's answer and time.
# Needs root, /dev/fuse and loop devices.
bench-probe:
	RELEASE_BUILD=$(RELEASE_BUILD) benchmarks/probe

# $(WINDOWS_BUILD)/app/tallyvane.exe and, beside it, tallyvane-VERSION-windows.zip with the
# program and the README. The first run builds wxWidgets for MSW into ~/.cache/tallyvane
# (about 25 minutes on two cores); later runs reuse it. The script prints the prefix on its last line.
windows:
	scripts/deps.sh build windows
	prefix=$$(scripts/build-wx-msw.sh) && \
	  cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	    -DwxWidgets_CONFIG_EXECUTABLE="$$(printf '%s\n' "$$prefix" | tail -n1)/bin/wx-config" \
	    -DTV_LINUX_BUILD_DIR=$(abspath $(BUILD))
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# Under Wine, with the Wine prefix in $(WINDOWS_BUILD)/wineprefix (made on first use); Xvfb
# for the windows, as in make test. The fake drives of the program's test under Wine are made
# by the Linux build's half of that test.
test-windows: build windows
	scripts/deps.sh test
	xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir $(WINDOWS_BUILD) --output-on-failure

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)
