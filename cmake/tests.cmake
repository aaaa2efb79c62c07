# One test executable per *_test.cc file, so a test file builds and runs on its own.
find_package(GTest REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
include(GoogleTest)

# The end-to-end tests run a real agent built with test settings: its device
# directory inside the build tree, its server on a loopback port derived from the
# build directory (so two build trees do not collide) and a wait unit of 10 ms.
string(MD5 OTA_BUILD_DIR_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${OTA_BUILD_DIR_HASH}" 0 4 OTA_PORT_HEX)
math(EXPR OTA_E2E_PORT "20000 + (0x${OTA_PORT_HEX} % 12000)")
set(OTA_E2E_DEVICE_DIR ${CMAKE_BINARY_DIR}/e2e/device)
set(OTA_E2E_WAIT_UNIT_MS 10)
block()
  set(OTA_SERVER "http://127.0.0.1:${OTA_E2E_PORT}")
  set(OTA_DEVICE_DIR_CLEAN ${OTA_E2E_DEVICE_DIR})
  set(OTA_WAIT_UNIT_MS ${OTA_E2E_WAIT_UNIT_MS})
  configure_file(${CMAKE_SOURCE_DIR}/src/settings.h.in ${CMAKE_BINARY_DIR}/generated-e2e/settings.h @ONLY)
endblock()
ota_add_agent(ota_core_e2e ota-agent-e2e ${CMAKE_BINARY_DIR}/generated-e2e)

file(GLOB OTA_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/*.cc)
add_library(ota_test_support STATIC ${OTA_TEST_SUPPORT_SOURCES})
target_include_directories(ota_test_support PUBLIC tests)
target_link_libraries(ota_test_support PUBLIC ota_core GTest::gtest GTest::gmock PkgConfig::HTTPLIB)
target_compile_definitions(ota_test_support PUBLIC
    OTA_AGENT_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OTA_E2E_AGENT="${CMAKE_BINARY_DIR}/ota-agent-e2e"
    OTA_E2E_PORT=${OTA_E2E_PORT}
    OTA_E2E_DEVICE_DIR="${OTA_E2E_DEVICE_DIR}"
    OTA_E2E_WAIT_UNIT_MS=${OTA_E2E_WAIT_UNIT_MS})

file(GLOB OTA_E2E_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/e2e/*.cc)
list(FILTER OTA_E2E_SUPPORT_SOURCES EXCLUDE REGEX "_test\\.cc$")
add_library(ota_e2e_support STATIC ${OTA_E2E_SUPPORT_SOURCES})
target_link_libraries(ota_e2e_support PUBLIC ota_test_support)

file(GLOB_RECURSE OTA_TEST_SOURCES CONFIGURE_DEPENDS src/*_test.cc tests/*_test.cc)
foreach(test_source ${OTA_TEST_SOURCES})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE ota_test_support GTest::gtest_main)
  if(test_source MATCHES "/tests/e2e/")
    # They share one device directory and one port: one at a time.
    add_dependencies(${test_name} ota-agent-e2e)
    target_link_libraries(${test_name} PRIVATE ota_e2e_support)
    gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 RESOURCE_LOCK ota_e2e_device)
  else()
    gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endforeach()

# The comparison scripts/package uses to check that two builds give the same packages.
add_test(NAME package.compare_packages
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/compare_packages_test.sh)
set_tests_properties(package.compare_packages PROPERTIES TIMEOUT 120)
