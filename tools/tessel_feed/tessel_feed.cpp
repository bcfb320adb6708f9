// The publisher's tool for update feeds:
//
//   tessel-feed keygen KEYFILE
//   tessel-feed pubkey KEYFILE
//   tessel-feed publish FEED APPKEY [--resource TAG] --version V [--delta]
//                       [--desc TEXT] --key KEYFILE PACKAGE
//
// keygen writes a new Ed25519 private key (PEM, readable by its owner only)
// and prints its public key in the base64 form the "UpdateKey" registry value
// takes; pubkey prints that of an existing key. publish copies PACKAGE into
// FEED/APPKEY/, points the application's (or the resource's) manifest entry
// at it and signs the manifest again. Status 0 on success; 1 with a one-line
// error on stderr otherwise, and then the feed is as it was.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/platform/update_feed.h"
#include "tessel/platform/update_files.h"
#include "tessel/sys/process.h"

namespace {

namespace fs = std::filesystem;
using Tessel::Sys::Status;
using UpdateFiles::File;
using Writer = std::function<std::error_code(File&)>;

constexpr const char* kUsage =
    "usage: tessel-feed keygen KEYFILE\n"
    "       tessel-feed pubkey KEYFILE\n"
    "       tessel-feed publish FEED APPKEY [--resource TAG] --version V [--delta]\n"
    "                           [--desc TEXT] --key KEYFILE PACKAGE\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.u8string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file written beside its place by `write` and renamed in on Commit;
// removed unless committed.
class StagedFile {
 public:
  StagedFile(fs::path final, const Writer& write) : final_(std::move(final)) {
    temp_ = final_.parent_path() / ("." + final_.filename().u8string() + ".tessel-feed-" +
                                    std::to_string(Tessel::Sys::CurrentProcessId()));
    UpdateFiles::Remove(temp_);  // a left-over of a run that was cut short
    File file;
    std::error_code error = File::CreateNew(temp_, 0644, file);
    if (!error) error = write(file);
    if (!error) error = file.Sync();
    if (std::error_code closed = file.Close(); !error) error = closed;
    if (error) {
      UpdateFiles::Remove(temp_);
      throw Failure("cannot write " + temp_.u8string() + ": " + error.message());
    }
  }
  ~StagedFile() {
    if (!committed_) UpdateFiles::Remove(temp_);
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const fs::path& Temp() const { return temp_; }
  const fs::path& Final() const { return final_; }
  void Commit() {
    if (std::error_code error = UpdateFiles::Replace(temp_, final_)) {
      throw Failure("cannot rename in " + final_.u8string() + ": " + error.message());
    }
    committed_ = true;
  }

 private:
  fs::path final_;
  fs::path temp_;
  bool committed_ = false;
};

// A second name beside `final` for what it holds now.
fs::path KeptName(const fs::path& final) {
  return final.parent_path() / ("." + final.filename().u8string() + ".tessel-feed-old-" +
                                std::to_string(Tessel::Sys::CurrentProcessId()));
}

// Puts staged files in place in the order given. What each replaces keeps a
// second name until all are in and is put back should any fail, so that a
// refusal leaves the feed as it was.
void CommitTogether(const std::vector<StagedFile*>& files) {
  std::vector<fs::path> kept(files.size());
  auto forget = [&](size_t from) {
    for (size_t i = from; i < kept.size(); ++i) {
      if (!kept[i].empty()) UpdateFiles::Remove(kept[i]);
    }
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path& final = files[i]->Final();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(final, ec))) continue;
    kept[i] = KeptName(final);
    UpdateFiles::Remove(kept[i]);  // a left-over of a run that was cut short
    if (std::error_code error = UpdateFiles::KeepAside(final, kept[i])) {
      kept[i].clear();
      forget(0);
      throw Failure("cannot keep " + final.u8string() + " while publishing: " + error.message());
    }
  }
  size_t moved = 0;
  try {
    for (; moved < files.size(); ++moved) files[moved]->Commit();
  } catch (const Failure& failure) {
    std::string message = failure.what();
    for (size_t i = moved; i-- > 0;) {
      const fs::path& final = files[i]->Final();
      const std::error_code back =
          kept[i].empty() ? UpdateFiles::Remove(final) : UpdateFiles::Replace(kept[i], final);
      if (!back) {
        kept[i].clear();
      } else {
        message += "; cannot put back " + final.u8string() +
                   (kept[i].empty() ? "" : " (kept as " + kept[i].u8string() + ")") + ": " +
                   back.message();
      }
    }
    forget(moved);
    throw Failure(message);
  }
  forget(0);
  if (!files.empty()) UpdateFiles::SyncDirectory(files[0]->Final().parent_path());
}

