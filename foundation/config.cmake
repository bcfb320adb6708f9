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

tessel_test(config_tests TSAN
  SOURCES
    test/config/configuration_test.cpp
    test/config/memory_configuration_test.cpp
    test/config/layered_configuration_test.cpp
    test/config/file_configuration_test.cpp
    test/config/concurrency_test.cpp
  LIBS tessel_foundation)

# Its own binary: it replaces fsync and rename for the whole process.
tessel_test(config_save_order_tests
  SOURCES test/config/save_order_test.cpp
  LIBS tessel_foundation ${CMAKE_DL_LIBS})
