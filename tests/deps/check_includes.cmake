# Checks the include layering of a source tree:
#   cmake -DROOT=<tree> -P check_includes.cmake
# Prints one line per include that breaks a rule, and fails if there is any.
#
# Each include is resolved the way the build finds it: the includer's own
# folder, then the include roots of its part of the tree, then (for a header
# reached through a directory a target adds) any header of the tree whose path
# ends in the include's name. The rules:
#  - sim/ sees platform/ only through its public API, platform/include;
#  - sim/core/ includes nothing from chip/, board/, host/, bridge/, probe/,
#    scenario/, port/ or image/ (the backends are built on the core, not the
#    other way round);
#  - no model (sim/chip/, board/, host/, bridge/, probe/, scenario/) includes
#    anything of port/ or image/, the CPU backends: models cannot tell which
#    backend runs;
#  - sim/chip/ includes nothing from board/, host/, bridge/, probe/ or scenario/;
#  - sim/board/, host/ and probe/ include nothing from scenario/ (scenarios
#    drive the board from outside, through its test-side API);
#  - firmware/ and platform/ include nothing of the simulator, the tests, the
#    benchmarks or the client: they cannot tell where they run;
#  - a private header (platform/src/**, or any *_private.h) is included only
#    from its own folder, and by the platform tests and the fuzzers, which test it;
#  - no CMakeLists.txt outside platform/ names a folder of platform/ (an
#    include directory added by hand): the API comes with the platform_api
#    target; the platform tests and the fuzzers may name platform/src/, whose
#    code they test;
#  - platform/'s CMake lists name no simulator library (sim_*): the backend
#    comes from PLATFORM_BACKEND.
# tests/deps/ (this check and its inputs) is not checked.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "check_includes: ROOT must name the source tree (got \"${ROOT}\")")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(sources)
foreach(top sim platform firmware tests bench client)
  if(IS_DIRECTORY "${ROOT}/${top}")
    file(GLOB_RECURSE found RELATIVE "${ROOT}" "${ROOT}/${top}/*.h" "${ROOT}/${top}/*.hpp"
         "${ROOT}/${top}/*.c" "${ROOT}/${top}/*.cc" "${ROOT}/${top}/*.cpp")
    list(APPEND sources ${found})
  endif()
endforeach()
list(FILTER sources EXCLUDE REGEX "^tests/deps/")
list(SORT sources)
set(headers ${sources})
list(FILTER headers INCLUDE REGEX "\\.(h|hpp)$")

# The tree's file that `name`, included from `includer`, stands for; empty for
# a header from outside the tree (the C and C++ libraries, GoogleTest).
function(resolve includer name out)
  get_filename_component(dir "${includer}" DIRECTORY)
  string(REGEX MATCH "^[^/]+" top "${includer}")
  if(top STREQUAL "platform" OR top STREQUAL "firmware")
    set(roots "${dir}" platform/include platform/target/include firmware)
  elseif(top STREQUAL "client")
    set(roots "${dir}")
  else()
    set(roots "${dir}" sim sim/port/include platform/include firmware)
  endif()
  foreach(r IN LISTS roots)
    if(EXISTS "${ROOT}/${r}/${name}" AND NOT IS_DIRECTORY "${ROOT}/${r}/${name}")
      get_filename_component(abs "${ROOT}/${r}/${name}" ABSOLUTE)
      file(RELATIVE_PATH rel "${ROOT}" "${abs}")
      set(${out} "${rel}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" escaped "${name}")
  set(matches ${headers})
  list(FILTER matches INCLUDE REGEX "(^|/)${escaped}$")
  set(${out} "${matches}" PARENT_SCOPE)
endfunction()

# Why `includer` may not include `target`; empty when it may.
function(rule includer target out)
  set(why "")
  get_filename_component(idir "${includer}" DIRECTORY)
  get_filename_component(tdir "${target}" DIRECTORY)
  if(includer MATCHES "^sim/" AND target MATCHES "^platform/" AND NOT target MATCHES "^platform/include/")
    set(why "the simulator sees the platform only through platform/include")
  elseif(includer MATCHES "^sim/core/" AND target MATCHES "^sim/(chip|board|host|bridge|probe|scenario|port|image)/")
    set(why "the core includes no model, far end, bridge, probe, scenario or port")
  elseif(includer MATCHES "^sim/(chip|board|host|bridge|probe|scenario)/" AND target MATCHES "^sim/(port|image)/")
    set(why "a model cannot tell which CPU backend runs: it sees the backend only through core/cpu.h")
  elseif(includer MATCHES "^sim/chip/" AND target MATCHES "^sim/(board|host|bridge|probe|scenario)/")
    set(why "a chip model includes nothing of the board, hosts, bridges, probes or scenarios")
  elseif(includer MATCHES "^sim/(board|host|probe)/" AND target MATCHES "^sim/scenario/")
    set(why "the board, hosts and probes know nothing of the scenarios that drive them")
  elseif(includer MATCHES "^(firmware|platform)/" AND target MATCHES "^(sim|tests|bench|client)/")
    set(why "the firmware and the platform cannot know the simulator, tests or client")
  elseif((target MATCHES "^platform/src/" OR target MATCHES "_private\\.h$")
         AND NOT idir STREQUAL tdir AND NOT includer MATCHES "^tests/(platform|fuzz)/")
    set(why "private to ${tdir}")
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

set(broken 0)
foreach(f IN LISTS sources)
  file(STRINGS "${ROOT}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" name "${line}")
    resolve("${f}" "${name}" targets)
    foreach(t IN LISTS targets)
      rule("${f}" "${t}" why)
      if(why)
        message("${f}: includes ${name} (${t}): ${why}")
        math(EXPR broken "${broken} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE lists RELATIVE "${ROOT}" "${ROOT}/CMakeLists.txt" "${ROOT}/*/CMakeLists.txt")
list(FILTER lists EXCLUDE REGEX "^(build|tests/deps|platform)/")
list(SORT lists)
foreach(f IN LISTS lists)
  file(STRINGS "${ROOT}/${f}" lines REGEX "platform/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" code "${line}")
    string(REGEX MATCHALL "platform/(include|src|target)[^ \t\\)\"]*" named "${code}")
    foreach(folder IN LISTS named)
      if(NOT (f MATCHES "^tests/(platform|fuzz)/CMakeLists.txt$" AND folder MATCHES "^platform/src/"))
        message("${f}: names ${folder}: link platform_api for the platform's API, nothing else of platform/")
        math(EXPR broken "${broken} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
# The platform layer links its register access through PLATFORM_BACKEND,
# which the presets set: its own lists name no simulator library.
file(GLOB_RECURSE platform_lists RELATIVE "${ROOT}" "${ROOT}/platform/CMakeLists.txt" "${ROOT}/platform/*/CMakeLists.txt")
foreach(f IN LISTS platform_lists)
  file(STRINGS "${ROOT}/${f}" lines REGEX "sim_")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" code "${line}")
    string(REGEX MATCHALL "sim_[a-z_]+" named "${code}")
    foreach(lib IN LISTS named)
      message("${f}: names ${lib}: the platform layer's backend comes from PLATFORM_BACKEND")
      math(EXPR broken "${broken} + 1")
    endforeach()
  endforeach()
endforeach()
list(APPEND sources ${lists} ${platform_lists})

list(LENGTH sources checked)
if(broken)
  message(FATAL_ERROR "check_includes: ${broken} include(s) or include folder(s) break the layering (${checked} files checked)")
endif()
message("check_includes: ${checked} files, layering kept")
