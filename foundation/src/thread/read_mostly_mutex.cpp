#include "tessel/foundation/thread/read_mostly_mutex.h"

namespace Tessel {
namespace {

std::atomic<uint32_t> nextSlot{0};
// 0 until the thread first reads; then its slot + 1.
thread_local uint32_t t_slot = 0;

}  // namespace

std::atomic<uint32_t>& ReadMostlyMutex::MySlot() {
  if (t_slot == 0) t_slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
  return slots_[t_slot - 1].readers;
}

// A reader counts itself in before it looks for a writer, and a writer
// claims its turn before it looks for readers (both sequentially
// consistent), so at least one of the two sees the other.
void ReadMostlyMutex::lock_shared() {
  std::atomic<uint32_t>& readers = MySlot();
  for (;;) {
    readers.fetch_add(1);
    if (!writing_.load()) return;
    readers.fetch_sub(1);
    MutexLock lock(waitMutex_);
    // The writer may be waiting for this reader to leave.
    changed_.NotifyAll();
    changed_.Wait(lock, [this] { return !writing_.load(); });
  }
}

void ReadMostlyMutex::unlock_shared() {
  MySlot().fetch_sub(1);
  if (writing_.load()) Notify();
}

void ReadMostlyMutex::lock() {
  bool idle = false;
  if (!writing_.compare_exchange_strong(idle, true)) {
    MutexLock lock(waitMutex_);
    changed_.Wait(lock, [this] {
      bool free = false;
      return writing_.compare_exchange_strong(free, true);
    });
  }
  if (ReadersGone()) return;
  MutexLock lock(waitMutex_);
  changed_.Wait(lock, [this] { return ReadersGone(); });
}

void ReadMostlyMutex::unlock() {
  {
    // Under the wait mutex, so that no waiter misses the change.
    MutexLock lock(waitMutex_);
    writing_.store(false);
  }
  changed_.NotifyAll();
}

void ReadMostlyMutex::Notify() {
  MutexLock lock(waitMutex_);
  changed_.NotifyAll();
}

bool ReadMostlyMutex::ReadersGone() const {
  for (const Slot& slot : slots_) {
    if (slot.readers.load() != 0) return false;
  }
  return true;
}

}  // namespace Tessel
