# Text: formatting with its argument holder, case and encoding helpers.
target_sources(tessel_foundation PRIVATE
  src/string/format.cpp
  src/string/string_util.cpp
  src/string/impl/${TESSEL_PLATFORM}/conversions.cpp)

tessel_test(string_tests
  SOURCES
    test/string/format_test.cpp
    test/string/string_util_test.cpp
    test/string/${TESSEL_PLATFORM}/string_util_test.cpp
  LIBS tessel_foundation)
