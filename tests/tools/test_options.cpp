// The option table the host tools parse their command lines with and make --help from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/options.h"

namespace {

struct Seen {
  std::vector<std::string> applied;  // "name=value" in the order the options were applied
  std::vector<std::string> operands;
};

std::vector<toolkit::Option> table(Seen* seen) {
  const auto record = [seen](const char* name) {
    return [seen, name](const std::string& v, std::string* error) {
      if (v == "bad") {
        *error = std::string(name) + " refuses 'bad'";
        return false;
      }
      seen->applied.push_back(std::string(name) + "=" + v);
      return true;
    };
  };
  std::vector<toolkit::Option> t;
  t.push_back({"--size", "N", "how many", record("--size")});
  t.push_back({"--quiet", "", "", record("--quiet")});  // listed with the next one
  t.push_back({"--loud", "", "the noise level", record("--loud")});
  t.push_back({"--a-long-option", "VALUE", "first line\nsecond line", record("--a-long-option")});
  toolkit::Option help{"--help", "", "this text", record("--help")};
  help.alias = "-h";
  t.push_back(help);
  t.push_back({"--", "", "the rest", record("--"), "", true});
  return t;
}

TEST(OptionTable, ParsesInOrderAndRefusesWhatItDoesNotTake) {
  Seen seen;
  std::string error;
  ASSERT_TRUE(toolkit::parse_options(table(&seen), {"--size", "3", "-h", "--quiet", "--", "--size", "x"}, &error));
  EXPECT_EQ(seen.applied, (std::vector<std::string>{"--size=3", "--help=", "--quiet=", "--=--size", "--=x"}));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--size"}, "option --size needs a value"},
      {{"--sizes", "3"}, "unknown option '--sizes'"},
      {{"file"}, "unknown option 'file'"},  // no operands taken
      {{"--size", "bad"}, "--size refuses 'bad'"},
      {{"--loud", "--size", "bad", "--quiet"}, "--size refuses 'bad'"},
  };
  for (const Case& c : cases) {
    Seen s;
    std::string e;
    EXPECT_FALSE(toolkit::parse_options(table(&s), c.args, &e)) << c.args[0];
    EXPECT_EQ(e, c.error);
  }

  // A tool that takes operands gets every argument that is not an option, in its place.
  Seen with_files;
  ASSERT_TRUE(toolkit::parse_options(table(&with_files), {"a", "--loud", "-x", "b"}, &error,
                                     toolkit::DEFAULT_WORDING,
                                     [&](const std::string& f) { with_files.operands.push_back(f); }));
  EXPECT_EQ(with_files.operands, (std::vector<std::string>{"a", "-x", "b"}));
  EXPECT_EQ(with_files.applied, (std::vector<std::string>{"--loud="}));
}

TEST(OptionTable, HelpListsEveryOptionWithItsTextAtTheColumn) {
  Seen seen;
  EXPECT_EQ(toolkit::option_help(table(&seen), 20),
            "  --size N          how many\n"
            "  --quiet, --loud   the noise level\n"
            "  --a-long-option VALUE\n"
            "                    first line\n"
            "                    second line\n"
            "  --help            this text\n"
            "  --                the rest\n");
}

}  // namespace
