// The Windows half of termination requests: the console control routine,
// queued for a thread of our own. Only what differs from the POSIX half
// lives here.
#include "tessel/application/termination_signals.h"

#include <deque>
#include <mutex>  // std::call_once
#include <thread>

#include "application/impl/windows/console_control.h"
#include "tessel/foundation/thread/thread_name.h"
#include "tessel/sys/mutex.h"

namespace Tessel {

// The system calls the control routine on a thread of its own; the routine
// queues the event for our thread, which calls the handler, so that the
// handler may take as long as it needs.
class TerminationSignalsImpl {
 public:
  explicit TerminationSignalsImpl(std::function<void(int signal)> handler);
  ~TerminationSignalsImpl();

  // From the control routine. False when the object is ending.
  bool Deliver(DWORD type);
  // Blocks until the object ends.
  void AwaitEnd();

 private:
  Mutex mutex_;
  CondVar changed_;
  std::deque<DWORD> pending_ TESSEL_GUARDED_BY(mutex_);
  bool ending_ TESSEL_GUARDED_BY(mutex_) = false;
  bool ended_ TESSEL_GUARDED_BY(mutex_) = false;
  std::thread reader_;
};

namespace {

Mutex g_liveLock;
TerminationSignalsImpl* g_live TESSEL_GUARDED_BY(g_liveLock) = nullptr;

}  // namespace

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  {
    MutexLock lock(g_liveLock);
    if (!g_live || !g_live->Deliver(type)) return FALSE;
    if (type != CTRL_CLOSE_EVENT) return TRUE;
  }
  // The process ends when this returns: not before the object's owner has
  // finished what it was doing.
  MutexLock lock(g_liveLock);
  if (g_live) g_live->AwaitEnd();
  return TRUE;
}

TerminationSignals::TerminationSignals(std::function<void(int signal)> handler)
    : impl_(std::make_unique<TerminationSignalsImpl>(std::move(handler))) {}

TerminationSignals::~TerminationSignals() = default;

TerminationSignalsImpl::TerminationSignalsImpl(std::function<void(int signal)> handler) {
  reader_ = std::thread([this, handler = std::move(handler)] {
    SetThreadName("TerminationSignals");
    MutexLock lock(mutex_);
    for (;;) {
      changed_.Wait(lock,
                    [this]() TESSEL_REQUIRES(mutex_) { return ending_ || !pending_.empty(); });
      if (pending_.empty()) return;
      const DWORD type = pending_.front();
      pending_.pop_front();
      lock.Unlock();
      handler(static_cast<int>(type));
      lock.Lock();
    }
  });
  {
    MutexLock lock(g_liveLock);
    g_live = this;
  }
  // Registered once and never removed: the system calls the routines while
  // holding its console lock, so removing it here would wait for a close
  // event's routine, which waits for this object to end. Without a live
  // object the routine declines, as if it were not there.
  static std::once_flag registered;
  std::call_once(registered, [] { SetConsoleCtrlHandler(OnConsoleControl, TRUE); });
}

TerminationSignalsImpl::~TerminationSignalsImpl() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
  }
  changed_.NotifyAll();
  reader_.join();
  {
    MutexLock lock(mutex_);
    ended_ = true;
  }
  changed_.NotifyAll();
  MutexLock lock(g_liveLock);
  g_live = nullptr;
}

bool TerminationSignalsImpl::Deliver(DWORD type) {
  {
    MutexLock lock(mutex_);
    if (ending_) return false;
    pending_.push_back(type);
  }
  changed_.NotifyAll();
  return true;
}

void TerminationSignalsImpl::AwaitEnd() {
  MutexLock lock(mutex_);
  changed_.Wait(lock, [this]() TESSEL_REQUIRES(mutex_) { return ended_; });
}

}  // namespace Tessel
