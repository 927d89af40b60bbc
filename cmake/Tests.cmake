# Every tests/<folder>/test_*.py is one CTest test per interpreter that
# runs the folder, by unittest, with the tree's `corvane` first on the path;
# each test is named <interpreter>.<folder>.<file>, the interpreter as a
# wheel tag (cp311, cp312, cp313, cp311d for the debug interpreter):
#
#   tests/py311    seek_press and frame suites   every interpreter, and the debug one
#   tests/py313    file_forge suites             every interpreter
#   tests/install  packaging, stubs              every interpreter
#   tests/dbg311   reference-count checks        the debug interpreter
#
# With CORVANE_TEST_EVERY_PYTHON off, tests/py311 runs only under 3.11 and
# tests/py313 only under 3.13 (the versions the modules were first written
# for), as a shorter pass. In a CORVANE_SANITIZE tree they run under the
# sanitizers (cmake/Sanitize.cmake).

option(CORVANE_TEST_EVERY_PYTHON "Run every suite under every interpreter found" ON)

if(CORVANE_SANITIZE)
  include(${CMAKE_CURRENT_LIST_DIR}/Sanitize.cmake)
endif()

function(corvane_python_tests FOLDER WHO EXE PYTREE)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${FOLDER}/test_*.py)
  foreach(test IN LISTS tests)
    get_filename_component(name ${test} NAME_WE)
    set(id ${WHO}.${FOLDER}.${name})
    add_test(NAME ${id}
      COMMAND ${EXE} -m unittest -v ${name}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/${FOLDER})
    set(env "PYTHONPATH=${PYTREE}:${CMAKE_SOURCE_DIR}/tests/support;PYTHONDONTWRITEBYTECODE=1;CORVANE_DESKTOP=memory"
      "CORVANE_GLIBC_FLOOR=${CORVANE_GLIBC_FLOOR}" "CORVANE_GLIBC_PROBE=$<TARGET_FILE:glibc_floor_probe>")
    if(CORVANE_SANITIZE)
      list(APPEND env ${CORVANE_SANITIZER_ENV})
    endif()
    # unittest exits 5 when a file ran no test because every one was
    # skipped (3.12.1 does; later versions exit 0): a skip, not a failure.
    set_tests_properties(${id} PROPERTIES
      ENVIRONMENT "${env}"
      SKIP_RETURN_CODE 5
      TIMEOUT 900)
  endforeach()
endfunction()

foreach(tag IN LISTS CORVANE_PYTHON_TAGS)
  string(TOUPPER ${tag} prefix)
  string(REPLACE "py" "cp" who ${tag})
  foreach(folder py311 py313)
    if(CORVANE_TEST_EVERY_PYTHON OR folder STREQUAL tag)
      corvane_python_tests(${folder} ${who} ${${prefix}_EXECUTABLE} ${PYTREE})
    endif()
  endforeach()
  corvane_python_tests(install ${who} ${${prefix}_EXECUTABLE} ${PYTREE})
endforeach()
if(PY311D_EXECUTABLE)
  corvane_python_tests(py311 cp311d ${PY311D_EXECUTABLE} ${DEBUG_PYTREE})
  corvane_python_tests(dbg311 cp311d ${PY311D_EXECUTABLE} ${DEBUG_PYTREE})
endif()

if(NOT CORVANE_SANITIZE)
  # Every suite again, in a tree of its own built with AddressSanitizer and
  # UndefinedBehaviorSanitizer (the fuzzer slices included), for the
  # interpreters of this tree; fails on any sanitizer report. Alone, so that
  # the timing-bound suites inside it are not starved.
  set(pythons "")
  foreach(tag IN LISTS CORVANE_PYTHON_TAGS)
    string(TOUPPER ${tag} prefix)
    list(APPEND pythons "${${prefix}_EXECUTABLE}")
  endforeach()
  string(REPLACE ";" ":" pythons "${pythons}")
  add_test(NAME sanitize COMMAND ${CMAKE_SOURCE_DIR}/scripts/sanitize)
  set_tests_properties(sanitize PROPERTIES
    ENVIRONMENT "SANITIZE_BUILD_DIR=${CMAKE_BINARY_DIR}/sanitize;SANITIZE_PYTHONS=${pythons};SANITIZE_PY311D=${PY311D_EXECUTABLE}"
    RUN_SERIAL TRUE TIMEOUT 1800)
endif()
