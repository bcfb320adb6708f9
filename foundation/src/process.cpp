/*
 * Builds Process objects, for the calling process or for a given id, from what the helpers in
 * proc.h report. The details are gathered one by one while another process may be ending, so Find
 * can get blanks for an id that existed a moment before.
 */
#include "tessel/foundation/process.h"

#include <filesystem>

#include "system/impl/proc.h"
#include "tessel/foundation/system/system_info.h"
#include "tessel/sys/path.h"

namespace Tessel {
namespace {

std::string BaseName(const std::string& path) {
  return Sys::Utf8FromPath(Sys::PathFromUtf8(path).filename());
}

}  // namespace

Process::Process(int32_t id, std::string name, std::string path, std::string command)
    : id_(id), name_(std::move(name)), path_(std::move(path)), command_(std::move(command)) {}

std::shared_ptr<Process> Process::Current() {
  const int32_t pid = CurrentProcessId();
  std::string path = Impl::ExecutablePath(pid);
  return std::make_shared<Process>(pid, BaseName(path), path, Impl::KernelCommandName(pid));
}

std::shared_ptr<Process> Process::Find(int32_t id) {
  if (id <= 0 || !Impl::ProcessExists(id)) return nullptr;
  std::string path = Impl::ExecutablePath(id);
  std::string name = path.empty() ? Impl::CommandName(id) : BaseName(path);
  std::string command = Impl::KernelCommandName(id);
  // With all three empty the process may have ended since the first check; if it still exists, it
  // is returned with blank details.
  if (path.empty() && name.empty() && command.empty() && !Impl::ProcessExists(id)) return nullptr;
  return std::make_shared<Process>(id, name, path, command);
}

}  // namespace Tessel
