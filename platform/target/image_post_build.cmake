# Post-build step of a firmware image (cmake -P).
# In: ELF, OBJCOPY, SIZE, NM, FLASH_BYTES, RAM_BYTES; REPORT (optional).
#
# Writes <image>.bin and <image>.hex next to the ELF, prints the memory use,
# and enforces what the firmware promises about itself: no static
# constructors (.preinit_array/.init_array empty) and no heap or exception
# support linked in. A failing image is deleted, so the next build links and
# checks it again instead of taking it as up to date.

foreach(var ELF OBJCOPY SIZE NM FLASH_BYTES RAM_BYTES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "image_post_build.cmake: ${var} not set")
  endif()
endforeach()

get_filename_component(dir ${ELF} DIRECTORY)
get_filename_component(stem ${ELF} NAME_WE)
set(BIN ${dir}/${stem}.bin)
set(HEX ${dir}/${stem}.hex)

function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")

# Static constructors would need the start-up code to run code before main()
# with RAM not yet in the state the firmware expects; the firmware uses
# constexpr/constinit tables instead.
run(sections ${SIZE} -A ${ELF})
foreach(section .preinit_array .init_array)
  string(REPLACE "." "\\." pattern ${section})
  if(sections MATCHES "\n${pattern} +([0-9]+)" AND NOT CMAKE_MATCH_1 EQUAL 0)
    string(APPEND problems "  ${section} holds ${CMAKE_MATCH_1} bytes (static constructors)\n")
  endif()
endforeach()

# Heap and exception support: malloc and friends, operator new/delete and
# the C++ ABI runtime (__cxa_*: exceptions, guards, pure virtuals, atexit).
run(symbols ${NM} ${ELF})
string(REGEX MATCHALL
  "[ \t](malloc|free|calloc|realloc|_malloc_r|_free_r|_calloc_r|_realloc_r|__cxa_[A-Za-z0-9_]*|_Znw[A-Za-z0-9_]*|_Zna[A-Za-z0-9_]*|_Zdl[A-Za-z0-9_]*|_Zda[A-Za-z0-9_]*)\n"
  forbidden "${symbols}")
list(TRANSFORM forbidden STRIP)
list(REMOVE_DUPLICATES forbidden)
foreach(symbol IN LISTS forbidden)
  string(APPEND problems "  links ${symbol} (heap or exception support)\n")
endforeach()

if(NOT problems STREQUAL "")
  file(REMOVE ${ELF} ${BIN} ${HEX})
  message(FATAL_ERROR "${ELF} rejected:\n${problems}See the .map file for who pulls these in.")
endif()

run(ignored ${OBJCOPY} -O binary ${ELF} ${BIN})
run(ignored ${OBJCOPY} -O ihex ${ELF} ${HEX})

run(berkeley ${SIZE} ${ELF})
message(NOTICE "${berkeley}")
string(REGEX MATCH "\n *([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" row "${berkeley}")
if(NOT row)
  message(FATAL_ERROR "cannot read the output of ${SIZE}:\n${berkeley}")
endif()
math(EXPR flash_used "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
math(EXPR ram_used "${CMAKE_MATCH_2} + ${CMAKE_MATCH_3}")
message(NOTICE "flash: ${flash_used} bytes of ${FLASH_BYTES}, RAM: ${ram_used} bytes of ${RAM_BYTES}")
# The report's first lines; the checks after this one append theirs, and
# `make firmware` shows the file when nothing had to link.
if(REPORT)
  file(WRITE ${REPORT} "${berkeley}\nflash: ${flash_used} bytes of ${FLASH_BYTES}, RAM: ${ram_used} bytes of ${RAM_BYTES}\n")
endif()
