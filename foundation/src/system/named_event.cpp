/*
 * Puts the public NamedEvent in front of NamedEventImpl, which does the work. Create gives null
 * instead of an object when Take yields no implementation, so a NamedEvent made there has one to
 * forward to. Signal needs only the name, not an object.
 */
#include "tessel/foundation/system/named_event.h"

#include "system/impl/named_event_impl.h"

namespace Tessel {

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, int32_t* keeper) {
  std::unique_ptr<NamedEventImpl> impl = NamedEventImpl::Take(name, keeper);
  if (!impl) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(impl)));
}

bool NamedEvent::Signal(const std::string& name) { return NamedEventImpl::Signal(name); }

NamedEvent::NamedEvent(std::unique_ptr<NamedEventImpl> impl) : impl_(std::move(impl)) {}
NamedEvent::~NamedEvent() = default;
bool NamedEvent::Wait() { return impl_->Wait(); }
void NamedEvent::Interrupt() { impl_->Interrupt(); }
bool NamedEvent::KeepWhileRunning(int32_t processId) { return impl_->KeepWhileRunning(processId); }

}  // namespace Tessel
