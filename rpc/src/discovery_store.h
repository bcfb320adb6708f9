// What discovery keeps in the registry: the list of programs that ran it,
// node announcements, and the reading of an announcement with its checks.
#pragma once

#include <cstdint>
#include <string>

#include "tessel/foundation/system/registry_key.h"
#include "tessel/rpc/auto_discover.h"

namespace Tessel::Rpc {

// The key under which programs are listed and nodes announced.
extern const char kDiscoveryKey[];

enum class ListResult { Unchanged, Written, Failed };

// Lists the program `name` at `path` under the root's discovery key. The
// store is written only when it holds something else: most starts find
// their entry and write nothing. A failure is logged with the store file
// and the store's reason.
ListResult ListProgram(RegistryRoot root, const std::string& name, const std::string& path);

// Announces this process as `node` under `root`, replacing what an earlier
// announcement left (a "protocol" value included). False, logged as above,
// when the store refuses.
bool Announce(RegistryRoot root, const std::string& node, uint16_t port, Protocol protocol);

// One store's announcement of a node.
struct NodeEntry {
  enum class Kind {
    Absent,      // not announced there
    Valid,       // the fields below hold
    Malformed,   // announced with a value missing, mistyped or out of range
    Unreadable,  // the store failed
  };
  Kind kind = Kind::Absent;
  uint32_t pid = 0;
  uint16_t port = 0;
  std::string exe;
  Protocol protocol = Protocol::None;
  // Malformed or Unreadable: why, and where (the key, or the store file).
  std::string problem;
  std::string where;
};

NodeEntry ReadNode(RegistryRoot root, bool currentUser, const std::string& node);

}  // namespace Tessel::Rpc
