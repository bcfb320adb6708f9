// Several threads reading and writing one configuration at once. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config_test_util.h"
#include "tessel/foundation/config/configuration_view.h"
#include "tessel/foundation/config/ini_file_configuration.h"
#include "tessel/foundation/config/layered_configuration.h"
#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

// Runs body(0) ... body(count - 1) on their own threads, released together.
void RunTogether(int count, const std::function<void(int)>& body) {
  // Counts the threads still to arrive. Each one decrements it and yields until it reaches zero,
  // so no body starts before the last thread exists and the bodies overlap as much as possible.
  std::atomic<int> waiting{count};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // The index is copied because the loop goes on changing it; the other captures are references,
    // valid because the threads are joined before this function returns.
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      body(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Key("t", 1, 5) gives "t1.k5": item k5 in section t1, so each thread can have a section of its
// own.
std::string Key(const char* section, int thread, int item) {
  return section + std::to_string(thread) + ".k" + std::to_string(item);
}

// Each thread writes and prunes its own section while all of them overwrite "shared" and append to
// "list". The checks inside the loop hold for any interleaving; the exact counts wait until the
// threads are joined.
TEST(ConfigurationThreads, MemoryStore) {
  constexpr int kThreads = 4;
  constexpr int kItems = 200;
  Exposed<MemoryConfiguration> config;
  config.SetString("ref", "<${shared}>");
  RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kItems; ++i) {
      config.SetInt(Key("t", t, i), i);
      config.SetString("shared", std::to_string(t));
      config.AddRaw("list", "x");
      EXPECT_EQ(config.GetInt(Key("t", t, i)), i);
      // Another thread's key is absent or already holds its final value.
      const int other = (t + 1) % kThreads;
      // The default equals the value the other thread writes, so an absent key and a finished
      // write both give i, and anything else is a damaged read.
      const int seen = config.GetInt(Key("t", other, i), i);
      EXPECT_EQ(seen, i);
      const std::string ref = config.GetString("ref");
      // Each thread sets "shared" before reading "ref", and thread numbers are single digits, so
      // the expansion has exactly three characters, such as "<2>".
      EXPECT_TRUE(ref.size() == 3 && ref[0] == '<' && ref[2] == '>') << ref;
      std::vector<std::string> names;
      config.Keys(names);
      EXPECT_GE(names.size(), 3u);
      // Odd rounds remove the preceding even item: round 1 drops k0 and round 199 drops k198,
      // leaving the 100 odd items counted below.
      if (i % 2 == 1) config.Remove(Key("t", t, i - 1));
    }
  });
  std::vector<std::string> names;
  config.Keys(names);
  EXPECT_EQ(names.size(), kThreads + 3u);  // list, ref, shared and one section per thread
  for (int t = 0; t < kThreads; ++t) {
    config.Keys("t" + std::to_string(t), names);
    EXPECT_EQ(names.size(), kItems / 2u);
  }
  std::vector<std::string> list;
  ASSERT_TRUE(config.GetRawList("list", list));
  // 4 threads times 200 appends make 800 entries; a lost append would leave fewer.
  EXPECT_EQ(list.size(), static_cast<size_t>(kThreads * kItems));
}

TEST(ConfigurationThreads, FileStoreEndsEqualToItsFile) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 2;
  constexpr int kItems = 30;
  TempDir dir;
  const std::string path = dir.File("app.ini");
  Exposed<IniFileConfiguration> config(path, true);
  RunTogether(kWriters + kReaders, [&](int t) {
    if (t < kWriters) {
      for (int i = 0; i < kItems; ++i) {
        config.SetString(Key("w", t, i), "v" + std::to_string(i));
        // Each writer sets this key, so its final value depends on timing. That is why the end
        // state is compared with the file and not with a constant.
        config.SetString("last", std::to_string(t));
      }
      return;
    }
    for (int round = 0; round < kItems; ++round) {
      for (int w = 0; w < kWriters; ++w) {
        // The empty default stands for a key not written yet; once present, the key holds its one
        // and only value.
        const std::string value = config.GetString(Key("w", w, round), "");
        EXPECT_TRUE(value.empty() || value == "v" + std::to_string(round)) << value;
      }
      std::ostringstream out;
      // The output is not checked: saving here makes a walk over the whole contents overlap with
      // the writers.
      config.Save(out);
      std::vector<std::string> names;
      config.Keys(names);
    }
  });
  const Contents contents = config.Snapshot();
  // 3 writers times 30 items, plus "last", make 91 entries.
  EXPECT_EQ(contents.size(), kWriters * kItems + 1u);
  // The last save saw every change.
  EXPECT_EQ(Exposed<IniFileConfiguration>(path, false).Snapshot(), contents);
}

