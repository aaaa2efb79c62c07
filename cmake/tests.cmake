# One test executable per *_test.cc file, so a test file builds and runs on its own.
find_package(GTest REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
include(GoogleTest)

file(GLOB OTA_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/*.cc)
add_library(ota_test_support STATIC ${OTA_TEST_SUPPORT_SOURCES})
target_include_directories(ota_test_support PUBLIC tests)
target_link_libraries(ota_test_support PUBLIC ota_core GTest::gtest GTest::gmock PkgConfig::HTTPLIB)
target_compile_definitions(ota_test_support PUBLIC
    OTA_AGENT_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

file(GLOB_RECURSE OTA_TEST_SOURCES CONFIGURE_DEPENDS src/*_test.cc tests/*_test.cc)
foreach(test_source ${OTA_TEST_SOURCES})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE ota_test_support GTest::gtest_main)
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()
