// The walk from a file up to its base, and the directories made on the way
// down, which both halves share; each half judges and makes one object.
#include "tessel/sys/trust.h"

#include <vector>

#include "trust_impl.h"

namespace Tessel::Sys {
namespace {

namespace fs = std::filesystem;

std::error_code AbsolutePath(const std::string& text, fs::path& path) {
  if (std::error_code error = Impl::PathFromText(text, path)) return error;
  std::error_code error;
  path = fs::absolute(path, error).lexically_normal();
  // "a/b/" names the directory b, as "a/b" does.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return error;
}

}  // namespace

Status CheckTrusted(const std::string& path, const std::string& base) {
  fs::path object;
  if (std::error_code error = AbsolutePath(path, object)) {
    return Status::Failed(error, path + " cannot be examined: " + error.message());
  }
  fs::path stop;
  if (!base.empty() && AbsolutePath(base, stop)) stop.clear();
  for (bool first = true;; first = false) {
    if (!first && !stop.empty() && Impl::SamePath(object, stop)) return {};
    if (Status status = Impl::Judge(object); !status.Ok()) return status;
    const fs::path parent = object.parent_path();
    // A volume's root lets every user add folders, and "/" is root's.
    if (parent == object || parent == object.root_path()) return {};
    object = parent;
  }
}

Status CreateProtectedDirectories(const std::string& path) {
  fs::path directory;
  if (std::error_code error = AbsolutePath(path, directory)) {
    return Status::Failed(error, path + " cannot be created: " + error.message());
  }
  std::vector<fs::path> missing;
  std::error_code ignored;
  for (fs::path at = directory; !fs::exists(at, ignored); at = at.parent_path()) {
    missing.push_back(at);
    if (at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::error_code error = Impl::MakeProtectedDirectory(*it);
    if (error && error != std::errc::file_exists) {
      return Status::Failed(error,
                            Impl::TextOfPath(*it) + " cannot be created: " + error.message());
    }
  }
  return {};
}

}  // namespace Tessel::Sys
