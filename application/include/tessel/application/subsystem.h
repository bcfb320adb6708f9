// A service the application creates, initialises from its configuration,
// starts, stops and uninitialises.
//
// Threading: the application calls every lifecycle step on the main thread,
// one at a time; what a subsystem hands out is used as its own header says.
#pragma once

namespace Tessel {

class Application;
class OptionSet;

class Subsystem {
 public:
  virtual ~Subsystem();

  // The class name, as the application logs it.
  virtual const char* Name() const = 0;
  // Reads the subsystem's configuration; with no section it stays idle.
  virtual void Initialize(Application& app) = 0;
  virtual void Uninitialize() = 0;
  virtual void Start() {}
  virtual void Stop() {}
  // Stop, Uninitialize, Initialize, Start.
  virtual void Restart(Application& app);
  // Uninitialize, Initialize.
  virtual void Reinitialize(Application& app);
  virtual void DefineOptions(OptionSet& options);
};

}  // namespace Tessel
