# Checks the include layering of a source tree:
#   cmake -DROOT=<tree> -P check_includes.cmake
# Prints one line per include that breaks a rule, and fails if there is any.
#
# Each include is resolved the way the build finds it: the includer's own
# folder, then the include roots of its part of the tree, then (for a header
# reached through a directory a target adds) any header of the tree whose path
# ends in the include's name. The rules:
#  - sim/ sees platform/ only through its public API, platform/include;
#  - the folders of sim/ stand in one order, each including only what lies
#    below it: core <- chip <- board <- host <- {bridge, probe, scenario} <-
#    sim/*.cpp (board-sim's main); bridge/, probe/ and scenario/ stand side by
#    side and include nothing of each other. Beside the order: the CPU
#    backends (port/, image/) and the race build's hooks (race/) include only
#    the core; the core includes none of them (a facade and its backends),
#    and no model, far end, bridge, probe or scenario includes a backend or
#    race/ (models cannot tell which backend runs). A folder of sim/ that is
#    not in the order is refused until it is given a place there;
#  - firmware/ and platform/ include nothing of the simulator, the tests, the
#    benchmarks or the client: they cannot tell where they run;
#  - a private header (platform/src/**, or any *_private.h) is included only
#    from its own folder, and by the platform tests and the fuzzers, which test it;
#  - no CMakeLists.txt outside platform/ names a folder of platform/ (an
#    include directory added by hand): the API comes with the platform_api
#    target; the platform tests and the fuzzers may name platform/src/, whose
#    code they test;
#  - platform/'s CMake lists name no simulator library (sim_*): the backend
#    comes from PLATFORM_BACKEND;
#  - in the CMake lists, the library of a sim/ folder (sim_<folder>) links
#    only the libraries of folders it may include (board-sim any), the core
#    its host backend sim_port besides; and it builds only its own folder's
#    sources (add_library, target_sources, through file(GLOB) variables too).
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

