// Kernel-object names that only administrators can take: a private
// namespace bound to the Administrators group. Only a process whose token
// has that group enabled (an elevated administrator, or SYSTEM) can create
// or open it, so a standard user can neither take a name in it first nor
// signal what lives there; a Global\ name, by contrast, any user may create
// first (only file mappings and symbolic links need a privilege there).
// Include from Windows halves only.
//
//   Sys::PrivateNamespace names;
//   if (std::error_code error = Sys::PrivateNamespace::Open(L"Tessel", true, names)) return error;
//   Sys::UniqueHandle event(CreateEventW(attributes, FALSE, FALSE,
//                                        names.ObjectName(L"ssdupdate").c_str()));
//
// The namespace stays open for as long as any process holds a handle to it
// (a duplicate in another process counts); once none does, it is gone, with
// the names in it, and the next Open creates a new one.
//
// Threading: any thread; one object is used by one thread at a time.
// Errors: Win32 codes; std::errc::function_not_supported where the system has
// no private namespaces (Wine, whose calls for them are stubs).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace Tessel::Sys {

class PrivateNamespace {
 public:
  PrivateNamespace() = default;
  ~PrivateNamespace() { Reset(); }
  PrivateNamespace(PrivateNamespace&& other) noexcept;
  PrivateNamespace& operator=(PrivateNamespace&& other) noexcept;
  PrivateNamespace(const PrivateNamespace&) = delete;
  PrivateNamespace& operator=(const PrivateNamespace&) = delete;

  // The namespace `alias` bound to the Administrators group, open in
  // `opened`: the one that is there, or else, when `create`, a new one
  // (without `create`, one that nobody holds is an error).
  [[nodiscard]] static std::error_code Open(std::wstring_view alias, bool create,
                                            PrivateNamespace& opened);

  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // The full name of the object `name` in it: "alias\name".
  std::wstring ObjectName(std::wstring_view name) const;
  void Reset();

 private:
  HANDLE handle_ = nullptr;
  std::wstring alias_;
};

}  // namespace Tessel::Sys
