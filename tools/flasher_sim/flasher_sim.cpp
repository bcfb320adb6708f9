// Stands in for the drive vendor's flasher during development and tests.
// It does nothing to any drive: it waits, then ends the way its settings say.
//
// Settings come from "<own path>.conf" (lines key=value) and can be
// overridden by the environment:
//   exit_code    FLASHER_EXIT_CODE    exit status (default 0; Windows keeps
//                                     all 32 bits, POSIX the low 8)
//   duration_ms  FLASHER_DURATION_MS  how long to "flash" (default 0)
//   signal       FLASHER_SIGNAL       kill itself with this signal instead
//                                     (POSIX)
//   record       FLASHER_RECORD       append the working directory here
//   until_file   FLASHER_UNTIL_FILE   "flash" until this file holds
//   until_text   FLASHER_UNTIL_TEXT   this text; duration_ms then bounds the wait
//   fd_record    FLASHER_FD_RECORD    append the descriptors it was started
//                                     with here, as one line "fds 0 1 2"
//                                     (POSIX)
//   get          FLASHER_GET          "<port>/<path>": GET that path from
//                                     127.0.0.1 first and append "GET <path>
//                                     <status>" to the record (status 0: no
//                                     answer; POSIX)
//   end_starter  FLASHER_END_STARTER  1: first of all, end the process that
//                                     started it, at once
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "flasher_platform.h"

namespace FlasherSim {

std::string Text(const Settings& settings, const char* key, const char* env) {
  const char* text = std::getenv(env);
  return text ? text : (settings.count(key) ? settings.at(key) : "");
}

}  // namespace FlasherSim

namespace {

using FlasherSim::Settings;
using FlasherSim::Text;

Settings ReadSettings(const std::string& file) {
  Settings settings;
  std::ifstream in(std::filesystem::u8path(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

long long Setting(const Settings& settings, const char* key, const char* env, long long fallback) {
  std::string value = Text(settings, key, env);
  if (value.empty()) return fallback;
  try {
    return std::stoll(value);
  } catch (const std::exception&) {
    std::cerr << "flasher_sim: ignoring " << key << "=" << value << "\n";
    return fallback;
  }
}

bool Holds(const std::string& file, const std::string& text) {
  std::ifstream in(std::filesystem::u8path(file), std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return in.is_open() && contents.str().find(text) != std::string::npos;
}

}  // namespace

int main() {
  FlasherSim::Platform platform;
  const Settings settings = ReadSettings(FlasherSim::SelfPath() + ".conf");
  const long long exitCode = Setting(settings, "exit_code", "FLASHER_EXIT_CODE", 0);
  const long long durationMs = Setting(settings, "duration_ms", "FLASHER_DURATION_MS", 0);
  if (Setting(settings, "end_starter", "FLASHER_END_STARTER", 0) == 1) platform.EndStarter();

  const std::string record = Text(settings, "record", "FLASHER_RECORD");
  if (!record.empty()) {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    std::ofstream(std::filesystem::u8path(record), std::ios::app | std::ios::binary)
        << (error ? std::string("?") : cwd.u8string()) << "\n";
  }
  platform.Record(settings, record);

  std::string untilFile = Text(settings, "until_file", "FLASHER_UNTIL_FILE");
  if (untilFile.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(durationMs));
  } else {
    std::string text = Text(settings, "until_text", "FLASHER_UNTIL_TEXT");
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    while (!Holds(untilFile, text) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  platform.Finish(settings);
  // 4294967295 arrives as -1, which Windows keeps as all 32 bits.
  return static_cast<int>(static_cast<uint32_t>(exitCode));
}
