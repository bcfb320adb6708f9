// The POSIX half of the environment: getenv, and names matched ignoring case.
#include "system/impl/environment.h"

#include <cstdlib>

extern char** environ;

namespace Tessel::Impl {
namespace {

char Lower(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Whether `entry` ("NAME=value") names `name`, ignoring ASCII case.
bool NameMatches(const char* entry, const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (entry[i] == '\0' || entry[i] == '=' || Lower(entry[i]) != Lower(name[i])) return false;
  }
  return entry[name.size()] == '=';
}

}  // namespace

std::optional<std::string> FindEnv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  if (const char* value = getenv(name.c_str())) return value;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (NameMatches(*entry, name)) return *entry + name.size() + 1;
  }
  return std::nullopt;
}

}  // namespace Tessel::Impl
