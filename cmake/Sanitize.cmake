# Run environment of a CORVANE_SANITIZE tree: its tests load the
# instrumented modules into the ordinary (uninstrumented) interpreters.
#
# The modules need the sanitizer runtimes first in the process's library
# list, so they are preloaded; they are taken from the same compiler driver
# that linked the modules (its -fsanitize pulls in libasan/libubsan as shared
# libraries, while libstdc++ goes in statically, uninstrumented, and reaches
# operator new/delete through the preloaded runtime).
#
# Every report is written to a file under CORVANE_SANITIZER_REPORTS (one per
# process, children included) as well as ending the process: scripts/sanitize
# fails when that folder is not empty, so a report from a subprocess that a
# test only expects to fail still counts.

set(CORVANE_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)

function(_corvane_runtime NAME OUT)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${NAME}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "CORVANE_SANITIZE: ${CMAKE_CXX_COMPILER} has no ${NAME}")
  endif()
  file(REAL_PATH "${path}" path)
  set(${OUT} "${path}" PARENT_SCOPE)
endfunction()

_corvane_runtime(libasan.so CORVANE_LIBASAN)
_corvane_runtime(libubsan.so CORVANE_LIBUBSAN)

# detect_leaks=0: the interpreters never free much of their own at exit;
# leaks are Valgrind's part (scripts/memcheck) and the refleak suites'.
# handle_segv=0: a segfault stays a death by SIGSEGV, as the fuzzers' runner
# and its self-test (a deliberately segfaulting child) expect; a crash fails
# its test all the same, only without the sanitizer's stack.
# PYTHONMALLOC=malloc puts every object on ASan's heap, so a use after the
# last reference is gone is seen at once instead of hidden in an arena.
# CORVANE_TEST_TIME_SCALE: the instrumented code runs a few times slower, and
# the tests' bounds on waits (tests/support/patience.py) stretch with it.
set(CORVANE_SANITIZER_ENV
  "CORVANE_TEST_TIME_SCALE=3"
  "LD_PRELOAD=${CORVANE_LIBASAN}:${CORVANE_LIBUBSAN}"
  "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=${CORVANE_SANITIZER_REPORTS}/asan"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:handle_segv=0:log_path=${CORVANE_SANITIZER_REPORTS}/ubsan"
  "PYTHONMALLOC=malloc")
