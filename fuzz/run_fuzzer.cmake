# SPDX-License-Identifier: MIT
# Runs one libFuzzer target for a bounded time, starting from a scratch copy of its committed
# corpus so that the inputs it discovers never land in the source tree. The target's
# regressions are read as a second corpus.
#   -DFUZZER=<exe> -DCORPUS=<dir> -DREGRESSIONS=<dir> -DWORK=<scratch dir> -DSECONDS=<n>
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
file(COPY "${CORPUS}/" DESTINATION "${WORK}/corpus")
set(dirs "${WORK}/corpus")
if(IS_DIRECTORY "${REGRESSIONS}")
  list(APPEND dirs "${REGRESSIONS}")
endif()
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=30 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${dirs}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input is in ${WORK}/artifacts")
endif()
