# Finds the CPython interpreters the modules are built for: every one of
# CORVANE_PYTHON_VERSIONS that is present, each module built for each.
#
#   -DCORVANE_PYTHON="exe;..."       exactly these interpreters (any of the
#                                    versions), nothing searched; each must be
#                                    usable or configure fails
#   -DPY312_EXECUTABLE=exe           this interpreter for 3.12 (likewise PY311_,
#                                    PY313_); must be usable or configure fails
#   -DCORVANE_PYTHON_VERSIONS=3.11;3.13   only these versions
#
# An empty value means the default: -DCORVANE_PYTHON= and
# -DCORVANE_PYTHON_VERSIONS= search every supported version,
# -DPY313_EXECUTABLE= searches for 3.13. An interpreter named in
# PY3xx_EXECUTABLE is used, or configure fails: also when CORVANE_PYTHON or
# CORVANE_PYTHON_VERSIONS would leave its version out.
#
# Otherwise each version is looked for as pythonX.Y on PATH, then under
# pyenv's versions folders ($PYENV_ROOT, `pyenv root`, ~/.pyenv); a version
# with no usable interpreter is skipped with a message naming every
# candidate tried and why it was refused.
#
# Results, for each interpreter found (TAG py311, py312, py313):
#   CORVANE_PYTHON_TAGS               the tags, oldest first
#   PY3xx_EXECUTABLE (cache)          the interpreter (empty when skipped)
#   PY3xx_VERSION, _INCLUDE, _SUFFIX  its X.Y, headers, extension-module suffix

set(CORVANE_SUPPORTED_VERSIONS 3.11 3.12 3.13)
set(CORVANE_PYTHON "" CACHE STRING "Interpreters to build for (a list); empty: search for every supported version")
set(CORVANE_PYTHON_VERSIONS "${CORVANE_SUPPORTED_VERSIONS}" CACHE STRING "CPython versions to build for (empty: all supported)")
if(CORVANE_PYTHON_VERSIONS STREQUAL "")
  set(CORVANE_PYTHON_VERSIONS "${CORVANE_SUPPORTED_VERSIONS}" CACHE STRING "CPython versions to build for (empty: all supported)" FORCE)
endif()
foreach(_corvane_ver IN LISTS CORVANE_PYTHON_VERSIONS)
  if(NOT _corvane_ver IN_LIST CORVANE_SUPPORTED_VERSIONS)
    message(FATAL_ERROR "CORVANE_PYTHON_VERSIONS: ${_corvane_ver} is not one of ${CORVANE_SUPPORTED_VERSIONS} "
      "(-DCORVANE_PYTHON_VERSIONS= builds for all of them)")
  endif()
endforeach()

