#pragma once
// Command-line options in the Go "flag" style: -name value, -name=value, --name, boolean flags without a
// value, "--" or the first non-option argument ends the options, -h / -help ask for the summary.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void stringFlag(std::string name, std::string* value, std::string usage);
  void boolFlag(std::string name, bool* value, std::string usage);
  // A non-negative integer in decimal, or with a 0x, 0o or 0b prefix (a lone leading 0 means octal).
  void uintFlag(std::string name, std::uint64_t* value, std::string usage);

  enum class Result { ok, help, error };
  // Parses args (without the program name). On error, error() holds the parser's message.
  Result parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string usage() const;
  // Whether the last parse set the option (its value may still equal the default).
  bool given(const std::string& name) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    bool isBool = false;
    std::function<bool(const std::string&)> set;
    std::string typeName = "string";  // shown after the name in the summary
  };
  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> given_;
  std::string error_;
};

}  // namespace kv
