// printf-style formatting in the system's dialect (Go's fmt verbs) that never throws.
//
// Verbs: %v, the value's default form, for every type; %t for bool; %d %b %o %O %x %X %c %q %U for
// integers; %e %E %f %F %g %G %x %X for floating point; %s %q %x %X for strings, rt::Error and any
// type fmt can print; %w (rt::Errorf only) for an rt::Error. Flags "#0+- ", width and precision
// mean what they mean in Go; "*" takes a width or precision from an integer argument and "[n]"
// picks the n-th argument. "%%" is a percent sign.
//
// A format that does not fit its arguments prints the fault in place, as Go does:
//   "%!d(string=hi)"    a verb that the argument's type has no form for
//   "%!d(MISSING)"      no argument left for a verb
//   "%!(EXTRA int=3)"   arguments that no verb used
//   "%!(NOVERB)"        a "%" that ends the format
//   "%!d(BADINDEX)", "%!(BADWIDTH)", "%!(BADPREC)"   a bad "[n]", or a "*" without an integer
// A constant format is checked against its argument types at compile time, so these faults are
// compile errors there; a format made at run time is passed as `rt::RuntimeFormat(text)` and its
// faults show in the text. Either way nothing throws: a value whose own formatter throws prints
// "%!v(PANIC=Format method: ...)".
//
// Thread-safety: plain functions of their arguments.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace rt {

class Error;

namespace detail {

// What a verb can print is decided by the argument's kind alone, so that the compile-time check
// and the printer agree.
enum class Kind : unsigned char {
  kBool,
  kInt,
  kUint,
  kChar,  // char: its character for %v %s %c, its code for the integer verbs
  kFloat,
  kString,    // anything that converts to std::string_view
  kError,     // rt::Error
  kText,      // any other type fmt can print: its text
  kEnumText,  // an enum fmt can print: its text for %v %s, its value for the integer verbs
};

constexpr bool IsIntegerKind(Kind k) {
  return k == Kind::kInt || k == Kind::kUint || k == Kind::kChar || k == Kind::kEnumText;
}

// Whether `verb` has a form for `kind`; %w only in an error's format (`wrap`) and only for errors.
constexpr bool VerbFits(Kind kind, char32_t verb, bool wrap) {
  if (verb == 'w') return wrap && kind == Kind::kError;
  std::string_view verbs;
  switch (kind) {
    case Kind::kBool:
      verbs = "tv";
      break;
    case Kind::kInt:
    case Kind::kUint:
      verbs = "vdboOxXcqU";
      break;
    case Kind::kChar:
    case Kind::kEnumText:
      verbs = "vsdboOxXcqU";
      break;
    case Kind::kFloat:
      verbs = "veEfFgGxX";
      break;
    case Kind::kString:
    case Kind::kError:
    case Kind::kText:
      verbs = "vsxXq";
      break;
  }
  return verb < 0x80 && verbs.find(static_cast<char>(verb)) != std::string_view::npos;
}

template <typename T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_same_v<T, char>) {
    return Kind::kChar;
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? Kind::kInt : Kind::kUint;
  } else if constexpr (std::is_floating_point_v<T>) {
    return Kind::kFloat;
  } else if constexpr (std::is_same_v<T, Error>) {
    return Kind::kError;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Kind::kString;
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (fmt::is_formattable<T>::value) return Kind::kEnumText;
    return std::is_signed_v<std::underlying_type_t<T>> ? Kind::kInt : Kind::kUint;
  } else {
    return Kind::kText;
  }
}

// The type's name for fault texts: Go's names for the basic types, else the C++ name (printed
// with "." for "::", as Go names a package's type).
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char>) {
    return std::is_same_v<T, bool> ? "bool" : "char";
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) {
    return std::is_same_v<T, int> ? "int" : "uint";
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view kSigned[] = {"int8", "int16", "", "int32", "", "", "", "int64"};
    constexpr std::string_view kUnsigned[] = {"uint8", "uint16", "", "uint32",
                                              "",      "",       "", "uint64"};
    return std::is_signed_v<T> ? kSigned[sizeof(T) - 1] : kUnsigned[sizeof(T) - 1];
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    return std::is_same_v<T, double> ? "float64" : "float32";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "rt.Error";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "string";
  } else {
    // "... TypeName() [with T = netaddr::Addr; std::string_view = ...]"
    std::string_view p = __PRETTY_FUNCTION__;
    size_t start = p.find("T = ") + 4;
    size_t end = p.find_first_of(";]", start);
    return p.substr(start, end - start);
  }
}

// One parsed verb's flags, width and precision.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool plus_v = false, sharp_v = false;  // "+" and "#" met with %v
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
};

struct IntArg {
  bool ok;
  int value;
};

