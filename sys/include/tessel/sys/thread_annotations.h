// Clang's thread-safety attributes under the project's names, so that the
// compiler checks which lock guards which member (-Wthread-safety). Other
// compilers see nothing.
//
//   Mutex mutex_;
//   std::deque<Task> tasks_ TESSEL_GUARDED_BY(mutex_);
//   void PopLocked() TESSEL_REQUIRES(mutex_);
#pragma once

#if defined(__clang__)
#define TESSEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSEL_THREAD_ANNOTATION(x)
#endif

#define TESSEL_CAPABILITY(name) TESSEL_THREAD_ANNOTATION(capability(name))
#define TESSEL_SCOPED_CAPABILITY TESSEL_THREAD_ANNOTATION(scoped_lockable)
#define TESSEL_GUARDED_BY(lock) TESSEL_THREAD_ANNOTATION(guarded_by(lock))
#define TESSEL_PT_GUARDED_BY(lock) TESSEL_THREAD_ANNOTATION(pt_guarded_by(lock))
#define TESSEL_REQUIRES(...) TESSEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TESSEL_REQUIRES_SHARED(...) \
  TESSEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TESSEL_EXCLUDES(...) TESSEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TESSEL_ACQUIRE(...) TESSEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TESSEL_ACQUIRE_SHARED(...) TESSEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TESSEL_RELEASE(...) TESSEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TESSEL_RELEASE_SHARED(...) TESSEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TESSEL_RELEASE_GENERIC(...) \
  TESSEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TESSEL_TRY_ACQUIRE(...) TESSEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TESSEL_ASSERT_CAPABILITY(lock) TESSEL_THREAD_ANNOTATION(assert_capability(lock))
#define TESSEL_RETURN_CAPABILITY(lock) TESSEL_THREAD_ANNOTATION(lock_returned(lock))
// For the rare function whose locking the analysis cannot follow; say why.
#define TESSEL_NO_THREAD_SAFETY_ANALYSIS TESSEL_THREAD_ANNOTATION(no_thread_safety_analysis)
