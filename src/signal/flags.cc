#include "signal/flags.h"

#include <algorithm>

namespace kv {

void FlagSet::stringFlag(std::string name, std::string* value, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), *value, false, [value](const std::string& v) {
                      *value = v;
                      return true;
                    }});
}

void FlagSet::boolFlag(std::string name, bool* value, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), *value ? "true" : "false", true, [value](const std::string& v) {
                      static const std::vector<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
                      static const std::vector<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
                      if (std::find(yes.begin(), yes.end(), v) != yes.end()) *value = true;
                      else if (std::find(no.begin(), no.end(), v) != no.end()) *value = false;
                      else return false;
                      return true;
                    }});
}

namespace {

// A non-negative integer the way Go's flag package reads a uint: base prefixes, "_" between digits.
bool parseUnsigned(std::string s, std::uint64_t& out) {
  unsigned base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.erase(0, 2);
    } else {
      base = 8;
      s.erase(0, 1);
    }
    prefixed = true;
  }
  // Underscores may stand between digits, and right after a base prefix.
  if (!s.empty() && (s.back() == '_' || (!prefixed && s.front() == '_'))) return false;
  if (s.find("__") != std::string::npos) return false;
  std::erase(s, '_');
  if (s.empty()) {  // "0" alone
    out = 0;
    return prefixed && base == 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

}  // namespace

void FlagSet::uintFlag(std::string name, std::uint64_t* value, std::string usage) {
  Flag f{std::move(name), std::move(usage), *value ? std::to_string(*value) : "", false, [value](const std::string& v) {
           return parseUnsigned(v, *value);
         }};
  f.typeName = "uint";
  flags_.push_back(std::move(f));
}

bool FlagSet::given(const std::string& name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
  given_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Result::error;
    }
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto flag = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags_.end()) {
      if (name == "help" || name == "h") return Result::help;
      error_ = "flag provided but not defined: -" + name;
      return Result::error;
    }
    if (flag->isBool) {
      if (!hasValue) value = "true";
      if (!flag->set(value)) {
        error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Result::error;
      }
      given_.push_back(name);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Result::error;
      }
      value = args[++i];
    }
    if (!flag->set(value)) {
      error_ = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
      return Result::error;
    }
    given_.push_back(name);
  }
  return Result::ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  auto sorted = flags_;
  std::sort(sorted.begin(), sorted.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  for (const auto& f : sorted) {
    out += "  -" + f.name;
    if (!f.isBool) out += " " + f.typeName;
    out += "\n    \t" + f.usage;
    if (f.isBool ? f.defaultText != "false" : !f.defaultText.empty())
      out += f.typeName == "string" && !f.isBool ? " (default \"" + f.defaultText + "\")"
                                                 : " (default " + f.defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace kv
