# Every tests/<tag>/test_*.py is one CTest test, run by unittest under the
# interpreter of its folder with the build tree's `corvane` first on the path.
# In a CORVANE_SANITIZE tree they run under the sanitizers (cmake/Sanitize.cmake).

if(CORVANE_SANITIZE)
  include(${CMAKE_CURRENT_LIST_DIR}/Sanitize.cmake)
endif()

function(corvane_python_tests TAG EXE PYTREE)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${TAG}/test_*.py)
  foreach(test IN LISTS tests)
    get_filename_component(name ${test} NAME_WE)
    add_test(NAME ${ARGV3}${TAG}.${name}
      COMMAND ${EXE} -m unittest -v ${name}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/${TAG})
    set(env "PYTHONPATH=${PYTREE}:${CMAKE_SOURCE_DIR}/tests/support;PYTHONDONTWRITEBYTECODE=1;CORVANE_DESKTOP=memory")
    if(CORVANE_SANITIZE)
      list(APPEND env ${CORVANE_SANITIZER_ENV})
    endif()
    set_tests_properties(${ARGV3}${TAG}.${name} PROPERTIES
      ENVIRONMENT "${env}"
      TIMEOUT 900)
  endforeach()
endfunction()

corvane_python_tests(py311 ${PY311_EXECUTABLE} ${PYTREE})
corvane_python_tests(py313 ${PY313_EXECUTABLE} ${PYTREE})
if(PY311D_EXECUTABLE)
  # The seek_press suites again, and the reference-count checks, under the
  # debug interpreter with the debug build.
  corvane_python_tests(py311 ${PY311D_EXECUTABLE} ${DEBUG_PYTREE} debug.)
  corvane_python_tests(dbg311 ${PY311D_EXECUTABLE} ${DEBUG_PYTREE})
endif()

if(NOT CORVANE_SANITIZE)
  # Every suite again, in a tree of its own built with AddressSanitizer and
  # UndefinedBehaviorSanitizer (the fuzzer slices included); fails on any
  # sanitizer report. Alone, so that the timing-bound suites inside it are
  # not starved.
  add_test(NAME sanitize COMMAND ${CMAKE_SOURCE_DIR}/scripts/sanitize)
  set_tests_properties(sanitize PROPERTIES
    ENVIRONMENT "SANITIZE_BUILD_DIR=${CMAKE_BINARY_DIR}/sanitize"
    RUN_SERIAL TRUE TIMEOUT 1800)
endif()
