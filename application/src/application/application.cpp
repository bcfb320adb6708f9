/*
 * Takes a program from its command line to its end: options, configuration, subsystems, the
 * overridable Main, then shutdown. The constructor builds a layered configuration, in which a
 * lower priority number is asked first, and fills in what the process knows of itself. Run handles
 * the options; RunMain then has Init create the subsystems, add the configuration files and start
 * everything before Main. Uninit takes it down afterwards, and AbandonStartup does so when Init
 * fails part-way. The order of subsystems_ governs the lifecycle steps, and phase_ records how far
 * the run has come, which ReportFailure reads to choose an exit status.
 */
#include "tessel/application/application.h"

#include <filesystem>

#include "application/file_access.h"
#include "tessel/application/entry_point.h"
#include "tessel/application/environment_configuration.h"
#include "tessel/application/sub_system/crash_system.h"
#include "tessel/application/sub_system/crow_http_server_system.h"
#include "tessel/application/sub_system/http_server_system.h"
#include "tessel/application/sub_system/logger_system.h"
#include "tessel/application/sub_system/marlin_system.h"
#include "tessel/application/sub_system/message_bus_system.h"
#include "tessel/application/sub_system/rpc_client_system.h"
#include "tessel/application/sub_system/rpc_server_system.h"
#include "tessel/application/sub_system/singleton_system.h"
#include "tessel/application/sub_system/tcp_client_system.h"
#include "tessel/application/sub_system/thread_pool_system.h"
#include "tessel/application/sub_system/timer_system.h"
#include "tessel/application/sub_system/update_system.h"
#include "tessel/application/termination_signals.h"
#include "tessel/foundation/config/ini_file_configuration.h"
#include "tessel/foundation/config/json_file_configuration.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/system/system_info.h"
#include "tessel/sys/path.h"
#include "tessel/sys/process.h"
#include "tessel/sys/trust.h"

namespace fs = std::filesystem;

