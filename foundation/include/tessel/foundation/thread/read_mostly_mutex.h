// A reader-writer lock for data read far more often than written: readers on
// different threads write to different cache lines, so reads on several
// cores do not slow each other down, where a plain or shared mutex makes
// every reader write the lock's one word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tessel/sys/mutex.h"

namespace Tessel {

// Taken with ReaderLock to read and WriterLock to write (or std::shared_lock
// and std::unique_lock, which the thread-safety analysis cannot follow).
//
// Threading: any thread. Not recursive in either mode: a thread that holds it,
// shared or not, must not take it again. A writer waits for the readers
// inside to leave, and readers arriving meanwhile wait for the writer; with
// writes rare, readers are practically never held up.
class TESSEL_CAPABILITY("mutex") ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock() TESSEL_ACQUIRE();
  void unlock() TESSEL_RELEASE();

  void lock_shared() TESSEL_ACQUIRE_SHARED();
  void unlock_shared() TESSEL_RELEASE_SHARED();

 private:
  // Threads count themselves in round robin over the slots; threads sharing
  // one only share its cache line.
  static constexpr size_t kSlots = 8;
  static constexpr size_t kCacheLine = 64;
  struct alignas(kCacheLine) Slot {
    std::atomic<uint32_t> readers{0};
  };

  std::atomic<uint32_t>& MySlot();
  bool ReadersGone() const;
  // Wakes threads waiting for a writer's turn to end or for readers to leave.
  void Notify();

  Slot slots_[kSlots];
  alignas(kCacheLine) std::atomic<bool> writing_{false};
  // Only to wait and to wake: no other lock is ever taken while it is held,
  // so it cannot be part of a lock-order cycle.
  Mutex waitMutex_;
  CondVar changed_;
};

}  // namespace Tessel
