/*
 * Checks the INI and JSON file stores: how text becomes keys with lists of values, how it is
 * written back, and when the file on disk changes. The syntax tests mostly use stores bound to no
 * file and compare raw snapshots, so no reference expansion gets in the way. The fixture tests
 * work in a temporary directory and follow the bound path: a change to the store rewrites that
 * file in full, loading or saving by path moves the binding, and loading a stream leaves it as it
 * was. Failure tests check both sides, since a failed save keeps the change in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "config_test_util.h"
#include "tessel/foundation/config/ini_file_configuration.h"
#include "tessel/foundation/config/json_file_configuration.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/string_util.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;

using Testing::MessageOf;

// A store that is bound to no file, filled from text.
template <typename Store>
Contents Parsed(const std::string& text) {
  Store store("", true);
  std::istringstream in(text);
  store.Load(in);
  return store.Snapshot();
}

// The reverse of Parsed, for round trips. SetRawList takes the whole list for a key, which lets a
// test store several values or an empty list.
template <typename Store>
std::string Written(const Contents& contents) {
  Store store("", true);
  for (const auto& [key, values] : contents) store.SetRawList(key, values);
  std::ostringstream out;
  store.Save(out);
  return out.str();
}

// Blanks around section names and keys are dropped, but the value is everything after the first
// equals sign, so `k==v=` gives "=v=" and `port = 8080` keeps its leading blank. A repeated key
// collects its values in order, even equal ones. `[]` returns to the top level, and text after a
// closing bracket is read as an entry.
TEST(IniSyntax, Reads) {
  const struct {
    const char* text;
    Contents expected;
  } cases[] = {
      {"[net]\nport = 8080\n; note\nhost=example\n",
       {{"net.port", {" 8080"}}, {"net.host", {"example"}}}},
      {"key\n", {{"key", {""}}}},
      {"x=1\nx=1\n", {{"x", {"1", "1"}}}},
      {"[a] b=1", {{"a.b", {"1"}}}},
      {"a = x ; y", {{"a", {" x ; y"}}}},
      {"[a.b]\nc=1\n", {{"a.b.c", {"1"}}}},
      {"  [ s ]  \n\n\t k \t=v \t\n# [c]\n", {{"s.k", {"v \t"}}}},
      {"[s]\na=1\n[]\nb=2\n", {{"s.a", {"1"}}, {"b", {"2"}}}},
      {"[open\nk=v", {{"open.k", {"v"}}}},
      {"k==v=\n", {{"k", {"=v="}}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed<Ini>(c.text), c.expected) << c.text;

  Ini ini("", true);
  std::istringstream in("[net]\nport = 8080\n");
  ini.Load(in);
  // The stored text is " 8080"; the blank that the parser keeps is skipped by the integer
  // conversion.
  EXPECT_EQ(ini.GetInt("net.port"), 8080);
}

// The INI reader has no syntax errors: malformed lines are still given some meaning. What they
// turn into is not checked here, just that no exception escapes.
TEST(IniSyntax, AnythingParses) {
  for (const char* text : {"]]]", "[[[", "=", "\x01\xff\x00=\n", "[a\n]b", ";", "[]=[]"}) {
    EXPECT_NO_THROW(Parsed<Ini>(text)) << text;
  }
}

// The section is the part of a key before its first dot, so a.b.c is written as b.c under `[a]`.
// Keys are written in sorted order, which puts the top-level key late after section a; the `[]`
// line is needed there, or it would read back as a.late.
TEST(IniSyntax, WritesSectionsInKeyOrderAndReadsBack) {
  const Contents contents{
      {"0top", {"t"}}, {"a.b.c", {"1"}}, {"a.x", {"1", "2"}}, {"late", {"l"}}, {"z.k", {" v "}}};
  const std::string text = Written<Ini>(contents);
  EXPECT_EQ(text, "0top=t\n[a]\nb.c=1\nx=1\nx=2\n[]\nlate=l\n[z]\nk= v \n");
  EXPECT_EQ(Parsed<Ini>(text), contents);
}

// Objects add a dotted segment to the key, while an array becomes several values of one key. Null
// turns into empty text, but an empty array or object leaves no key behind, so e and o.empty are
// missing from the result.
TEST(JsonSyntax, FlattensObjectsAndArrays) {
  EXPECT_EQ(Parsed<JsonConfig>(R"({"a": {"b": 1, "c": [1, 2]}, "d": null})"),
            (Contents{{"a.b", {"1"}}, {"a.c", {"1", "2"}}, {"d", {""}}}));
  EXPECT_EQ(Parsed<JsonConfig>(R"(// settings
      {"s": "x", "t": true, "f": false, "i": -3, "u": 18446744073709551615,
       "r": 0.1, "big": 1e300, "e": [], "l": ["x", null, 2.5], /* nested */
       "o": {"p": {"q": "deep"}, "empty": {}}})"),
            (Contents{{"big", {"1e+300"}},
                      {"f", {"false"}},
                      {"i", {"-3"}},
                      {"l", {"x", "", "2.5"}},
                      {"o.p.q", {"deep"}},
                      {"r", {"0.1"}},
                      {"s", {"x"}},
                      {"t", {"true"}},
                      {"u", {"18446744073709551615"}}}));
}

