# Runs check_includes.cmake on fixture/, a small tree holding one include of
# each kind the check must refuse next to includes it must let through (the
# API, the backend's <reg_access.h>, a private header from its own folder and
# from the platform tests, a probe on a chip model, a scenario on the board, a
# bridge on the USB host, the backend on the core and the race hooks on the
# core, board-sim's main on every folder); a platform folder added by hand as
# an include directory next to one the platform tests may add, a simulator
# library named in the platform's own lists; and in the simulator's list,
# links against the folder order and a library building another folder's
# sources next to the links the order allows (the core and its backend, one
# call across lines, a test named sim_*). It checks that the check fails and
# reports exactly the refused ones.
cmake_minimum_required(VERSION 3.25)
set(here "${CMAKE_CURRENT_LIST_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${here}/fixture -P ${here}/check_includes.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")

set(order "(core <- chip <- board <- host <- {bridge, probe, scenario})")
set(side "sim/bridge/, probe/ and scenario/ stand side by side: none includes another")
set(core "the core includes no model, far end, bridge, probe, scenario or backend")
set(expected
  "firmware/main.cpp: includes ../sim/core/scheduler.h (sim/core/scheduler.h): the firmware and the platform cannot know the simulator, tests or client"
  "platform/CMakeLists.txt: names sim_port: the platform layer's backend comes from PLATFORM_BACKEND"
  "platform/src/rcc.cpp: includes usb/usbd_private.h (platform/src/usb/usbd_private.h): private to platform/src/usb"
  "sim/CMakeLists.txt: names platform/include: link platform_api for the platform's API, nothing else of platform/"
  "sim/CMakeLists.txt: sim_board links sim_host: sim/board/ lies below sim/host/ ${order}"
  "sim/CMakeLists.txt: sim_host builds bridge/*.cpp: a folder's library builds only that folder's sources"
  "sim/CMakeLists.txt: sim_probe links sim_bridge: ${side}"
  "sim/board/board.cpp: includes usbd_private.h (platform/src/usb/usbd_private.h): the simulator sees the platform only through platform/include"
  "sim/board/board.h: includes host/usb_host.h (sim/host/usb_host.h): sim/board/ lies below sim/host/ ${order}"
  "sim/bridge/usb_tty_port.h: includes probe/edge_recorder.h (sim/probe/edge_recorder.h): ${side}"
  "sim/chip/dma.cpp: includes port/memory_map.h (sim/port/memory_map.h): a model cannot tell which CPU backend runs: it sees the backend only through core/cpu.h"
  "sim/chip/gpio.cpp: includes probe/edge_recorder.h (sim/probe/edge_recorder.h): sim/chip/ lies below sim/probe/ ${order}"
  "sim/chip/usart.cpp: includes bridge/pty_link.h (sim/bridge/pty_link.h): sim/chip/ lies below sim/bridge/ ${order}"
  "sim/core/clock.cpp: includes chip/gpio.h (sim/chip/gpio.h): ${core}"
  "sim/core/cpu.cpp: includes reg_access.h (sim/port/include/reg_access.h): ${core}"
  "sim/extra/tool.cpp: includes core/scheduler.h (sim/core/scheduler.h): sim/extra/ has no place in the folder order: give it one in tests/deps/check_includes.cmake"
  "sim/host/uart_terminal.h: includes bridge/pty_link.h (sim/bridge/pty_link.h): sim/host/ lies below sim/bridge/ ${order}"
  "sim/image/image_cpu.cpp: includes chip/gpio.h (sim/chip/gpio.h): sim/image/ stands beside the models on the core: it includes nothing else of sim/"
  "sim/probe/edge_recorder.h: includes scenario/scenario.h (sim/scenario/scenario.h): ${side}"
  "tests/firmware/usb_test.cpp: includes usbd_private.h (platform/src/usb/usbd_private.h): private to platform/src/usb")

string(REPLACE "\n" ";" lines "${all}")
list(FILTER lines INCLUDE REGEX ": (includes|names|sim_[a-z]+ links|sim_[a-z]+ builds) ")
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
