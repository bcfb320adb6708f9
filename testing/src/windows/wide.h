// Text the test support hands to Windows: a test's own, so text that is not
// UTF-8 is a fault of the test and fails it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tessel/sys/win32.h"

namespace Tessel::Testing {

inline std::wstring Wide(const std::string& text) {
  std::wstring wide;
  if (std::error_code error = Sys::ToWide(text, wide)) ADD_FAILURE() << error.message();
  return wide;
}

}  // namespace Tessel::Testing
