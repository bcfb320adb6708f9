// The Administrators' private namespace. Wine has none (its calls are
// stubs), so there only that is checked: Open says so, and callers keep
// their Global\ names. On Windows the rest needs an elevated administrator.
#include "tessel/sys/private_namespace.h"

#include <gtest/gtest.h>

#include "tessel/sys/trust.h"
#include "tessel/sys/win32.h"

namespace Tessel::Sys {
namespace {

std::wstring Alias(const wchar_t* what) {
  return std::wstring(L"TesselTest-") + what + L"-" + std::to_wstring(GetCurrentProcessId());
}

TEST(PrivateNamespaceTest, AnObjectInItIsFoundThroughItAndNotByItsGlobalName) {
  const std::wstring alias = Alias(L"objects");
  PrivateNamespace made;
  const std::error_code error = PrivateNamespace::Open(alias, true, made);
  if (error == std::errc::function_not_supported) {
    EXPECT_FALSE(made);
    GTEST_SKIP() << "this system has no private namespaces (Wine)";
  }
  if (!IsPrivileged()) {
    EXPECT_TRUE(error) << "made without the Administrators group";
    GTEST_SKIP() << "needs an elevated administrator";
  }
  ASSERT_FALSE(error) << error.message();
  const std::wstring object = Alias(L"event");
  EXPECT_EQ(made.ObjectName(object), alias + L"\\" + object);
  PrivateNamespace found;
  ASSERT_FALSE(PrivateNamespace::Open(alias, false, found));
  const UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, made.ObjectName(object).c_str()));
  ASSERT_TRUE(event);
  EXPECT_TRUE(UniqueHandle(OpenEventW(SYNCHRONIZE, FALSE, found.ObjectName(object).c_str())));
  EXPECT_FALSE(UniqueHandle(OpenEventW(SYNCHRONIZE, FALSE, (L"Global\\" + object).c_str())));
  // Gone once no handle to it is left, though an object in it lives on.
  made.Reset();
  found.Reset();
  PrivateNamespace again;
  EXPECT_TRUE(PrivateNamespace::Open(alias, false, again));
}

}  // namespace
}  // namespace Tessel::Sys
