# Reads OTA_RELEASE_KEYS, the file of the minisign public keys whose releases
# the agent accepts, so the keys can be built into the agent.
#
#   ota_read_release_keys(<path> <lines_var> <ids_var>)
#
# The file is what `minisign -G` writes, once or more: each key an optional
# "untrusted comment:" line followed by its base64 line ("Ed", the 8-byte key
# id, the 32-byte Ed25519 key). Empty lines are passed over. Sets lines_var to
# the key lines, each followed by \n as it stands between the quotes of a C++
# string literal, and ids_var to the list of the key ids, as 16 upper-case
# hexadecimal digits the way minisign writes them. An empty path gives no key
# (an agent that accepts any release). A missing or unreadable file, a line that
# is neither a comment nor a public key, a secret key, a key id given twice, or
# a file without a key fails the configuration, naming the line.
#
# In script mode it checks the file given as -DOTA_RELEASE_KEYS=... and prints
# the key ids: cmake -DOTA_RELEASE_KEYS=release.pub -P cmake/release_keys.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/setting_file.cmake)

set(OTA_BASE64_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Sets out_var to the list of the byte values (0-255) that text, strict base64
# with its padding, stands for; to "" when text is not such base64.
function(ota_base64_bytes text out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(LENGTH "${text}" length)
  math(EXPR rest "${length} % 4")
  if(length EQUAL 0 OR NOT rest EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+(=|==)?$")
    return()
  endif()
  set(bytes "")
  set(bits 0)
  set(held 0)
  math(EXPR last "${length} - 1")
  foreach(index RANGE 0 ${last})
    string(SUBSTRING "${text}" ${index} 1 character)
    if(character STREQUAL "=")
      break()
    endif()
    string(FIND "${OTA_BASE64_ALPHABET}" "${character}" value)
    math(EXPR bits "((${bits} << 6) | ${value}) & 0xffffff")
    math(EXPR held "${held} + 6")
    if(held GREATER_EQUAL 8)
      math(EXPR held "${held} - 8")
      math(EXPR byte "(${bits} >> ${held}) & 0xff")
      list(APPEND bytes ${byte})
    endif()
  endforeach()
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

function(ota_read_release_keys path lines_var ids_var)
  set(${lines_var} "" PARENT_SCOPE)
  set(${ids_var} "" PARENT_SCOPE)
  if(path STREQUAL "")
    return()
  endif()
  ota_require_readable_file(OTA_RELEASE_KEYS "${path}" "a minisign public key file")
  file(STRINGS "${path}" lines)
  set(literal "")
  set(ids "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(line STREQUAL "" OR line MATCHES "^untrusted comment:")
      continue()
    endif()
    set(where "OTA_RELEASE_KEYS '${path}' line ${number}")
    ota_base64_bytes("${line}" bytes)
    list(LENGTH bytes size)
    # A secret key: "Ed", the key derivation's name, "B2" (its checksum's).
    if(size GREATER 6)
      list(SUBLIST bytes 4 2 checksum_name)
    endif()
    if(size GREATER 42 AND checksum_name STREQUAL "66;50")
      message(FATAL_ERROR "${where} is a minisign secret key; give only the public keys "
                          "(minisign -G writes them to the .pub file), never a secret key")
    endif()
    list(SUBLIST bytes 0 2 algorithm)
    if(NOT size EQUAL 42 OR NOT algorithm STREQUAL "69;100")
      message(FATAL_ERROR "${where} is neither an untrusted comment nor a minisign public "
                          "key: expected the base64 line of an Ed25519 key as minisign -G writes it")
    endif()
    # minisign writes the id as one little-endian number.
    set(id "")
    foreach(index RANGE 9 2 -1)
      list(GET bytes ${index} byte)
      math(EXPR byte "${byte} + 256" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${byte}" 3 2 digits)
      string(TOUPPER "${digits}" digits)
      string(APPEND id "${digits}")
    endforeach()
    if(id IN_LIST ids)
      message(FATAL_ERROR "${where}: key id ${id} is given twice")
    endif()
    list(APPEND ids ${id})
    string(APPEND literal "${line}\\n")
  endforeach()
  if(NOT ids)
    message(FATAL_ERROR "OTA_RELEASE_KEYS '${path}' holds no minisign public key")
  endif()
  set(${lines_var} "${literal}" PARENT_SCOPE)
  set(${ids_var} "${ids}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ota_read_release_keys("${OTA_RELEASE_KEYS}" lines ids)
  message("${ids}")
endif()
