// The lookup rule shared by subsystems that host named instances.
//
// Threading: the caller guards the map it is handed.
#pragma once

#include <map>
#include <string>

#include "tessel/foundation/exception.h"

namespace Tessel {

// The instance called `name`; for an empty name the first in name order.
// NotFoundException "<kind> [<name>] not found" when there is none.
template <typename Map>
typename Map::mapped_type const& FindNamedInstance(const Map& instances, const std::string& name,
                                                   const char* kind) {
  auto it = instances.find(name);
  if (it == instances.end() && name.empty() && !instances.empty()) it = instances.begin();
  if (it == instances.end())
    TESSEL_THROW(NotFoundException, std::string(kind) + " [" + name + "] not found");
  return it->second;
}

}  // namespace Tessel
