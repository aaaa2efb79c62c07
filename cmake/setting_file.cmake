# The checks a file named by a build setting passes before it is read.
#
#   ota_require_readable_file(<setting> <path> <kind>)
#
# Fails the configuration, naming the setting and the path, when path does not
# exist, is a directory (not <kind>, e.g. "a PEM file") or cannot be read.

function(ota_require_readable_file setting path kind)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${setting} '${path}' does not exist")
  endif()
  if(IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${setting} '${path}' is a directory, not ${kind}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${path}"
                  RESULT_VARIABLE unreadable OUTPUT_QUIET ERROR_VARIABLE reason)
  if(NOT unreadable EQUAL 0)
    string(STRIP "${reason}" reason)
    message(FATAL_ERROR "${setting} '${path}' cannot be read: ${reason}")
  endif()
endfunction()
