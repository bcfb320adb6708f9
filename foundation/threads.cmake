# Event, thread naming, the thread pool and timers.
target_sources(tessel_foundation PRIVATE
  src/thread/event.cpp
  src/thread/thread_name.cpp
  src/thread/thread_pool.cpp
  src/thread/thread_pool_impl.cpp
  src/thread/timer.cpp
  src/thread/timer_impl.cpp
  src/thread/timer_task.cpp)

tessel_test(threads_tests
  SOURCES
    test/threads/event_test.cpp
    test/threads/thread_name_test.cpp
    test/threads/thread_pool_test.cpp
    test/threads/timer_task_test.cpp
    test/threads/timer_test.cpp
  LIBS tessel_foundation tessel_test_support
  # Some tests drive the timer engine directly with tasks on a test clock.
  INCLUDES src
  TSAN)
