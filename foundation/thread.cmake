# Event, thread naming, a read-mostly lock, the thread pool and timers.
target_sources(tessel_foundation PRIVATE
  src/thread/event.cpp
  src/thread/impl/${TESSEL_PLATFORM}/signal_stack.cpp
  src/thread/thread_name.cpp
  src/thread/read_mostly_mutex.cpp
  src/thread/thread_pool.cpp
  src/thread/thread_pool_impl.cpp
  src/thread/timer.cpp
  src/thread/timer_impl.cpp
  src/thread/timer_task.cpp)

# Signal stacks are a POSIX matter.
tessel_test(thread_tests
  SOURCES
    test/thread/event_test.cpp
    $<$<STREQUAL:${TESSEL_PLATFORM},posix>:test/thread/posix/signal_stack_test.cpp>
    test/thread/read_mostly_mutex_test.cpp
    test/thread/thread_name_test.cpp
    test/thread/thread_pool_test.cpp
    test/thread/timer_task_test.cpp
    test/thread/timer_test.cpp
  LIBS tessel_foundation
  # Some tests drive the timer engine directly with tasks on a test clock.
  INCLUDES src
  TSAN)
