// A local stand-in for the telemetry service, for demos and tests.
//
//   telemetry_sink serve --store FILE [--port N] [--port-file FILE]
//                        [--fail-status CODE] [--delay-ms N]
//   telemetry_sink show --store FILE
//
// `serve` listens on 127.0.0.1, checks each report post (headers and body),
// answers 400 with the reason when one is malformed, and appends every
// accepted report to FILE as one JSON line, synced to disk before it answers.
// `show` prints what was stored.
#include <fcntl.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tessel/platform/telemetry_wire.h"
#include "tessel/sys/mutex.h"

namespace {

namespace Wire = Tessel::TelemetryWire;

// Parses the command line into one set of options, then either runs a loopback HTTP server that
// stores reports or prints a store. While serving, request handlers share the store's descriptor
// and a mutex, one thread waits for stop signals and another listens. The signals are blocked
// before any of these threads start, and the port is announced only once the server runs. Both
// commands meet in the store's format of one JSON object per line.
struct Options {
  std::string command;
  std::string store;
  std::string portFile;
  int port = 0;
  int failStatus = 0;
  int delayMs = 0;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so a trailing name without one is a usage error.
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    try {
      if (arg == "--store") options.store = value;
      else if (arg == "--port-file") options.portFile = value;
      else if (arg == "--port") options.port = std::stoi(value);
      else if (arg == "--fail-status") options.failStatus = std::stoi(value);
      else if (arg == "--delay-ms") options.delayMs = std::stoi(value);
      else return false;
    } catch (const std::exception&) {
      // std::stoi throws on text that is no number or is out of range for int.
      return false;
    }
  }
  return !options.store.empty() && (options.command == "serve" || options.command == "show");
}

// The post as the shared wire description sees it.
Wire::ReportPost ToPost(const httplib::Request& req) {
  // Keeps an absent header (nullopt) apart from one sent empty, so that the check can tell them
  // apart.
  auto header = [&](const char* name) -> std::optional<std::string> {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
  };
  return {header(Wire::kAppIdHeader), header(Wire::kTimeHeader), header(Wire::kVersionHeader),
          header(Wire::kContentTypeHeader), req.body};
}

std::string OneLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Empty indentation keeps the writer from breaking lines, which the store needs because Show
  // reads one record per line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

int Serve(const Options& options) {
  // O_APPEND keeps earlier reports and puts each write at the end of the file.
  int storeFd = open(options.store.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (storeFd < 0) {
    std::cerr << "telemetry_sink: cannot open " << options.store << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  Tessel::Mutex storeMutex;  // one line at a time into the store

  // Signals end the server from a thread of their own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit this mask, so blocking here, before any exist, leaves the signals pending for
  // sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server server;
  server.Post(Wire::kReportPath, [&](const httplib::Request& req, httplib::Response& res) {
    if (options.delayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    Json::Value body;
    // An empty message means the post is well formed; the check also fills in the parsed body
    // stored below.
    const std::string problem = Wire::CheckReport(ToPost(req), body).Message();
    if (!problem.empty()) {
      std::cerr << "telemetry_sink: rejected a report: " << problem << "\n";
      res.status = 400;
      res.set_content(problem + "\n", "text/plain");
      return;
    }
    // Comes after the check, so a malformed post still gets 400, and before the write, so a report
    // refused this way is not stored.
    if (options.failStatus) {
      res.status = options.failStatus;
      return;
    }
    Json::Value record;
    record["received_ms"] =
        static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    // The appid and time headers are stored as the text that was sent, whereas received_ms is this
    // machine's clock as a number.
    record["appid"] = req.get_header_value(Wire::kAppIdHeader);
    record["time"] = req.get_header_value(Wire::kTimeHeader);
    if (req.has_header(Wire::kVersionHeader))
      record["version"] = req.get_header_value(Wire::kVersionHeader);
    record["report"] = body;
    std::string line = OneLine(record) + "\n";
    {
      // Held over both write and fsync, since the server may run handlers on several threads at
      // once.
      Tessel::MutexLock lock(storeMutex);
      // A short write counts as a failure too: the sender gets 500, and success is reported only
      // after the sync.
      if (write(storeFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          fsync(storeFd) != 0) {
        res.status = 500;
        return;
      }
    }
    std::cout << "stored: " << line << std::flush;
    res.set_content("{\"ok\":true}\n", "application/json");
  });

  // Port 0 lets the system choose; a fixed port that cannot be bound becomes -1 and is caught
  // below.
  int port = options.port == 0
                 ? server.bind_to_any_port("127.0.0.1")
                 : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) {
    std::cerr << "telemetry_sink: cannot listen on 127.0.0.1:" << options.port << "\n";
    return 1;
  }
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Written only once the server is running, so a script that waits for this file can connect at
  // once. The rename makes the file appear under its final name with the port already in it.
  if (!options.portFile.empty()) {
    std::string tmp = options.portFile + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), options.portFile.c_str());
  }
  std::cout << "telemetry_sink: listening on http://127.0.0.1:" << port << std::endl;
  listener.join();
  // If listening ended without a signal, the other thread is still in sigwait and the join would
  // hang. SIGTERM is blocked, so it wakes that thread rather than killing the process.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  close(storeFd);
  return 0;
}

int Show(const Options& options) {
  std::ifstream in(options.store);
  if (!in) {
    std::cerr << "telemetry_sink: no store at " << options.store << "\n";
    return 1;
  }
  int count = 0;
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(in, line);) {
    Json::Value record;
    std::string errors;
    std::istringstream text(line);
    // A line that does not parse is skipped and left out of the count.
    if (!Json::parseFromStream(builder, text, &record, &errors)) continue;
    ++count;
    std::cout << "report " << count << ": appid " << record["appid"].asString() << ", version "
              << record.get("version", "-").asString() << ", terminal "
              << record["report"][Wire::kCommon].get(Wire::kTerminalId, "-").asString() << "\n";
    // A report without events yields a null value here, and the loop runs zero times.
    for (const Json::Value& event : record["report"][Wire::kEvents]) {
      std::cout << "  event " << event[Wire::kEventCode].asString() << " at "
                << event[Wire::kTimestamp].asInt64();
      for (const auto& name : event.getMemberNames()) {
        // Members whose names start with '$' are left out; the others are printed as compact JSON,
        // so strings keep their quotes.
        if (name[0] != '$') std::cout << ", " << name << " = " << OneLine(event[name]);
      }
      std::cout << "\n";
    }
  }
  std::cout << count << " report(s) stored in " << options.store << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: telemetry_sink serve --store FILE [--port N] [--port-file FILE] "
                 "[--fail-status CODE] [--delay-ms N]\n"
                 "       telemetry_sink show --store FILE\n";
    // 64 is the conventional exit status for wrong usage, distinct from the 1 that both commands
    // return on failure.
    return 64;
  }
  return options.command == "serve" ? Serve(options) : Show(options);
}
