// The Windows half of the trust checks: the process's token, security
// descriptors read from a handle that does not follow links, directories
// made with a protected access list.
#include "tessel/sys/trust.h"

#include <windows.h>

// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include "tessel/sys/win32.h"
#include "trust_impl.h"

namespace Tessel::Sys {
namespace {

// NT SERVICE\TrustedInstaller, the owner of the system's own folders.
PSID TrustedInstaller() {
  // Made once, on first use, and kept for the life of the process. If the conversion fails it
  // holds null, which is why IsTrustedPrincipal tests it before EqualSid.
  static const LocalMemory sid = [] {
    PSID made = nullptr;
    ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                           &made);
    return LocalMemory(made);
  }();
  return sid.get();
}

// A null self simply drops the last choice, leaving SYSTEM, Administrators and TrustedInstaller.
bool IsTrustedPrincipal(PSID sid, PSID self) {
  return IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         (TrustedInstaller() && EqualSid(sid, TrustedInstaller())) || (self && EqualSid(sid, self));
}

// The SID and mask of an entry that allows access; null for other kinds.
PSID AllowedSid(const ACE_HEADER* header, ACCESS_MASK& mask) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // Both lay out the mask and the SID alike.
      auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      mask = ace->Mask;
      return const_cast<DWORD*>(&ace->SidStart);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // The SID follows whichever of the two GUIDs are present.
      auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      mask = ace->Mask;
      // ObjectType is where the first GUID would start. With neither flag set the SID begins right
      // there, with one it begins 16 bytes on, with both 32.
      auto* at = reinterpret_cast<const char*>(&ace->ObjectType);
      if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
      if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
      return reinterpret_cast<PSID>(const_cast<char*>(at));
    }
    // Entries that deny access end here too. The caller skips them, so a denial never makes up for
    // an entry that allows too much.
    default: return nullptr;
  }
}

bool IsProcessUser(WELL_KNOWN_SID_TYPE type) {
  std::vector<char> user;
  // A token that cannot be read answers no, the opposite of what IsPrivileged does.
  if (ProcessTokenInformation(TokenUser, user)) return false;
  return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, type);
}

}  // namespace

bool IsSystemAccount() { return IsProcessUser(WinLocalSystemSid); }

// True for SYSTEM, and for an elevated token in which the Administrators group is enabled;
// elevation alone is not enough. Each failure to read the token counts as privileged, so callers
// get the stricter answer when in doubt.
bool IsPrivileged() {
  std::vector<char> user;
  if (ProcessTokenInformation(TokenUser, user)) return true;
  if (IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid)) {
    return true;
  }
  std::vector<char> elevation;
  if (ProcessTokenInformation(TokenElevation, elevation)) return true;
  if (!reinterpret_cast<TOKEN_ELEVATION*>(elevation.data())->TokenIsElevated) return false;
  std::vector<char> groups;
  if (ProcessTokenInformation(TokenGroups, groups)) return true;
  const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& group = list->Groups[i];
    // A filtered token still lists Administrators, but for denying only, so finding the SID is not
    // enough: the attributes must show that it grants access.
    if (IsWellKnownSid(group.Sid, WinBuiltinAdministratorsSid) &&
        (group.Attributes & SE_GROUP_ENABLED) && !(group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY)) {
      return true;
    }
  }
  return false;
}

