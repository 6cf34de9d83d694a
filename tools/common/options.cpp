#include "tools/common/options.h"

namespace toolkit {

namespace {

std::string needs_value(const std::string& option) { return "option " + option + " needs a value"; }
std::string unknown(const std::string& argument) { return "unknown option '" + argument + "'"; }

const Option* find(const std::vector<Option>& table, const std::string& argument) {
  for (const Option& o : table)
    if (argument == o.name || (!o.alias.empty() && argument == o.alias)) return &o;
  return nullptr;
}

}  // namespace

const OptionWording DEFAULT_WORDING{needs_value, unknown};

bool parse_options(const std::vector<Option>& table, const std::vector<std::string>& args, std::string* error,
                   const OptionWording& wording, const std::function<void(const std::string&)>& operand) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (operand && a.compare(0, 2, "--") != 0) {
      operand(a);
      continue;
    }
    const Option* o = find(table, a);
    if (!o) {
      *error = wording.unknown(a);
      return false;
    }
    if (o->rest) {
      for (++i; i < args.size(); ++i)
        if (!o->apply(args[i], error)) return false;
      break;
    }
    std::string value;
    if (!o->value.empty()) {
      if (i + 1 >= args.size()) {
        *error = wording.needs_value(a);
        return false;
      }
      value = args[++i];
    }
    if (!o->apply(value, error)) return false;
  }
  return true;
}

std::string option_help(const std::vector<Option>& table, size_t column, size_t indent) {
  std::string out, left;
  for (const Option& o : table) {
    left += (left.empty() ? std::string(indent, ' ') : ", ") + o.name + (o.value.empty() ? "" : " " + o.value);
    if (o.help.empty()) continue;  // listed with the next one
    out += left;
    if (left.size() + 1 > column) out += "\n" + std::string(column, ' ');
    else out += std::string(column - left.size(), ' ');
    for (char c : o.help) out += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
    out += "\n";
    left.clear();
  }
  if (!left.empty()) out += left + "\n";
  return out;
}

}  // namespace toolkit
