/*
 * Exercises the layered store first in memory and then against real files. The in-memory tests use
 * a fake flag source, a fixed environment map and configuration text passed straight to
 * readConfig, so the process environment has no influence on their lookups. The file tests share a
 * fixture that gives each test its own temporary folder; they cover reading, searching and
 * writing. Many checks use whole error messages or whole setting trees, so a change in wording or
 * in a value's type shows up as well.
 */
#include "lib/config/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "lib/config/errors.h"

namespace plova::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An option source backed by a plain map, which tests fill directly. Entries list type, changed,
// value and default value in that order, and the store sees later edits to the map because it
// keeps the shared pointer and calls lookup anew.
class FakeFlags : public FlagSource {
 public:
  std::optional<FlagValue> lookup(std::string_view name) const override {
    auto it = flags.find(std::string(name));
    if (it == flags.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, FlagValue> flags;
};

// A store over a fixed environment, with automatic lookup and empty
// variables counting as set, as the framework sets it up.
ConfigStore makeStore(std::map<std::string, std::string, std::less<>> env = {}) {
  ConfigStore::Options options;
  options.env = mapEnv(std::move(env));
  ConfigStore store(std::move(options));
  store.setAutomaticEnv();
  store.setAllowEmptyEnv();
  return store;
}

TEST(ConfigStoreTest, LayersInPrecedenceOrder) {
  struct Case {
    const char* name;
    bool flag_changed;
    std::optional<std::string> env;
    bool in_file;
    bool program_set;
    const char* want;
  };
  // Each case adds a higher layer on top of those before it, or changes how one counts. The option
  // is bound in every case, and its default is what remains when nothing else has a value.
  const Case cases[] = {
      {"default only", false, std::nullopt, false, false, "flag-default"},
      {"file beats default", false, std::nullopt, true, false, "file"},
      {"env beats file", false, "env", true, false, "env"},
      {"empty env hides file and default", false, "", true, false, ""},
      {"changed flag beats env", true, "env", true, false, "flag"},
      {"program value beats all", true, "env", true, true, "program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> env;
    // The variable is entered only when the optional holds something, which keeps an empty
    // variable distinct from one that is not set.
    if (c.env) env["LOG_LEVEL"] = *c.env;
    ConfigStore store = makeStore(env);
    auto flags = std::make_shared<FakeFlags>();
    // Value and default are different texts when the flag is changed, so the result tells which of
    // the two find() returned.
    flags->flags["log-level"] = {FlagType::kString, c.flag_changed,
                                 c.flag_changed ? "flag" : "flag-default", "flag-default"};
    ASSERT_TRUE(store.bindFlag("log-level", flags, "log-level"));
    if (c.in_file) {
      // The nested form is used on purpose: "log-level" has to be found as level inside log.
      ASSERT_TRUE(store.readConfig("yaml", "log:\n  level: file\n"));
    }
    if (c.program_set) store.set("log-level", "program");
    auto got = store.getString("log-level");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConfigStoreTest, EnvironmentOnlyWhenSwitchedOn) {
  // Built by hand because makeStore switches on both environment settings, and this test needs to
  // see them off first.
  ConfigStore::Options options;
  options.env = mapEnv({{"PORT", "1"}, {"NAME", ""}});
  ConfigStore store(std::move(options));
  store.setDefault("port", 2);
  store.setDefault("name", "dflt");
  EXPECT_EQ(store.getInt("port").value(), 2);
  store.setAutomaticEnv();
  // The variable holds the text "1"; getInt converts it to a number just as it would a quoted
  // value in a file.
  EXPECT_EQ(store.getInt("port").value(), 1);
  // Without allowEmptyEnv an empty variable counts as unset.
  EXPECT_EQ(store.getString("name").value(), "dflt");
  store.setAllowEmptyEnv();
  // Now the empty variable is the answer and hides the default "dflt".
  EXPECT_EQ(store.getString("name").value(), "");
}

TEST(ConfigStoreTest, EnvironmentNames) {
  ConfigStore plain = makeStore();
  EXPECT_EQ(plain.envName("log-file-path"), "LOG_FILE_PATH");
  EXPECT_EQ(plain.envName("kubeconfig"), "KUBECONFIG");
  ConfigStore::Options options;
  options.key_delimiter = ".";
  // Upper-casing comes first, then the pairs: "log.file-path" becomes "LOG.FILE-PATH", the dot
  // turns into "__" and the hyphen disappears, giving "LOG__FILEPATH".
  options.env_key_replacements = {{".", "__"}, {"-", ""}};
  ConfigStore custom(std::move(options));
  EXPECT_EQ(custom.envName("log.file-path"), "LOG__FILEPATH");
}

TEST(ConfigStoreTest, NestedFileKeys) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* key;
    std::optional<std::string> want;
  };
  // A key may be split at any of its delimiters, with longer first parts tried before shorter
  // ones. For "log-file-path" that means the whole key, then path in log-file, then the ways
  // through log. A match that leads nowhere is not final: with log-file a plain "x", the search
  // goes back and finds b through log and file. A scalar where a table is needed gives no value at
  // all.
  const Case cases[] = {
      {"nested", "log:\n  level: n\n", "log-level", "n"},
      {"flat beats nested", "log:\n  level: n\nlog-level: flat\n", "log-level", "flat"},
      {"split anywhere", "log:\n  file-path: a\n", "log-file-path", "a"},
      {"longest prefix first", "log-file:\n  path: a\nlog:\n  file:\n    path: b\n",
       "log-file-path", "a"},
      {"longer prefix without value falls back", "log-file: x\nlog:\n  file:\n    path: b\n",
       "log-file-path", "b"},
      {"case-insensitive", "Log:\n  LEVEL: up\n", "LOG-Level", "up"},
      {"scalar in the way", "log: x\n", "log-level", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigStore store = makeStore();
    ASSERT_TRUE(store.readConfig("yaml", c.yaml));
    auto got = store.get(c.key);
    if (!c.want) {
      // "log: x" has nothing below it, so log-level must be absent and not take the value x.
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ConfigStoreTest, TypedGettersConvertOrFail) {
  ConfigStore store = makeStore();
  // The quotes matter: '8080' and 'yes' are strings in YAML, while 8080, 1.5 and true arrive with
  // their own types. "nothing:" is a key with a null value, to be compared with a key that does
  // not exist.
  ASSERT_TRUE(store.readConfig("yaml",
                               "port: 8080\nquoted: '8080'\nword: eighty\nratio: 1.5\nwhole: 2.0\n"
                               "on: true\nyes: 'yes'\none: 1\nlist: [a, b]\nnothing:\n"));
  EXPECT_EQ(store.getInt("port").value(), 8080);
  EXPECT_EQ(store.getString("port").value(), "8080");
  EXPECT_EQ(store.getInt("quoted").value(), 8080);
  // 2.0 has no fraction and converts to an integer; 1.5 is refused further down, not rounded.
  EXPECT_EQ(store.getInt("whole").value(), 2);
  EXPECT_EQ(store.getString("ratio").value(), "1.5");
  EXPECT_EQ(store.getBool("on").value(), true);
  EXPECT_EQ(store.getString("on").value(), "true");
  EXPECT_EQ(store.getBool("one").value(), true);
  EXPECT_EQ(store.getStringList("list").value(), (std::vector<std::string>{"a", "b"}));
  // Null in the file and a key missing everywhere both give the zero value of the requested type,
  // not an error.
  EXPECT_EQ(store.getString("nothing").value(), "");
  EXPECT_EQ(store.getInt("absent").value(), 0);

  // The message names the key as well as the offending value, since the getter adds the "setting"
  // part around the converter's error.
  auto word = store.getInt("word");
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message(),
            "setting \"word\": unable to cast \"eighty\" of type string to int");
  EXPECT_FALSE(store.getInt("ratio"));
  auto yes = store.getBool("yes");
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().message(),
            "setting \"yes\": unable to cast \"yes\" of type string to bool");
  EXPECT_FALSE(store.getString("list"));
  EXPECT_FALSE(store.getBool("ratio"));
}

TEST(ConfigStoreTest, FlagValuesKeepTheirTypes) {
  ConfigStore store = makeStore();
  auto flags = std::make_shared<FakeFlags>();
  // Covers both paths of flag text into JSON: port and names are changed and use their value,
  // verbose and empty are unchanged and use their default.
  flags->flags["verbose"] = {FlagType::kBool, false, "false", "false"};
  flags->flags["port"] = {FlagType::kInt, true, "9000", "0"};
  flags->flags["names"] = {FlagType::kStringList, true, "[a,b]", "[]"};
  flags->flags["empty"] = {FlagType::kStringList, false, "[]", "[]"};
  for (const char* name : {"verbose", "port", "names", "empty"})
    ASSERT_TRUE(store.bindFlag(name, flags, name));
  // The comparison is with typed JSON, so 9000 must be a number, false a boolean and "[]" an empty
  // array, not strings.
  EXPECT_EQ(
      store.allSettings(),
      (json{{"empty", json::array()}, {"names", {"a", "b"}}, {"port", 9000}, {"verbose", false}}));
  EXPECT_TRUE(store.isSet("port"));
  EXPECT_FALSE(store.isSet("verbose"));  // only the option's own default

  auto missing = store.bindFlag("nope", flags, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "flag for \"nope\" is nil");
  // A null source fails like an unknown option and is not dereferenced.
  EXPECT_FALSE(store.bindFlag("x", nullptr, "x"));
}

TEST(ConfigStoreTest, AllSettingsIsTheEffectiveTree) {
  // Each setting gets its value from a different layer: log-level from the environment over the
  // flag default, log-file-path from the file, config from the program, and extra-key from the
  // file without a flag.
  ConfigStore store = makeStore({{"LOG_LEVEL", "debug"}});
  auto flags = std::make_shared<FakeFlags>();
  flags->flags["log-level"] = {FlagType::kString, false, "info", "info"};
  flags->flags["log-file-path"] = {FlagType::kString, false, "", ""};
  flags->flags["config"] = {FlagType::kString, false, "", ""};
  for (const char* name : {"log-level", "log-file-path", "config"})
    ASSERT_TRUE(store.bindFlag(name, flags, name));
  ASSERT_TRUE(store.readConfig("json", R"({"Extra": {"Key": 1}, "log-file-path": "/f"})"));
  store.set("config", "/c.json");
  // Nested and flat file keys end up in one joined spelling, and log-file-path is listed once
  // though both a flag and the file supply it.
  EXPECT_EQ(store.allKeys(),
            (std::vector<std::string>{"config", "extra-key", "log-file-path", "log-level"}));
  // Keys are split at each delimiter on output, so the flat "log-file-path" of the file becomes
  // path inside file inside log.
  EXPECT_EQ(store.allSettings(), (json{{"config", "/c.json"},
                                       {"extra", {{"key", 1}}},
                                       {"log", {{"file", {{"path", "/f"}}}, {"level", "debug"}}}}));
}

// Gives each test a fresh folder under the system's temporary directory and removes it with its
// contents afterwards.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the path is returned.
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path root_;
};

TEST_F(ConfigFileTest, ReadsAnExplicitFile) {
  ConfigStore store = makeStore();
  // Table and key are capitalized in the file and still answer to "log-level", because keys are
  // lower-cased after decoding.
  std::string path = write("c.toml", "[Log]\nLevel = \"warn\"\n");
  ASSERT_TRUE(store.readInConfig(path));
  EXPECT_EQ(store.configFileUsed(), path);
  EXPECT_EQ(store.getString("log-level").value(), "warn");

  // A failed read keeps the previous file layer.
  auto bad = store.readInConfig(write("bad.json", "{nope"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kConfigParseError));
  EXPECT_EQ(store.getString("log-level").value(), "warn");
}

TEST_F(ConfigFileTest, ExplicitFileErrors) {
  ConfigStore store = makeStore();
  // Extensions are compared with regard to case, unlike keys, and the message repeats the spelling
  // of the file name.
  auto upper = store.readInConfig(write("c.YAML", "a: 1\n"));
  ASSERT_FALSE(upper);
  EXPECT_TRUE(upper.error().is(kUnsupportedConfigType));
  EXPECT_EQ(upper.error().message(), "Unsupported Config Type \"YAML\"");

  std::string missing = (root_ / "missing.yaml").string();
  auto absent = store.readInConfig(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "open " + missing + ": No such file or directory");

  // ini is on the list of supported extensions, so the file is read; it fails at the next step,
  // where no decoder exists for it.
  auto ini = store.readInConfig(write("c.ini", "a=1\n"));
  ASSERT_FALSE(ini);
  EXPECT_EQ(ini.error().message(), "While parsing config: decoder not found for this format");
}

TEST_F(ConfigFileTest, SearchesFoldersThenExtensionsInOrder) {
  std::string home = (root_ / "home").string();
  // The first folder holds yaml and ini, the second json. Every file stores its own origin under
  // "from", so the value tells which one was read.
  write("home/.local/app/plova-ipam.yaml", "from: home-yaml\n");
  write("home/.local/app/plova-ipam.ini", "from=home-ini\n");
  write("etc/app/plova-ipam.json", R"({"from": "etc-json"})");
  fs::create_directories(root_ / "home/.local/app/plova-ipam.json");  // a folder is skipped

  // HOME and APP come from the store's own environment map, which keeps the test independent of
  // the real home folder.
  ConfigStore store = makeStore({{"HOME", home}, {"APP", "app"}});
  store.setConfigName("plova-ipam");
  store.addConfigPath("$HOME/.local/app");
  store.addConfigPath((root_ / "etc/${APP}").string());
  // Differs from the first entry only by its trailing slash and by being written out; after
  // expansion and trimming the two are the same path.
  store.addConfigPath(home + "/.local/app/");  // already listed
  EXPECT_EQ(store.configPaths(),
            (std::vector<std::string>{home + "/.local/app", (root_ / "etc/app").string()}));
  ASSERT_TRUE(store.readInConfig());
  EXPECT_EQ(store.configFileUsed(), home + "/.local/app/plova-ipam.yaml");
  EXPECT_EQ(store.getString("from").value(), "home-yaml");

  fs::remove(root_ / "home/.local/app/plova-ipam.yaml");
  // The .ini file comes next and fails; the search does not go on to /etc.
  auto bad = store.readInConfig();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kConfigParseError));
  EXPECT_FALSE(bad.error().is(kConfigFileNotFound));

