# System information, the registry and console-user impersonation; the Linux
# code behind them lives in src/system/impl, one file per concern.
target_sources(tessel_foundation PRIVATE
  src/system/system_info.cpp
  src/system/registry_key.cpp
  src/system/named_event.cpp
  src/system/console_user_impersonation.cpp
  src/system/impl/console_user.cpp
  src/system/impl/environment.cpp
  src/system/impl/named_event_impl.cpp
  src/system/impl/network_adapters.cpp
  src/system/impl/os_facts.cpp
  src/system/impl/registry_hive.cpp
  src/system/impl/registry_store.cpp
  src/system/impl/user_account.cpp
  src/system/impl/win_registry_impl.cpp)
target_link_libraries(tessel_foundation PRIVATE SQLite::SQLite3)

tessel_test(system_tests
  SOURCES
    test/system/system_info_test.cpp
    test/system/registry_key_test.cpp
    test/system/named_event_test.cpp
  LIBS tessel_foundation SQLite::SQLite3
  INCLUDES src)
