// The framework's log statement:
//   TESSEL_LOG(1) << "SubSystem Start Complete";
// Severity 1 is information, 2 a warning, 3 an error. File, line and the
// qualified function name are filled in.
#pragma once

#include "tessel/platform/log_sink.h"

#define TESSEL_LOG(severity) \
  ::google::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, (severity)).stream()
