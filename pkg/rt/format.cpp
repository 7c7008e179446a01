/*
 * Turns a format and its type-erased arguments into text. FormatGo hands a Printer to ParseFormat,
 * which walks the format and calls the Printer back for each literal, verb and fault. Verb loads
 * the argument into a Value, checks that the verb fits its kind and lets Print choose a formatter;
 * most formatters build their piece first and finish in Pad, while floats leave padding to fmt.
 * Faults become text in the output, and the index of the first %w argument goes back to the
 * caller, which needs it to set an error's cause.
 */
#include "pkg/rt/format.h"

#include <cstdint>
#include <string>
#include <utility>

namespace rt::detail {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Encodes r as UTF-8, with surrogates and values past U+10FFFF replaced by U+FFFD. For example,
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The rune at s[i] and its length; an invalid byte reads as U+FFFD of length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // The caller must pass i below s.size().
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  const std::pair<char32_t, size_t> bad{0xFFFD, 1};
  size_t n = 0;
  char32_t r = 0, min = 0;
  // C0 and C1 are left out because they could only encode values below 0x80 in two bytes; lead
  // bytes above F4 would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // A sequence cut off by the end of the text counts as one bad byte, and decoding resumes at the
  // byte after it.
  if (i + n > s.size()) return bad;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  // The min test refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, n};
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  // An invalid byte counts as one rune, as it does in Truncate, so width and precision measure
  // text alike.
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++count;
  return count;
}

// The first `spec.prec` runes when a precision is given (Go's precision for strings).
std::string_view Truncate(std::string_view s, const Spec& spec) {
  if (!spec.has_prec) return s;
  // i ends on a rune boundary, so no character is split: "%.2s" of "héllo" keeps "hé", which is
  // three bytes.
  size_t i = 0;
  for (int n = 0; n < spec.prec && i < s.size(); ++n) i += DecodeRune(s, i).second;
  return s.substr(0, i);
}

// Pads to the width in runes; zeros only where Go pads that verb with zeros.
void Pad(std::string& out, std::string_view text, const Spec& spec, bool zero_ok = false) {
  const size_t count = spec.has_width ? RuneCount(text) : 0;
  if (!spec.has_width || count >= static_cast<size_t>(spec.width)) {
    out.append(text);
    return;
  }
  // Cannot wrap, since the early return has handled every count that reaches the width.
  const size_t fill = static_cast<size_t>(spec.width) - count;
  if (spec.minus) {
    out.append(text);
    out.append(fill, ' ');
  } else {
    out.append(fill, zero_ok && spec.zero ? '0' : ' ');
    out.append(text);
  }
}

// Close to Unicode's graphic characters: controls, format characters (bidi overrides among
// them), separators other than the ASCII space, private use and non-characters are not.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  // The last test masks off the plane number, so it catches the final two code points of each
  // plane: 0x1FFFE & 0xFFFE is 0xFFFE.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return r <= 0x10FFFF;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested first because the quote and the backslash are printable and would otherwise go out
  // bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r) && (!ascii_only || r < 0x80)) {
    AppendRune(out, r);
    return;
  }
  // Looked up before the hex form below, which would print a newline as \x0a.
  static constexpr std::pair<char32_t, const char*> kNamed[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
      {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
  for (const auto& [c, name] : kNamed) {
    if (r == c) {
      out += name;
      return;
    }
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[r >> 4]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  const int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(r >> shift) & 0xF]);
}

// Go's strconv.Quote (double quotes) and QuoteToASCII.
std::string Quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A real U+FFFD in the text also decodes to 0xFFFD but is three bytes long. Length 1 with the
    // high bit set therefore means a bad byte, which is kept as its own value, such as \xff.
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      out.push_back(kLowerHex[static_cast<unsigned char>(s[i]) >> 4]);
      out.push_back(kLowerHex[static_cast<unsigned char>(s[i]) & 0xF]);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    // Backquoted text has no escapes, so it must not hold a backquote or a control character; tab
    // is the one control let through.
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F || r == 0xFEFF) return false;
    i += n;
  }
  return true;
}

void FmtQuoted(std::string& out, std::string_view s, const Spec& spec) {
  // Cut before quoting, so the precision counts runes of the source and cannot split an escape.
  s = Truncate(s, spec);
  // The parser moves "#" into sharp_v for %v, so %#v does not take this branch and prints double
  // quotes.
  if (spec.sharp && CanBackquote(s)) {
    Pad(out, std::string("`").append(s).append("`"), spec);
    return;
  }
  Pad(out, Quote(s, spec.plus), spec);
}