namespace Tessel {
namespace {

// The component accessors reach the application through this pointer. With two objects the later
// one stands here, and destroying the earlier leaves it in place.
Application* g_instance = nullptr;

// What the application measures of itself goes ahead of the data-directory
// files (-1), so that no file names another directory for a privileged copy
// to run what it holds, and behind what the program itself sets (-100).
constexpr int kMeasuredPriority = -2;

// Its typed member and its place in the creation order.
template <typename T>
void Create(std::vector<std::shared_ptr<Subsystem>>& all, std::shared_ptr<T>& member) {
  // The member and the vector share ownership of one object: the component accessors use the
  // first, the lifecycle loops the second.
  member = std::make_shared<T>();
  all.push_back(member);
}

}  // namespace

// The layers must be in place before the two calls in the body: SetDefaultPaths asks config_ for
// values of the environment, and uses the appDir_ that SetApplicationProperties has set. A key is
// looked for in the program's own settings (-100), the measured values (-2), the files (-1, then
// 0), the internal defaults (1) and last the environment (100).
Application::Application()
    : config_(std::make_unique<LayeredConfiguration>()),
      internalConfig_(std::make_shared<MemoryConfiguration>()),
      measuredConfig_(std::make_shared<MemoryConfiguration>()) {
  config_->Add(std::make_shared<MemoryConfiguration>(), true, -100);
  config_->Add(std::make_shared<EnvironmentConfiguration>(), false, 100);
  config_->Add(internalConfig_, "INTERNAL", false, 1);
  config_->Add(measuredConfig_, false, kMeasuredPriority);
  SetApplicationProperties();
  SetDefaultPaths();
  g_instance = this;
}

Application::~Application() {
  // This runs before the members are destroyed, so the accessors return null from here on instead
  // of a subsystem that is going away.
  if (g_instance == this) g_instance = nullptr;
}

Application* Application::Instance() { return g_instance; }

int Application::Run(int argc, char** argv) { return Run(Sys::Utf8Arguments(argc, argv)); }

// Null without an Application and until Init has created the subsystem, so callers have to test
// the result. A pointer does not mean the subsystem is running: it is also returned before
// Initialize and after Uninitialize. The accessors below work the same way.
Component::MarlinReport* Application::GetMarlinReport() {
  return g_instance && g_instance->marlinSystem_ ? g_instance->marlinSystem_.get() : nullptr;
}

Component::ThreadPool* Application::GetThreadPool() {
  return g_instance && g_instance->threadPoolSystem_ ? g_instance->threadPoolSystem_.get()
                                                     : nullptr;
}

Component::Timer* Application::GetTimer() {
  return g_instance && g_instance->timerSystem_ ? g_instance->timerSystem_.get() : nullptr;
}

Component::ApplicationSingleton* Application::GetApplicationSingleton() {
  return g_instance && g_instance->singletonSystem_ ? g_instance->singletonSystem_.get() : nullptr;
}

Component::MessageBus* Application::GetMessageBus() {
  return g_instance && g_instance->messageBusSystem_ ? g_instance->messageBusSystem_.get()
                                                     : nullptr;
}

Component::TcpClient* Application::GetTcpClient() {
  return g_instance && g_instance->tcpClientSystem_ ? g_instance->tcpClientSystem_.get() : nullptr;
}

Component::RpcClient* Application::GetRpcClient() {
  return g_instance && g_instance->rpcClientSystem_ ? g_instance->rpcClientSystem_.get() : nullptr;
}

Component::RpcServer* Application::GetRpcServer() {
  return g_instance && g_instance->rpcServerSystem_ ? g_instance->rpcServerSystem_.get() : nullptr;
}

Component::HttpServer* Application::GetHttpServer() {
  return g_instance && g_instance->httpServerSystem_ ? g_instance->httpServerSystem_.get()
                                                     : nullptr;
}

Component::CrowHttpServer* Application::GetCrowHttpServer() {
  return g_instance && g_instance->crowHttpServerSystem_ ? g_instance->crowHttpServerSystem_.get()
                                                         : nullptr;
}

Component::Update* Application::GetUpdate() {
  return g_instance && g_instance->updateSystem_ ? g_instance->updateSystem_.get() : nullptr;
}

// The first element is taken for the program's name and is not processed. An error in the options
// leaves from here before RunMain, when there is no subsystem to take down yet.
int Application::Run(const std::vector<std::string>& args) {
  // Subsystems are created later, by Init, so they add no options here.
  for (const auto& subsystem : subsystems_) subsystem->DefineOptions(options_);
  DefineOptions(options_);
  ProcessOptions(args);
  return RunMain();
}

void Application::DefineOptions(OptionSet&) {}

// A program overrides this with its work. All subsystems have started when it is called, and its
// return value becomes the result of Run.
int Application::Main(const std::vector<std::string>&) { return 0; }

void Application::WaitForTerminationRequest() {
  // Lives only as long as the wait: once this method returns, the earlier handling is back, and a
  // second request during shutdown ends the process the usual way.
  TerminationSignals signals([this](int) { terminationEvent_.SetAll(); });
  TESSEL_LOG(1) << "Waiting for a termination request";
  terminationEvent_.Wait();
}

// Splits the arguments in two: those the processor takes are erased and go to HandleOption, the
// others keep their order and reach Main through arguments_. With "tool", "--x" and "file", where
// "--x" is a defined option, Main gets "file" alone.
void Application::ProcessOptions(const std::vector<std::string>& args) {
  phase_ = Phase::Options;
  if (args.size() <= 1) return;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  StoreArguments(rest);
  OptionProcessor processor(options_);
  processor.SetUnixStyle(unixStyle_);
  try {
    auto it = rest.begin();
    // The flag is read again for each argument, so a callback that sets it ends the loop. What
    // follows then goes to Main unprocessed, and the check for required options is skipped.
    while (it != rest.end() && !stopOptionsProcessing_) {
      std::string name, value;
      if (processor.Process(*it, name, value)) {
        if (!name.empty()) HandleOption(name, value);
        it = rest.erase(it);
      } else {
        ++it;
      }
    }
    if (it == rest.end() && !stopOptionsProcessing_) processor.CheckRequired();
  } catch (const FrameworkException& e) {
    TESSEL_LOG(3) << "Process Option Exception:" << e.DisplayText();
    // The phase is still Options when this reaches ReportFailure, which therefore gives
    // kExitUsage.
    e.Rethrow();
  }
  arguments_.insert(arguments_.end(), rest.begin(), rest.end());
}

void Application::HandleOption(const std::string& name, const std::string& value) {
  const Option& option = options_.GetOption(name, false);
  if (option.GetCallback()) option.GetCallback()(name, value);
}

// Init stands outside the try block: it takes down what it started and lets its error go on to the
// caller. A FrameworkException from Main is logged instead and leaves kExitSoftware as the result,
// and shutdown follows as after a normal return.
int Application::RunMain() {
  Init();
  int result = kExitSoftware;
  phase_ = Phase::Main;
  try {
    result = Main(arguments_);
  } catch (const FrameworkException& e) {
    TESSEL_LOG(3) << "Application Run Exception "
                  << ": ERROR:" << e.DisplayText();
  }
  phase_ = Phase::Shutdown;
  Uninit();
  phase_ = Phase::Done;
  return result;
}

// This order is the one for Initialize, Start and Stop, and its reverse the one for Uninitialize.
// The crash subsystem is thus initialised first and uninitialised last; move a line only with all
// four steps in mind.
void Application::CreateSubsystems() {
  Create(subsystems_, crashSystem_);
  Create(subsystems_, singletonSystem_);
  Create(subsystems_, loggerSystem_);
  Create(subsystems_, updateSystem_);
  Create(subsystems_, threadPoolSystem_);
  Create(subsystems_, timerSystem_);
  Create(subsystems_, messageBusSystem_);
  Create(subsystems_, marlinSystem_);
  Create(subsystems_, crowHttpServerSystem_);
  Create(subsystems_, httpServerSystem_);
  Create(subsystems_, tcpClientSystem_);
  Create(subsystems_, rpcClientSystem_);
  Create(subsystems_, rpcServerSystem_);
}

void Application::Init() {
  CreateSubsystems();

  phase_ = Phase::Configuration;
  OnBeforeLoadConfiguration();
  LoadConfiguration();
  OnAfterLoadConfiguration();

  // A privileged copy's data directory, which may lie where every user may
  // add files (%PROGRAMDATA%), is made so that only administrators may.
  const std::string dataPath = config_->GetString("application.datapath");
  // Comes after the files are loaded, because one of them may set application.datapath. A failure
  // is ignored in both branches, and start-up goes on without the directory.
  if (Sys::IsPrivileged()) {
    (void)Sys::CreateProtectedDirectories(dataPath);
  } else {
    std::error_code ignored;
    fs::create_directories(Sys::PathFromUtf8(dataPath), ignored);
  }

  // From here on ReportFailure goes by the type of an exception; until now any FrameworkException
  // counted as a configuration error.
  phase_ = Phase::Subsystems;
  try {
    for (const auto& subsystem : subsystems_) {
      ++initializedCount_;  // before the call: a failing Initialize may leave state behind
      subsystem->Initialize(*this);
    }
    initialized_ = true;

    TESSEL_LOG(1) << "Launcher " << LaunchKind() << config_->GetString("application.name") << "("
                  << config_->GetString("application.version", "0.0.0.0") << ") On "
                  << config_->GetString("system.productname") << " "
                  << config_->GetString("system.osversion") << "-"
                  << config_->GetString("system.osarchitecture")
                  << " PID:" << static_cast<unsigned long>(CurrentProcessId())
                  << " By User:" << UserName();
    for (size_t i = 0; i < launcherArguments_.size(); ++i) {
      TESSEL_LOG(1) << " Launcher Arguments [" << i << "]:[" << launcherArguments_[i] << "]";
    }
    LogConfigurationWarnings();

    OnBeforeStartSubsystem();
    StartSubsystem();
    OnAfterStartSubsystem();
  } catch (...) {
    AbandonStartup();
    throw;
  }
  TESSEL_LOG(1) << "SubSystem Start Complete";
}

void Application::StartSubsystem() {
  for (const auto& subsystem : subsystems_) {
    ++startedCount_;  // before the call: a failing Start may have started part of its work
    subsystem->Start();
    TESSEL_LOG(1) << subsystem->Name() << " Start";
  }
}

// Since the order is that of starting, a subsystem finds the ones created before it already
// stopped: the RPC servers, last in line, stop after the thread pool and the timers.
void Application::StopSubsystem() {
  for (const auto& subsystem : subsystems_) {
    subsystem->Stop();
    TESSEL_LOG(1) << subsystem->Name() << " Stop";
  }
}

// The error that ends start-up still ends the process, but no subsystem's
// thread may outlive the application: stop what started, in start order,
// then uninitialise in reverse, as Uninit would.
void Application::AbandonStartup() noexcept {
  // A failing step is logged and goes no further, so the remaining subsystems still get their
  // turn. An exception that left this noexcept function would end the process through
  // std::terminate.
  auto attempt = [](Subsystem& subsystem, const char* step, void (Subsystem::*call)()) {
    try {
      (subsystem.*call)();
      if (call == &Subsystem::Stop) TESSEL_LOG(1) << subsystem.Name() << " Stop";
    } catch (...) {
      TESSEL_LOG(3) << subsystem.Name() << " " << step << " failed: " << CurrentExceptionText();
    }
  };
  for (size_t i = 0; i < startedCount_; ++i) attempt(*subsystems_[i], "Stop", &Subsystem::Stop);
  // The test comes before the decrement, so the body sees the last index first and a count of 0
  // runs nothing. If the third Initialize throws, the count is 3 and subsystems 2, 1 and 0 are
  // uninitialised, the failing one included.
  for (size_t i = initializedCount_; i-- > 0;) {
    attempt(*subsystems_[i], "Uninitialize", &Subsystem::Uninitialize);
  }
  startedCount_ = initializedCount_ = 0;
  initialized_ = false;
}

void Application::Uninit() {
  TESSEL_LOG(1) << "Exit " << LaunchKind() << config_->GetString("application.name");
  OnBeforeStopSubsystem();
  StopSubsystem();
  OnAfterStopSubsystem();
  TESSEL_LOG(1) << "SubSystem Stop Complete";
  // Every Stop has returned before the first Uninitialize, so nothing is released while another
  // subsystem has yet to be stopped.
  if (initialized_) {
    for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it) (*it)->Uninitialize();
    initialized_ = false;
  }
}

