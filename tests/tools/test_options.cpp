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

// "--name=VALUE" is the same as "--name VALUE"; an option given again must agree with
// itself unless it is repeatable.
TEST(OptionTable, TakesEqualsFormsAndRefusesContradictoryRepeats) {
  const auto with_repeatable = [](Seen* seen) {
    std::vector<toolkit::Option> t = table(seen);
    toolkit::Option many{"--add", "X", "repeatable", [seen](const std::string& v, std::string*) {
                           seen->applied.push_back("--add=" + v);
                           return true;
                         }};
    many.repeatable = true;
    t.push_back(many);
    return t;
  };
  Seen seen;
  std::string error;
  ASSERT_TRUE(toolkit::parse_options(with_repeatable(&seen),
                                     {"--size=3", "--size", "3", "--quiet", "--quiet", "--add", "1", "--add=2", "--add", "1",
                                      "--", "--size=4"},
                                     &error))
      << error;
  EXPECT_EQ(seen.applied, (std::vector<std::string>{"--size=3", "--size=3", "--quiet=", "--quiet=", "--add=1", "--add=2",
                                                    "--add=1", "--=--size=4"}));
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--size", "3", "--size=4"}, "--size 4 contradicts --size 3 given before it"},
      {{"--size=", "--size", "1"}, "--size 1 contradicts --size  given before it"},
      {{"--quiet=yes"}, "option --quiet takes no value ('--quiet=yes')"},
      {{"--sizes=3"}, "unknown option '--sizes=3'"},
      {{"--=x"}, "unknown option '--=x'"},
  };
  for (const auto& c : cases) {
    Seen s;
    std::string e;
    EXPECT_FALSE(toolkit::parse_options(with_repeatable(&s), c.args, &e)) << c.args[0];
    EXPECT_EQ(e, c.error);
  }
}

TEST(OptionTable, NumbersAreDecimalOrHexadecimalEitherWay) {
  const struct {
    const char* text;
    bool hex;
    uint64_t max;
    std::optional<uint64_t> value;
  } cases[] = {
      {"100", false, 1000, 100},   {"100", true, 1000, 0x100},  {"0x100", false, 1000, 0x100},
      {"100h", false, 1000, 0x100}, {"100H", true, 1000, 0x100}, {"1FFFF", true, 0x1FFFF, 0x1FFFF},
      {"20000h", true, 0x1FFFF, {}}, {"", false, 10, {}},         {"h", false, 10, {}},
      {"0x", false, 10, {}},         {"-1", false, 10, {}},       {"+1", false, 10, {}},
      {" 1", false, 10, {}},         {"1 ", false, 10, {}},       {"12a", false, 1000, {}},
      {"99999999999999999999", false, ~uint64_t(0), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit::parse_unsigned(c.text, c.hex, c.max), c.value) << c.text;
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
