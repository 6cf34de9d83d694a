// A host tool's command-line options as one table: each option's spelling, the value it
// takes, its --help text and what it does. The parser and --help both read the table, so
// an option cannot be accepted without being documented, or documented as it is not taken.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace toolkit {

struct Option {
  std::string name;   // "--board"
  std::string value;  // the value's name in --help ("NAME"); "" for an option that takes none
  // For --help; '\n' starts a continuation line. An option whose help is "" is listed on one
  // line with the next one ("--no-worst, --no-memory  leave those parts out").
  std::string help;
  // Applies the option (its value, or "" for an option that takes none); false with the
  // reason in *error when the value is not one it takes.
  std::function<bool(const std::string& value, std::string* error)> apply;
  std::string alias = "";  // another spelling, not listed ("-h")
  bool rest = false;       // takes every argument after it, each passed to apply ("--")
  // Given again with another value, an option that is not repeatable is a usage error
  // naming both: the command line contradicts itself. The same value twice is one wish.
  bool repeatable = false;
};

// How a tool words the two mistakes the parser itself finds.
struct OptionWording {
  std::string (*needs_value)(const std::string& option);
  std::string (*unknown)(const std::string& argument);
};
// "option --board needs a value", "unknown option '--frobnicate'".
// A value given to an option that takes none ("--screen=yes") and a repeat with another
// value ("--board pos-72 contradicts --board standard") are worded alike by every tool.
extern const OptionWording DEFAULT_WORDING;

// Applies the arguments in order; each option's value is the argument after it, or the text
// after '=' in "--name=VALUE" (a value that starts with "-" is best given so). An
// argument that does not start with "--" goes to `operand` when the tool takes operands
// (else it is an unknown option). False with the reason on the first mistake.
bool parse_options(const std::vector<Option>& table, const std::vector<std::string>& args, std::string* error,
                   const OptionWording& wording = DEFAULT_WORDING,
                   const std::function<void(const std::string&)>& operand = nullptr);

// The --help lines of the table: "  NAME VALUE" with the help text starting at `column`
// (on the next line when the name does not leave room), continuation lines indented to it.
// A whole number as the tools take it: decimal, or hexadecimal with a 0x prefix or an h
// suffix ("0x100", "100h"); with `hex` plain digits are hexadecimal too ("100"). None when
// the text is not one or the number is above `max`.
std::optional<uint64_t> parse_unsigned(std::string text, bool hex, uint64_t max);

std::string option_help(const std::vector<Option>& table, size_t column, size_t indent = 2);

}  // namespace toolkit
