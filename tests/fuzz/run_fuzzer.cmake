# One short fuzzing run from the committed seeds:
#   cmake -DFUZZER=<binary> -DWORK=<folder> -DSEEDS=<folder> -DOPTIONS=<list> -P run_fuzzer.cmake
# WORK is emptied first and receives the new inputs and any crashing input
# (libFuzzer writes to the first corpus folder only, so SEEDS stays as
# committed). Fails when the fuzzer does, after printing how to replay.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
execute_process(COMMAND "${FUZZER}" ${OPTIONS} "-artifact_prefix=${WORK}/" "${WORK}/corpus" "${SEEDS}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB found "${WORK}/crash-*" "${WORK}/leak-*" "${WORK}/timeout-*" "${WORK}/oom-*")
  message(FATAL_ERROR "${FUZZER} failed (${rc}); replay with: ${FUZZER} ${found}")
endif()
