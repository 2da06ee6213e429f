# SPDX-License-Identifier: MIT
# The README's package list is what `scripts/setup.sh --list` prints, line for line.
set(marker "<!-- setup: the package groups -->")
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "${marker}\n```text\n" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md has no text block after the line ${marker}")
endif()
string(SUBSTRING "${readme}" ${at} -1 readme)
string(REGEX MATCH "```text\n([^`]*)```" _ "${readme}")
set(listed "${CMAKE_MATCH_1}")
execute_process(COMMAND bash ${SOURCE_DIR}/scripts/setup.sh --list
  RESULT_VARIABLE rc OUTPUT_VARIABLE installed ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/setup.sh --list failed (${rc}): ${err}")
endif()
if(NOT listed STREQUAL installed)
  message(FATAL_ERROR "README.md lists\n${listed}\nbut scripts/setup.sh installs\n${installed}")
endif()
