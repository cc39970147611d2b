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

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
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
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Result::error;
      }
      value = args[++i];
    }
    flag->set(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Result::ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  auto sorted = flags_;
  std::sort(sorted.begin(), sorted.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  for (const auto& f : sorted) {
    out += "  -" + f.name;
    if (!f.isBool) out += " string";
    out += "\n    \t" + f.usage;
    if (f.isBool ? f.defaultText != "false" : !f.defaultText.empty())
      out += f.isBool ? " (default " + f.defaultText + ")" : " (default \"" + f.defaultText + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace kv