# Runs EXE and sets OUT_INFO to the list (implementation, X.Y, include folder,
# extension suffix, debug build 0/1, resolved executable, free-threaded 0/1),
# or to "" with OUT_WHY saying why it cannot be used.
function(_corvane_probe EXE OUT_INFO OUT_WHY)
  set(${OUT_INFO} "" PARENT_SCOPE)
  if(NOT EXISTS "${EXE}")
    set(${OUT_WHY} "no such file" PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND "${EXE}" -c "import sys, sysconfig; print(sys.implementation.name); print('%d.%d' % sys.version_info[:2]); print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX')); print(int(hasattr(sys, 'gettotalrefcount'))); print(sys.executable); print(int(bool(sysconfig.get_config_var('Py_GIL_DISABLED'))))"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE TIMEOUT 60)
  if(NOT rc EQUAL 0)
    string(REGEX REPLACE "\n.*" "" err "${err}")
    set(${OUT_WHY} "does not run as Python 3 (${rc}: ${err})" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\n" ";" info "${out}")
  list(GET info 0 impl)
  list(GET info 1 ver)
  list(GET info 2 inc)
  list(GET info 6 nogil)
  if(NOT impl STREQUAL "cpython")
    set(${OUT_WHY} "is ${impl}, not CPython" PARENT_SCOPE)
  elseif(NOT ver IN_LIST CORVANE_SUPPORTED_VERSIONS)
    set(${OUT_WHY} "is CPython ${ver}; the modules support ${CORVANE_SUPPORTED_VERSIONS}" PARENT_SCOPE)
  elseif(nogil STREQUAL "1")
    set(${OUT_WHY} "is a free-threaded build of CPython ${ver}; the modules need the global lock" PARENT_SCOPE)
  elseif(NOT EXISTS "${inc}/Python.h")
    set(${OUT_WHY} "is CPython ${ver} without its headers (no ${inc}/Python.h)" PARENT_SCOPE)
  else()
    set(${OUT_INFO} "${info}" PARENT_SCOPE)
  endif()
endfunction()

function(_corvane_pyenv_candidates VERSION OUT)
  set(roots "")
  if(DEFINED ENV{PYENV_ROOT})
    list(APPEND roots "$ENV{PYENV_ROOT}")
  endif()
  find_program(_corvane_pyenv pyenv)
  if(_corvane_pyenv)
    execute_process(COMMAND ${_corvane_pyenv} root OUTPUT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(r)
      list(APPEND roots "${r}")
    endif()
  endif()
  list(APPEND roots "$ENV{HOME}/.pyenv")
  list(REMOVE_DUPLICATES roots)
  set(found "")
  foreach(root IN LISTS roots)
    file(GLOB exes "${root}/versions/${VERSION}.*/bin/python${VERSION}")
    list(SORT exes COMPARE NATURAL ORDER DESCENDING)
    list(APPEND found ${exes})
  endforeach()
  set(${OUT} "${found}" PARENT_SCOPE)
endfunction()

# PATH's pythonX.Y first, then pyenv's installations, newest first; the
# installation that PATH's name runs (a pyenv shim's, say) is not tried again.
function(_corvane_candidates VERSION OUT)
  set(found "")
  set(runs "")
  find_program(on_path NAMES python${VERSION} NO_CACHE)
  if(on_path)
    list(APPEND found "${on_path}")
    execute_process(COMMAND "${on_path}" -c "import sys; print(sys.executable)"
      OUTPUT_VARIABLE real OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc TIMEOUT 60)
    if(rc EQUAL 0 AND real)
      file(REAL_PATH "${real}" runs)
    endif()
  endif()
  _corvane_pyenv_candidates(${VERSION} pyenv_exes)
  foreach(exe IN LISTS pyenv_exes)
    file(REAL_PATH "${exe}" resolved)
    if(NOT exe STREQUAL on_path AND NOT resolved STREQUAL runs)
      list(APPEND found "${exe}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${OUT} "${found}" PARENT_SCOPE)
endfunction()

function(_corvane_accept PREFIX INFO)
  list(GET INFO 1 ver)
  list(GET INFO 2 inc)
  list(GET INFO 3 suffix)
  list(GET INFO 5 real)
  set(${PREFIX}_EXECUTABLE "${real}" CACHE FILEPATH "Interpreter for ${PREFIX}" FORCE)
  set(_CORVANE_${PREFIX}_FOUND "${real}" CACHE INTERNAL "")
  set(${PREFIX}_VERSION "${ver}" PARENT_SCOPE)
  set(${PREFIX}_INCLUDE "${inc}" PARENT_SCOPE)
  set(${PREFIX}_SUFFIX "${suffix}" PARENT_SCOPE)
  message(STATUS "${PREFIX}: ${real} (CPython ${ver}, ${inc}, ${suffix})")
endfunction()

function(_corvane_skip PREFIX WHAT)
  set(${PREFIX}_EXECUTABLE "" CACHE FILEPATH "Interpreter for ${PREFIX}" FORCE)
  set(_CORVANE_${PREFIX}_FOUND "" CACHE INTERNAL "")
  message(STATUS "${PREFIX}: skipped: ${WHAT}")
endfunction()

# Ends a search for PREFIX that accepted none of the candidates TRIED (each
# "exe (why)"): fails when the user named the interpreter (CHOSEN), otherwise
# skips PREFIX, naming what was tried, or NONE_FOUND when nothing was; AFTER
# ends the message.
function(_corvane_refuse PREFIX CHOSEN TRIED NONE_FOUND AFTER)
  if(CHOSEN)
    message(FATAL_ERROR "${PREFIX}_EXECUTABLE: ${TRIED}")
  elseif(TRIED)
    string(REPLACE ";" "; " TRIED "${TRIED}")
    _corvane_skip(${PREFIX} "tried ${TRIED}${AFTER}")
  else()
    _corvane_skip(${PREFIX} "${NONE_FOUND}${AFTER}")
  endif()
endfunction()

# The value the user set for PREFIX_EXECUTABLE, or "" when it is unset or
# only holds what an earlier configure found.
function(_corvane_user_choice PREFIX OUT)
  set(value "${${PREFIX}_EXECUTABLE}")
  if(value STREQUAL "${_CORVANE_${PREFIX}_FOUND}")
    set(value "")
  endif()
  set(${OUT} "${value}" PARENT_SCOPE)
endfunction()

function(corvane_find_interpreters)
  set(tags "")
  # Interpreters named outright: each must be usable, and its version picks its slot.
  set(named "")
  foreach(exe IN LISTS CORVANE_PYTHON)
    _corvane_probe("${exe}" info why)
    if(NOT info)
      message(FATAL_ERROR "CORVANE_PYTHON: ${exe} ${why}")
    endif()
    list(GET info 1 ver)
    string(REPLACE "." "" digits "${ver}")
    list(GET info 4 dbg)
    if(dbg STREQUAL "1")
      message(FATAL_ERROR "CORVANE_PYTHON: ${exe} is a debug build (set PY311D_EXECUTABLE for the debug interpreter)")
    endif()
    if("PY${digits}" IN_LIST named)
      message(FATAL_ERROR "CORVANE_PYTHON: two interpreters of CPython ${ver}")
    endif()
    list(APPEND named "PY${digits}")
    set(named_PY${digits} "${info}")
  endforeach()

  # An interpreter named for a version is used or refused, never passed over.
  foreach(ver IN LISTS CORVANE_SUPPORTED_VERSIONS)
    string(REPLACE "." "" digits "${ver}")
    _corvane_user_choice(PY${digits} chosen)
    if(chosen AND CORVANE_PYTHON)
      message(FATAL_ERROR "PY${digits}_EXECUTABLE=${chosen} is not used while CORVANE_PYTHON names the "
        "interpreters (${CORVANE_PYTHON}): name it there, or set -DCORVANE_PYTHON= to search")
    elseif(chosen AND NOT ver IN_LIST CORVANE_PYTHON_VERSIONS)
      message(FATAL_ERROR "PY${digits}_EXECUTABLE=${chosen} is not used: CORVANE_PYTHON_VERSIONS "
        "(${CORVANE_PYTHON_VERSIONS}) leaves ${ver} out (-DCORVANE_PYTHON_VERSIONS= builds for every version)")
    endif()
  endforeach()

  foreach(ver IN LISTS CORVANE_SUPPORTED_VERSIONS)
    string(REPLACE "." "" digits "${ver}")
    set(prefix "PY${digits}")
    # What an earlier configure found (or what was named, and is the same
    # interpreter) is said to be left unused.
    set(unused "")
    if(${prefix}_EXECUTABLE)
      set(unused "; ${prefix}_EXECUTABLE=${${prefix}_EXECUTABLE} not used")
    endif()
    if(CORVANE_PYTHON)
      if(prefix IN_LIST named)
        _corvane_accept(${prefix} "${named_${prefix}}")
        list(APPEND tags py${digits})
      else()
        _corvane_skip(${prefix} "not in CORVANE_PYTHON${unused}")
      endif()
    elseif(NOT ver IN_LIST CORVANE_PYTHON_VERSIONS)
      _corvane_skip(${prefix} "not in CORVANE_PYTHON_VERSIONS (${CORVANE_PYTHON_VERSIONS})${unused}")
    else()
      _corvane_user_choice(${prefix} chosen)
      if(chosen)
        set(candidates "${chosen}")
      else()
        _corvane_candidates(${ver} candidates)
      endif()
      set(tried "")
      set(accepted "")
      foreach(exe IN LISTS candidates)
        _corvane_probe("${exe}" info why)
        if(info)
          list(GET info 1 got)
          list(GET info 4 dbg)
          if(NOT got STREQUAL ver)
            set(info "")
            set(why "is CPython ${got}, not ${ver}")
          elseif(dbg STREQUAL "1")
            set(info "")
            set(why "is a debug build")
          endif()
        endif()
        if(info)
          set(accepted "${info}")
          break()
        endif()
        list(APPEND tried "${exe} (${why})")
      endforeach()
      if(accepted)
        _corvane_accept(${prefix} "${accepted}")
        list(APPEND tags py${digits})
      else()
        _corvane_refuse(${prefix} "${chosen}" "${tried}" "no python${ver} on PATH or under pyenv's versions folders" "")
      endif()
    endif()
    foreach(var VERSION INCLUDE SUFFIX)
      set(${prefix}_${var} "${${prefix}_${var}}" PARENT_SCOPE)
    endforeach()
  endforeach()
  if(NOT tags)
    message(FATAL_ERROR "No CPython ${CORVANE_PYTHON_VERSIONS} interpreter found (see the messages above; "
      "set PY311_EXECUTABLE, PY312_EXECUTABLE, PY313_EXECUTABLE or CORVANE_PYTHON)")
  endif()
  set(CORVANE_PYTHON_TAGS "${tags}" PARENT_SCOPE)
endfunction()

# The debug interpreter is optional: without it the reference-count checks
# are not built. Not searched for when CORVANE_PYTHON names the interpreters.
function(corvane_find_debug_interpreter PREFIX VERSION)
  _corvane_user_choice(${PREFIX} chosen)
  if(chosen)
    set(candidates "${chosen}")
  elseif(CORVANE_PYTHON OR NOT VERSION IN_LIST CORVANE_PYTHON_VERSIONS)
    _corvane_skip(${PREFIX} "no debug interpreter wanted; reference-count checks not built")
    return()
  else()
    set(candidates "")
    foreach(name python${VERSION}-dbg python${VERSION}d)
      find_program(exe NAMES ${name} NO_CACHE)
      if(exe)
        list(APPEND candidates "${exe}")
      endif()
      unset(exe)
    endforeach()
  endif()
  set(tried "")
  foreach(exe IN LISTS candidates)
    _corvane_probe("${exe}" info why)
    if(info)
      list(GET info 1 got)
      list(GET info 4 dbg)
      if(got STREQUAL VERSION AND dbg STREQUAL "1")
        _corvane_accept(${PREFIX} "${info}")
        foreach(var VERSION INCLUDE SUFFIX)
          set(${PREFIX}_${var} "${${PREFIX}_${var}}" PARENT_SCOPE)
        endforeach()
        return()
      endif()
      set(why "is CPython ${got}, debug build ${dbg}")
    endif()
    list(APPEND tried "${exe} (${why})")
  endforeach()
  _corvane_refuse(${PREFIX} "${chosen}" "${tried}" "no python${VERSION}-dbg or python${VERSION}d on PATH"
    "; reference-count checks not built")
endfunction()