// Widths and precisions beyond this are refused, as Go does, rather than allocated.
constexpr int kMaxWidth = 1'000'000;

// Walks a format the way Go's fmt does and reports each piece to `sink`:
//   Text(string_view), Verb(arg index, verb, Spec), IntAt(arg index) -> IntArg,
//   Missing(verb), BadIndex(verb), BadWidth(), BadPrec(), NoVerb(), Extra(first unused index).
// The compile-time check and the printer are two sinks of this one walk.
template <typename Sink>
constexpr void ParseFormat(std::string_view f, int nargs, Sink& sink) {
  const size_t end = f.size();
  int arg = 0;
  bool reordered = false;
  bool good_arg = true;
  // A decimal number at `i`; false (and `i` at the end) when absent or beyond kMaxWidth.
  auto number = [&](size_t& i, int& out) {
    bool found = false;
    out = 0;
    while (i < end && f[i] >= '0' && f[i] <= '9') {
      if (out > kMaxWidth) {
        out = 0;
        i = end;
        return false;
      }
      out = out * 10 + (f[i] - '0');
      found = true;
      ++i;
    }
    return found;
  };
  // An argument index "[n]" at `i`: true when one was read, even one out of range.
  auto index = [&](size_t& i) {
    if (i >= end || f[i] != '[') return false;
    reordered = true;
    size_t close = end - i < 3 ? std::string_view::npos : f.find(']', i + 1);
    if (close == std::string_view::npos) {
      good_arg = false;
      ++i;
      return false;
    }
    size_t j = i + 1;
    int n = 0;
    bool ok = number(j, n) && j == close;
    if (ok && n >= 1 && n <= nargs) {
      arg = n - 1;
    } else {
      good_arg = false;
    }
    i = close + 1;
    return ok;
  };
  auto from_arg = [&](int& out) {
    IntArg v{false, 0};
    if (arg < nargs) {
      v = sink.IntAt(arg);
      ++arg;
    }
    out = v.value;
    return v.ok;
  };

  size_t i = 0;
  while (i < end) {
    good_arg = true;
    size_t last = i;
    while (i < end && f[i] != '%') ++i;
    if (i > last) sink.Text(f.substr(last, i - last));
    if (i >= end) break;
    ++i;

    Spec spec;
    for (; i < end; ++i) {
      char c = f[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;  // zeros pad on the left only
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }

    bool after_index = index(i);
    if (i < end && f[i] == '*') {
      ++i;
      spec.has_width = from_arg(spec.width);
      if (!spec.has_width) sink.BadWidth();
      if (spec.width < 0) {
        spec.width = -spec.width;
        spec.minus = true;
        spec.zero = false;
      }
      after_index = false;
    } else {
      spec.has_width = number(i, spec.width);
      if (after_index && spec.has_width) good_arg = false;  // "%[3]2d"
    }

    if (i + 1 < end && f[i] == '.') {
      ++i;
      if (after_index) good_arg = false;  // "%[3].2d"
      after_index = index(i);
      if (i < end && f[i] == '*') {
        ++i;
        spec.has_prec = from_arg(spec.prec);
        if (spec.prec < 0) {
          spec.prec = 0;
          spec.has_prec = false;
        }
        if (!spec.has_prec) sink.BadPrec();
        after_index = false;
      } else {
        spec.has_prec = number(i, spec.prec);
        if (!spec.has_prec) {
          spec.prec = 0;
          spec.has_prec = true;
        }
      }
    }

    if (!after_index) after_index = index(i);

    if (i >= end) {
      sink.NoVerb();
      break;
    }

    // The verb is one character, which may be a multi-byte UTF-8 sequence.
    char32_t verb = static_cast<unsigned char>(f[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      size_t n = verb >= 0xF0 ? 4 : verb >= 0xE0 ? 3 : verb >= 0xC0 ? 2 : 1;
      if (n > 1 && i + n <= end) {
        verb &= 0x3F >> (n - 1);
        for (size_t k = 1; k < n; ++k)
          verb = (verb << 6) | (static_cast<unsigned char>(f[i + k]) & 0x3F);
        size = n;
      } else {
        verb = 0xFFFD;
      }
    }
    i += size;

    if (verb == '%') {
      sink.Text("%");  // takes no argument and ignores width and precision
    } else if (!good_arg) {
      sink.BadIndex(verb);
    } else if (arg >= nargs) {
      sink.Missing(verb);
    } else {
      if (verb == 'v' || verb == 'w') {
        spec.sharp_v = spec.sharp;
        spec.sharp = false;
        spec.plus_v = spec.plus;
        spec.plus = false;
      }
      sink.Verb(arg, verb, spec);
      ++arg;
    }
  }
  // Arguments taken out of order may be left unused on purpose.
  if (!reordered && arg < nargs) sink.Extra(arg);
}

// Never defined: the compile-time check calls one of these to fail, and the compiler names it.
void format_verb_does_not_fit_argument_type();
void format_has_more_verbs_than_arguments();
void format_has_more_arguments_than_verbs();
void format_ends_in_a_lone_percent();
void format_argument_index_out_of_range();
void format_star_needs_an_integer_argument();

template <bool Wrap, typename... Args>
struct CheckSink {
  static constexpr Kind kinds[] = {KindOf<Args>()..., Kind::kBool};
  constexpr void Text(std::string_view) {}
  constexpr IntArg IntAt(int i) { return {IsIntegerKind(kinds[i]), 0}; }
  constexpr void Verb(int i, char32_t verb, const Spec&) {
    if (!VerbFits(kinds[i], verb, Wrap)) format_verb_does_not_fit_argument_type();
  }
  constexpr void Missing(char32_t) { format_has_more_verbs_than_arguments(); }
  constexpr void BadIndex(char32_t) { format_argument_index_out_of_range(); }
  constexpr void BadWidth() { format_star_needs_an_integer_argument(); }
  constexpr void BadPrec() { format_star_needs_an_integer_argument(); }
  constexpr void NoVerb() { format_ends_in_a_lone_percent(); }
  constexpr void Extra(int) { format_has_more_arguments_than_verbs(); }
};

struct RuntimeText {
  std::string_view text;
};

// A format checked against `Args` when it is a constant; see rt::FormatString.
template <bool Wrap, typename... Args>
class CheckedFormat {
 public:
  template <typename S,
            typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  consteval CheckedFormat(const S& s) : text_(s) {  // NOLINT: implicit, as a format is written
    CheckSink<Wrap, Args...> sink;
    ParseFormat(text_, static_cast<int>(sizeof...(Args)), sink);
  }
  CheckedFormat(RuntimeText r) : text_(r.text) {}  // NOLINT
  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

// One argument, erased to its kind and a loader that turns it into a Value when a verb meets it.
struct Value {
  bool nil = false;  // an empty rt::Error or a null C string
  bool b = false;
  bool is_signed = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;  // the text of strings, errors and printable types
  std::string owned;   // what `s` refers to when the text had to be made
};

struct FmtArg {
  const void* p;
  Kind kind;
  std::string_view type;
  void (*load)(const void* p, Value& out);
};

const std::string& ErrorText(const Error& e);
bool ErrorEmpty(const Error& e);

template <typename T>
void LoadValue(const void* p, Value& out) {
  const T& v = *static_cast<const T*>(p);
  constexpr Kind kind = KindOf<T>();
  if constexpr (kind == Kind::kBool) {
    out.b = v;
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    out.is_signed = std::is_signed_v<U>;
    out.i = static_cast<int64_t>(static_cast<U>(v));
    out.u = static_cast<uint64_t>(static_cast<U>(v));
    if constexpr (kind == Kind::kEnumText) {
      out.owned = fmt::format("{}", v);
      out.s = out.owned;
    }
  } else if constexpr (std::is_integral_v<T>) {
    out.is_signed = std::is_signed_v<T>;
    out.i = static_cast<int64_t>(v);
    out.u = static_cast<uint64_t>(v);
  } else if constexpr (kind == Kind::kFloat) {
    out.f = static_cast<double>(v);
  } else if constexpr (kind == Kind::kError) {
    out.nil = ErrorEmpty(v);
    out.s = ErrorText(v);
  } else if constexpr (kind == Kind::kString) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out.nil = true;
        return;
      }
    }
    out.s = std::string_view(v);
  } else {
    out.owned = fmt::format("{}", v);
    out.s = out.owned;
  }
}

template <typename T>
FmtArg MakeArg(const T& v) {
  return FmtArg{static_cast<const void*>(&v), KindOf<T>(), TypeName<T>(), &LoadValue<T>};
}

// Prints `format` with `args`; never throws. With `wrap`, %w is a verb for errors and
// `*wrapped` receives the index of the first argument it printed (else -1).
std::string FormatGo(std::string_view format, const FmtArg* args, int n, bool wrap = false,
                     int* wrapped = nullptr);

}  // namespace detail

// A format for Sprintf (and the loggers) with these argument types; see the top of this file.
template <typename... Args>
using FormatString = detail::CheckedFormat<false, std::type_identity_t<Args>...>;

// A format made at run time: checked only as it prints.
inline detail::RuntimeText RuntimeFormat(std::string_view text) { return {text}; }

template <typename... Args>
std::string Sprintf(FormatString<Args...> format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::FormatGo(format.get(), nullptr, 0);
  } else {
    const detail::FmtArg list[] = {detail::MakeArg(args)...};
    return detail::FormatGo(format.get(), list, static_cast<int>(sizeof...(Args)));
  }
}

}  // namespace rt
