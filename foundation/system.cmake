# System information, the registry and console-user impersonation; the code
# behind them lives in src/system/impl/<platform>, one file per concern.
target_sources(tessel_foundation PRIVATE
  src/system/system_info.cpp
  src/system/registry_key.cpp
  src/system/named_event.cpp
  src/system/impl/${TESSEL_PLATFORM}/local_time.cpp)
if(TESSEL_PLATFORM STREQUAL "posix")
  # The registry stand-in keeps its keys in SQLite.
  target_sources(tessel_foundation PRIVATE
    src/system/impl/posix/console_user.cpp
    src/system/impl/posix/console_user_impersonation.cpp
    src/system/impl/posix/environment.cpp
    src/system/impl/posix/named_event_impl.cpp
    src/system/impl/posix/network_adapters.cpp
    src/system/impl/posix/os_facts.cpp
    src/system/impl/posix/registry_hive.cpp
    src/system/impl/posix/registry_store.cpp
    src/system/impl/posix/system_info.cpp
    src/system/impl/posix/user_account.cpp
    src/system/impl/posix/win_registry_impl.cpp)
  target_link_libraries(tessel_foundation PRIVATE SQLite::SQLite3)
else()
  # The real registry, the IP Helper API, version resources, sessions.
  target_sources(tessel_foundation PRIVATE
    src/system/impl/windows/console_user_impersonation.cpp
    src/system/impl/windows/environment.cpp
    src/system/impl/windows/named_event_impl.cpp
    src/system/impl/windows/system_info.cpp
    src/system/impl/windows/win_registry_impl.cpp)
  target_link_libraries(tessel_foundation PRIVATE advapi32 iphlpapi ws2_32 version wtsapi32)
endif()

# What each platform means by them has tests of its own beside the shared ones.
tessel_test(system_tests
  SOURCES
    test/system/system_info_test.cpp
    test/system/named_event_test.cpp
    test/system/${TESSEL_PLATFORM}/system_info_test.cpp
    test/system/${TESSEL_PLATFORM}/registry_key_test.cpp
    test/system/${TESSEL_PLATFORM}/named_event_test.cpp
  LIBS tessel_foundation $<$<STREQUAL:${TESSEL_PLATFORM},posix>:SQLite::SQLite3>
  INCLUDES src)
