#include "tessel/foundation/system/named_event.h"

#include "system/impl/named_event_impl.h"

namespace Tessel {

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name) {
  int listener = NamedEventImpl::Bind(name);
  if (listener == -1) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::make_unique<NamedEventImpl>(listener)));
}

bool NamedEvent::Signal(const std::string& name) { return NamedEventImpl::Signal(name); }

NamedEvent::NamedEvent(std::unique_ptr<NamedEventImpl> impl) : impl_(std::move(impl)) {}
NamedEvent::~NamedEvent() = default;
bool NamedEvent::Wait() { return impl_->Wait(); }
void NamedEvent::Interrupt() { impl_->Interrupt(); }

}  // namespace Tessel
