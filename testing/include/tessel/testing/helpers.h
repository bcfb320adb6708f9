// Small helpers shared by the tests of every module.
//
// Threading: any thread, except the environment setters, which a test calls
// while no other thread reads the environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace Tessel::Testing {

// The whole file, byte for byte; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's contents with `text`, byte for byte.
inline void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The text with each "\r\n" made "\n": what a program printed or logged,
// read alike where text lines end with both (Windows).
inline std::string LfLines(std::string text) {
  size_t to = 0;
  for (size_t from = 0; from < text.size(); ++from) {
    if (text[from] == '\r' && from + 1 < text.size() && text[from + 1] == '\n') continue;
    text[to++] = text[from];
  }
  text.resize(to);
  return text;
}

// Makes a file immutable, or not again: then it can be neither replaced,
// renamed nor linked, by root either, which makes a rename fail on purpose
// (on Windows it is held open without sharing its deletion until set back).
// False where the file system or the privileges do not allow it.
bool SetImmutable(const std::filesystem::path& file, bool on);
// The file's permission bits (POSIX); nullopt where the system keeps access
// lists instead (Windows) or the file is missing.
std::optional<unsigned> FileMode(const std::filesystem::path& file);
// Lets every user write the file or directory (POSIX: the group and other
// write bits; Windows: an access list that gives Everyone full control).
// False when the system refuses.
bool LetEveryoneWrite(const std::filesystem::path& file);
// Whether anyone but its user, SYSTEM and Administrators may read the file
// (POSIX: the group or other read bits); nullopt when it cannot be told.
std::optional<bool> OthersMayRead(const std::filesystem::path& file);

// Sets (or with nullopt removes) an environment variable of this process,
// where both the C library and the system's own calls see it.
void SetEnvironment(const std::string& name, const std::optional<std::string>& value);

// Sets (or with nullopt removes) an environment variable for the scope of
// the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The Message() of the exception of type E that f throws; a test failure
// when f throws nothing.
template <typename E, typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

}  // namespace Tessel::Testing