// The store holds text, so numbers and booleans come back from a rewrite as JSON strings. One
// value is written as a plain string, several as an array. The tab and the quote are escaped, the
// UTF-8 bytes go out as they are.
TEST(JsonSyntax, WritesEveryValueAsAString) {
  const std::string text = Written<JsonConfig>(
      {{"a.b", {"1"}}, {"a.c", {"1", "2"}}, {"d", {""}}, {"u", {"\xC3\xA4\t\""}}});
  EXPECT_EQ(text,
            "{\n"
            "\t\"a\" : \n"
            "\t{\n"
            "\t\t\"b\" : \"1\",\n"
            "\t\t\"c\" : \n"
            "\t\t[\n"
            "\t\t\t\"1\",\n"
            "\t\t\t\"2\"\n"
            "\t\t]\n"
            "\t},\n"
            "\t\"d\" : \"\",\n"
            "\t\"u\" : \"\xC3\xA4\\t\\\"\"\n"
            "}\n");
  EXPECT_EQ(Parsed<JsonConfig>(text),
            (Contents{{"a.b", {"1"}}, {"a.c", {"1", "2"}}, {"d", {""}}, {"u", {"\xC3\xA4\t\""}}}));
}

// A JSON member cannot be both a string and an object, so the children win: a loses "own" to a.b.
// Key f loses its value even though f.g holds an empty list, and neither that list nor e yields a
// value on reading back.
TEST(JsonSyntax, WritingDropsOwnValuesOfKeysWithChildren) {
  EXPECT_EQ(Written<JsonConfig>({}), "{}\n");
  EXPECT_EQ(Parsed<JsonConfig>(Written<JsonConfig>(
                {{"a", {"own"}}, {"a.b", {"1"}}, {"e", {}}, {"f", {"x"}}, {"f.g", {}}})),
            (Contents{{"a.b", {"1"}}}));
  // Keys with empty path segments still make a document.
  EXPECT_EQ(Parsed<JsonConfig>(Written<JsonConfig>({{"a.", {"1"}}, {"a..b", {"2"}}})),
            (Contents{{"a..b", {"2"}}}));
}

TEST(JsonSyntax, TextThatDoesNotParseNamesWhere) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"not json", "json can't parse: line 1, column 1"},
      {"", "json can't parse: line 1, column 1"},
      {"{\n  \"a\": 1,\n  \"b\": }", "json can't parse: line 3, column 8"},
      {"{'a': 1}", "json can't parse: line 1, column 2"},
      {std::string(5000, '['), "json can't parse"},  // too deep: the reader gives no place
  };
  for (const auto& c : cases) {
    try {
      Parsed<JsonConfig>(c.text);
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test at
      // the first one.
      ADD_FAILURE() << c.text;
    } catch (const SyntaxException& e) {
      EXPECT_EQ(e.Message(), c.message) << c.text;
    }
  }
}