// The owner is judged before the access list, because an owner can normally rewrite that list
// whatever it says. Then each entry that applies to the object itself must either leave the given
// rights alone or name a trusted principal; the first that does neither decides the result. The
// messages have no subject, as callers put one in front.
Status CheckTrustedDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID self, DWORD rights) {
  auto unreadable = [] {
    // Taken first, before building the text can change the thread's last error.
    const std::error_code error = LastWin32Error();
    return Status::Failed(error, "unreadable: " + error.message());
  };
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return unreadable();
  if (!owner) return Status::Failed(std::errc::permission_denied, "without an owner");
  if (!IsTrustedPrincipal(owner, self)) {
    return Status::Failed(std::errc::permission_denied,
                          "owned by " + SidText(owner) + ", not SYSTEM or Administrators");
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return unreadable();
  // No access list at all lets everyone do everything.
  if (!present || !dacl) {
    return Status::Failed(std::errc::permission_denied, "open to everyone (no access list)");
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return unreadable();
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Such an entry is only handed down to children and grants nothing on this object.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    ACCESS_MASK mask = 0;
    PSID sid = AllowedSid(header, mask);
    // Passes over entries that are not grants and grants that touch none of the rights asked
    // about, so a stranger who may only read is no fault when only writing matters.
    if (!sid || !(mask & rights)) continue;
    // The owner rights SID stands for whoever owns the object, and the owner has passed the check
    // above.
    if (IsWellKnownSid(sid, WinCreatorOwnerRightsSid) || IsTrustedPrincipal(sid, self)) continue;
    // The wording follows the bits that offend: one changing right among them is enough for
    // "writable by", otherwise it is "open to".
    return Status::Failed(
        std::errc::permission_denied,
        std::string(mask & rights & kChangingRights ? "writable by " : "open to ") + SidText(sid));
  }
  return {};
}

// Works on an open handle, so the attributes and the descriptor belong to the same object even if
// its name is moved meanwhile. The handle needs READ_CONTROL and FILE_READ_ATTRIBUTES, as Judge
// asks for.
Status CheckTrustedFile(HANDLE file, DWORD rights) {
  auto failed = [](const std::error_code& error) {
    return Status::Failed(error, "cannot be examined: " + error.message());
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return failed(LastWin32Error());
  // Shows a link only if the handle was opened with FILE_FLAG_OPEN_REPARSE_POINT; otherwise the
  // handle is already that of the target.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Status::Failed(std::errc::permission_denied, "is a symbolic link or junction");
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read =
      GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &descriptor);
  // Takes the block over before the result is looked at, so that no return below has to free it.
  const LocalMemory owned(descriptor);
  if (read != ERROR_SUCCESS) return failed(Win32Error(read));
  std::vector<char> user;
  if (std::error_code error = ProcessTokenInformation(TokenUser, user)) return failed(error);
  const Status status = CheckTrustedDescriptor(
      descriptor, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, rights);
  // The message grows on its way out: "writable by X" becomes "is writable by X" here, and Judge
  // adds the path in front.
  return status.Ok() ? status : Status::Failed(status.Code(), "is " + status.Message());
}

namespace Impl {

// Unlike PathFromUtf8 this does not fall back to the ANSI code page: text that is not UTF-8 is an
// error, and path keeps its old value.
std::error_code PathFromText(const std::string& text, std::filesystem::path& path) {
  std::wstring wide;
  if (std::error_code error = ToWide(text, wide)) return error;
  path = wide;
  return {};
}

std::string TextOfPath(const std::filesystem::path& path) { return ToUtf8(path.native()); }

bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  // TRUE ignores case, by the system's own table and not the user's locale. The spelling is
  // compared as it stands, so a\b and a/b are different paths.
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

Status Judge(const std::filesystem::path& object) {
  // The object itself, not what a link or junction leads to; directories
  // open only with backup semantics.
  const UniqueHandle handle(
      CreateFileW(object.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) {
    const std::error_code error = LastWin32Error();
    return Status::Failed(error, TextOfPath(object) + " cannot be examined: " + error.message());
  }
  const Status status = CheckTrustedFile(handle.Get());
  if (status.Ok()) return status;
  return Status::Failed(status.Code(), TextOfPath(object) + " " + status.Message());
}

std::error_code MakeProtectedDirectory(const std::filesystem::path& directory) {
  // SYSTEM and Administrators full control, Users read and execute
  // (0x1200a9), for the directory and all it will hold; nothing inherited.
  LocalMemory descriptor;
  if (std::error_code error = DescriptorFromSddl(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", descriptor)) {
    return error;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  // The list is given at creation, so the directory never exists with inherited access. Only the
  // last component is made; one that exists already fails with ERROR_ALREADY_EXISTS and keeps its
  // own list.
  return CreateDirectoryW(directory.c_str(), &attributes) ? std::error_code() : LastWin32Error();
}

}  // namespace Impl
}  // namespace Tessel::Sys
