#include "tools/common/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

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
  std::map<const Option*, std::string> given;  // the value each option that is not repeatable took
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (operand && a.compare(0, 2, "--") != 0) {
      operand(a);
      continue;
    }
    const size_t eq = a.compare(0, 2, "--") == 0 && a.size() > 2 ? a.find('=') : std::string::npos;
    const std::string name = eq == std::string::npos ? a : a.substr(0, eq);
    const Option* o = find(table, name);
    if (!o) {
      *error = wording.unknown(a);
      return false;
    }
    if (o->rest) {
      if (eq != std::string::npos) {
        *error = wording.unknown(a);
        return false;
      }
      for (++i; i < args.size(); ++i)
        if (!o->apply(args[i], error)) return false;
      break;
    }
    std::string value;
    if (o->value.empty()) {
      if (eq != std::string::npos) {
        *error = "option " + name + " takes no value ('" + a + "')";
        return false;
      }
    } else if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) {
        *error = wording.needs_value(a);
        return false;
      }
      value = args[++i];
    }
    if (!o->repeatable) {
      const auto before = given.find(o);
      if (before != given.end() && before->second != value) {
        *error = o->name + " " + value + " contradicts " + o->name + " " + before->second + " given before it";
        return false;
      }
      given[o] = value;
    }
    if (!o->apply(value, error)) return false;
  }
  return true;
}

std::optional<uint64_t> parse_unsigned(std::string text, bool hex, uint64_t max) {
  int base = hex ? 16 : 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text = text.substr(2);
    base = 16;
  } else if (text.size() > 1 && (text.back() == 'h' || text.back() == 'H')) {
    text.pop_back();
    base = 16;
  }
  if (text.empty() || text.size() > 20 || !std::isxdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (*end != 0 || errno != 0 || v > max) return std::nullopt;
  return uint64_t(v);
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
