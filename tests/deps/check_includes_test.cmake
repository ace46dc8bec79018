# Runs check_includes.cmake on fixture/, a small tree holding one include of
# each kind the check must refuse next to includes it must let through (the
# API, the backend's <reg_access.h>, a private header from its own folder and
# from the platform tests, a probe on a chip model, a scenario on the board and a probe on a scenario, the host backend's memory map in a chip model; a platform folder added by
# hand as an include directory next to one the platform tests may add, and
# a simulator library named in the platform's own lists), and
# checks that it fails
# and reports exactly the refused ones.
cmake_minimum_required(VERSION 3.25)
set(here "${CMAKE_CURRENT_LIST_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${here}/fixture -P ${here}/check_includes.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")

set(expected
  "firmware/main.cpp: includes ../sim/core/scheduler.h (sim/core/scheduler.h): the firmware and the platform cannot know the simulator, tests or client"
  "platform/CMakeLists.txt: names sim_port: the platform layer's backend comes from PLATFORM_BACKEND"
  "platform/src/rcc.cpp: includes usb/usbd_private.h (platform/src/usb/usbd_private.h): private to platform/src/usb"
  "sim/CMakeLists.txt: names platform/include: link platform_api for the platform's API, nothing else of platform/"
  "sim/board/board.cpp: includes usbd_private.h (platform/src/usb/usbd_private.h): the simulator sees the platform only through platform/include"
  "sim/chip/dma.cpp: includes port/memory_map.h (sim/port/memory_map.h): a model cannot tell which CPU backend runs: it sees the backend only through core/cpu.h"
  "sim/chip/gpio.cpp: includes probe/edge_recorder.h (sim/probe/edge_recorder.h): a chip model includes nothing of the board, hosts, bridges, probes or scenarios"
  "sim/chip/usart.cpp: includes bridge/pty_link.h (sim/bridge/pty_link.h): a chip model includes nothing of the board, hosts, bridges, probes or scenarios"
  "sim/core/clock.cpp: includes chip/gpio.h (sim/chip/gpio.h): the core includes no model, far end, bridge, probe, scenario or port"
  "sim/core/cpu.cpp: includes reg_access.h (sim/port/include/reg_access.h): the core includes no model, far end, bridge, probe, scenario or port"
  "sim/probe/edge_recorder.h: includes scenario/scenario.h (sim/scenario/scenario.h): the board, hosts and probes know nothing of the scenarios that drive them"
  "tests/firmware/usb_test.cpp: includes usbd_private.h (platform/src/usb/usbd_private.h): private to platform/src/usb")

string(REPLACE "\n" ";" lines "${all}")
list(FILTER lines INCLUDE REGEX ": (includes|names) ")
list(SORT lines)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the layering:\n${all}")
endif()
if(NOT lines STREQUAL expected)
  string(REPLACE ";" "\n" got "${lines}")
  string(REPLACE ";" "\n" want "${expected}")
  message(FATAL_ERROR "reported:\n${got}\n\ninstead of:\n${want}")
endif()
message("check_includes refuses each broken include of the fixture and nothing else")