  // With yaml and ini gone, the first folder has just the directory named plova-ipam.json. It is
  // passed over, and the search reaches the second folder.
  fs::remove(root_ / "home/.local/app/plova-ipam.ini");
  ASSERT_TRUE(store.readInConfig());
  EXPECT_EQ(store.getString("from").value(), "etc-json");
}

TEST_F(ConfigFileTest, NothingFound) {
  ConfigStore store = makeStore();
  store.setConfigName("plova-ipam");
  store.addConfigPath((root_ / "a").string());
  store.addConfigPath((root_ / "b").string());
  auto got = store.readInConfig();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kConfigFileNotFound));
  // The message lists the folders in the order they were added, each one quoted and separated by
  // blanks.
  EXPECT_EQ(got.error().message(), "Config File \"plova-ipam\" Not Found in [\"" +
                                       (root_ / "a").string() + "\" \"" + (root_ / "b").string() +
                                       "\"]");
}

TEST_F(ConfigFileTest, WrittenFilesReadBack) {
  // Mixes values from the environment, a changed flag, an unchanged flag and the file, so that the
  // written file must contain the resolved settings of all of them.
  ConfigStore store = makeStore({{"NAME", "from env"}});
  auto flags = std::make_shared<FakeFlags>();
  flags->flags["log-level"] = {FlagType::kString, false, "info", "info"};
  flags->flags["debug"] = {FlagType::kBool, true, "true", "false"};
  flags->flags["name"] = {FlagType::kString, false, "", ""};
  for (const char* name : {"log-level", "debug", "name"})
    ASSERT_TRUE(store.bindFlag(name, flags, name));
  // Includes a nested table, an array and a fraction to test more than strings. 0.25 has an exact
  // binary form, so the comparison after reading back does not suffer from rounding.
  ASSERT_TRUE(store.readConfig(
      "yaml", "log:\n  file:\n    path: /var/log/x\nports: [1, 2]\nratio: 0.25\n"));
  const json want = store.allSettings();

  for (std::string_view ext : {"json", "toml", "yaml", "yml"}) {
    SCOPED_TRACE(ext);
    std::string path = (root_ / ("out." + std::string(ext))).string();
    ASSERT_TRUE(store.writeConfigAs(path));
    // A new store without flags or variables, so whatever it returns can only come from the file
    // just written.
    ConfigStore back = makeStore();
    ASSERT_TRUE(back.readInConfig(path));
    EXPECT_EQ(back.allSettings(), want);
  }

  // dotenv joins key paths with "_", so only the values come back by name.
  std::string env_path = (root_ / "out.env").string();
  ASSERT_TRUE(store.writeConfigAs(env_path));
  ConfigStore back = makeStore();
  ASSERT_TRUE(back.readInConfig(env_path));
  // The underscores are not delimiters for this store, so "log_file_path" is looked up as a single
  // name.
  EXPECT_EQ(back.getString("log_file_path").value(), "/var/log/x");
  EXPECT_EQ(back.getString("name").value(), "from env");
  EXPECT_EQ(back.getBool("debug").value(), true);
}

