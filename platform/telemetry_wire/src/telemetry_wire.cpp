/*
 * Checks a received post against the wire format, headers before body, and returns at the first
 * rule broken with a message naming it. The caller's body is first touched by the parse, so a post
 * refused for its headers leaves it as it was.
 */
#include "tessel/platform/telemetry_wire.h"

#include <json/reader.h>

#include <sstream>

namespace Tessel::TelemetryWire {
namespace {

// Empty text fails, which lets CheckReport turn an absent header into "" and refuse both alike.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

Sys::Status Malformed(std::string why) {
  return Sys::Status::Failed(std::errc::bad_message, std::move(why));
}

}  // namespace

Sys::Status CheckReport(const ReportPost& post, Json::Value& body) {
  if (post.appId.value_or("").empty()) return Malformed("missing X-Marlin-Appid");
  // An absent header compares unequal, so it is refused here too. The match is exact: a value with
  // a charset parameter fails.
  if (post.contentType != kContentType) return Malformed("Content-Type is not application/json");
  if (!AllDigits(post.time.value_or("")))
    return Malformed("X-Marlin-Time is not a millisecond count");
  if (post.version && post.version->empty()) return Malformed("empty X-Marlin-Ver");

  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(post.body);
  try {
    if (!Json::parseFromStream(builder, in, &body, &errors))
      return Malformed("body is not JSON: " + errors);
  } catch (const Json::Exception& e) {  // nested deeper than the reader allows
    return Malformed(std::string("body is not JSON: ") + e.what());
  }
  // Size 2 with both members present rules out any third. isObject comes first because isMember
  // must not be asked of another type.
  if (!body.isObject() || body.size() != 2 || !body.isMember(kCommon) || !body.isMember(kEvents))
    return Malformed("body must hold exactly \"$cp\" and \"$sp\"");
  // Const matters: looking up an absent member then yields a null value, which fails isString,
  // instead of inserting one into the caller's body.
  const Json::Value& common = body[kCommon];
  if (!common.isObject()) return Malformed("\"$cp\" is not an object");
  // The common block stays empty until the application sets one.
  if (!common.empty() && !common[kTerminalId].isString())
    return Malformed("\"$cp\" lacks a \"$tid\" text");
  const Json::Value& events = body[kEvents];
  if (!events.isArray()) return Malformed("\"$sp\" is not an array");
  for (const Json::Value& event : events) {
    // isObject guards the lookups, which throw on a number or text. Members beyond these two are
    // let through.
    if (!event.isObject() || !event[kEventCode].isString() || !event[kTimestamp].isIntegral())
      return Malformed("an event lacks \"$code\" or \"$ts\"");
  }
  return {};
}

}  // namespace Tessel::TelemetryWire
