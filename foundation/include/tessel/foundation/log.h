// The framework's log statement:
//   TESSEL_LOG(1) << "SubSystem Start Complete";
// Severity 1 is information, 2 a warning, 3 an error. File, line and the
// qualified function name are filled in.
//
// Threading: any thread; each statement reaches the sink as one line.
#pragma once

#include <type_traits>

#include "tessel/platform/log_sink.h"

// The function name is cut out of __PRETTY_FUNCTION__ at compile time.
#define TESSEL_LOG(severity)                                                                \
  ::google::LogMessage(                                                                     \
      __FILE__, __LINE__,                                                                   \
      ::tessel_log_sink::Slice(                                                             \
          __PRETTY_FUNCTION__,                                                              \
          std::integral_constant<unsigned long long, ::tessel_log_sink::QualifiedNameRange( \
                                                         __PRETTY_FUNCTION__)>::value),     \
      (severity))                                                                           \
      .stream()