TEST_F(ConfigFileTest, WriteErrors) {
  ConfigStore store = makeStore();
  // The temporary folder's own name contains a dot, so this also checks that an extension is taken
  // from the file name and not from a folder in the path.
  std::string noext = (root_ / "config").string();
  auto none = store.writeConfigAs(noext);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "config type could not be determined for " + noext);

  auto xml = store.writeConfigAs((root_ / "c.xml").string());
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error().message(), "Unsupported Config Type \"xml\"");
  // An unknown extension is refused before the file is opened, so nothing is created.
  EXPECT_FALSE(fs::exists(root_ / "c.xml"));

  // ini passes the extension check, so the file is opened, which creates it, before the missing
  // encoder is noticed. It therefore exists with size 0.
  std::string ini = (root_ / "c.ini").string();
  auto no_encoder = store.writeConfigAs(ini);
  ASSERT_FALSE(no_encoder);
  EXPECT_EQ(no_encoder.error().message(),
            "While marshaling config: encoder not found for this format");
  ASSERT_TRUE(fs::exists(ini));
  EXPECT_EQ(fs::file_size(ini), 0u);

  // Opening creates the file itself but not the folders above it, so the system's error is passed
  // on with the path.
  std::string in_missing_dir = (root_ / "no/such/c.json").string();
  auto open = store.writeConfigAs(in_missing_dir);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "open " + in_missing_dir + ": No such file or directory");
}

}  // namespace
}  // namespace plova::config
