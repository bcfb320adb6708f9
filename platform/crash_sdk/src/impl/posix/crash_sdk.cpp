// The crash reporter on POSIX: handlers for fatal signals, on an alternate
// stack, write a report with a backtrace and a copy of the attached file.
// Only what differs from the Windows half lives here.
#include "tessel/platform/crash_sdk.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tessel/sys/posix.h"

// Everything the handler touches is prepared by InitSDK: the handler itself
// only uses async-signal-safe calls, fixed buffers and no locks.
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// How long the report (file, backtrace, copy) may take, and then the
// callback: a large attachment can take seconds, a hang takes forever.
constexpr unsigned kReportSeconds = 30;
constexpr unsigned kCallbackSeconds = 3;
constexpr size_t kMaxFrames = 64;

// A fixed-size text builder usable inside a signal handler.
class Text {
 public:
  Text& operator<<(const char* s) {
    while (s && *s) Put(*s++);
    return *this;
  }
  Text& Dec(uint64_t v) {
    char digits[21];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) Put(digits[--n]);
    return *this;
  }
  Text& Pad2(unsigned v) {
    Put(static_cast<char>('0' + v / 10 % 10));
    Put(static_cast<char>('0' + v % 10));
    return *this;
  }
  Text& Hex(uintptr_t v) {
    *this << "0x";
    bool started = false;
    for (int shift = static_cast<int>(sizeof(v) * 8) - 4; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 0xF;
      if (nibble || started || shift == 0) {
        Put("0123456789abcdef"[nibble]);
        started = true;
      }
    }
    return *this;
  }
  // UTF-16 to UTF-8, dropping what does not encode. A lone U+DC80..U+DCFF
  // stands for the byte 0x80..0xFF of a path that is not UTF-8.
  Text& Utf16(const char16_t* s, size_t max) {
    for (size_t i = 0; s && i < max && s[i]; ++i) {
      uint32_t c = s[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < max && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
      } else if (c >= 0xDC80 && c <= 0xDCFF) {
        Put(static_cast<char>(c - 0xDC00));
        continue;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        continue;
      }
      if (c < 0x80) {
        Put(static_cast<char>(c));
      } else if (c < 0x800) {
        Put(static_cast<char>(0xC0 | (c >> 6)));
        Put(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        Put(static_cast<char>(0xE0 | (c >> 12)));
        Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        Put(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        Put(static_cast<char>(0xF0 | (c >> 18)));
        Put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        Put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        Put(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return *this;
  }
  void Put(char c) {
    if (len_ < sizeof(buf_) - 1) {
      buf_[len_++] = c;
      buf_[len_] = '\0';
    }
  }
  const char* c_str() const { return buf_; }
  size_t size() const { return len_; }
  void Clear() {
    len_ = 0;
    buf_[0] = '\0';
  }

 private:
  char buf_[4096] = {};
  size_t len_ = 0;
};

struct State {
  char directory[4096];
  char appId[256];
  char version[256];
  char deviceId[256];
  char appendFile[1024];  // empty: no attachment
  const char* appendName = nullptr;
  CrashCallback callback = nullptr;
  std::atomic<pid_t> handlingThread{0};
  std::atomic<int> signal{0};
  Text text;
  Text path;
};

State* g_state = nullptr;
char* g_altStack = nullptr;

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = Tessel::Sys::RetryOnEintr([&] { return write(fd, data, size); });
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Emit(int fd, Text& text) {
  WriteAll(fd, text.c_str(), text.size());
  text.Clear();
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

// Civil date from days since 1970-01-01 (no locale or time-zone locks).
void AppendUtc(Text& t, time_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  days += 719468;
  int64_t era = days / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = yoe + era * 400 + (month <= 2);
  t.Dec(static_cast<uint64_t>(year)) << "-";
  t.Pad2(month) << "-";
  t.Pad2(day) << "T";
  t.Pad2(static_cast<unsigned>(rem / 3600)) << ":";
  t.Pad2(static_cast<unsigned>(rem / 60 % 60)) << ":";
  t.Pad2(static_cast<unsigned>(rem % 60)) << "Z";
}

// Opens "<dir>/crash-<seconds>-<pid>[-n]<suffix>" exclusively.
int CreateReportFile(State& s, time_t now, const char* suffix, Text& name) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    name.Clear();
    name << "crash-";
    name.Dec(static_cast<uint64_t>(now)) << "-";
    name.Dec(static_cast<uint64_t>(getpid()));
    if (attempt) {
      name << "-";
      name.Dec(attempt);
    }
    s.path.Clear();
    s.path << s.directory << "/" << name.c_str() << suffix;
    int fd = open(s.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void CopyAttachment(State& s, const Text& base) {
  int in = open(s.appendFile, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  s.path.Clear();
  s.path << s.directory << "/" << base.c_str() << "-" << s.appendName;
  int out = open(s.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out >= 0) {
    char block[4096];
    ssize_t n;
    while ((n = Tessel::Sys::RetryOnEintr([&] { return read(in, block, sizeof(block)); })) > 0) {
      WriteAll(out, block, static_cast<size_t>(n));
    }
    close(out);
  }
  close(in);
}

void Die(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// The report hung: end the process the way the crash would have.
void OnWatchdog(int) { Die(g_state->signal.load()); }

void OnCrash(int sig, siginfo_t* info, void*) {
  State& s = *g_state;
  pid_t self = gettid();
  pid_t none = 0;
  if (!s.handlingThread.compare_exchange_strong(none, self)) {
    if (none == self) Die(sig);  // the handler itself crashed
    for (;;) pause();            // another thread reports; it ends the process
  }
  s.signal = sig;
  // Armed first: reading an attachment or the backtrace's first look at the
  // loaded objects may block, and a hung report would keep the process, and
  // whatever it holds, alive.
  struct sigaction watchdog {};
  watchdog.sa_handler = OnWatchdog;
  sigemptyset(&watchdog.sa_mask);
  sigaction(SIGALRM, &watchdog, nullptr);
  alarm(kReportSeconds);

  time_t now = time(nullptr);
  Text base;
  int fd = CreateReportFile(s, now, ".txt", base);
  if (fd >= 0) {
    Text& t = s.text;
    t << "crash report\ntime: ";
    AppendUtc(t, now);
    t << "\nsignal: ";
    t.Dec(static_cast<uint64_t>(sig)) << " (" << SignalName(sig) << ")\naddress: ";
    t.Hex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr)) << "\npid: ";
    t.Dec(static_cast<uint64_t>(getpid())) << "\nthread: ";
    t.Dec(static_cast<uint64_t>(self)) << "\napp id: " << s.appId << "\nversion: " << s.version
                                       << "\ndevice id: " << s.deviceId << "\nattachment: ";
    if (s.appendName) {
      t << base.c_str() << "-" << s.appendName;
    } else {
      t << "none";
    }
    t << "\nbacktrace:\n";
    Emit(fd, t);
    void* frames[kMaxFrames];
    int count = backtrace(frames, static_cast<int>(kMaxFrames));
    backtrace_symbols_fd(frames, count, fd);
    if (s.appendName) CopyAttachment(s, base);
  }

  if (s.callback) {
    alarm(kCallbackSeconds);
    const char16_t* message = s.callback();
    if (fd >= 0) {
      s.text << "message: ";
      s.text.Utf16(message, 1024) << "\n";
      Emit(fd, s.text);
    }
  }
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  Die(sig);
}

void CopyUtf8(char* out, size_t size, const char16_t* in, size_t max) {
  Text t;
  t.Utf16(in, max);
  size_t n = std::min(t.size(), size - 1);
  std::memcpy(out, t.c_str(), n);
  out[n] = '\0';
}

}  // namespace

bool InitSDK(const char16_t* crashDirectory, CrashInfo info, CrashCallback callback) {
  if (g_state) return false;  // once per process
  auto* s = new State();      // lives until the process ends
  CopyUtf8(s->directory, sizeof(s->directory), crashDirectory, 4096);
  struct stat st {};
  if (s->directory[0] == '\0' || stat(s->directory, &st) != 0 || !S_ISDIR(st.st_mode)) {
    delete s;
    return false;
  }
  CopyUtf8(s->appId, sizeof(s->appId), info.appId, 64);
  CopyUtf8(s->version, sizeof(s->version), info.version, 64);
  CopyUtf8(s->deviceId, sizeof(s->deviceId), info.deviceId, 64);
  CopyUtf8(s->appendFile, sizeof(s->appendFile), info.appendFile, 260);
  if (s->appendFile[0]) {
    const char* slash = std::strrchr(s->appendFile, '/');
    s->appendName = slash ? slash + 1 : s->appendFile;
  }
  s->callback = callback;

  // backtrace() loads its unwinder on first use; do that now, not mid-crash.
  void* warmup[4];
  backtrace(warmup, 4);

  // Room to run the handler when the crash is a stack overflow.
  size_t altSize = std::max<size_t>(SIGSTKSZ, 64 * 1024);
  g_altStack = static_cast<char*>(std::malloc(altSize));
  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = altSize;
  sigaltstack(&stack, nullptr);

  g_state = s;
  struct sigaction action {};
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
  return true;
}
