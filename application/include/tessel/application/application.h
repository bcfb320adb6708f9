// The base class of every program: it owns the configuration, the declared
// options and the subsystems, and drives one fixed lifecycle:
//   options -> Init (subsystems created, configuration loaded, initialised,
//   started) -> Main -> Uninit (stopped, uninitialised in reverse).
//
// Threading: the lifecycle (Run, Init, Main, Uninit and the hooks) runs on
// the thread that calls Run, the main thread. Between Init and Uninit the
// application's services (its configuration and the components the static
// accessors hand out) may be used from any thread, each as its own header
// says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/application/component.h"
#include "tessel/application/option.h"
#include "tessel/foundation/config/layered_configuration.h"
#include "tessel/foundation/config/memory_configuration.h"
#include "tessel/foundation/thread/event.h"

namespace Tessel {

class Subsystem;
class CrashSystem;
class SingletonSystem;
class MessageBusSystem;
class LoggerSystem;
class UpdateSystem;
class ThreadPoolSystem;
class TimerSystem;
class MarlinSystem;
class CrowHttpServerSystem;
class HttpServerSystem;
class TcpClientSystem;
class RpcClientSystem;
class RpcServerSystem;

class Application {
 public:
  // Where Run was when an exception left it.
  enum class Phase { Constructed, Options, Configuration, Subsystems, Main, Shutdown, Done };

  // Builds the configuration layers and the application's properties, and
  // becomes the process's application.
  Application();
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  static Application* Instance();
  LayeredConfiguration& Config() { return *config_; }

  // The only entry from main: the arguments are taken as bytes.
  int Run(int argc, char** argv);

  // The live application's components, or null when the subsystem is absent.
  static Component::MarlinReport* GetMarlinReport();
  static Component::ThreadPool* GetThreadPool();
  static Component::Timer* GetTimer();
  static Component::ApplicationSingleton* GetApplicationSingleton();
  static Component::MessageBus* GetMessageBus();
  static Component::TcpClient* GetTcpClient();
  static Component::RpcClient* GetRpcClient();
  static Component::RpcServer* GetRpcServer();
  static Component::Update* GetUpdate();
  static Component::HttpServer* GetHttpServer();
  static Component::CrowHttpServer* GetCrowHttpServer();

  Phase CurrentPhase() const { return phase_; }

 protected:
  virtual int Run(const std::vector<std::string>& args);
  virtual void OnBeforeLoadConfiguration() {}
  virtual void OnAfterLoadConfiguration() {}
  virtual void OnBeforeStartSubsystem() {}
  virtual void OnAfterStartSubsystem() {}
  virtual void OnBeforeStopSubsystem() {}
  virtual void OnAfterStopSubsystem() {}
  virtual void DefineOptions(OptionSet& options);
  virtual int Main(const std::vector<std::string>& args);
  // Blocks until SIGINT, SIGQUIT, SIGHUP or SIGTERM arrives.
  virtual void WaitForTerminationRequest();

  void ProcessOptions(const std::vector<std::string>& args);
  int RunMain();
  void Init();
  void StartSubsystem();
  void StopSubsystem();
  void Uninit();

  void SetApplicationProperties();
  void SetDefaultPaths();
  void StoreArguments(const std::vector<std::string>& args);
  void LoadConfiguration();
  void HandleOption(const std::string& name, const std::string& value);
  // `<dir>/<name>.<ext>`; true when anything exists there.
  static bool FindConfigFile(const std::string& dir, const std::string& name,
                             const std::string& ext, std::string& path);
  // True when the file can be opened for writing (or created and removed).
  static bool IsFileWritable(const std::string& path);

  std::shared_ptr<MemoryConfiguration> InternalConfig() const { return internalConfig_; }
  const std::vector<std::shared_ptr<Subsystem>>& Subsystems() const { return subsystems_; }
  const OptionSet& Options() const { return options_; }

  bool unixStyle_ = false;
  // 0 none, 1 ini, 2 json: the data-directory file added even when absent.
  int32_t configFormat_ = 0;
  bool stopOptionsProcessing_ = false;

 private:
  // "Application " or "Service " for the banner and exit lines.
  std::string LaunchKind();
  void CreateSubsystems();
  void AbandonStartup() noexcept;
  // `privileged`: a file only a privileged copy's own kind could have
  // written is loaded, any other left out (tessel/sys/trust.h).
  void AddFileLayer(int step, bool privileged);
  // The warnings of loading the configuration, logged once the log is open.
  void LogConfigurationWarnings();

  std::unique_ptr<LayeredConfiguration> config_;
  std::vector<std::shared_ptr<Subsystem>> subsystems_;
  bool initialized_ = false;
  // How far start-up got, for undoing it when it fails.
  size_t initializedCount_ = 0;
  size_t startedCount_ = 0;
  std::vector<std::string> launcherArguments_;
  std::vector<std::string> arguments_;
  OptionSet options_;
  std::string launchDir_;
  std::string commandPath_;
  std::string appDir_;
  std::string baseName_;
  Event terminationEvent_;
  std::shared_ptr<MemoryConfiguration> internalConfig_;
  // What the application measures of itself, ahead of every file layer so
  // that no file replaces it (the same keys stay in "INTERNAL").
  std::shared_ptr<MemoryConfiguration> measuredConfig_;
  // The key of the directory the data path was made below
  // ("system.env.programdata", ...), or empty: the base up to which a
  // privileged copy judges the directories of its data-directory files.
  std::string dataBaseKey_;
  std::vector<std::string> configurationWarnings_;
  std::shared_ptr<CrashSystem> crashSystem_;
  std::shared_ptr<SingletonSystem> singletonSystem_;
  std::shared_ptr<LoggerSystem> loggerSystem_;
  std::shared_ptr<UpdateSystem> updateSystem_;
  std::shared_ptr<ThreadPoolSystem> threadPoolSystem_;
  std::shared_ptr<TimerSystem> timerSystem_;
  std::shared_ptr<MessageBusSystem> messageBusSystem_;
  std::shared_ptr<MarlinSystem> marlinSystem_;
  std::shared_ptr<CrowHttpServerSystem> crowHttpServerSystem_;
  std::shared_ptr<HttpServerSystem> httpServerSystem_;
  std::shared_ptr<TcpClientSystem> tcpClientSystem_;
  std::shared_ptr<RpcClientSystem> rpcClientSystem_;
  std::shared_ptr<RpcServerSystem> rpcServerSystem_;
  Phase phase_ = Phase::Constructed;
};

}  // namespace Tessel