// Intended, though the words look swapped (false gives "Service "): the
// banner keeps the words its readers know. The setting changes nothing else.
std::string Application::LaunchKind() {
  return config_->GetBool("application.runAsService", false) ? "Application " : "Service ";
}

void Application::SetApplicationProperties() {
  commandPath_ = ProcessImagePath();
  const fs::path command = Sys::PathFromUtf8(commandPath_);
  appDir_ = Sys::Utf8FromPath(command.parent_path());
  // Only the last extension goes: "tool.v2.exe" gives "tool.v2".
  baseName_ = Sys::Utf8FromPath(command.stem());
  std::error_code ec;
  // With the error code a working directory that cannot be read gives an empty string, not an
  // exception in the constructor.
  launchDir_ = Sys::Utf8FromPath(fs::current_path(ec));

  MemoryConfiguration& internal = *internalConfig_;
  // The copy in measuredConfig_ outranks the files. application.configname and application.company
  // are written to the internal layer alone, so a file may replace them.
  auto measured = [&](const char* key, const std::string& value) {
    internal.SetString(key, value);
    measuredConfig_->SetString(key, value);
  };
  measured("application.path", commandPath_);
  measured("application.dir", appDir_);
  measured("application.basename", baseName_);
  measured("application.name", baseName_);
  measured("application.launchdir", launchDir_);
  internal.SetString("application.configname", baseName_);
  measured("application.version", ProcessVersion());
  measured("application.pid", std::to_string(CurrentProcessId()));
  internal.SetString("application.company", "corvid");
}

