/*
 * Registers typed command-line options, each backed by heap storage whose address the caller
 * keeps. Parse walks the arguments and converts each option's text into that storage through
 * SetValue. It also records which options were given and keeps the rest as positional arguments.
 * Usage renders the registry back as help text. Registration must come before Parse, because Parse
 * rejects any name not yet in flags_, and the pointers returned at registration are how callers
 * read the parsed values.
 */
#include "core/flags.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/env.hpp"
#include "core/format.hpp"

namespace sl {

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // Each value lives in its own heap cell, so the returned pointer stays valid however much the
  // owning vector grows. Registering a name again replaces the map entry but leaves the earlier
  // cell alive.
  strings_.push_back(std::make_unique<std::string>(def));
  std::string* p = strings_.back().get();
  // An empty default gets empty default text so Usage omits "(default ...)"; a non-empty one is
  // quoted, so x shows as "x".
  flags_[name] = Flag{Kind::String, std::move(usage), def.empty() ? "" : Quote(def), p};
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  ints_.push_back(std::make_unique<int64_t>(def));
  int64_t* p = ints_.back().get();
  flags_[name] = Flag{Kind::Int, std::move(usage), def == 0 ? "" : std::to_string(def), p};
  return p;
}

Duration* FlagSet::DurationFlag(const std::string& name, Duration def, std::string usage) {
  durations_.push_back(std::make_unique<Duration>(def));
  Duration* p = durations_.back().get();
  flags_[name] = Flag{Kind::Duration, std::move(usage), def.count() == 0 ? "" : FormatDuration(def), p};
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  bools_.push_back(std::make_unique<bool>(def));
  bool* p = bools_.back().get();
  // Only a true default gets default text; false, like zero for Int and Duration, prints no
  // default.
  flags_[name] = Flag{Kind::Bool, std::move(usage), def ? "true" : "", p};
  return p;
}

Error FlagSet::SetValue(const std::string& name, Flag& f, const std::string& text) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.value) = text;
      return Error();
    case Kind::Bool: {
      auto b = env::ParseBool(text);
      if (!b) return Errorf("invalid boolean value %q for -%s: parse error", text, name);
      *static_cast<bool*>(f.value) = *b;
      return Error();
    }
    case Kind::Int: {
      errno = 0;
      char* end = nullptr;
      // Base 0 lets strtoll accept "0x10" as 16 and "010" as 8 as well as plain decimal. errno is
      // cleared first because strtoll only sets it on failure.
      long long v = std::strtoll(text.c_str(), &end, 0);
      // An empty text, or any trailing characters as in "12ab", is a parse error rather than a
      // partial value.
      if (text.empty() || *end != '\0') return Errorf("invalid value %q for flag -%s: parse error", text, name);
      if (errno == ERANGE) return Errorf("invalid value %q for flag -%s: value out of range", text, name);
      *static_cast<int64_t*>(f.value) = v;
      return Error();
    }
    case Kind::Duration: {
      auto d = ParseDuration(text);
      if (!d) return Errorf("invalid value %q for flag -%s: parse error", text, name);
      *static_cast<Duration*>(f.value) = *d;
      return Error();
    }
  }
  return Error();
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends option parsing; it and everything
    // after it become positional.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Three dashes, or a name beginning with '=' as in "-=x", is rejected as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = Sprintf("bad flag syntax: %s", a);
      return Outcome::Error;
    }
    ++i;
    std::optional<std::string> value;
    // For "-n=5" the name becomes "n" and the value "5"; an explicit value is used even for a
    // switch.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h give Outcome::Help only when no option of that name is registered.
      if (name == "help" || name == "h") return Outcome::Help;
      error_ = Sprintf("flag provided but not defined: -%s", name);
      return Outcome::Error;
    }
    Flag& f = it->second;
    // A switch with no "=value" is set true and never consumes the next argument, so "-v false"
    // leaves "false" as a positional argument.
    if (f.kind == Kind::Bool && !value) {
      value = "true";
    } else if (!value) {
      if (i >= args.size()) {
        error_ = Sprintf("flag needs an argument: -%s", name);
        return Outcome::Error;
      }
      // A non-switch option without "=" takes the following argument as its value, even if that
      // argument begins with '-'.
      value = args[i++];
    }
    if (auto err = SetValue(name, f, *value)) {
      error_ = err.Message();
      return Outcome::Error;
    }
    given_[name] = true;
  }
  positional_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  --" + name;
    switch (f.kind) {
      case Kind::String: out += " string"; break;
      case Kind::Int: out += " int"; break;
      case Kind::Duration: out += " duration"; break;
      case Kind::Bool: break;
    }
    out += "\n    \t";
    std::string usage = f.usage;
    // Each newline in the help text gets the same indent as the first line. p advances by the six
    // characters just inserted, so the inserted newline is not matched again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    out += usage;
    if (!f.defText.empty()) out += " (default " + f.defText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace sl
