/*
 * Tests option parsing, single flags and the usage listing. The table tests run each word list on
 * a fresh Fixture and compare one summary string, so changed flags, their values and the leftover
 * arguments are checked together. The other tests build their own sets to look at shared names,
 * value changes, listing layout and order.
 */
#include "lib/cmd/parse.h"

#include <gtest/gtest.h>

namespace plova::cmd {
namespace {

// A fixed set of flags; summary() lists the changed ones and the positional
// arguments, so one string shows the whole outcome of a parse.
struct Fixture {
  FlagSet set;
  FlagIndex index;

  // The index takes its pointers once, after the last flag was added; a flag added to the set
  // later would not be found by a parse. The set owns the flags and must live as long as the index
  // is used.
  Fixture() {
    set.addString("name", "n", "anon", "a name");
    set.addInt("count", "k", 1, "a count");
    set.addBool("all", "a", false, "");
    set.addBool("brief", "b", false, "");
    set.addBool("color", "", true, "");
    set.addStringSlice("tag", "t", {"x"}, "");
    index.add(set.flags());
  }

  // A failed parse gives only the message, so flags that were set before the error do not show.
  std::string summary(const std::vector<std::string>& args) {
    auto parsed = parseFlags(index, args);
    if (!parsed) return "error: " + parsed.error().message();
    std::string out;
    // flags() sorts by name, so the text follows that order and not the order of the arguments:
    // "--name x -a" gives "all=true name=x |".
    for (const Flag* f : set.flags()) {
      // Unchanged flags are left out, otherwise the defaults of name, count, color and tag would
      // appear in each row.
      if (f->changed()) out += f->name() + "=" + f->value() + " ";
    }
    out += "|";
    for (const auto& a : *parsed) out += " " + a;
    return out;
  }
};

struct Case {
  std::vector<std::string> args;
  std::string want;
};

// Among the rows, "-t a,b --tag c" shows both slice rules: the first value replaces the default
// [x], the second is appended, giving [a,b,c]. A repeated string flag keeps just its last value,
// here y.
TEST(ParseFlagsTest, SyntaxForms) {
  const Case cases[] = {
      {{"--name=x"}, "name=x |"},
      {{"--name", "x"}, "name=x |"},
      {{"--name="}, "name= |"},
      {{"-n", "x"}, "name=x |"},
      {{"-nx"}, "name=x |"},
      {{"-n=x"}, "name=x |"},
      {{"--name", "--count"}, "name=--count |"},
      {{"-ab"}, "all=true brief=true |"},
      {{"-abk", "7"}, "all=true brief=true count=7 |"},
      {{"-abk7"}, "all=true brief=true count=7 |"},
      {{"--color=false"}, "color=false |"},
      {{"--all", "p"}, "all=true | p"},
      {{"--count=-3"}, "count=-3 |"},
      {{"p1", "--name", "x", "p2", "-a", "p3"}, "all=true name=x | p1 p2 p3"},
      {{"--", "--name", "x"}, "| --name x"},
      {{"-", "x"}, "| - x"},
      {{"-t", "a,b", "--tag", "c"}, "tag=[a,b,c] |"},
      {{"--name", "x", "--name", "y"}, "name=y |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Parsing changes the flags, so each row needs new ones; a shared slice flag would go on
    // appending from row to row.
    Fixture f;
    EXPECT_EQ(f.summary(c.args), c.want);
  }
}

// Messages are compared in full. In "-ax" the letter a is accepted first, yet the error still
// quotes the whole word.
TEST(ParseFlagsTest, Errors) {
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-ax"}, "unknown shorthand flag: 'x' in -ax"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--count=abc"},
       R"(invalid argument "abc" for "-k, --count" flag: "abc" is not an integer)"},
      {{"-k", "1.5"}, R"(invalid argument "1.5" for "-k, --count" flag: "1.5" is not an integer)"},
      {{"--count", "99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-k, --count" flag: "99999999999999999999" is out of range)"},
      {{"--color=maybe"},
       R"(invalid argument "maybe" for "--color" flag: "maybe" is not a boolean)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    EXPECT_EQ(f.summary(c.args), "error: " + c.want);
  }
}

TEST(ParseFlagsTest, NearestFlagWinsASharedName) {
  FlagSet near, far;
  Flag* mine = near.addString("level", "l", "", "");
  Flag* theirs = far.addString("level", "l", "", "");
  Flag* only_far = far.addBool("quiet", "q", false, "");
  FlagIndex index;
  // near goes in first, so both "level" and "l" belong to mine. The flag quiet has no rival and is
  // reached through far.
  index.add(near.flags());
  index.add(far.flags());
  ASSERT_TRUE(parseFlags(index, {"--level", "a", "-q"}));
  EXPECT_EQ(mine->value(), "a");
  EXPECT_FALSE(theirs->changed());
  EXPECT_TRUE(only_far->asBool());
}

TEST(FlagTest, ValueTextDefaultAndChangedForBinding) {
  FlagSet set;
  Flag* level = set.addString("log-level", "", "warning", "Log level");
  Flag* port = set.addInt("port", "p", 8080, "");
  EXPECT_EQ(level->defValue(), "warning");
  EXPECT_EQ(port->value(), "8080");
  EXPECT_FALSE(port->changed());
  ASSERT_TRUE(port->set("9090"));
  EXPECT_EQ(port->value(), "9090");
  EXPECT_EQ(port->asInt(), 9090);
  EXPECT_EQ(port->defValue(), "8080");
  EXPECT_TRUE(port->changed());
  EXPECT_FALSE(port->set("x")) << "a bad value is refused";
  EXPECT_EQ(port->asInt(), 9090) << "and leaves the value alone";
  // reset() has to undo both effects of set(): the stored value and the changed mark.
  port->reset();
  EXPECT_EQ(port->value(), "8080");
  EXPECT_FALSE(port->changed());
}

TEST(FlagTest, UsageListingAlignsAndShowsNonZeroDefaults) {
  FlagSet set;
  set.addString("config", "c", "", "Load configuration from this file");
  set.addString("log-level", "", "info", "Log level");
  set.addBool("version", "", false, "Print version information");
  set.addInt("year", "", 2026, "The year");
  set.addBool("secret", "", false, "not shown")->setHidden();
  set.addStringSlice("tag", "t", {"a", "b"}, "Tags");
  // The longest entry, "--log-level string", has 18 characters and is followed by 3 spaces, which
  // sets the usage column for all rows. Strings show their default in quotes, numbers and slices
  // do not, and booleans show no type name.
  EXPECT_EQ(flagUsages(set.flags()),
            "  -c, --config string      Load configuration from this file\n"
            "      --log-level string   Log level (default \"info\")\n"
            "  -t, --tag strings        Tags (default [a,b])\n"
            "      --version            Print version information\n"
            "      --year int           The year (default 2026)\n");
}

TEST(FlagTest, InsertionOrderWhenSortingIsOff) {
  FlagSet set;
  set.addBool("zeta", "", false, "");
  set.addBool("alpha", "", false, "");
  // Sorting is turned off after the flags were added, and flags() still returns them in insertion
  // order.
  set.setSortFlags(false);
  ASSERT_EQ(set.flags().size(), 2u);
  EXPECT_EQ(set.flags()[0]->name(), "zeta");
  std::vector<Flag*> listing = set.flags();
  // This reorders only the returned vector of pointers; the set keeps its own order.
  sortByName(listing);
  EXPECT_EQ(listing[0]->name(), "alpha");
}

}  // namespace
}  // namespace plova::cmd