// Go's hex encoding of a string's bytes: " " separates them, "#" adds 0x (to each with " ").
void FmtHexBytes(std::string& out, std::string_view s, char32_t verb, const Spec& spec) {
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  const char x = verb == 'X' ? 'X' : 'x';
  // Here the precision counts input bytes, not runes or digits: "%.2x" of "abc" gives 6162.
  if (spec.has_prec && static_cast<size_t>(spec.prec) < s.size()) s = s.substr(0, spec.prec);
  std::string hex;
  // Five characters is the most one byte can take: a space, 0x and two digits.
  hex.reserve(s.size() * 5);
  for (size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) hex.push_back(' ');
    // "%#x" of "hi" gives 0x6869, while "%# x" gives 0x68 0x69.
    if (spec.sharp && (spec.space || i == 0)) hex.append({'0', x});
    const auto c = static_cast<unsigned char>(s[i]);
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 0xF]);
  }
  Pad(out, hex, spec, true);
}

void FmtString(std::string& out, std::string_view s, char32_t verb, const Spec& spec) {
  switch (verb) {
    case 'v':
      if (spec.sharp_v) {
        FmtQuoted(out, s, spec);
      } else {
        Pad(out, Truncate(s, spec), spec);
      }
      break;
    case 'x':
    case 'X':
      FmtHexBytes(out, s, verb, spec);
      break;
    case 'q':
      FmtQuoted(out, s, spec);
      break;
    default:  // 's', 'w'
      Pad(out, Truncate(s, spec), spec);
      break;
  }
}

// Go's fmtInteger: precision is a minimum digit count, "0" with a width pads after the sign.
void FmtInteger(std::string& out, uint64_t mag, bool neg, int base, char32_t verb,
                const Spec& spec) {
  int prec = 0;
  if (spec.has_prec) {
    prec = spec.prec;
    // An explicit precision of zero prints the value zero as no digits at all, though a width
    // still pads.
    if (prec == 0 && mag == 0) {
      Pad(out, "", spec);
      return;
    }
  } else if (spec.zero && spec.has_width) {
    // Zero padding is done as extra digits so that the sign stays in front. For "%05d" of -42 the
    // precision becomes 5, then 4 for the sign, and the result is -0042. A base prefix is not
    // subtracted, so "%#06x" of 255 gives 0x0000ff.
    prec = spec.width;
    if (neg || spec.plus || spec.space) --prec;
  }
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  std::string rev;  // built from the right
  // A do loop, so that zero still yields one digit.
  do {
    rev.push_back(digits[mag % base]);
    mag /= base;
  } while (mag != 0);
  while (static_cast<int>(rev.size()) < prec) rev.push_back('0');
  // rev is reversed at the end, so prefixes are appended backwards and the sign goes on last to
  // come out first.
  if (spec.sharp) {
    if (base == 2) rev.append("b0");
    // rev.back() is the leading digit; a number that already starts with 0 gets no second one.
    if (base == 8 && rev.back() != '0') rev.push_back('0');
    if (base == 16) rev.append({verb == 'X' ? 'X' : 'x', '0'});
  }
  if (verb == 'O') rev.append("o0");
  if (neg) {
    rev.push_back('-');
  } else if (spec.plus) {
    rev.push_back('+');
  } else if (spec.space) {
    rev.push_back(' ');
  }
  Pad(out, std::string(rev.rbegin(), rev.rend()), spec);
}

void FmtUnicode(std::string& out, uint64_t u, const Spec& spec) {
  std::string text = "U+";
  const int prec = spec.has_prec && spec.prec > 4 ? spec.prec : 4;
  std::string hex;
  // The empty test makes zero yield one digit, which the next step pads to four: 0 prints as
  // U+0000 and 0x41 as U+0041.
  for (uint64_t v = u; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kUpperHex[v & 0xF]);
  if (static_cast<int>(hex.size()) < prec) text.append(prec - hex.size(), '0');
  text += hex;
  if (spec.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
    text += " '";
    AppendRune(text, static_cast<char32_t>(u));
    text += "'";
  }
  Pad(out, text, spec);
}

