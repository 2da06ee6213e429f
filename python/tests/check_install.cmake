# SPDX-License-Identifier: MIT
# The module installed both ways a user installs it, then imported from outside the source
# and build trees by installed_check.py:
#   STEP=cmake  cmake --install of the library and the module into a scratch prefix;
#   STEP=pip    pip install of python/ into a fresh virtualenv that sees the system's packages,
#               offline and without build isolation, building with the machine's own tools.
# Variables: STEP, SOURCE_DIR, BUILD_DIR, WORK, PYTHON, PYTHON_INSTALL_DIR.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

set(check ${SOURCE_DIR}/python/tests/installed_check.py)
file(REMOVE_RECURSE ${WORK}/${STEP})
file(MAKE_DIRECTORY ${WORK}/${STEP})
if(STEP STREQUAL "cmake")
  set(prefix ${WORK}/cmake/prefix)
  foreach(component vesk_runtime vesk_python)
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component} --prefix ${prefix})
  endforeach()
  run(${CMAKE_COMMAND} -E env --unset=PYTHONHOME PYTHONPATH=${prefix}/${PYTHON_INSTALL_DIR}
    ${PYTHON} ${check} ${prefix})
elseif(STEP STREQUAL "pip")
  set(venv ${WORK}/pip/venv)
  run(${PYTHON} -m venv --system-site-packages ${venv})
  run(${CMAKE_COMMAND} -E env --unset=PYTHONPATH VESK_PYTHON_BUILD_DIR=${WORK}/pip/build
    ${venv}/bin/python -m pip install --quiet --no-build-isolation --no-deps --no-index ${SOURCE_DIR}/python)
  run(${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${venv}/bin/python ${check} ${venv})
else()
  message(FATAL_ERROR "no STEP ${STEP}")
endif()