# The folder of sim/ that a file of sim/ lies in ("" for sim/'s own files:
# board-sim's main).
function(sim_folder file out)
  if(file MATCHES "^sim/([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The folders of sim/ in their order: a folder may include (and its library
# link) the folders of a lower rank. Those of one rank stand side by side.
set(sim_order core chip board host bridge probe scenario)
set(sim_rank_core 0)
set(sim_rank_chip 1)
set(sim_rank_board 2)
set(sim_rank_host 3)
set(sim_rank_bridge 4)
set(sim_rank_probe 4)
set(sim_rank_scenario 4)
# Beside the order, on the core alone: the CPU backends and the race hooks.
set(sim_backends port image race)
set(sim_folders ${sim_order} ${sim_backends})

# Why sim/<from>/ may not include sim/<to>/; empty when it may.
function(sim_edge from to out)
  set(why "")
  if(from STREQUAL to OR from STREQUAL "")
  elseif(NOT from IN_LIST sim_folders)
    set(why "sim/${from}/ has no place in the folder order: give it one in tests/deps/check_includes.cmake")
  elseif(NOT to IN_LIST sim_folders)
    set(why "sim/${to}/ has no place in the folder order: give it one in tests/deps/check_includes.cmake")
  elseif(from STREQUAL "core")
    set(why "the core includes no model, far end, bridge, probe, scenario or backend")
  elseif(from IN_LIST sim_backends)
    if(NOT to STREQUAL "core")
      set(why "sim/${from}/ stands beside the models on the core: it includes nothing else of sim/")
    endif()
  elseif(to IN_LIST sim_backends)
    set(why "a model cannot tell which CPU backend runs: it sees the backend only through core/cpu.h")
  elseif(sim_rank_${to} EQUAL sim_rank_${from})
    set(why "sim/bridge/, probe/ and scenario/ stand side by side: none includes another")
  elseif(sim_rank_${to} GREATER sim_rank_${from})
    set(why "sim/${from}/ lies below sim/${to}/ (core <- chip <- board <- host <- {bridge, probe, scenario})")
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

# Why `includer` may not include `target`; empty when it may.
function(rule includer target out)
  set(why "")
  get_filename_component(idir "${includer}" DIRECTORY)
  get_filename_component(tdir "${target}" DIRECTORY)
  if(includer MATCHES "^sim/" AND target MATCHES "^platform/" AND NOT target MATCHES "^platform/include/")
    set(why "the simulator sees the platform only through platform/include")
  elseif(includer MATCHES "^(firmware|platform)/" AND target MATCHES "^(sim|tests|bench|client)/")
    set(why "the firmware and the platform cannot know the simulator, tests or client")
  elseif((target MATCHES "^platform/src/" OR target MATCHES "_private\\.h$")
         AND NOT idir STREQUAL tdir AND NOT includer MATCHES "^tests/(platform|fuzz)/")
    set(why "private to ${tdir}")
  endif()
  if(NOT why AND includer MATCHES "^sim/" AND target MATCHES "^sim/")
    sim_folder("${includer}" from)
    sim_folder("${target}" to)
    sim_edge("${from}" "${to}" why)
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
# The same order at build level: what the library of a sim/ folder links and
# what it builds. Each list is read whole (a call may span lines), less its
# comments.
foreach(f IN LISTS lists)
  file(READ "${ROOT}/${f}" text)
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  # file(GLOB VAR [CONFIGURE_DEPENDS] patterns...): what ${VAR} stands for.
  string(REGEX MATCHALL "file *\\( *GLOB(_RECURSE)? [^)]*\\)" globs "${text}")
  foreach(g IN LISTS globs)
    string(REGEX REPLACE "^file *\\( *GLOB(_RECURSE)? *([^ )]+)(.*)\\)$" "\\2;\\3" parts "${g}")
    list(GET parts 0 var)
    list(GET parts 1 args)
    separate_arguments(args UNIX_COMMAND "${args}")
    list(REMOVE_ITEM args CONFIGURE_DEPENDS LIST_DIRECTORIES true false)
    set(glob_${var} ${args})
  endforeach()
  string(REGEX MATCHALL "(target_link_libraries|add_library|target_sources) *\\( *sim_[a-z]+ [^)]*\\)" calls "${text}")
  foreach(c IN LISTS calls)
    string(REGEX REPLACE "^([a-z_]+) *\\( *sim_([a-z]+) ([^)]*)\\)$" "\\1;\\2;\\3" parts "${c}")
    list(GET parts 0 command)
    list(GET parts 1 from)
    list(GET parts 2 args)
    if(NOT from IN_LIST sim_folders)
      continue()  # a test or tool named sim_*, not a folder's library
    endif()
    separate_arguments(args UNIX_COMMAND "${args}")
    if(command STREQUAL "target_link_libraries")
      foreach(a IN LISTS args)
        if(a MATCHES "^sim_([a-z]+)$" AND NOT (from STREQUAL "core" AND a STREQUAL "sim_port"))
          sim_edge("${from}" "${CMAKE_MATCH_1}" why)
          if(why)
            message("${f}: sim_${from} links ${a}: ${why}")
            math(EXPR broken "${broken} + 1")
          endif()
        endif()
      endforeach()
    else()
      foreach(a IN LISTS args)
        if(a MATCHES "^\\$\\{([A-Za-z_]+)\\}$")
          set(a ${glob_${CMAKE_MATCH_1}})
        endif()
        foreach(src IN LISTS a)
          string(REGEX REPLACE "^\\$\\{CMAKE_CURRENT_(SOURCE|LIST)_DIR\\}/" "" src "${src}")
          if(src MATCHES "\\.(c|cc|cpp|h)$" AND NOT src MATCHES "^${from}/")
            message("${f}: sim_${from} builds ${src}: a folder's library builds only that folder's sources")
            math(EXPR broken "${broken} + 1")
          endif()
        endforeach()
      endforeach()
    endif()
  endforeach()
endforeach()
list(APPEND sources ${lists} ${platform_lists})

list(LENGTH sources checked)
if(broken)
  message(FATAL_ERROR "check_includes: ${broken} include(s) or include folder(s) break the layering (${checked} files checked)")
endif()
message("check_includes: ${checked} files, layering kept")
