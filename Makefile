# Top-level commands. Each one installs what is missing first (scripts/bootstrap).
PREFIX  ?= /usr/local
UDEVDIR ?= /etc/udev/rules.d
FLASHER ?= st-flash
JOBS    ?= $(shell nproc)
STAMP   := build/.bootstrap

.PHONY: all test firmware sim demo client install install-udev flash test-board clean bootstrap host host-release arm fuzz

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
RELEASE_TARGETS := board-sim client idle-board usb-bench stepper-pass scan-bench terminal-bench soak pty-soak shutter-storm onewire-bench vcd-bench link-bench busy-board backend-bench
host-release: build/host-release/CMakeCache.txt
	cmake --build build/host-release -j $(JOBS) --target $(RELEASE_TARGETS)
arm: build/arm/CMakeCache.txt
	cmake --build build/arm -j $(JOBS)
# The fuzzers: a clang tree of their own (libFuzzer), tests/fuzz.
build/fuzz/CMakeCache.txt: | $(STAMP)
	cmake -S tests/fuzz -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fuzz: build/fuzz/CMakeCache.txt
	cmake --build build/fuzz -j $(JOBS)

## make firmware: firmware.elf/.bin/.hex and the size report, every time: the
## build prints it when the image links, the saved copy when nothing changed
firmware: build/arm/CMakeCache.txt
	@touch build/.firmware-build
	cmake --build build/arm -j $(JOBS)
	@[ build/arm/firmware/firmware.report -nt build/.firmware-build ] || cat build/arm/firmware/firmware.report

## make test: build everything and run every test
test: host arm fuzz
	ctest --test-dir build/host --output-on-failure -j $(JOBS)
	ctest --test-dir build/fuzz --output-on-failure -j $(JOBS)

## make sim: the simulated instrument, board-sim
sim: host-release

## make client: the terminal program
client: host-release

## make install: the programs, their manual pages and the udev rule
install: host-release
	scripts/install build/host-release "$(DESTDIR)" $(PREFIX) $(UDEVDIR)

## make install-udev: the udev rule for the real instrument, and udev reloaded
install-udev:
	scripts/install-udev $(DESTDIR)$(UDEVDIR) $(if $(DESTDIR),staged)

## make demo [SCENARIO=file] [FLASH=file]: the simulated instrument with a terminal attached
demo: host-release arm
	scripts/demo build/host-release $(if $(SCENARIO),--scenario $(SCENARIO)) $(if $(FLASH),--flash $(FLASH))

## make flash [FLASHER=openocd]: write the image through an ST-LINK and verify it
flash: arm
	scripts/flash $(FLASHER) build/arm/firmware/firmware.elf build/arm/firmware/firmware.bin

## make test-board PORT=/dev/ttyACM0 [UART=/dev/ttyUSB0] [MOVES=1]: the
## black-box checks against an instrument's ports
test-board:
	@[ -n "$(PORT)" ] || { echo "make test-board PORT=/dev/ttyACM0 [UART=/dev/ttyUSB0] [MOVES=1]"; exit 2; }
	scripts/test-board $(PORT) $(if $(UART),--uart $(UART)) $(if $(filter 1,$(MOVES)),--moves)

clean:
	rm -rf build