// These texts are valid JSON that has no flat form. Members are stored one by one as they convert,
// so a failure leaves the earlier ones in place: a is kept, nothing of b is, not even its leading
// 1, and c is not reached.
TEST(JsonSyntax, UnconvertibleDocumentsThrowAndKeepWhatWasStored) {
  const struct {
    const char* text;
    const char* message;
    Contents kept;
  } cases[] = {
      {"[1, 2]", "in Json::Value::getMemberNames(), value must be objectValue", {}},
      {"5", "in Json::Value::getMemberNames(), value must be objectValue", {}},
      {R"({"a": 1, "b": [1, {"x": 1}], "c": 2})",
       "Type is not convertible to string",
       {{"a", {"1"}}}},
      {R"({"a": [[1]]})", "Type is not convertible to string", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("bad.json");
    WriteFile(path, c.text);
    JsonConfig config("", true);
    config.SetString("before", "kept");
    try {
      config.Load(path, false);
      ADD_FAILURE() << c.text;
    } catch (const SyntaxException& e) {
      // The parentheses build a std::string first; without them two character pointers would be
      // added, which does not compile.
      EXPECT_EQ(e.Message(), c.message + (": " + path)) << c.text;
    }
    Contents expected = c.kept;
    // Loading by path adds to the store, so the key set beforehand must survive the failed load.
    expected["before"] = {"kept"};
    EXPECT_EQ(config.Snapshot(), expected) << c.text;
  }
}

// A carriage return is dropped just before the line feed; inside a line it belongs to the value.
TEST_F(FileConfigurationTest, ReadsCarriageReturnLineFeedFiles) {
  const std::string path = dir.File("crlf.ini");
  WriteFile(path, "[s]\r\nk=v\r\nlone=a\rb\r\n");
  Ini ini(path, false);
  EXPECT_EQ(ini.Snapshot(), (Contents{{"s.k", {"v"}}, {"s.lone", {"a\rb"}}}));
}

// The file is regenerated from the store, not edited in place: the comment disappears, and host
// moves ahead of port because keys are written in sorted order.
TEST_F(FileConfigurationTest, EveryChangeRewritesTheFile) {
  const std::string path = dir.File("app.ini");
  WriteFile(path, "[net]\nport=8080\n; note\nhost=example\n");
  Ini ini(path, false);
  ini.SetString("net.port", "9090");
  EXPECT_EQ(ReadFile(path), "[net]\nhost=example\nport=9090\n");
  ini.AddRaw("net.port", "9091");
  EXPECT_EQ(ReadFile(path), "[net]\nhost=example\nport=9090\nport=9091\n");
  ini.Remove("net.host");
  EXPECT_EQ(ReadFile(path), "[net]\nport=9090\nport=9091\n");
  ini.Clear();
  EXPECT_EQ(ReadFile(path), "");

  const std::string jsonPath = dir.File("app.json");
  WriteFile(jsonPath, R"({"port": 8080})");
  JsonConfig json(jsonPath, false);
  // Changing one key rewrites the others as well, so the number 8080 becomes a string in the file.
  json.SetInt("threads", 4);
  EXPECT_EQ(ReadFile(jsonPath), "{\n\t\"port\" : \"8080\",\n\t\"threads\" : \"4\"\n}\n");
}

// Of two files with one name, the message says which one is broken.
TEST_F(FileConfigurationTest, AFileThatDoesNotParseIsNamedWithTheLine) {
  const std::string path = dir.File("data/app.json");
  fs::create_directories(dir.File("data"));
  WriteFile(path, "{\n\t\"a\": 1\n\t\"b\": 2\n}\n");
  try {
    JsonConfig config(path, false);
    FAIL();
  } catch (const SyntaxException& e) {
    EXPECT_EQ(e.Message(), "json can't parse: " + path + ", line 3, column 2");
  }
  // The name is not carried over to a later stream.
  JsonConfig config("", true);
  std::istringstream in("[");
  EXPECT_EQ(MessageOf<SyntaxException>([&] { config.Load(in); }),
            "json can't parse: line 1, column 2");
}

TEST_F(FileConfigurationTest, MissingFiles) {
  const std::string path = dir.File("sub/dir/app.json");
  try {
    // The second constructor argument decides what a missing file means: false throws, true starts
    // with an empty store and creates nothing until the first change.
    JsonConfig strict(path, false);
    FAIL();
  } catch (const OpenFileException& e) {
    EXPECT_EQ(e.Message(), path);
    // What a user is shown ends with the path, not with errno.
    EXPECT_EQ(e.Code(), 0);
    EXPECT_TRUE(EndsWith(e.DisplayText(), ":Can't open file: " + path)) << e.DisplayText();
  }
  // A directory cannot be read either.
  EXPECT_THROW(Ini(dir.path().string(), false), OpenFileException);

  JsonConfig lenient(path, true);
  EXPECT_TRUE(lenient.Snapshot().empty());
  EXPECT_FALSE(fs::exists(path));
  lenient.SetString("a.b", "1");  // creates the file and its directories
  // Reopening with false proves that the file now exists, as a missing one would throw.
  EXPECT_EQ(JsonConfig(path, false).Snapshot(), (Contents{{"a.b", {"1"}}}));
}

// A stream replaces the contents, whereas loading by path adds to them. The store stays bound to
// app.ini, so the file keeps its old text until the next change writes the new contents over it.
TEST_F(FileConfigurationTest, LoadingAStreamReplacesTheStoreWithoutWriting) {
  const std::string path = dir.File("app.ini");
  WriteFile(path, "old=1\n");
  Ini ini(path, false);
  std::istringstream in("new=2\n");
  ini.Load(in);
  EXPECT_EQ(ini.Snapshot(), (Contents{{"new", {"2"}}}));
  EXPECT_EQ(ReadFile(path), "old=1\n");
  ini.SetString("more", "3");
  EXPECT_EQ(ReadFile(path), "more=3\nnew=2\n");
}

TEST_F(FileConfigurationTest, LoadingAndSavingByPathMoveTheFile) {
  const std::string first = dir.File("first.ini");
  const std::string second = dir.File("second.ini");
  const std::string third = dir.File("third.ini");
  WriteFile(first, "a=1\n");
  WriteFile(second, "b=2\n");
  Ini ini(first, false);
  ini.Load(second, false);  // adds to the store
  EXPECT_EQ(ini.Snapshot(), (Contents{{"a", {"1"}}, {"b", {"2"}}}));
  // After the load the store is bound to second.ini. The change therefore writes the merged
  // contents there, including a from the first file, which itself stays as it was.
  ini.SetString("c", "3");
  EXPECT_EQ(ReadFile(first), "a=1\n");
  EXPECT_EQ(ReadFile(second), "a=1\nb=2\nc=3\n");

  // Saving under a path binds the store to it too, so the removal below reaches third.ini and
  // second.ini still has a=1.
  ini.Save(third);
  ini.Remove("a");
  EXPECT_EQ(ReadFile(third), "b=2\nc=3\n");
  EXPECT_EQ(ReadFile(second), "a=1\nb=2\nc=3\n");
}

// Fails after producing part of its text, as a crash in the middle would.
class FailingIni : public IniFileConfiguration {
 public:
  using IniFileConfiguration::IniFileConfiguration;
  // Off at first, so a test can load a store normally and then choose which save is to fail.
  bool fail = false;

 protected:
  void Write(std::ostream& out) override {
    if (fail) {
      out << "[half";
      throw std::runtime_error("disk gone");
    }
    IniFileConfiguration::Write(out);
  }
};

// The half-written text must not reach app.ini, so a save may not write straight into the old
// file. Memory and disk disagree afterwards: the store says 2, the file still 1.
TEST_F(FileConfigurationTest, AFailedSaveLeavesTheOldFileAndTheChange) {
  const std::string path = dir.File("app.ini");
  WriteFile(path, "k=1\n");
  FailingIni ini(path, false);
  ini.fail = true;
  EXPECT_THROW(ini.SetString("k", "2"), std::runtime_error);
  EXPECT_EQ(ReadFile(path), "k=1\n");
  EXPECT_EQ(ini.GetString("k"), "2");
  // No partial or temporary file may be left next to the original.
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"app.ini"});
}

TEST_F(FileConfigurationTest, AnUnwritableFileThrowsAndKeepsTheChange) {
  // The remembered path is a directory: the message is the (empty) path
  // argument of the automatic save.
  const std::string taken = dir.File("taken.ini");
  fs::create_directory(taken);
  // With true the constructor accepts a path it cannot read, so the trouble shows up at the first
  // save.
  Ini ini(taken, true);
  try {
    ini.SetString("k", "v");
    FAIL();
  } catch (const OpenFileException& e) {
    EXPECT_EQ(e.Message(), "");
    EXPECT_EQ(e.Code(), 0);
  }
  EXPECT_EQ(ini.GetString("k"), "v");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"taken.ini"});

  // A directory that cannot be created.
  WriteFile(dir.File("plain"), "");
  // plain is a regular file, so no directory of that name can be made to hold app.ini. The path
  // was passed to Save here, and the message therefore names it.
  const std::string nowhere = dir.File("plain/app.ini");
  try {
    ini.Save(nowhere);
    FAIL();
  } catch (const OpenFileException& e) {
    EXPECT_EQ(e.Message(), nowhere);
  }
}

}  // namespace
}  // namespace Tessel