Writer Bytes(const std::string& bytes) {
  return [&bytes](File& file) { return file.WriteAll(bytes.data(), bytes.size()); };
}

Writer CopyOf(const fs::path& path) {
  return [path](File& file) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 16);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      if (std::error_code error = file.WriteAll(buffer.data(), static_cast<size_t>(in.gcount()))) {
        return error;
      }
    }
    return in.bad() ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
}

int KeyGen(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("keygen takes one KEYFILE");
  std::string pem, publicKey;
  if (Status status = UpdateFeed::GenerateKey(pem, publicKey); !status.Ok()) {
    throw Failure(status.Message());
  }
  const std::string& path = args[0];
  File file;
  std::error_code error = File::CreateNew(fs::u8path(path), 0600, file, true);
  if (error == std::errc::file_exists) throw Failure(path + " exists; a key is never overwritten");
  if (error) throw Failure("cannot create " + path + ": " + error.message());
  error = file.SetMode(0600);
  if (!error) error = file.WriteAll(pem.data(), pem.size());
  if (!error) error = file.Sync();
  if (std::error_code closed = file.Close(); !error) error = closed;
  if (error) {
    UpdateFiles::Remove(fs::u8path(path));
    throw Failure("cannot write " + path + ": " + error.message());
  }
  std::cout << publicKey << "\n";
  return 0;
}

int PubKey(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("pubkey takes one KEYFILE");
  std::string publicKey;
  if (Status status = UpdateFeed::PublicKeyOf(ReadWhole(fs::u8path(args[0])), publicKey);
      !status.Ok()) {
    throw Failure(args[0] + ": " + status.Message());
  }
  std::cout << publicKey << "\n";
  return 0;
}

struct Publication {
  std::string feed;
  std::string appKey;
  std::optional<std::string> resource;
  std::optional<std::string> version;
  bool delta = false;
  std::string desc;
  std::optional<std::string> key;
  std::string package;
};

Publication ParsePublish(const std::vector<std::string>& args) {
  Publication p;
  std::vector<std::string> positional;
  auto value = [&](size_t& i) -> std::string {
    if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
    return args[++i];
  };
  bool sawDesc = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto once = [&](bool given) {
      if (given) throw UsageError(arg + " given twice");
    };
    if (arg == "--resource") {
      once(p.resource.has_value());
      p.resource = value(i);
    } else if (arg == "--version") {
      once(p.version.has_value());
      p.version = value(i);
    } else if (arg == "--delta") {
      once(p.delta);
      p.delta = true;
    } else if (arg == "--desc") {
      once(sawDesc);
      sawDesc = true;
      p.desc = value(i);
    } else if (arg == "--key") {
      once(p.key.has_value());
      p.key = value(i);
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) throw UsageError("publish takes FEED, APPKEY and PACKAGE");
  p.feed = positional[0];
  p.appKey = positional[1];
  p.package = positional[2];
  if (!p.version) throw UsageError("publish needs --version V");
  if (!p.key) throw UsageError("publish needs --key KEYFILE");
  if (!UpdateFeed::IsVersion(*p.version)) {
    throw UsageError("version " + *p.version + " is not a dotted number like 1.2.3");
  }
  if (!UpdateFeed::IsPlainName(p.appKey)) {
    throw UsageError("APPKEY " + p.appKey + " is not a plain name (letters, digits, . _ - +)");
  }
  if (p.resource && (p.resource->empty() || p.resource->find('.') != std::string::npos)) {
    throw UsageError("resource tag \"" + *p.resource + "\" is empty or has a dot");
  }
  return p;
}

