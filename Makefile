# Top-level commands. Each one installs what is missing first (scripts/bootstrap).
PREFIX ?= /usr/local
JOBS   ?= $(shell nproc)
STAMP  := build/.bootstrap

.PHONY: all test firmware sim demo client install flash clean bootstrap host host-release arm fuzz

all: host arm

$(STAMP): scripts/bootstrap
	scripts/bootstrap
	@mkdir -p build && touch $@

bootstrap: $(STAMP)

# The host tree's platform tests read the image of the ARM tree built here.
build/host/CMakeCache.txt: | $(STAMP)
	cmake --preset host -DARM_BINARY_DIR=$(CURDIR)/build/arm >/dev/null
build/host-release/CMakeCache.txt: | $(STAMP)
	cmake --preset host-release >/dev/null
build/arm/CMakeCache.txt: | $(STAMP)
	cmake --preset arm >/dev/null

host: build/host/CMakeCache.txt
	cmake --build build/host -j $(JOBS)
# The release tree builds what people run and the measurements, not the tests.
RELEASE_TARGETS := board-sim client idle-board usb-bench stepper-pass scan-bench terminal-bench soak pty-soak shutter-storm onewire-bench vcd-bench link-bench busy-board
host-release: build/host-release/CMakeCache.txt
	cmake --build build/host-release -j $(JOBS) --target $(RELEASE_TARGETS)
arm: build/arm/CMakeCache.txt
	cmake --build build/arm -j $(JOBS)
# The fuzzers: a clang tree of their own (libFuzzer), tests/fuzz.
build/fuzz/CMakeCache.txt: | $(STAMP)
	cmake -S tests/fuzz -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fuzz: build/fuzz/CMakeCache.txt
	cmake --build build/fuzz -j $(JOBS)

## make firmware: firmware.elf/.bin/.hex and the size report
firmware: arm

## make test: build everything and run every test
test: host arm fuzz
	ctest --test-dir build/host --output-on-failure -j $(JOBS)
	ctest --test-dir build/fuzz --output-on-failure -j $(JOBS)

## make sim: the simulated instrument, board-sim
sim: host-release

## make client: the terminal program
client: host-release

install: client
	install -D -m 0755 build/host-release/client/client $(DESTDIR)$(PREFIX)/bin/client

## make demo: the simulated instrument with a terminal attached
demo: host-release arm
	scripts/demo build/host-release

## make flash: write the image with st-flash (stlink-tools) or OpenOCD
flash: arm
	@if command -v st-flash >/dev/null; then st-flash --reset write build/arm/firmware/firmware.bin 0x08000000; \
	elif command -v openocd >/dev/null; then openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
	  -c "program build/arm/firmware/firmware.elf verify reset exit"; \
	else echo "install stlink-tools or openocd"; exit 1; fi

clean:
	rm -rf build
