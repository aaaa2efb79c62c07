# Reads OTA_CA_FILE, the PEM file of the authorities the agent trusts for HTTPS,
# so its certificates can be built into the agent.
#
#   ota_read_ca_file(<path> <out_var>)
#
# Sets out_var to the file's certificates, each "-----BEGIN CERTIFICATE-----"
# block with its line breaks written as \n, ready to stand between the quotes
# of a C++ string literal; other text in the file is left out. An empty path
# gives an empty text (the system's store). A missing or unreadable file, one
# without a certificate, a block that is no certificate, or a private key in
# the file fails the configuration.
#
# In script mode it checks the file given as -DOTA_CA_FILE=... and prints the
# text: cmake -DOTA_CA_FILE=fleet.pem -P cmake/ca_file.cmake

include(${CMAKE_CURRENT_LIST_DIR}/setting_file.cmake)

function(ota_read_ca_file path out_var)
  if(path STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  ota_require_readable_file(OTA_CA_FILE "${path}" "a PEM file")
  file(READ "${path}" text)
  string(REPLACE "\r" "" text "${text}")
  if(text MATCHES "-----BEGIN [A-Z ]*PRIVATE KEY-----")
    message(FATAL_ERROR "OTA_CA_FILE '${path}' holds a private key; give only the "
                        "certificates of the authorities, never a key")
  endif()
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----"
         blocks "${text}")
  if(NOT blocks)
    message(FATAL_ERROR "OTA_CA_FILE '${path}' holds no certificate: expected PEM "
                        "blocks starting with -----BEGIN CERTIFICATE-----")
  endif()
  find_program(OTA_OPENSSL_PROGRAM openssl)
  set(literal "")
  set(number 0)
  foreach(block IN LISTS blocks)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "^-----BEGIN CERTIFICATE-----(.*)-----END CERTIFICATE-----$" "\\1"
           body "${block}")
    string(REGEX REPLACE "[ \t\n]" "" body "${body}")
    if(NOT body MATCHES "^[A-Za-z0-9+/]+=*$")
      message(FATAL_ERROR "OTA_CA_FILE '${path}': certificate ${number} is not base64 text")
    endif()
    # 64 characters a line, as PEM readers expect.
    set(pem "-----BEGIN CERTIFICATE-----\\n")
    string(LENGTH "${body}" length)
    set(offset 0)
    while(offset LESS length)
      string(SUBSTRING "${body}" ${offset} 64 line)
      string(APPEND pem "${line}\\n")
      math(EXPR offset "${offset} + 64")
    endwhile()
    string(APPEND pem "-----END CERTIFICATE-----\\n")
    if(OTA_OPENSSL_PROGRAM)
      string(REPLACE "\\n" "\n" plain "${pem}")
      execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${plain}"
                      COMMAND "${OTA_OPENSSL_PROGRAM}" x509 -noout
                      RESULT_VARIABLE invalid OUTPUT_QUIET ERROR_QUIET)
      if(NOT invalid EQUAL 0)
        message(FATAL_ERROR "OTA_CA_FILE '${path}': certificate ${number} cannot be "
                            "read as an X.509 certificate")
      endif()
    endif()
    string(APPEND literal "${pem}")
  endforeach()
  set(${out_var} "${literal}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ota_read_ca_file("${OTA_CA_FILE}" certificates)
  message("${certificates}")
endif()