void FmtIntegerVerb(std::string& out, const Value& v, char32_t verb, const Spec& spec) {
  const bool neg = v.is_signed && v.i < 0;
  // Negated as unsigned because the smallest int64_t has no positive counterpart and negating it
  // as signed would overflow.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(v.i) : v.u;
  // A negative value is huge when read as unsigned, so it too becomes U+FFFD for %c and %q.
  const char32_t rune = v.u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v.u);
  switch (verb) {
    case 'v':
      if (spec.sharp_v && !v.is_signed) {
        // The parser has cleared sharp for %v, so a copy sets it again to get the prefix: "%#v" of
        // an unsigned 255 prints 0xff.
        Spec hex = spec;
        hex.sharp = true;
        FmtInteger(out, mag, false, 16, 'x', hex);
      } else {
        FmtInteger(out, mag, neg, 10, 'd', spec);
      }
      break;
    case 'd':
      FmtInteger(out, mag, neg, 10, verb, spec);
      break;
    case 'b':
      FmtInteger(out, mag, neg, 2, verb, spec);
      break;
    case 'o':
    case 'O':
      FmtInteger(out, mag, neg, 8, verb, spec);
      break;
    case 'x':
    case 'X':
      FmtInteger(out, mag, neg, 16, verb, spec);
      break;
    case 'c': {
      std::string text;
      AppendRune(text, rune);
      Pad(out, text, spec);
      break;
    }
    case 'q': {
      std::string text = "'";
      AppendEscapedRune(text, rune, '\'', spec.plus);
      text += "'";
      Pad(out, text, spec);
      break;
    }
    case 'U':
      FmtUnicode(out, v.u, spec);
      break;
    default:
      break;
  }
}

// Translates the flags into a fmt specification and lets fmt do the padding. The pieces must be
// added in the order fmt's grammar demands: alignment, sign, "#", "0", width, precision, type. For
// example, "%+08.2f" becomes "{:+08.2f}" and prints 3.14159 as +0003.14.
void FmtFloat(std::string& out, double f, char32_t verb, const Spec& spec) {
  std::string s = "{:";
  if (spec.minus) s += '<';
  if (spec.plus) {
    s += '+';
  } else if (spec.space) {
    s += ' ';
  }
  if (spec.sharp) s += '#';
  if (spec.zero) s += '0';
  if (spec.has_width) s += std::to_string(spec.width);
  int prec = spec.has_prec ? spec.prec : -1;
  char type = 0;
  switch (verb) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      type = static_cast<char>(verb);
      if (prec < 0) prec = 6;
      break;
    case 'g':
    case 'G':
      type = static_cast<char>(verb);
      break;
    case 'x':
      type = 'a';
      break;
    case 'X':
      type = 'A';
      break;
    default:
      break;  // 'v': the shortest form
  }
  if (prec >= 0) s += "." + std::to_string(prec);
  if (type != 0) s += type;
  s += '}';
  // The specification is built at run time, so fmt::runtime is needed to pass it; an exception
  // from fmt is caught in Verb or Extra.
  out += fmt::format(fmt::runtime(s), f);
}

// Prints a value whose kind has a form for `verb`.
void Print(std::string& out, Kind kind, const Value& v, char32_t verb, const Spec& spec) {
  switch (kind) {
    case Kind::kBool:
      Pad(out, v.b ? "true" : "false", spec);
      break;
    case Kind::kChar:
      // Written as the raw byte, not through AppendRune, which would re-encode a byte of 0x80 or
      // more as two.
      if (verb == 'v' || verb == 's' || verb == 'c') {
        Pad(out, std::string(1, static_cast<char>(v.i)), spec);
      } else {
        FmtIntegerVerb(out, v, verb, spec);
      }
      break;
    case Kind::kEnumText:
      if (verb == 'v' || verb == 's') {
        FmtString(out, v.s, verb, spec);
      } else {
        FmtIntegerVerb(out, v, verb, spec);
      }
      break;
    case Kind::kInt:
    case Kind::kUint:
      FmtIntegerVerb(out, v, verb, spec);
      break;
    case Kind::kFloat:
      FmtFloat(out, v.f, verb, spec);
      break;
    case Kind::kString:
    case Kind::kError:
    case Kind::kText:
      // An empty rt::Error prints as no text, though a width still pads it.
      FmtString(out, v.nil ? std::string_view() : v.s, verb, spec);
      break;
  }
}

void AppendVerb(std::string& out, char32_t verb) {
  out += "%!";
  AppendRune(out, verb);
}

// "netaddr::Addr" as Go would name it, "netaddr.Addr".
std::string GoTypeName(std::string_view type) {
  std::string name;
  for (size_t i = 0; i < type.size(); ++i) {
    // At the last character compare sees only one character, so it cannot match or read past the
    // end.
    if (type.compare(i, 2, "::") == 0) {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(type[i]);
    }
  }
  return name;
}

// The sink of ParseFormat that prints.
class Printer {
 public:
  // args is borrowed, not copied, and must outlive the Printer.
  Printer(const FmtArg* args, int n, bool wrap) : args_(args), n_(n), wrap_(wrap) {}

