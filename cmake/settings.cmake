# Checks the built-in settings and writes them into a generated header.

if(NOT OTA_WAIT_UNIT_MS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "OTA_WAIT_UNIT_MS must be a positive whole number of milliseconds, got '${OTA_WAIT_UNIT_MS}'")
endif()
if(NOT OTA_HEALTH_SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "OTA_HEALTH_SECONDS must be a positive whole number of seconds, got '${OTA_HEALTH_SECONDS}'")
endif()
if(NOT OTA_STOPPED_DOWNLOAD_LIMIT_S MATCHES "^(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "OTA_STOPPED_DOWNLOAD_LIMIT_S must be a whole number of seconds (0: no bound), got '${OTA_STOPPED_DOWNLOAD_LIMIT_S}'")
endif()
if(NOT OTA_PACKAGE_SIZE_LIMIT_MIB MATCHES "^(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "OTA_PACKAGE_SIZE_LIMIT_MIB must be a whole number of MiB (0: no bound), got '${OTA_PACKAGE_SIZE_LIMIT_MIB}'")
endif()
if(NOT OTA_SERVER MATCHES "^https?://[^/?#\"\\\\ ]+$")
  message(FATAL_ERROR "OTA_SERVER must be scheme, host and port without a path, e.g. http://127.0.0.1:8080, got '${OTA_SERVER}'")
endif()
if(NOT OTA_DEVICE_DIR MATCHES "^/" OR OTA_DEVICE_DIR MATCHES "[\"\\\\]")
  message(FATAL_ERROR "OTA_DEVICE_DIR must be an absolute path without quotes or backslashes, got '${OTA_DEVICE_DIR}'")
endif()
# The version of a native Debian package (the packages are made from these
# sources, with no Debian revision): a digit, then letters, digits and . + ~.
# No epoch either: the version also names the package files and goes into the
# User-Agent, where its colon has no place.
if(NOT OTA_PACKAGE_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "OTA_PACKAGE_VERSION must be a native Debian version without an epoch "
                      "(a digit, then letters, digits and . + ~, e.g. 0.1.0+fleet3), "
                      "got '${OTA_PACKAGE_VERSION}'")
endif()
string(REGEX REPLACE "/+$" "" OTA_DEVICE_DIR_CLEAN "${OTA_DEVICE_DIR}")
if(OTA_DEVICE_DIR_CLEAN STREQUAL "")
  message(FATAL_ERROR "OTA_DEVICE_DIR must not be the root directory")
endif()

# As the C++ literals the generated header holds.
foreach(setting DOWNLOAD_BEFORE_STOP HONOUR_INHIBITORS JOURNAL_PRIORITIES)
  if(OTA_${setting})
    set(OTA_${setting}_VALUE true)
  else()
    set(OTA_${setting}_VALUE false)
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/ca_file.cmake)
if(NOT OTA_CA_FILE STREQUAL "")
  get_filename_component(OTA_CA_FILE_ABSOLUTE "${OTA_CA_FILE}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  ota_read_ca_file("${OTA_CA_FILE_ABSOLUTE}" OTA_CA_CERTIFICATES)
  # Built in: a changed file must reconfigure.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OTA_CA_FILE_ABSOLUTE}")
else()
  set(OTA_CA_CERTIFICATES "")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/release_keys.cmake)
set(OTA_RELEASE_KEY_LINES "")
set(OTA_RELEASE_KEY_IDS "")
if(NOT OTA_RELEASE_KEYS STREQUAL "")
  get_filename_component(OTA_RELEASE_KEYS_ABSOLUTE "${OTA_RELEASE_KEYS}" ABSOLUTE
                         BASE_DIR "${CMAKE_SOURCE_DIR}")
  ota_read_release_keys("${OTA_RELEASE_KEYS_ABSOLUTE}" OTA_RELEASE_KEY_LINES OTA_RELEASE_KEY_IDS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OTA_RELEASE_KEYS_ABSOLUTE}")
endif()

# Bounds on network waits, in real milliseconds. They are not build settings:
# only the test builds shorten them.
set(OTA_QUERY_TIMEOUT_MS 60000)
set(OTA_DOWNLOAD_STALL_MS 30000)
set(OTA_DOWNLOAD_SLOW_WINDOW_MS 60000)
# A download while the service is stopped, in real milliseconds (the build
# setting is in seconds; test builds shorten it).
math(EXPR OTA_STOPPED_DOWNLOAD_LIMIT_MS "${OTA_STOPPED_DOWNLOAD_LIMIT_S} * 1000")
# The free space a download leaves: the larger of these bytes and this share
# of the file system. Not a build setting: test builds lower it, so that a
# nearly full build disk does not fail their downloads.
set(OTA_DOWNLOAD_RESERVE_BYTES 67108864)
set(OTA_DOWNLOAD_RESERVE_PERCENT 5)
set(OTA_BUS_CALL_TIMEOUT_MS 5000)
# The bound on each privileged command, and the grace between SIGTERM and SIGKILL.
set(OTA_COMMAND_TIMEOUT_MS 120000)
set(OTA_COMMAND_GRACE_MS 5000)

set(OTA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/settings.h.in ${OTA_GENERATED_DIR}/settings.h @ONLY)
