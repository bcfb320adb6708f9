// The outcome of fallible work this project adds beyond the system's own
// rules, where a code alone would lose what the log needs (which entry of a
// package, which file): success, or a code to branch on and a sentence to
// show. Plain system calls return std::error_code instead.
//
//   Status Install(...) {
//     if (LeadsOutside(entry)) {
//       return Status::Failed(std::errc::permission_denied, "entry " + name + " leads outside");
//     }
//     return {};
//   }
//   if (Status status = Install(...); !status.Ok()) Log(status.Message());
//
// Threading: a value; copies are independent.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace Tessel::Sys {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  // A failure (or success, for an empty code) that reads as the code's text.
  Status(std::error_code code) : code_(code) {}                  // NOLINT: converts on purpose
  Status(std::errc code) : code_(std::make_error_code(code)) {}  // NOLINT
  // A failure that reads as `message`.
  static Status Failed(std::error_code code, std::string message) {
    Status status(code);
    status.message_ = std::move(message);
    return status;
  }
  static Status Failed(std::errc code, std::string message) {
    return Failed(std::make_error_code(code), std::move(message));
  }

  bool Ok() const { return !code_; }
  const std::error_code& Code() const { return code_; }
  // Empty on success.
  std::string Message() const {
    if (Ok()) return std::string();
    return message_.empty() ? code_.message() : message_;
  }

 private:
  std::error_code code_;
  std::string message_;
};

}  // namespace Tessel::Sys