// The "${...}" parts are filled in when a value is read through config_, so a file that sets
// application.company also moves the data directory. dataBaseKey_ remembers which variable the
// path was built on, as the base for the trust check in AddFileLayer; it is empty when the
// program's own directory serves.
void Application::SetDefaultPaths() {
  MemoryConfiguration& internal = *internalConfig_;
  // SYSTEM is told by its SID: its name is localised.
  if (config_->Has("system.env.appdata") && !Sys::IsSystemAccount()) {
    internal.SetString("application.datapath",
                       "${system.env.appdata}/${application.company}/${application.basename}");
    dataBaseKey_ = "system.env.appdata";
  } else if (config_->Has("system.env.programdata")) {
    internal.SetString("application.datapath",
                       "${system.env.programdata}/${application.company}/${application.basename}");
    dataBaseKey_ = "system.env.programdata";
  } else {
    internal.SetString("application.datapath", appDir_);
    dataBaseKey_.clear();
  }
  // The internal layer stands ahead of the environment, so writing without this test would hide a
  // value given there. Files are not loaded yet and can still override the default.
  if (!config_->Has("log.path")) internal.SetString("log.path", "${application.datapath}/log");
  // Read through config_ now, this default is a finished path and stays put when a file later sets
  // application.datapath; log.path keeps its reference and follows.
  if (!config_->Has("crash.path"))
    internal.SetString("crash.path", config_->GetString("application.datapath"));
  if (!config_->Has("crash.appendfile"))
    internal.SetString("crash.appendfile", "${log.path}/${application.name}.log");
}

