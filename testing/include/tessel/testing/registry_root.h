// Every test program keeps the registry stand-in away from the machine's and
// the user's real stores: its main gives it a store root of its own before
// anything runs, and puts it back after every test that changed it.
//
// Threading: the test's main thread, between tests.
#pragma once

#include <string>

namespace Tessel::Testing {

// The store root of this test program.
const std::string& ProgramRegistryRoot();

// A test program started by a test with this variable set uses the root it
// names (and leaves it in place) instead of making one of its own.
inline constexpr char kGivenRegistryRoot[] = "TESSEL_TEST_REGISTRY_ROOT";

}  // namespace Tessel::Testing
