// The operator's tool for the registry stand-in, used the way administrators
// use reg.exe on Windows:
//
//   tessel-reg query  KEY [/v NAME]
//   tessel-reg add    KEY /v NAME [/t REG_SZ|REG_DWORD] /d DATA [/f]
//   tessel-reg delete KEY [/v NAME] [/f]
//
// KEY starts with HKLM\ or HKCU\ (or HKEY_LOCAL_MACHINE\, HKEY_CURRENT_USER\).
// Switches are case-insensitive; /f is accepted and changes nothing, since
// the tool never asks. It reads and writes through RegistryKey, so it sees
// exactly what the programs see, TESSEL_REGISTRY_ROOT included. Status 0 on
// success; 1 with a one-line error on stderr otherwise, and then nothing has
// changed. Names and data are printed with control characters, and bytes that
// are no UTF-8, as \xNN: whatever a key holds, it can neither add lines to
// the output nor reach the terminal as a command.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/string_util.h"
#include "tessel/foundation/system/registry_key.h"

namespace {

using Tessel::RegistryKey;

constexpr const char* kUsage =
    "usage: tessel-reg query  KEY [/v NAME]\n"
    "       tessel-reg add    KEY /v NAME [/t REG_SZ|REG_DWORD] /d DATA [/f]\n"
    "       tessel-reg delete KEY [/v NAME] [/f]\n"
    "KEY starts with HKLM\\ or HKCU\\, e.g. 'HKLM\\SOFTWARE\\corvid\\SSDUpdate'\n";

// Bad input: reported as it is, before anything is opened.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Command {
  std::string verb;
  Tessel::RegistryRoot root = Tessel::RegistryRoot::LocalMachine;
  std::string rootName;
  std::string path;  // backslash-separated, without empty segments
  std::optional<std::string> value;
  std::optional<std::string> type;
  std::optional<std::string> data;

  std::string KeyName() const { return path.empty() ? rootName : rootName + "\\" + path; }
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

void ParseKey(const std::string& key, Command& command) {
  size_t slash = key.find('\\');
  std::string root = Upper(key.substr(0, slash));
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    command.root = Tessel::RegistryRoot::LocalMachine;
    command.rootName = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    command.root = Tessel::RegistryRoot::CurrentUser;
    command.rootName = "HKEY_CURRENT_USER";
  } else {
    throw UsageError("unknown root in " + key + ": KEY starts with HKLM\\ or HKCU\\");
  }
  if (slash == std::string::npos) return;
  for (const std::string& segment : Tessel::Split(key.substr(slash + 1), "\\")) {
    command.path += (command.path.empty() ? "" : "\\") + segment;
  }
}

Command Parse(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("no command: query, add or delete");
  Command command;
  command.verb = args[0];
  Tessel::ToLower(command.verb);
  if (command.verb != "query" && command.verb != "add" && command.verb != "delete")
    throw UsageError("unknown command " + args[0] + ": query, add or delete");
  std::optional<std::string> key;
  std::map<std::string, std::optional<std::string>*> takesData = {
      {"/V", &command.value}, {"/T", &command.type}, {"/D", &command.data}};
  bool force = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '/') {
      if (key) throw UsageError("more than one KEY: " + *key + " and " + arg);
      key = arg;
      continue;
    }
    std::string option = Upper(arg);
    if (option == "/F") {
      if (force) throw UsageError("/f given twice");
      force = true;
      continue;
    }
    auto it = takesData.find(option);
    if (it == takesData.end()) throw UsageError("unknown switch " + arg);
    if (*it->second) throw UsageError(arg + " given twice");
    if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    *it->second = args[++i];
  }
  if (!key) throw UsageError("missing KEY");
  ParseKey(*key, command);
  if (command.verb != "add" && (command.type || command.data))
    throw UsageError("/t and /d belong to add");
  if (command.verb == "query" && force) throw UsageError("/f belongs to add and delete");
  if (command.verb == "add") {
    if (!command.value) throw UsageError("add needs /v NAME");
    if (!command.data) throw UsageError("add needs /d DATA");
    command.type = Upper(command.type.value_or("REG_SZ"));
    if (command.type != "REG_SZ" && command.type != "REG_DWORD")
      throw UsageError("unsupported type " + *command.type + ": REG_SZ or REG_DWORD");
  }
  if (command.verb == "delete" && !command.value && command.path.empty())
    throw UsageError("cannot delete the root " + command.rootName);
  return command;
}

// A DWORD as reg.exe takes it: decimal, or hexadecimal after "0x".
uint32_t ParseDword(const std::string& text) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos ||
      digits.size() > 10)
    throw UsageError("REG_DWORD data is not a number: " + text);
  uint64_t value = std::stoull(digits, nullptr, hex ? 16 : 10);
  if (value > UINT32_MAX) throw UsageError("REG_DWORD data is out of range: " + text);
  return static_cast<uint32_t>(value);
}

