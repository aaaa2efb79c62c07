# One test executable per *_test.cc file, so a test file builds and runs on its own.
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
find_program(OTA_OPENSSL_PROGRAM openssl REQUIRED)
# Release keys and signatures of the tests are made with it (scripts/install-deps).
find_program(OTA_MINISIGN_PROGRAM minisign REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
include(GoogleTest)

# The end-to-end tests run a real agent built with test settings: its device
# directory inside the build tree, its server on a loopback port derived from the
# build directory (so two build trees do not collide), a wait unit of 10 ms and
# a short bound on privileged commands. Each e2e agent says which update order
# it takes, whether it honours inhibitor locks and marks its lines' priorities in
# the journal, and trusts no authority and no release key of the build's own:
# whatever the build's OTA_DOWNLOAD_BEFORE_STOP, OTA_HONOUR_INHIBITORS,
# OTA_JOURNAL_PRIORITIES, OTA_CA_FILE and OTA_RELEASE_KEYS.
string(MD5 OTA_BUILD_DIR_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${OTA_BUILD_DIR_HASH}" 0 4 OTA_PORT_HEX)
math(EXPR OTA_E2E_PORT "20000 + (0x${OTA_PORT_HEX} % 12000)")
set(OTA_E2E_DEVICE_DIR ${CMAKE_BINARY_DIR}/e2e/device)
set(OTA_E2E_WAIT_UNIT_MS 10)
# A privileged command that hangs is ended after 1 s (and 200 ms of grace): far
# beyond what the stand-in sudo takes, short enough for a test to outlast.
set(OTA_E2E_COMMAND_TIMEOUT_MS 1000)
set(OTA_E2E_COMMAND_GRACE_MS 200)
# The device directory is on the build machine's disk, which may be nearly
# full: a download leaves only 1 MiB free there (a test mounts a small file
# system of its own to see the reserve at work).
set(OTA_E2E_DOWNLOAD_RESERVE_BYTES 1048576)
# The agents that honour inhibitor locks connect to the bus, and call it, for at
# most 1 s each.
set(OTA_E2E_BUS_CALL_TIMEOUT_MS 1000)
block()
  set(OTA_SERVER "http://127.0.0.1:${OTA_E2E_PORT}")
  set(OTA_DEVICE_DIR_CLEAN ${OTA_E2E_DEVICE_DIR})
  set(OTA_WAIT_UNIT_MS ${OTA_E2E_WAIT_UNIT_MS})
  set(OTA_COMMAND_TIMEOUT_MS ${OTA_E2E_COMMAND_TIMEOUT_MS})
  set(OTA_COMMAND_GRACE_MS ${OTA_E2E_COMMAND_GRACE_MS})
  set(OTA_DOWNLOAD_RESERVE_BYTES ${OTA_E2E_DOWNLOAD_RESERVE_BYTES})
  set(OTA_DOWNLOAD_RESERVE_PERCENT 0)
  set(OTA_CA_CERTIFICATES "")
  set(OTA_RELEASE_KEY_LINES "")
  set(OTA_JOURNAL_PRIORITIES_VALUE true)
  set(OTA_DOWNLOAD_BEFORE_STOP_VALUE false)
  set(OTA_HONOUR_INHIBITORS_VALUE false)
  configure_file(${CMAKE_SOURCE_DIR}/src/settings.h.in ${CMAKE_BINARY_DIR}/generated-e2e/settings.h @ONLY)
  # The same agent, built to download and verify the package before the stop.
  set(OTA_DOWNLOAD_BEFORE_STOP_VALUE true)
  configure_file(${CMAKE_SOURCE_DIR}/src/settings.h.in
                 ${CMAKE_BINARY_DIR}/generated-e2e-download-first/settings.h @ONLY)
  # Both, built to honour inhibitor locks.
  set(OTA_HONOUR_INHIBITORS_VALUE true)
  set(OTA_BUS_CALL_TIMEOUT_MS ${OTA_E2E_BUS_CALL_TIMEOUT_MS})
  configure_file(${CMAKE_SOURCE_DIR}/src/settings.h.in
                 ${CMAKE_BINARY_DIR}/generated-e2e-inhibitors-download-first/settings.h @ONLY)
  set(OTA_DOWNLOAD_BEFORE_STOP_VALUE false)
  configure_file(${CMAKE_SOURCE_DIR}/src/settings.h.in
                 ${CMAKE_BINARY_DIR}/generated-e2e-inhibitors/settings.h @ONLY)
endblock()
ota_add_agent(ota-agent-e2e ${CMAKE_BINARY_DIR}/generated-e2e)
ota_add_agent(ota-agent-e2e-download-first ${CMAKE_BINARY_DIR}/generated-e2e-download-first)
ota_add_agent(ota-agent-e2e-inhibitors ${CMAKE_BINARY_DIR}/generated-e2e-inhibitors)
ota_add_agent(ota-agent-e2e-inhibitors-download-first
              ${CMAKE_BINARY_DIR}/generated-e2e-inhibitors-download-first)

# A test authority for the HTTPS end-to-end agent, made when the build tree is
# configured (nothing that expires is kept in the repository) and made again when
# it has less than 30 days left. The tests issue the servers' certificates from it
# while they run.
set(OTA_E2E_AUTHORITY_DIR ${CMAKE_BINARY_DIR}/e2e-authority)
set(OTA_E2E_AUTHORITY_CERT ${OTA_E2E_AUTHORITY_DIR}/ca.pem)
set(OTA_E2E_AUTHORITY_KEY ${OTA_E2E_AUTHORITY_DIR}/ca.key)
set(authority_fresh 1)
if(EXISTS ${OTA_E2E_AUTHORITY_CERT} AND EXISTS ${OTA_E2E_AUTHORITY_KEY})
  execute_process(COMMAND ${OTA_OPENSSL_PROGRAM} x509 -checkend 2592000 -noout
                          -in ${OTA_E2E_AUTHORITY_CERT}
                  RESULT_VARIABLE authority_fresh OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT authority_fresh EQUAL 0)
  file(MAKE_DIRECTORY ${OTA_E2E_AUTHORITY_DIR})
  file(WRITE ${OTA_E2E_AUTHORITY_DIR}/authority.cnf
       "[req]\nprompt = no\ndistinguished_name = name\nx509_extensions = authority\n"
       "[name]\nCN = ota-agent e2e test authority\n"
       "[authority]\nbasicConstraints = critical,CA:TRUE\n"
       "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n")
  execute_process(COMMAND ${OTA_OPENSSL_PROGRAM} req -x509 -newkey ec
                          -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650
                          -config ${OTA_E2E_AUTHORITY_DIR}/authority.cnf
                          -keyout ${OTA_E2E_AUTHORITY_KEY} -out ${OTA_E2E_AUTHORITY_CERT}
                  RESULT_VARIABLE authority_made OUTPUT_QUIET ERROR_VARIABLE authority_error)
  if(NOT authority_made EQUAL 0)
    message(FATAL_ERROR "cannot make the e2e test authority: ${authority_error}")
  endif()
endif()

# The HTTPS end-to-end agent: the same device directory, wait unit and command
# bound, its server at https://127.0.0.1 on a port of its own, trusting only the test authority
# (built in as OTA_CA_FILE would), and network bounds short enough for a test to
# outlast them: a query of at most 5 s, a download that fails after 3 s without
# data or 1 KiB in 6 s.
string(MD5 OTA_HTTPS_DIR_HASH "${CMAKE_BINARY_DIR}/https")
string(SUBSTRING "${OTA_HTTPS_DIR_HASH}" 0 4 OTA_HTTPS_PORT_HEX)
math(EXPR OTA_E2E_HTTPS_PORT "20000 + (0x${OTA_HTTPS_PORT_HEX} % 12000)")
if(OTA_E2E_HTTPS_PORT EQUAL OTA_E2E_PORT)
  math(EXPR OTA_E2E_HTTPS_PORT "${OTA_E2E_PORT} + 1")
endif()
set(OTA_E2E_HTTPS_QUERY_TIMEOUT_MS 5000)
set(OTA_E2E_HTTPS_STALL_MS 3000)
set(OTA_E2E_HTTPS_SLOW_WINDOW_MS 6000)
block()
  set(OTA_SERVER "https://127.0.0.1:${OTA_E2E_HTTPS_PORT}")
  set(OTA_DEVICE_DIR_CLEAN ${OTA_E2E_DEVICE_DIR})
  set(OTA_WAIT_UNIT_MS ${OTA_E2E_WAIT_UNIT_MS})
  set(OTA_QUERY_TIMEOUT_MS ${OTA_E2E_HTTPS_QUERY_TIMEOUT_MS})
  set(OTA_DOWNLOAD_STALL_MS ${OTA_E2E_HTTPS_STALL_MS})
  set(OTA_DOWNLOAD_SLOW_WINDOW_MS ${OTA_E2E_HTTPS_SLOW_WINDOW_MS})
  set(OTA_COMMAND_TIMEOUT_MS ${OTA_E2E_COMMAND_TIMEOUT_MS})
  set(OTA_COMMAND_GRACE_MS ${OTA_E2E_COMMAND_GRACE_MS})
  set(OTA_DOWNLOAD_RESERVE_BYTES ${OTA_E2E_DOWNLOAD_RESERVE_BYTES})
  set(OTA_DOWNLOAD_RESERVE_PERCENT 0)
  # The one e2e agent whose lines never carry a priority.
  set(OTA_JOURNAL_PRIORITIES_VALUE false)
  set(OTA_DOWNLOAD_BEFORE_STOP_VALUE false)
  set(OTA_HONOUR_INHIBITORS_VALUE false)
  set(OTA_RELEASE_KEY_LINES "")
  ota_read_ca_file(${OTA_E2E_AUTHORITY_CERT} OTA_CA_CERTIFICATES)
  configure_file(${CMAKE_SOURCE_DIR}/src/settings.h.in ${CMAKE_BINARY_DIR}/generated-e2e-https/settings.h @ONLY)
endblock()
ota_add_agent(ota-agent-e2e-https ${CMAKE_BINARY_DIR}/generated-e2e-https)

# The signed end-to-end agents: the plain ones' settings (each update order),
# with two release keys built in, and a download while the service is stopped
# bounded to 3 s (a replayed signed answer whose package trickles: its packages
# are small and local). The keys are made when the build tree is configured (no
# secret key is kept in the repository), without a password, and kept with the
# build tree.
set(OTA_E2E_SIGNED_STOPPED_DOWNLOAD_LIMIT_MS 3000)
set(OTA_E2E_RELEASE_KEYS_DIR ${CMAKE_BINARY_DIR}/e2e-release-keys)
file(MAKE_DIRECTORY ${OTA_E2E_RELEASE_KEYS_DIR})
set(trusted_keys "")
foreach(name first second)
  set(stem ${OTA_E2E_RELEASE_KEYS_DIR}/${name})
  if(NOT EXISTS ${stem}.pub OR NOT EXISTS ${stem}.key)
    execute_process(COMMAND ${OTA_MINISIGN_PROGRAM} -G -W -f -p ${stem}.pub -s ${stem}.key
                    RESULT_VARIABLE key_made OUTPUT_QUIET ERROR_VARIABLE key_error)
    if(NOT key_made EQUAL 0)
      message(FATAL_ERROR "cannot make the e2e release key ${name}: ${key_error}")
    endif()
  endif()
  file(READ ${stem}.pub key_text)
  string(APPEND trusted_keys "${key_text}")
endforeach()
file(WRITE ${OTA_E2E_RELEASE_KEYS_DIR}/trusted.pub "${trusted_keys}")
ota_read_release_keys(${OTA_E2E_RELEASE_KEYS_DIR}/trusted.pub e2e_key_lines e2e_key_ids)
foreach(order "" "-download-first")
  file(READ ${CMAKE_BINARY_DIR}/generated-e2e${order}/settings.h e2e_settings)
  string(REPLACE "kReleaseKeys = \"\";" "kReleaseKeys = \"${e2e_key_lines}\";" keyed_settings
         "${e2e_settings}")
  if(keyed_settings STREQUAL e2e_settings)
    message(FATAL_ERROR "the e2e settings name no kReleaseKeys to give the signed agent its keys")
  endif()
  string(REGEX REPLACE "kStoppedDownloadLimitMs = [0-9]+;"
         "kStoppedDownloadLimitMs = ${OTA_E2E_SIGNED_STOPPED_DOWNLOAD_LIMIT_MS};" signed_settings
         "${keyed_settings}")
  if(signed_settings STREQUAL keyed_settings)
    message(FATAL_ERROR "the e2e settings name no kStoppedDownloadLimitMs to bound the signed agent's downloads")
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated-e2e-signed${order}/settings.h
       CONTENT "${signed_settings}" @ONLY)
  ota_add_agent(ota-agent-e2e-signed${order} ${CMAKE_BINARY_DIR}/generated-e2e-signed${order})
endforeach()

file(GLOB OTA_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/*.cc)
add_library(ota_test_support STATIC ${OTA_TEST_SUPPORT_SOURCES})
target_include_directories(ota_test_support PUBLIC tests)
# ota_base for the call log, which records the console and the clock.
# libsystemd for the private bus and the stand-ins on it.
target_link_libraries(ota_test_support PUBLIC ota_base GTest::gtest GTest::gmock PkgConfig::HTTPLIB
                      OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::SYSTEMD)
target_compile_definitions(ota_test_support PUBLIC
    OTA_AGENT_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OTA_E2E_AGENT="${CMAKE_BINARY_DIR}/ota-agent-e2e"
    OTA_E2E_DOWNLOAD_FIRST_AGENT="${CMAKE_BINARY_DIR}/ota-agent-e2e-download-first"
    OTA_E2E_INHIBITORS_AGENT="${CMAKE_BINARY_DIR}/ota-agent-e2e-inhibitors"
    OTA_E2E_INHIBITORS_DOWNLOAD_FIRST_AGENT="${CMAKE_BINARY_DIR}/ota-agent-e2e-inhibitors-download-first"
    OTA_E2E_BUS_CALL_TIMEOUT_MS=${OTA_E2E_BUS_CALL_TIMEOUT_MS}
    OTA_E2E_PORT=${OTA_E2E_PORT}
    OTA_E2E_DEVICE_DIR="${OTA_E2E_DEVICE_DIR}"
    OTA_E2E_WAIT_UNIT_MS=${OTA_E2E_WAIT_UNIT_MS}
    OTA_E2E_COMMAND_TIMEOUT_MS=${OTA_E2E_COMMAND_TIMEOUT_MS}
    OTA_E2E_HTTPS_AGENT="${CMAKE_BINARY_DIR}/ota-agent-e2e-https"
    OTA_E2E_HTTPS_PORT=${OTA_E2E_HTTPS_PORT}
    OTA_E2E_HTTPS_QUERY_TIMEOUT_MS=${OTA_E2E_HTTPS_QUERY_TIMEOUT_MS}
    OTA_E2E_HTTPS_STALL_MS=${OTA_E2E_HTTPS_STALL_MS}
    OTA_E2E_HTTPS_SLOW_WINDOW_MS=${OTA_E2E_HTTPS_SLOW_WINDOW_MS}
    OTA_E2E_AUTHORITY_CERT="${OTA_E2E_AUTHORITY_CERT}"
    OTA_E2E_AUTHORITY_KEY="${OTA_E2E_AUTHORITY_KEY}"
    OTA_MINISIGN_PROGRAM="${OTA_MINISIGN_PROGRAM}"
    OTA_E2E_SIGNED_AGENT="${CMAKE_BINARY_DIR}/ota-agent-e2e-signed"
    OTA_E2E_SIGNED_DOWNLOAD_FIRST_AGENT="${CMAKE_BINARY_DIR}/ota-agent-e2e-signed-download-first"
    OTA_E2E_SIGNED_STOPPED_DOWNLOAD_LIMIT_MS=${OTA_E2E_SIGNED_STOPPED_DOWNLOAD_LIMIT_MS}
    OTA_E2E_DOWNLOAD_RESERVE_BYTES=${OTA_E2E_DOWNLOAD_RESERVE_BYTES}
    OTA_E2E_RELEASE_KEYS_DIR="${OTA_E2E_RELEASE_KEYS_DIR}"
    OTA_E2E_PACKAGE_VERSION="${OTA_PACKAGE_VERSION}")
# Under an emulator the agent's resident memory also holds the code the emulator
# has translated, which grows as new paths of the agent first run.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  target_compile_definitions(ota_test_support PUBLIC OTA_TESTS_UNDER_EMULATOR=1)
endif()

file(GLOB OTA_E2E_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/e2e/*.cc)
list(FILTER OTA_E2E_SUPPORT_SOURCES EXCLUDE REGEX "_test\\.cc$")
add_library(ota_e2e_support STATIC ${OTA_E2E_SUPPORT_SOURCES})
target_link_libraries(ota_e2e_support PUBLIC ota_test_support)

# A test beside the code links the library of its layer (against the production
# settings); the tests under tests/ run the agent's programs and link only the helpers.
function(ota_add_test test_source)
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE ${ARGN} ota_test_support GTest::gtest_main)
  if(test_source MATCHES "/tests/e2e/")
    # They share one device directory and one port: one at a time.
    add_dependencies(${test_name} ota-agent-e2e ota-agent-e2e-download-first ota-agent-e2e-https
                     ota-agent-e2e-signed ota-agent-e2e-signed-download-first
                     ota-agent-e2e-inhibitors ota-agent-e2e-inhibitors-download-first)
    target_link_libraries(${test_name} PRIVATE ota_e2e_support)
    gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 RESOURCE_LOCK ota_e2e_device)
  else()
    gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

foreach(layer IN LISTS OTA_LAYERS)
  ota_layer_files(${layer} test_sources)
  list(FILTER test_sources INCLUDE REGEX "_test\\.cc$")
  ota_layer_libraries(${layer} "" libraries)
  foreach(test_source IN LISTS test_sources)
    ota_add_test(${test_source} ${libraries})
  endforeach()
endforeach()
file(GLOB_RECURSE OTA_TEST_SOURCES CONFIGURE_DEPENDS tests/*_test.cc)
foreach(test_source IN LISTS OTA_TEST_SOURCES)
  ota_add_test(${test_source})
endforeach()

# The comparison scripts/package uses to check that two builds give the same packages.
add_test(NAME package.compare_packages
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/compare_packages_test.sh)
set_tests_properties(package.compare_packages PROPERTIES TIMEOUT 120)

# OTA_CA_FILE: what a configuration builds in, and how it fails.
add_test(NAME CaFileSetting
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/settings/ca_file_test.sh
                 ${CMAKE_SOURCE_DIR} ${CMAKE_COMMAND} ${OTA_OPENSSL_PROGRAM})
set_tests_properties(CaFileSetting PROPERTIES TIMEOUT 120)

# OTA_RELEASE_KEYS: what a configuration builds in, and how it fails.
add_test(NAME ReleaseKeysSetting
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/settings/release_keys_test.sh
                 ${CMAKE_SOURCE_DIR} ${CMAKE_COMMAND} ${OTA_MINISIGN_PROGRAM})
set_tests_properties(ReleaseKeysSetting PROPERTIES TIMEOUT 120)

# OTA_PACKAGE_VERSION: what a configuration builds in, how it fails, and a
# configuration run again after a failed one.
add_test(NAME PackageVersionSetting
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/settings/package_version_test.sh
                 ${CMAKE_SOURCE_DIR} ${CMAKE_COMMAND})
set_tests_properties(PackageVersionSetting PROPERTIES TIMEOUT 300)

# What the system test refuses at once, naming the setting to use instead.
add_test(NAME SystemTestRefusals
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/system/refusals_test.sh
                 ${CMAKE_SOURCE_DIR} ${CMAKE_COMMAND} ${OTA_MINISIGN_PROGRAM})
set_tests_properties(SystemTestRefusals PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

# Every relative link and repository path in the Markdown files names something
# that exists (a file, a heading); the check itself is tested on a tree of its own.
find_program(OTA_PYTHON3_PROGRAM python3 REQUIRED)
add_test(NAME docs.links
         COMMAND ${OTA_PYTHON3_PROGRAM} ${CMAKE_SOURCE_DIR}/tests/docs/check_links.py ${CMAKE_SOURCE_DIR})
add_test(NAME docs.check_links
         COMMAND ${OTA_PYTHON3_PROGRAM} ${CMAKE_SOURCE_DIR}/tests/docs/check_links_test.py
                 ${CMAKE_SOURCE_DIR}/tests/docs/check_links.py)
set_tests_properties(docs.links docs.check_links PROPERTIES TIMEOUT 60)