int Publish(const std::vector<std::string>& args) {
  Publication p = ParsePublish(args);
  const fs::path packagePath = fs::u8path(p.package);
  std::string fileName = packagePath.filename().u8string();
  if (!UpdateFeed::IsPlainName(fileName)) {
    throw Failure("package file name " + fileName +
                  " is not a plain name (letters, digits, . _ - +)");
  }
  std::error_code ec;
  if (!fs::is_regular_file(packagePath, ec)) throw Failure(p.package + " is not a file");
  std::string pem = ReadWhole(fs::u8path(*p.key));
  std::string publicKey;
  if (Status status = UpdateFeed::PublicKeyOf(pem, publicKey); !status.Ok()) {
    throw Failure(*p.key + ": " + status.Message());
  }

  fs::path dir = fs::u8path(p.feed) / fs::u8path(p.appKey);
  fs::path manifestPath = dir / UpdateFeed::kManifest;
  fs::path signaturePath = dir / UpdateFeed::kSignature;
  UpdateFeed::Manifest manifest;
  if (fs::exists(manifestPath, ec)) {
    std::string text = ReadWhole(manifestPath);
    std::string signature = fs::exists(signaturePath, ec) ? ReadWhole(signaturePath) : "";
    // Signing again what someone else changed would vouch for it.
    if (!UpdateFeed::VerifySignature(UpdateFeed::DecodePublicKey(publicKey), text, signature)) {
      throw Failure(manifestPath.u8string() +
                    " is not signed by this key; it is not signed again (remove it to start "
                    "the feed afresh)");
    }
    if (Status status = UpdateFeed::ParseManifest(text, manifest); !status.Ok()) {
      throw Failure(manifestPath.u8string() + " is not a manifest: " + status.Message());
    }
  }
  fs::create_directories(dir, ec);
  if (ec) throw Failure("cannot create " + dir.u8string() + ": " + ec.message());

  // The digest is taken of the copy that readers will fetch.
  fs::path target = dir / fs::u8path(fileName);
  std::optional<StagedFile> package;
  fs::path digestOf = target;
  if (!fs::exists(target, ec) || !fs::equivalent(packagePath, target, ec)) {
    package.emplace(target, CopyOf(packagePath));
    digestOf = package->Temp();
  }
  UpdateFeed::Entry entry;
  entry.version = *p.version;
  entry.package = fileName;
  entry.delta = p.delta;
  entry.desc = p.desc;
  if (Status status = UpdateFeed::Sha256File(digestOf.u8string(), entry.sha256); !status.Ok()) {
    throw Failure(status.Message());
  }
  // Readers stop a download that passes it.
  entry.size = fs::file_size(digestOf, ec);
  if (ec) throw Failure("cannot read " + digestOf.u8string() + ": " + ec.message());

  std::optional<UpdateFeed::Entry> replaced;
  std::vector<std::pair<std::string, UpdateFeed::Entry>> others;
  if (manifest.application) {
    if (p.resource) others.emplace_back("the application", *manifest.application);
    else replaced = manifest.application;
  }
  for (const auto& [tag, other] : manifest.resources) {
    if (p.resource && tag == *p.resource) replaced = other;
    else others.emplace_back("resource " + tag, other);
  }
  // Another entry's package must stay as it is.
  for (const auto& [what, other] : others) {
    if (other.package == fileName && other.sha256 != entry.sha256) {
      throw Failure("package name " + fileName + " is already used by " + what +
                    " with other contents; give this package another name");
    }
  }
  if (p.resource) {
    manifest.resources[*p.resource] = entry;
  } else {
    manifest.application = entry;
  }

  std::string text = UpdateFeed::WriteManifest(manifest);
  std::string signature;
  if (Status status = UpdateFeed::Sign(pem, text, signature); !status.Ok()) {
    throw Failure(status.Message());
  }
  StagedFile manifestFile(manifestPath, Bytes(text));
  StagedFile signatureFile(signaturePath, Bytes(signature));
  // The package before the manifest that names it. A reader between the
  // manifest and its signature sees a pair that does not verify; readers
  // try again once.
  std::vector<StagedFile*> files;
  if (package) files.push_back(&*package);
  files.push_back(&manifestFile);
  files.push_back(&signatureFile);
  CommitTogether(files);

  if (replaced && replaced->package != fileName) {
    bool used = false;
    for (const auto& [what, other] : others) used = used || other.package == replaced->package;
    if (!used) fs::remove(dir / fs::u8path(replaced->package), ec);
  }
  std::cout << "published " << p.appKey << " "
            << (p.resource ? "resource " + *p.resource : std::string("application")) << " "
            << entry.version << (entry.delta ? " (delta)" : "") << ": " << target.u8string()
            << " sha256 " << entry.sha256 << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = Tessel::Sys::Utf8Arguments(argc, argv);
  args.erase(args.begin());
  try {
    if (args.empty()) throw UsageError("no command: keygen, pubkey or publish");
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "keygen") return KeyGen(args);
    if (command == "pubkey") return PubKey(args);
    if (command == "publish") return Publish(args);
    throw UsageError("unknown command " + command + ": keygen, pubkey or publish");
  } catch (const UsageError& e) {
    std::cerr << "tessel-feed: " << e.what() << "\n" << kUsage;
  } catch (const std::exception& e) {
    std::cerr << "tessel-feed: " << e.what() << "\n";
  }
  return 1;
}
