# Runs at install time on the installed copy of the application folder: strips its programs (as
# Debian's packaging tools strip executables) and signs the folder again the way the build signs
# it, so that the folder the package installs verifies as it is.
# Input: VOCANTA_SEAL_FOLDER (the installed folder), VOCANTA_SEAL_STRIP (strip),
# VOCANTA_SEAL_SIGN (bundle-sign), VOCANTA_SEAL_KEY (private key, empty: ad hoc).
file(GLOB programs LIST_DIRECTORIES false "${VOCANTA_SEAL_FOLDER}/Contents/MacOS/*")
foreach(program IN LISTS programs)
  if(IS_SYMLINK "${program}")
    continue()
  endif()
  file(READ "${program}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${VOCANTA_SEAL_STRIP}" --remove-section=.comment
                            --remove-section=.note "${program}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

set(arguments sign)
if(VOCANTA_SEAL_KEY)
  list(APPEND arguments --key "${VOCANTA_SEAL_KEY}")
endif()
execute_process(COMMAND "${VOCANTA_SEAL_SIGN}" ${arguments} "${VOCANTA_SEAL_FOLDER}"
                COMMAND_ERROR_IS_FATAL ANY)
