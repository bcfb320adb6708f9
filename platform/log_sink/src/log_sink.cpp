#include "tessel/platform/log_sink.h"

#include <pthread.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] [%s:%#] [%!] %v";
constexpr unsigned kDefaultMaxSizeKiB = 1024;

// One logger for the whole process. Its only sink is a distributing sink
// whose target (stderr or the rotating file) is swapped under the sink's own
// lock, so statements racing InitLogger/ReleaseLogger stay whole.
class Sink {
 public:
  Sink()
      : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        logger_(std::make_shared<spdlog::logger>("tessel", dist_)) {
    logger_->set_level(spdlog::level::trace);
    // Every statement reaches the file at once: a crash report attaches the
    // log, and an abort must not lose the lines that led to it.
    logger_->flush_on(spdlog::level::trace);
    UseStderr();
    std::atexit([] { Sink::Get().logger_->flush(); });
  }

  // Never destroyed: static destructors of other objects may still log.
  static Sink& Get() {
    static Sink* sink = new Sink();
    return *sink;
  }

  spdlog::logger& Logger() { return *logger_; }

  int UseFile(const std::string& name, const std::string& directory, unsigned maxSizeKiB,
              unsigned count) {
    std::string path = directory.empty() ? name + ".log" : directory + "/" + name + ".log";
    if (maxSizeKiB == 0) maxSizeKiB = kDefaultMaxSizeKiB;
    std::lock_guard<std::mutex> lock(switchMutex_);
    try {
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
          path, static_cast<size_t>(maxSizeKiB) * 1024, count);
      file->set_pattern(kPattern);
      dist_->set_sinks({file});
      return 0;
    } catch (const std::exception& e) {
      UseStderrLocked();
      logger_->log(spdlog::source_loc{__FILE__, __LINE__, "InitLogger"}, spdlog::level::err,
                   std::string("cannot open log file ") + path + ": " + e.what());
      return -1;
    }
  }

  void UseStderr() {
    std::lock_guard<std::mutex> lock(switchMutex_);
    UseStderrLocked();
  }

 private:
  // Through the C++ stream, not a system handle taken once: whoever points
  // the process's standard error elsewhere later is followed.
  void UseStderrLocked() {
    logger_->flush();
    auto err = std::make_shared<spdlog::sinks::ostream_sink_st>(std::cerr, true);
    err->set_pattern(kPattern);
    dist_->set_sinks({err});
  }

  std::mutex switchMutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Statement text accumulates in a reusable per-thread buffer; a statement
// whose arguments log themselves takes the next buffer of the stack.
class LineBuffer : public std::streambuf {
 public:
  std::string text;

 protected:
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) text.push_back(static_cast<char>(ch));
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<size_t>(n));
    return n;
  }
};

struct StreamSlot {
  LineBuffer buffer;
  std::ostream stream{&buffer};
};

struct StreamStack {
  std::vector<std::unique_ptr<StreamSlot>> slots;
  size_t depth = 0;
};

// Each thread's stack, freed when the thread ends. Held through a plain
// pointer and a thread key rather than a thread_local object: MinGW's
// static runtime crashes running thread_local destructors at thread exit.
StreamStack& Streams() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, [](void* stack) { delete static_cast<StreamStack*>(stack); });
    return made;
  }();
  thread_local StreamStack* stack = nullptr;
  if (!stack) {
    stack = new StreamStack;
    pthread_setspecific(key, stack);
  }
  return *stack;
}

spdlog::level::level_enum LevelOf(int severity) {
  if (severity >= 3) return spdlog::level::err;
  if (severity == 2) return spdlog::level::warn;
  return spdlog::level::info;
}

}  // namespace

namespace google {

LogMessage::LogMessage(const char* file, int line, const char* function, int severity)
    : LogMessage(file, line, tessel_log_sink::QualifiedFunctionName(function ? function : ""),
                 severity) {}

LogMessage::LogMessage(const char* file, int line, std::string_view function, int severity)
    : file_(file ? file : ""), line_(line), function_(function), severity_(severity) {
  StreamStack& streams = Streams();
  if (streams.depth == streams.slots.size())
    streams.slots.push_back(std::make_unique<StreamSlot>());
  StreamSlot& slot = *streams.slots[streams.depth++];
  slot.buffer.text.clear();
  slot.stream.clear();
  slot.stream.flags(std::ios_base::skipws | std::ios_base::dec);
  slot.stream.fill(' ');
  slot.stream.precision(6);
  slot.stream.width(0);
  stream_ = &slot.stream;
}

LogMessage::~LogMessage() {
  StreamStack& streams = Streams();
  StreamSlot& slot = *streams.slots[streams.depth - 1];
  // The sink wants a terminated name.
  char function[256];
  size_t n = std::min(function_.size(), sizeof(function) - 1);
  std::memcpy(function, function_.data(), n);
  function[n] = '\0';
  try {
    Sink::Get().Logger().log(spdlog::source_loc{file_, line_, function}, LevelOf(severity_),
                             spdlog::string_view_t(slot.buffer.text));
  } catch (...) {
    // A log statement never throws into its caller.
  }
  --streams.depth;
}

std::ostream& LogMessage::stream() { return *stream_; }

}  // namespace google

int InitLogger(const std::string& name, const std::string& directory, const unsigned& maxSize,
               const unsigned& count) {
  return Sink::Get().UseFile(name, directory, maxSize, count);
}

void ReleaseLogger() { Sink::Get().UseStderr(); }

extern "C" void MlogHappened(const char* file, int line, const char* function, int severity,
                             const char* message) {
  google::LogMessage(file, line, function, severity).stream() << (message ? message : "");
}
