// The log sink over spdlog: one process-wide sink that writes to stderr
// until InitLogger points it at a rotating file.
#include "tessel/platform/log_sink.h"

#include <pthread.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string_view>
#include <vector>

#include "line_formatter.h"
#include "tessel/sys/mutex.h"
#include "tessel/sys/path.h"

namespace {

constexpr unsigned kDefaultMaxSizeKiB = 1024;

// Where lines go: stderr or the rotating file, swapped under the lock that
// also covers each write, so statements racing InitLogger/ReleaseLogger stay
// whole. A line is written and flushed under one hold of the lock.
class SwitchingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    Tessel::MutexLock lock(mutex_);
    target_->log(msg);
    // Every line reaches the file at once: a crash report attaches the log,
    // and an abort must not lose the lines that led to it.
    target_->flush();
  }
  void flush() override {
    Tessel::MutexLock lock(mutex_);
    target_->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void Use(std::unique_ptr<spdlog::sinks::sink> target) {
    target->set_formatter(std::make_unique<tessel_log_sink::LineFormatter>());
    Tessel::MutexLock lock(mutex_);
    if (target_) target_->flush();
    target_ = std::move(target);
  }

 private:
  Tessel::Mutex mutex_;
  std::unique_ptr<spdlog::sinks::sink> target_ TESSEL_GUARDED_BY(mutex_);
};

// spdlog's logger, for its handling of a failing write (reported on stderr,
// at most once a second), fed ready-made messages.
class Logger final : public spdlog::logger {
 public:
  explicit Logger(std::shared_ptr<SwitchingSink> sink)
      : spdlog::logger("tessel", std::move(sink)) {}

  void Write(const spdlog::details::log_msg& msg) { log_it_(msg, true, false); }
};

// One for the whole process.
class Sink {
 public:
  Sink() : switching_(std::make_shared<SwitchingSink>()), logger_(switching_) {
    UseStderr();
    std::atexit([] { Sink::Get().logger_.flush(); });
  }

  // Never destroyed: static destructors of other objects may still log.
  static Sink& Get() {
    static Sink* sink = new Sink();
    return *sink;
  }

  // The function name goes in the logger-name field (see LineFormatter).
  void Write(const char* file, int line, std::string_view function, int severity,
             std::string_view text) {
    logger_.Write(spdlog::details::log_msg(spdlog::source_loc{file, line, nullptr},
                                           spdlog::string_view_t(function.data(), function.size()),
                                           LevelOf(severity),
                                           spdlog::string_view_t(text.data(), text.size())));
  }

  int UseFile(const std::string& name, const std::string& directory, unsigned maxSizeKiB,
              unsigned count) {
    std::string path = directory.empty() ? name + ".log" : directory + "/" + name + ".log";
    if (maxSizeKiB == 0) maxSizeKiB = kDefaultMaxSizeKiB;
    Tessel::MutexLock lock(switchMutex_);
    try {
      // By the system's own form of the name (UTF-16 on Windows, where
      // spdlog is built for wide file names): a name the ANSI code page
      // cannot spell still opens.
      switching_->Use(std::make_unique<spdlog::sinks::rotating_file_sink_st>(
          Tessel::Sys::PathFromUtf8(path).native(), static_cast<size_t>(maxSizeKiB) * 1024, count));
      return 0;
    } catch (const std::exception& e) {
      switching_->Use(StderrTarget());
      Write(__FILE__, __LINE__, "InitLogger", 3,
            std::string("cannot open log file ") + path + ": " + e.what());
      return -1;
    }
  }

  void UseStderr() {
    Tessel::MutexLock lock(switchMutex_);
    switching_->Use(StderrTarget());
  }

 private:
  // Through the C++ stream, not a system handle taken once: whoever points
  // the process's standard error elsewhere later is followed.
  static std::unique_ptr<spdlog::sinks::sink> StderrTarget() {
    return std::make_unique<spdlog::sinks::ostream_sink_st>(std::cerr, true);
  }

  static spdlog::level::level_enum LevelOf(int severity) {
    if (severity >= 3) return spdlog::level::err;
    if (severity == 2) return spdlog::level::warn;
    return spdlog::level::info;
  }

  Tessel::Mutex switchMutex_;  // one switch at a time; guards no member
  std::shared_ptr<SwitchingSink> switching_;
  Logger logger_;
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
  try {
    Sink::Get().Write(file_, line_, function_, severity_, slot.buffer.text);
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
