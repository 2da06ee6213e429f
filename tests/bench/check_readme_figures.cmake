# SPDX-License-Identifier: MIT
# report.py --docs on a copy of the README and the recorded results: a stale figure in the
# figures block fails --check without a change to the file, --docs puts back the block the
# results give and leaves the prose outside it alone, and a README without the block is
# refused with one line of report.py's own.
cmake_minimum_required(VERSION 3.25)

function(report)
  execute_process(COMMAND ${PYTHON} ${REPORT} --docs ${ARGN} ${WORK}/docs/bench ${WORK}/README.md
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 60)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/docs)
file(COPY ${SOURCE}/docs/bench DESTINATION ${WORK}/docs)
file(READ ${SOURCE}/README.md readme)

string(FIND "${readme}" "<!-- figures:" begin)
string(FIND "${readme}" "<!-- /figures -->" end)
if(begin EQUAL -1 OR end EQUAL -1)
  message(FATAL_ERROR "README.md has no figures block")
endif()
# One figure in the block made stale, and one word of the prose after it changed.
string(SUBSTRING "${readme}" 0 ${begin} head)
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${readme}" ${begin} ${length} block)
string(SUBSTRING "${readme}" ${end} -1 tail)
string(REGEX REPLACE "\\| [0-9]+\\.[0-9]+ \\|" "| 99.9 |" stale_block "${block}")
if(stale_block STREQUAL block)
  message(FATAL_ERROR "the figures block has no figure to change")
endif()
string(REPLACE "## Operations" "## Operations, edited" edited_tail "${tail}")
set(stale "${head}${stale_block}${edited_tail}")
file(WRITE ${WORK}/README.md "${stale}")

report(--check)
file(READ ${WORK}/README.md after)
if(rc EQUAL 0 OR NOT out MATCHES "^report.py: the figures block")
  message(FATAL_ERROR "--check passed a stale figures block:\n${out}")
endif()
if(NOT after STREQUAL stale)
  message(FATAL_ERROR "--check changed the README")
endif()

report()
file(READ ${WORK}/README.md after)
if(NOT rc EQUAL 0 OR NOT after STREQUAL "${head}${block}${edited_tail}")
  message(FATAL_ERROR "--docs did not put back the block the results give, or touched the prose:\n${out}")
endif()

file(WRITE ${WORK}/README.md "${head}${edited_tail}")
report()
if(rc EQUAL 0 OR out MATCHES "Traceback" OR NOT out MATCHES "^report.py: .*needs one figures block")
  message(FATAL_ERROR "report.py --docs accepted a README without the block:\n${out}")
endif()
