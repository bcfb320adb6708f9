// The Windows half of ShutdownInhibitor: the awake state of the waiting
// thread and a hidden window that refuses to end the session. Only what
// differs from the POSIX half lives here.
#include "shutdown_inhibitor.h"

#include <windows.h>
// After windows.h.
#include <atomic>
#include <thread>

#include "tessel/foundation/log.h"
#include "tessel/sys/mutex.h"
#include "tessel/sys/win32.h"  // ToWide, LastWin32Error

namespace {

// Posted by the owner: the window removes its reason and goes.
constexpr UINT kClose = WM_APP + 1;

}  // namespace

class ShutdownInhibitorImpl {
 public:
  ShutdownInhibitorImpl();
  ~ShutdownInhibitorImpl();

  std::atomic<int32_t> flasher{0};

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Serve();

  Tessel::Mutex mutex_;
  Tessel::CondVar ready_;
  bool settled_ TESSEL_GUARDED_BY(mutex_) = false;
  HWND window_ TESSEL_GUARDED_BY(mutex_) = nullptr;
  std::thread thread_;
};

ShutdownInhibitorImpl::ShutdownInhibitorImpl() {
  // Per thread, and cleared by the same thread in the destructor.
  if (!SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED)) {
    TESSEL_LOG(1) << "cannot keep the system awake while the flasher runs";
  }
  thread_ = std::thread([this] { Serve(); });
  // The window must exist before the flasher starts.
  Tessel::MutexLock lock(mutex_);
  ready_.Wait(lock, [&]() TESSEL_REQUIRES(mutex_) { return settled_; });
}

ShutdownInhibitorImpl::~ShutdownInhibitorImpl() {
  HWND window = nullptr;
  {
    Tessel::MutexLock lock(mutex_);
    window = window_;
  }
  // Without a window the thread has already ended.
  if (window) PostMessageW(window, kClose, 0, 0);
  thread_.join();
  SetThreadExecutionState(ES_CONTINUOUS);
}

LRESULT CALLBACK ShutdownInhibitorImpl::WindowProc(HWND window, UINT message, WPARAM wParam,
                                                   LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<ShutdownInhibitorImpl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  const int32_t flasher = self ? self->flasher.load() : 0;
  switch (message) {
    case WM_QUERYENDSESSION:
      TESSEL_LOG(2) << "refused to end the session: the flasher (pid " << flasher
                    << ") is writing the firmware";
      return FALSE;
    case WM_ENDSESSION:
      if (wParam) {
        TESSEL_LOG(3) << "the session is ending while the flasher (pid " << flasher
                      << ") is writing the firmware";
      }
      return 0;
    case WM_CLOSE:
      // Only the owner ends the window.
      return 0;
    case kClose:
      ShutdownBlockReasonDestroy(window);
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

namespace {

// Wine starts its desktop process from the first process that asks for a
// window, and hands it that process's standard handles: whoever reads our
// output would then wait for as long as the desktop lives. So the desktop is
// asked for with none; on Windows this only returns its handle.
void AskForTheDesktopWithoutOurHandles() {
  const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) {
    saved[i] = GetStdHandle(kinds[i]);
    SetStdHandle(kinds[i], nullptr);
  }
  GetDesktopWindow();
  for (int i = 0; i < 3; ++i) SetStdHandle(kinds[i], saved[i]);
}

}  // namespace

void ShutdownInhibitorImpl::Serve() {
  AskForTheDesktopWithoutOurHandles();
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = ShutdownInhibitor::kWindowClass;
  // A second inhibitor in the process finds the class registered already.
  RegisterClassExW(&windowClass);
  // Top-level, never shown: a message-only window is not asked to end the
  // session.
  HWND window = CreateWindowExW(0, ShutdownInhibitor::kWindowClass, L"SSDUpdate", WS_OVERLAPPED, 0,
                                0, 0, 0, nullptr, nullptr, instance, this);
  if (window) {
    std::wstring reason;
    const std::error_code invalid = Tessel::Sys::ToWide(ShutdownInhibitor::kReason, reason);
    if (invalid || !ShutdownBlockReasonCreate(window, reason.c_str())) {
      TESSEL_LOG(1) << "cannot give Windows the reason shutdown is held off: "
                    << Tessel::Sys::LastWin32Error().message();
    }
  } else {
    TESSEL_LOG(1) << "cannot hold off the end of the session while the flasher runs: "
                  << Tessel::Sys::LastWin32Error().message();
  }
  {
    Tessel::MutexLock lock(mutex_);
    window_ = window;
    settled_ = true;
    ready_.NotifyAll();
  }
  if (!window) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

ShutdownInhibitor::ShutdownInhibitor() : impl_(std::make_unique<ShutdownInhibitorImpl>()) {}

ShutdownInhibitor::~ShutdownInhibitor() = default;

void ShutdownInhibitor::SetFlasher(int32_t pid) { impl_->flasher = pid; }