  std::string out;
  int wrapped = -1;

  void Text(std::string_view s) { out.append(s); }

  // Answers the parser's "*". A failed result makes the parser report a bad width or precision; a
  // negative one is passed on, and as a width it means left alignment.
  IntArg IntAt(int i) {
    const FmtArg& a = args_[i];
    if (!IsIntegerKind(a.kind)) return {false, 0};
    Value v;
    // Loading a printable enum runs its own formatter, which may throw.
    try {
      a.load(a.p, v);
    } catch (...) {
      return {false, 0};
    }
    // Checked before the cast below, where a large unsigned value could turn negative.
    if (!v.is_signed && v.u > static_cast<uint64_t>(kMaxWidth)) return {false, 0};
    const int64_t x = v.is_signed ? v.i : static_cast<int64_t>(v.u);
    if (x > kMaxWidth || x < -kMaxWidth) return {false, 0};
    return {true, static_cast<int>(x)};
  }

  void Verb(int i, char32_t verb, const Spec& spec) {
    const FmtArg& a = args_[i];
    try {
      Value v;
      // Loaded before the fit check because the fault text shows the value too, as in
      // "%!d(string=hi)".
      a.load(a.p, v);
      if (!VerbFits(a.kind, verb, wrap_)) {
        AppendVerb(out, verb);
        out += '(';
        TypeAndValue(a, v);
        out += ')';
        return;
      }
      // Only a null C string ends here; an empty error goes on to Print.
      if (v.nil && a.kind == Kind::kString) {
        AppendVerb(out, verb);
        out += "(<nil>)";
        return;
      }
      // Recorded only after VerbFits has confirmed an rt::Error, because Errorf casts the
      // argument's pointer to one without checking. Later %w verbs print but do not replace the
      // first.
      if (verb == 'w' && wrapped < 0) wrapped = i;
      Print(out, a.kind, v, verb, spec);
    } catch (const std::exception& e) {
      Panic(verb, e.what());
    } catch (...) {
      Panic(verb, "unknown exception");
    }
  }

  void Missing(char32_t verb) {
    AppendVerb(out, verb);
    out += "(MISSING)";
  }
  void BadIndex(char32_t verb) {
    AppendVerb(out, verb);
    out += "(BADINDEX)";
  }
  void BadWidth() { out += "%!(BADWIDTH)"; }
  void BadPrec() { out += "%!(BADPREC)"; }
  void NoVerb() { out += "%!(NOVERB)"; }

  // The parser calls this only when the format used no "[n]" index.
  void Extra(int from) {
    out += "%!(EXTRA ";
    for (int i = from; i < n_; ++i) {
      if (i > from) out += ", ";
      // Each argument has its own try, so one that throws does not hide those after it.
      try {
        Value v;
        args_[i].load(args_[i].p, v);
        TypeAndValue(args_[i], v);
      } catch (const std::exception& e) {
        Panic('v', e.what());
      } catch (...) {
        Panic('v', "unknown exception");
      }
    }
    out += ')';
  }

 private:
  // "int=3", or "<nil>" for an empty error, as Go shows an argument in a fault.
  void TypeAndValue(const FmtArg& a, const Value& v) {
    if (v.nil) {
      out += "<nil>";
      return;
    }
    out += GoTypeName(a.type);
    out += '=';
    // A default Spec keeps the faulty verb's width and flags out of the fault text.
    Print(out, a.kind, v, 'v', Spec{});
  }

  void Panic(char32_t verb, std::string_view what) {
    AppendVerb(out, verb);
    out += "(PANIC=Format method: ";
    out += what;
    out += ')';
  }

  const FmtArg* args_;
  int n_;
  bool wrap_;
};

}  // namespace

// args may be null when n is 0, since no argument is then read.
std::string FormatGo(std::string_view format, const FmtArg* args, int n, bool wrap, int* wrapped) {
  Printer p(args, n, wrap);
  try {
    // A size guess of 16 bytes per argument; it sits inside the try because reserving can itself
    // run out of memory.
    p.out.reserve(format.size() + 16 * static_cast<size_t>(n));
    ParseFormat(format, n, p);
  } catch (...) {
    // Only memory can run out here (each value's own faults are printed in place); what was
    // made so far is the best text there is.
  }
  // Set after the catch, so the caller gets an index or -1 even when formatting stopped early.
  if (wrapped != nullptr) *wrapped = p.wrapped;
  // p.out is a member, not a local variable, so without the move it would be copied, and that copy
  // could throw.
  return std::move(p.out);
}

}  // namespace rt::detail
