# Event, thread naming, the thread pool and timers.
target_sources(tessel_foundation PRIVATE
  src/thread/event.cpp
  src/thread/thread_name.cpp
  src/thread/thread_pool.cpp
  src/thread/thread_pool_impl.cpp)

tessel_test(threads_tests
  SOURCES
    test/threads/event_test.cpp
    test/threads/thread_name_test.cpp
    test/threads/thread_pool_test.cpp
  LIBS tessel_foundation
  TSAN)
