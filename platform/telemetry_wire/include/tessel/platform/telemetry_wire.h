// A telemetry report post as it travels: the path, the headers and the shape
// of the JSON body. The sending code, the local sink and the tests' receiver
// all take it from here, so that they cannot drift apart.
//
//   POST <origin>/marlin/agent/api/app/v2/report
//   X-Marlin-Appid: <application id>   X-Marlin-Time: <ms since the epoch>
//   X-Marlin-Ver: <version, only when there is one>
//   Content-Type: application/json
//   {"$cp": {"$tid": "<terminal>", ...}, "$sp": [{"$code": "<event>", "$ts": <ms>, ...}]}
//
// Threading: constants and a function of its arguments; any thread.
// Errors: CheckReport's Status says why a post is malformed.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "tessel/sys/status.h"

namespace Tessel::TelemetryWire {

inline constexpr char kReportPath[] = "/marlin/agent/api/app/v2/report";

inline constexpr char kAppIdHeader[] = "X-Marlin-Appid";
inline constexpr char kTimeHeader[] = "X-Marlin-Time";
inline constexpr char kVersionHeader[] = "X-Marlin-Ver";
inline constexpr char kContentTypeHeader[] = "Content-Type";
inline constexpr char kContentType[] = "application/json";

// Members of the body and of its blocks.
inline constexpr char kCommon[] = "$cp";
inline constexpr char kEvents[] = "$sp";
inline constexpr char kTerminalId[] = "$tid";
inline constexpr char kEventCode[] = "$code";
inline constexpr char kTimestamp[] = "$ts";

// A received post; an absent header is nullopt.
struct ReportPost {
  std::optional<std::string> appId;
  std::optional<std::string> time;
  std::optional<std::string> version;
  std::optional<std::string> contentType;
  std::string body;
};

// Ok when the post is well formed; else std::errc::bad_message and why. The
// parsed body lands in `body` either way, as far as it parsed.
Sys::Status CheckReport(const ReportPost& post, Json::Value& body);

}  // namespace Tessel::TelemetryWire