std::string TypeName(uint32_t type) {
  static const char* const kNames[] = {"REG_NONE",   "REG_SZ",      "REG_EXPAND_SZ",
                                       "REG_BINARY", "REG_DWORD",   "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",   "REG_MULTI_SZ"};
  if (type < std::size(kNames)) return kNames[type];
  return type == 11 ? "REG_QWORD" : "REG_TYPE_" + std::to_string(type);
}

// The length of the UTF-8 sequence at `at`; 0 when there is none.
size_t Utf8Length(const std::string& text, size_t at) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// Text as it may be printed: control characters (C0, DEL and the C1 range
// U+0080-U+009F) and bytes that are no UTF-8 become \xNN, byte by byte.
std::string Shown(const std::string& text) {
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : Utf8Length(text, i);
    const bool control =
        c < 0x20 || c == 0x7F ||
        (c == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    if (length == 0 || control) {
      if (length == 0) length = 1;
      for (size_t k = 0; k < length; ++k) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i + k]));
        shown += escaped;
      }
    } else {
      shown.append(text, i, length);
    }
    i += length;
  }
  return shown;
}

std::string Hex(uint64_t number) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(number));
  return text;
}

std::u16string Utf16(const std::string& bytes) {
  std::u16string wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  return wide;
}

// The data as reg.exe shows it.
std::string Data(RegistryKey& key, const std::string& name, uint32_t type) {
  switch (type) {
    case Tessel::kRegSz:
    case Tessel::kRegExpandSz:
    case Tessel::kRegLink: return key.GetString(name);
    case Tessel::kRegDword: return Hex(key.GetInt(name));
    case Tessel::kRegDwordBigEndian: return Hex(__builtin_bswap32(key.GetInt(name)));
    case Tessel::kRegMultiSz: {
      std::string shown;
      for (const std::string& part :
           Tessel::Split(Tessel::WideToUtf8(Utf16(key.GetBinary(name))), std::string(1, '\0'))) {
        shown += (shown.empty() ? "" : "\\0") + part;
      }
      return shown;
    }
    default: {
      std::string shown;
      for (unsigned char byte : key.GetBinary(name)) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        shown += pair;
      }
      return shown;
    }
  }
}

std::string ValueLine(RegistryKey& key, const std::string& name) {
  uint32_t type = key.GetType(name);
  return "    " + (name.empty() ? std::string("(Default)") : Shown(name)) + "    " +
         TypeName(type) + "    " + Shown(Data(key, name, type)) + "\n";
}

void Query(const Command& command) {
  RegistryKey key(command.root, command.path, true);
  std::vector<std::string> names;
  if (command.value) {
    names.push_back(*command.value);
  } else {
    key.ValueNames(names);
  }
  // Everything is read before anything is printed, so a failure prints nothing.
  const std::string keyName = Shown(command.KeyName());
  std::string text = keyName + "\n";
  for (const std::string& name : names) text += ValueLine(key, name);
  std::vector<std::string> subKeys;
  if (!command.value) key.SubKeys(subKeys);
  if (!subKeys.empty()) text += "\n";
  for (const std::string& sub : subKeys) text += keyName + "\\" + Shown(sub) + "\n";
  std::cout << text;
}

void Add(const Command& command) {
  // Checked before the store is opened, so bad data changes nothing.
  std::optional<uint32_t> dword;
  if (command.type == "REG_DWORD") dword = ParseDword(*command.data);
  RegistryKey key(command.root, command.path, false);
  if (dword) {
    key.SetInt(*command.value, *dword);
  } else {
    key.SetString(*command.value, *command.data);
  }
}

void Delete(const Command& command) {
  RegistryKey key(command.root, command.path, false);
  if (command.value) {
    key.DeleteValue(*command.value);
  } else {
    key.DeleteKey();
  }
}

// One line, whatever the message holds.
void Fail(const std::string& message) { std::cerr << "tessel-reg: " << Shown(message) << "\n"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "/?" || args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  try {
    Command command = Parse(args);
    if (command.verb == "query") Query(command);
    if (command.verb == "add") Add(command);
    if (command.verb == "delete") Delete(command);
    return 0;
  } catch (const UsageError& e) {
    Fail(std::string(e.what()) + " (tessel-reg /? shows the syntax)");
  } catch (const Tessel::NotFoundException& e) {
    // A missing value's message is just its full name.
    bool keyMessage = e.Message().rfind("Cannot open registry key: ", 0) == 0;
    std::string text = keyMessage || e.Code() != 0 ? e.Message() : "no such value: " + e.Message();
    Fail(e.Code() != 0 ? text + " (SQLite result code " + std::to_string(e.Code()) + ")" : text);
  } catch (const Tessel::FrameworkException& e) {
    Fail(e.Code() != 0 ? e.Message() + " (SQLite result code " + std::to_string(e.Code()) + ")"
                       : e.Message());
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 1;
}
