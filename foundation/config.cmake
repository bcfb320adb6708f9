# Configuration: the abstract store with its views, the memory and layered
# stores, and the ini and JSON file stores.
target_sources(tessel_foundation PRIVATE
  src/config/configuration.cpp
  src/config/configuration_view.cpp
  src/config/memory_configuration.cpp
  src/config/layered_configuration.cpp
  src/config/file_configuration.cpp
  src/config/ini_file_configuration.cpp
  src/config/json_file_configuration.cpp)
target_link_libraries(tessel_foundation PRIVATE JsonCpp::JsonCpp)

set(_config_tests
  test/config/configuration_test.cpp
  test/config/memory_configuration_test.cpp
  test/config/layered_configuration_test.cpp
  test/config/file_configuration_test.cpp
  test/config/concurrency_test.cpp)
if(TESSEL_PLATFORM STREQUAL "posix")
  # Modes, owners, symbolic links and a killed writer: POSIX's business.
  list(APPEND _config_tests test/config/posix/file_configuration_test.cpp)
  # Its own binary: it replaces fsync and rename for the whole process,
  # which only a dynamic linker that lets a program do so allows.
  tessel_test(config_save_order_tests
    SOURCES test/config/posix/save_order_test.cpp
    LIBS tessel_foundation ${CMAKE_DL_LIBS})
endif()
tessel_test(config_tests TSAN SOURCES ${_config_tests} LIBS tessel_foundation)