void Application::StoreArguments(const std::vector<std::string>& args) {
  // A further call appends: after two arguments, three more take the indices 2 to 4 and
  // application.argc becomes 5. The program's name is not among them.
  int32_t base = internalConfig_->GetInt("application.argc", 0);
  internalConfig_->SetInt("application.argc", base + static_cast<int32_t>(args.size()));
  for (size_t i = 0; i < args.size(); ++i) {
    internalConfig_->SetString(
        "application.argv[" + std::to_string(base + static_cast<int32_t>(i)) + "]", args[i]);
  }
  launcherArguments_.insert(launcherArguments_.end(), args.begin(), args.end());
}

// Installation-directory files at priority 0, data-directory files at -1
// (ahead of them); JSON is added after ini, so at equal priority it wins.
void Application::AddFileLayer(int step, bool privileged) {
  // Steps 0 to 3 are ini in the installation directory, ini in the data directory, then json in
  // each. The directory and the file name are read from config_ at every step, so a file added
  // earlier can redirect the later ones.
  bool json = step >= 2;
  bool dataDir = step % 2 == 1;
  std::string ext = json ? "json" : "ini";
  std::string dir = config_->GetString(dataDir ? "application.datapath" : "application.dir");
  std::string name = config_->GetString("application.configname");
  std::string path;
  bool found = FindConfigFile(dir, name, ext, path);
  // The data-directory file of the chosen format (1 for ini, 2 for json) gets its layer even when
  // it does not exist.
  bool forced = dataDir && configFormat_ == (json ? 2 : 1);
  if (!found && !forced) return;
  if (found && privileged) {
    // Up to the directory the data path was made below, which every user
    // may add to. Installation-directory files with their directory alone:
    // the installer gives it a protected access list, and what a parent
    // hands down to its children (Modify, say, on a folder at a drive's
    // root) cannot take it from there.
    const std::string base =
        dataDir ? (dataBaseKey_.empty() ? std::string() : config_->GetString(dataBaseKey_, ""))
                : Sys::Utf8FromPath(Sys::PathFromUtf8(dir).parent_path());
    // A file that fails the check costs only its own settings: the reason is kept for the log and
    // the later steps still run.
    if (Sys::Status trust = Sys::CheckTrusted(path, base); !trust.Ok()) {
      configurationWarnings_.push_back("Configuration file " + path +
                                       " is left out: " + trust.Message());
      return;
    }
  }
  std::string label = std::string(dataDir ? "application.datapath." : "application.dir.") + ext;
  std::shared_ptr<Configuration> layer;
  if (json) {
    layer = std::make_shared<JsonFileConfiguration>(path, dataDir);
  } else {
    layer = std::make_shared<IniFileConfiguration>(path, dataDir);
  }
  config_->Add(layer, label, IsFileWritable(path), dataDir ? -1 : 0);
  std::vector<std::string> measured;
  // The names come back without their "application." prefix. The layer has already been added, so
  // only the clashing keys lose: a file's application.version is passed over for the measured one,
  // while its other settings count.
  measuredConfig_->Keys("application", measured);
  for (const std::string& each : measured) {
    const std::string key = "application." + each;
    if (layer->Has(key)) {
      configurationWarnings_.push_back("Configuration file " + path + " sets " + key +
                                       ", which the application measures itself: ignored");
    }
  }
}

void Application::LoadConfiguration() {
  const bool privileged = Sys::IsPrivileged();
  for (int step = 0; step < 4; ++step) AddFileLayer(step, privileged);
}

// The warnings arise while files are read, before the logger subsystem is initialised, so they
// wait in a list until Init calls this.
void Application::LogConfigurationWarnings() {
  for (const std::string& warning : configurationWarnings_) TESSEL_LOG(2) << warning;
  configurationWarnings_.clear();
}

bool Application::FindConfigFile(const std::string& dir, const std::string& name,
                                 const std::string& ext, std::string& path) {
  // The extension is appended, not substituted, so the name "tool.v2" gives "tool.v2.ini". The
  // path is set even when the result is false, since AddFileLayer needs it for a forced layer; an
  // error while looking counts as not found.
  const fs::path file = Sys::PathFromUtf8(dir) / Sys::PathFromUtf8(name + "." + ext);
  path = Sys::Utf8FromPath(file);
  std::error_code ec;
  return fs::exists(file, ec);
}

bool Application::IsFileWritable(const std::string& path) { return CanWriteFile(path); }

}  // namespace Tessel
