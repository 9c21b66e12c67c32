// Sprintf with the format verbs the system's texts are written in:
// %v %s %q %d %x %X %o %b %c %t %f %e %g %w %T-less, flags "-+# 0", width and
// precision. Lists print as "[a b]", maps as "map[k:v]", nil as "<nil>",
// durations as "1m30s", errors by their message. %#v quotes strings.
//
// A type prints through a member String() or a free ToString(const T&) found
// by argument-dependent lookup.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"

namespace sl {

// Parsed form of one verb. width and prec stay -1 when absent, which callers test to tell "not
// given" from 0; verb defaults to 'v', so a default spec formats as %v.
struct FmtSpec {
  char verb = 'v';
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

namespace fmtd {

void Pad(std::string& out, std::string_view body, const FmtSpec& sp);
void FormatStr(std::string& out, std::string_view s, const FmtSpec& sp);
void FormatInt(std::string& out, int64_t v, const FmtSpec& sp);
void FormatUint(std::string& out, uint64_t v, const FmtSpec& sp);
void FormatFloat(std::string& out, double v, const FmtSpec& sp);
void FormatBool(std::string& out, bool v, const FmtSpec& sp);
void BadVerb(std::string& out, const FmtSpec& sp, std::string_view value);

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToString = requires(const T& t) {
  { ToString(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
} && requires(const T& t) { t.begin(); t.end(); };
template <class T>
concept ListLike = !StringLike<T> && !MapLike<T> && requires(const T& t) {
  t.begin();
  t.end();
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
void FormatValue(std::string& out, const T& v, const FmtSpec& sp);

// Go-syntax element type name for %#v of lists.
template <class T>
constexpr std::string_view GoTypeName() {
  // bool is tested before integral types because bool is itself integral. Every other integral
  // type maps to "int", and any non-basic element to "interface {}".
  if constexpr (StringLike<T>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return "int";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else return "interface {}";
}

template <class T>
void FormatList(std::string& out, const T& list, const FmtSpec& sp) {
  using Elem = std::decay_t<decltype(*list.begin())>;
  // %#v prints a Go-style literal such as []int{1, 2}, with each element formatted under the same
  // spec.
  if (sp.sharp && sp.verb == 'v') {
    out += "[]";
    out += GoTypeName<Elem>();
    out += "{";
    bool first = true;
    for (const auto& e : list) {
      if (!first) out += ", ";
      first = false;
      FormatValue(out, e, sp);
    }
    out += "}";
    return;
  }
  if constexpr (std::is_same_v<Elem, uint8_t>) {
    // Byte slices print as text for %s/%q and as hex for %x, like Go.
    if (sp.verb == 's' || sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X') {
      // The bytes are read as one block starting at the first element's address, so this needs a
      // container that stores them contiguously.
      FormatStr(out, std::string_view(reinterpret_cast<const char*>(&*list.begin()), list.size()), sp);
      return;
    }
  }
  out += "[";
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += " ";
    first = false;
    FormatValue(out, e, sp);
  }
  out += "]";
}

template <class T>
void FormatMap(std::string& out, const T& m, const FmtSpec& sp) {
  // Keys print sorted by their text whatever the container's own order.
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [k, v] : m) {
    std::string ks, vs;
    FormatValue(ks, k, sp);
    FormatValue(vs, v, sp);
    items.emplace_back(std::move(ks), std::move(vs));
  }
  // A std::map keeps its own key order. Any other map type is sorted by formatted key text, with
  // value text deciding ties, so an unordered map always prints in the same order.
  if constexpr (!std::is_same_v<T, std::map<typename T::key_type, typename T::mapped_type>>) {
    std::sort(items.begin(), items.end());
  }
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  out += "]";
}

template <class T>
void FormatValue(std::string& out, const T& v, const FmtSpec& sp) {
  // Branch order matters: bool comes before integral types, Error before the string and String()
  // cases, and string-like types before String(). Each type takes the first branch that fits.
  if constexpr (std::is_same_v<T, bool>) {
    FormatBool(out, v, sp);
  } else if constexpr (std::is_same_v<T, Error>) {
    // %w prints an error exactly as %v does; any other verb outside these four is reported as a
    // bad verb showing the message.
    if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'w' || sp.verb == 'q') {
      FmtSpec s2 = sp;
      if (s2.verb == 'w') s2.verb = 'v';
      FormatStr(out, v.Message(), s2);
    } else {
      BadVerb(out, sp, v.Message());
    }
  } else if constexpr (std::is_enum_v<T> && !HasToString<T>) {
    // An enum without a ToString prints as its underlying number.
    FormatInt(out, static_cast<int64_t>(v), sp);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) FormatInt(out, static_cast<int64_t>(v), sp);
    else FormatUint(out, static_cast<uint64_t>(v), sp);
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatFloat(out, static_cast<double>(v), sp);
  } else if constexpr (IsDuration<T>::value) {
    auto ns = std::chrono::duration_cast<Duration>(v);
    // Durations print as their count under d, x, o and b, and otherwise as text such as 1m30s.
    if (sp.verb == 'd' || sp.verb == 'x' || sp.verb == 'o' || sp.verb == 'b') {
      FormatInt(out, ns.count(), sp);
    } else {
      FormatStr(out, FormatDuration(ns), sp);
    }
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    // nil prints as <nil>, honouring only the width.
    FormatStr(out, "<nil>", FmtSpec{.verb = 'v', .width = sp.width});
  } else if constexpr (StringLike<T>) {
    FormatStr(out, std::string_view(v), sp);
  } else if constexpr (HasStringMethod<T>) {
    FormatStr(out, v.String(), sp);
  } else if constexpr (HasToString<T>) {
    FormatStr(out, ToString(v), sp);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    // An empty optional or null pointer prints <nil>; otherwise the pointee is formatted with the
    // same spec.
    if (!v) {
      FormatStr(out, "<nil>", FmtSpec{.verb = 'v', .width = sp.width});
    } else {
      FormatValue(out, *v, sp);
    }
  } else if constexpr (IsPair<T>::value) {
    out += "{";
    FormatValue(out, v.first, sp);
    out += " ";
    FormatValue(out, v.second, sp);
    out += "}";
  } else if constexpr (MapLike<T>) {
    FormatMap(out, v, sp);
  } else if constexpr (ListLike<T>) {
    FormatList(out, v, sp);
  } else {
    // sizeof(T) is never 0, but because the condition depends on T the assertion fires only when
    // this branch is instantiated. That turns an unsupported type into a compile error carrying
    // this message.
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it String() or ToString()");
  }
}

// Type-erased argument: p points at the caller's object and fn casts it back. An Arg is therefore
// usable only while the Sprintf or Errorf call that built it is running.
struct Arg {
  const void* p;
  void (*fn)(std::string&, const void*, const FmtSpec&);
  const Error* err;  // set when the argument is an Error (for %w)
};

template <class T>
Arg MakeArg(const T& v) {
  const Error* e = nullptr;
  if constexpr (std::is_same_v<T, Error>) e = &v;
  // The lambda captures nothing, so it converts to the plain function pointer that Arg holds.
  return Arg{&v, [](std::string& out, const void* p, const FmtSpec& sp) { FormatValue(out, *static_cast<const T*>(p), sp); },
             e};
}

// Formats; records the indexes of arguments consumed by %w when wrapped is set.
std::string Format(std::string_view f, std::span<const Arg> args, std::vector<size_t>* wrapped);

}  // namespace fmtd

// Go's strconv.Quote.
std::string Quote(std::string_view s);

template <class... A>
std::string Sprintf(std::string_view f, const A&... args) {
  // The trailing null Arg keeps the array non-empty when there are no arguments, since C++ forbids
  // zero-length arrays; the span's length leaves it out.
  const fmtd::Arg list[] = {fmtd::MakeArg(args)..., fmtd::Arg{nullptr, nullptr, nullptr}};
  return fmtd::Format(f, std::span<const fmtd::Arg>(list, sizeof...(A)), nullptr);
}

// An error whose text is formatted; %w arguments stay reachable through
// Is/As.
template <class... A>
Error Errorf(std::string_view f, const A&... args) {
  const fmtd::Arg list[] = {fmtd::MakeArg(args)..., fmtd::Arg{nullptr, nullptr, nullptr}};
  std::vector<size_t> wrapped;
  std::string msg = fmtd::Format(f, std::span<const fmtd::Arg>(list, sizeof...(A)), &wrapped);
  std::vector<Error> inner;
  // wrapped holds only indexes whose err is non-null, so every dereference here reaches an Error.
  // The message and these errors together form the returned Error.
  for (size_t i : wrapped) inner.push_back(*list[i].err);
  return WrapError(std::move(msg), std::move(inner));
}

}  // namespace sl
