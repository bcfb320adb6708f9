// The main of every test program: a registry store root of its own before
// anything runs (see registry_root.h), then the tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "tessel/testing/helpers.h"
#include "tessel/testing/registry_root.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel::Testing {
namespace {

constexpr char kRootVariable[] = "TESSEL_REGISTRY_ROOT";

std::string& Root() {
  static std::string root;
  return root;
}

void UseProgramRoot() {
  const char* now = getenv(kRootVariable);
  if (!now || Root() != now) SetEnvironment(kRootVariable, Root());
}

// A test may point the stores elsewhere, or unset the variable, while it
// runs; the next one starts with the program's root again.
class KeepRegistryRoot : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { UseProgramRoot(); }
  void OnTestEnd(const ::testing::TestInfo&) override { UseProgramRoot(); }
};

}  // namespace

const std::string& ProgramRegistryRoot() { return Root(); }

}  // namespace Tessel::Testing

int main(int argc, char** argv) {
  using namespace Tessel::Testing;
  std::unique_ptr<TempDir> own;
  if (const char* given = getenv(kGivenRegistryRoot); given && *given) {
    Root() = given;
  } else {
    own = std::make_unique<TempDir>();
    Root() = own->path().u8string();
  }
  UseProgramRoot();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new KeepRegistryRoot);
  return RUN_ALL_TESTS();
}
