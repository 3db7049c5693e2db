# Read by cpack before it writes the package: the Depends field from dpkg-shlibdeps over the
# programs the application folder ships, plus what they load at run time (CPACK_VOCANTA_RUNTIME_
# DEPENDS). dpkg-shlibdeps runs here on the build's folder because CPack's own run of it cannot
# name files whose paths are not ASCII, as the installed folder's is in the Chinese builds.
file(GLOB candidates LIST_DIRECTORIES false "${CPACK_VOCANTA_APP_DIR}/Contents/MacOS/*")
set(programs "")
foreach(candidate IN LISTS candidates)
  file(READ "${candidate}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND programs "${candidate}")
  endif()
endforeach()
if(NOT programs)
  message(FATAL_ERROR "No programs in ${CPACK_VOCANTA_APP_DIR}/Contents/MacOS: build first")
endif()

# dpkg-shlibdeps wants a debian/control beside it; an empty one does.
set(scratch "${CPACK_VOCANTA_SHLIBDEPS_DIR}")
file(MAKE_DIRECTORY "${scratch}/debian")
file(WRITE "${scratch}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info ${programs}
                WORKING_DIRECTORY "${scratch}"
                OUTPUT_VARIABLE shlibdeps RESULT_VARIABLE status ERROR_VARIABLE warnings
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT shlibdeps MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${warnings}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_VOCANTA_RUNTIME_DEPENDS}")
