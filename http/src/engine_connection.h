// The protocol engine's connection behind responses and WebSocket wrappers,
// so that only the server's own source file needs the engine's headers.
//
// Threading: the answer's setters and Defer belong to the handler's thread;
// SendDeferred and the WebSocket calls may come from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Tessel::Http {

class EngineConnection {
 public:
  virtual ~EngineConnection() = default;

  // The HTTP answer.
  virtual void SetStatus(int status) = 0;
  virtual int Status() const = 0;
  virtual void SetBody(const std::string& body) = 0;
  virtual const std::string& Body() const = 0;
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  virtual std::string Header(const std::string& name) const = 0;
  // Keeps the engine from answering when the handler returns.
  virtual void Defer() = 0;
  // Sends a deferred answer on the event loop; callable from any thread.
  virtual void SendDeferred() = 0;

  // WebSocket; callable from any thread.
  virtual bool Send(const std::string& payload, bool binary) = 0;
  virtual void Close(uint16_t code, const std::string& reason) = 0;
  virtual uintptr_t Id() const = 0;
};

}  // namespace Tessel::Http
