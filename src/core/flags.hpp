// Command-line options: "-name value", "-name=value", "--name" forms, a
// switch given alone or as -name=true; parsing stops at the first argument
// that is not an option (or after "--").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/result.hpp"

namespace sl {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each returns a pointer to the value, which holds the default until Parse.
  std::string* String(const std::string& name, std::string def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  Duration* DurationFlag(const std::string& name, Duration def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // On Error, error() holds the message.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& positional() const { return positional_; }
  // Whether the option was given on the command line.
  bool Set(const std::string& name) const { return given_.count(name) > 0; }

  // Every option, sorted by name, with its help text and non-zero default.
  std::string Usage() const;

 private:
  enum class Kind { String, Int, Duration, Bool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;
    void* value;
  };
  Error SetValue(const std::string& name, Flag& f, const std::string& text);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<Duration>> durations_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::map<std::string, bool> given_;
  std::vector<std::string> positional_;
  std::string error_;
};

}  // namespace sl