// Writes go in through the layered object and a view, and the end of the test checks where they
// landed: svc.port in the file that already had it, the new m0 keys in memory.
TEST(ConfigurationThreads, LayeredOverMemoryAndFile) {
  constexpr int kItems = 30;
  TempDir dir;
  const std::string path = dir.File("app.ini");
  // The starting port lets url expand to a number even before the first write.
  WriteFile(path, "[svc]\nport=0\n");
  auto memory = std::make_shared<MemoryConfiguration>();
  auto file = std::make_shared<IniFileConfiguration>(path, false);
  auto internal = std::make_shared<MemoryConfiguration>();
  internal->SetString("host", "h");
  internal->SetString("svc.url", "${host}:${port}");
  LayeredConfiguration config;
  config.Add(memory, true, -100);
  config.Add(file, "file", true, 0);
  config.Add(internal, "INTERNAL", false, 1);

  RunTogether(4, [&](int t) {
    ConfigurationView view("svc", config);
    for (int i = 1; i <= kItems; ++i) {
      switch (t) {
        case 0:  // the file layer already has it
          view.SetInt("port", i);
          break;
        case 1: config.SetInt(Key("m", 0, i), i); break;
        case 2: {
          const std::string url = view.GetString("url");
          EXPECT_EQ(url.rfind("h:", 0), 0u) << url;
          // Skips "h:" and parses the port; stoi throws if the reference was left unexpanded.
          EXPECT_GE(std::stoi(url.substr(2)), 0);
          break;
        }
        default: {
          std::vector<std::string> names;
          config.Keys(names);
          EXPECT_GE(names.size(), 2u);
          EXPECT_EQ(config.GetInt(Key("m", 0, i), i), i);
          // The layers themselves are read at the same time.
          EXPECT_GE(file->GetInt("svc.port"), 0);
          EXPECT_EQ(memory->GetInt(Key("m", 0, i), i), i);
        }
      }
    }
  });
  // Only thread 0 writes the port, in rising order, so the last value is 30 whatever the
  // interleaving.
  EXPECT_EQ(ConfigurationView("svc", config).GetString("url"), "h:" + std::to_string(kItems));
  EXPECT_EQ(ReadFile(path), "[svc]\nport=" + std::to_string(kItems) + "\n");
  EXPECT_EQ(memory->GetInt(Key("m", 0, kItems)), kItems);
  EXPECT_FALSE(memory->Has("svc.port"));
}

// A store whose key "slow" is read only once `readers` threads are reading
// it at the same time (within a bound).
class GatheringStore : public MemoryConfiguration {
 public:
  explicit GatheringStore(int readers) : readers_(readers) { SetString("slow", "v"); }
  int Gathered() const { return gathered_; }

 protected:
  bool GetRaw(const std::string& key, std::string& value) const override {
    if (key == "slow") {
      // Counts arrivals and is not decremented, so a reader that is slow to check still sees that
      // the others came. With two readers run one after the other, the first would time out
      // uncounted and the second would find 2, leaving gathered_ at 1.
      ++inside_;
      if (Testing::Eventually([&] { return inside_ >= readers_; })) ++gathered_;
    }
    // The value is returned even after a timeout, so serialised reads fail the count without
    // hanging the test.
    return MemoryConfiguration::GetRaw(key, value);
  }

 private:
  const int readers_;
  mutable std::atomic<int> inside_{0};
  mutable std::atomic<int> gathered_{0};
};

// Reads through one configuration object do not wait for each other, for
// each kind of object a read goes through.
TEST(ConfigurationThreads, ReadsRunSideBySide) {
  constexpr int kReaders = 2;
  using Store = std::shared_ptr<GatheringStore>;
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Configuration>(const Store&)> over;
  };
  const Case cases[] = {
      {"the store", [](const Store& store) { return store; }},
      {"a layered configuration",
       [](const Store& store) {
         auto layered = std::make_shared<LayeredConfiguration>();
         layered->Add(store, false, 0);
         return layered;
       }},
      {"a view",
       [](const Store& store) { return std::make_shared<ConfigurationView>("s", *store); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, since its counters only grow and would let a later case pass at
    // once.
    auto store = std::make_shared<GatheringStore>(kReaders);
    std::shared_ptr<Configuration> config = c.over(store);
    RunTogether(kReaders, [&](int) { EXPECT_EQ(config->GetString("slow"), "v"); });
    EXPECT_EQ(store->Gathered(), kReaders);
  }
}

// Readers of a layered configuration and of a view over it, with expansion,
// while values change through the configuration and through a layer: every
// read sees one whole value or the other.
TEST(ConfigurationThreads, ReadsDuringWritesSeeWholeValues) {
  constexpr int kRounds = 300;
  // The two values differ in letter and length, so a torn or mixed read cannot match either.
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  auto memory = std::make_shared<MemoryConfiguration>();
  auto internal = std::make_shared<MemoryConfiguration>();
  // The template lives in one layer and "value" in the other, so expanding it has to go through
  // the layered configuration.
  internal->SetString("svc.url", "<${value}|${svc.port}>");
  internal->SetString("svc.port", "1");
  LayeredConfiguration config;
  config.Add(memory, true, -100);
  config.Add(internal, "INTERNAL", false, 1);
  config.SetString("value", a);
  // Tells the readers when to stop: they go on while either writer is still at work.
  std::atomic<int> writers{2};
  RunTogether(4, [&](int t) {
    if (t < 2) {
      for (int i = 0; i < kRounds; ++i) {
        // Even rounds write b and odd rounds a, so the first write already changes the initial
        // value.
        if (t == 0) config.SetString("value", i % 2 ? a : b);
        if (t == 1) internal->SetInt("svc.port", i % 2 ? 1 : 22);
      }
      --writers;
      return;
    }
    ConfigurationView view("svc", config);
    // The condition comes last, so each reader checks at least once even if the writers have
    // already finished.
    do {
      const std::string url = t == 2 ? config.GetString("svc.url") : view.GetString("url");
      // The value and the port change independently, so all four pairings are valid; only a
      // partial value or an unexpanded reference fails.
      const bool whole = url == "<" + a + "|1>" || url == "<" + a + "|22>" ||
                         url == "<" + b + "|1>" || url == "<" + b + "|22>";
      EXPECT_TRUE(whole) << url;
      // One failure is enough: going on could repeat a long message many times.
      if (!whole) return;
    } while (writers > 0);
  });
}

}  // namespace
}  // namespace Tessel
