// Helpers shared by the configuration tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tessel/foundation/config/memory_configuration.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel {

// Opens a store's protected operations to the tests.
template <typename Base>
class Exposed : public Base {
 public:
  using Base::AddRaw;
  using Base::Base;
  using Base::GetRawList;
  using Base::SetRawList;
  using Base::Snapshot;
};

using Contents = std::map<std::string, std::vector<std::string>, std::less<>>;

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

}  // namespace Tessel
