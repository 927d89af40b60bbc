# Run by `cmake --install` before anything is copied: a prefix that is the
# site-packages folder of another CPython version than the one this tree
# installs for is refused (its interpreter would not import these modules).
# CORVANE_INSTALL_VERSION and CORVANE_INSTALL_EXECUTABLE are set by the
# install code of CMakeLists.txt.
if(CMAKE_INSTALL_PREFIX MATCHES "/python([0-9]+\\.[0-9]+)/site-packages/?$"
   AND NOT CMAKE_MATCH_1 STREQUAL CORVANE_INSTALL_VERSION)
  message(FATAL_ERROR "${CMAKE_INSTALL_PREFIX} is a site-packages folder of CPython ${CMAKE_MATCH_1}, "
    "but this tree installs the modules for ${CORVANE_INSTALL_EXECUTABLE} (CPython ${CORVANE_INSTALL_VERSION}); "
    "configure it with -DCORVANE_INSTALL_PYTHON=<that interpreter>, or use its pip")
endif()
