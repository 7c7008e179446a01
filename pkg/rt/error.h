// Errors as values.
//
// An `Error` is either empty (no error) or a shared, immutable node: its text, an optional wrapped
// cause, and an optional typed payload. Fixed error values ("sentinels") are made once with
// `NewError` and recognised by identity through any number of wrappings with `Is`; payloads such
// as the controller's error reply are found with `As<T>`.
//
// `Errorf` takes the system's printf-style texts as they stand (format.h): "%w" prints the wrapped
// error's text and makes it the cause; "%v" prints any value in its default form.
//
// Thread-safety: an Error is immutable and may be copied and read from any thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

#include <tl/expected.hpp>

#include "pkg/rt/format.h"

namespace rt {

class Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, cause included ("" for no error).
  const std::string& text() const;
  // The wrapped cause, or an empty Error.
  Error cause() const;

  // Same error value (identity, not text).
  bool same(const Error& other) const { return node_ == other.node_; }

  // A new error with a typed payload attached; `As<T>` finds it through wrapping.
  template <typename T>
  static Error WithPayload(std::string text, T payload, Error cause = {});

  static Error Make(std::string text, Error cause = {});

 private:
  struct PayloadBase {
    virtual ~PayloadBase() = default;
    virtual std::type_index type() const = 0;
    virtual const void* get() const = 0;
  };
  template <typename T>
  struct Payload final : PayloadBase {
    explicit Payload(T v) : value(std::move(v)) {}
    std::type_index type() const override { return typeid(T); }
    const void* get() const override { return &value; }
    T value;
  };
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  template <typename T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  Error cause;
  std::shared_ptr<const PayloadBase> payload;
};

template <typename T>
Error Error::WithPayload(std::string text, T payload, Error cause) {
  auto holder = std::make_shared<Payload<T>>(std::move(payload));
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(cause), std::move(holder)}));
}

// A fixed error value with its own identity. Make each one once (a function-local static or a
// namespace-scope const) and compare with `Is`.
Error NewError(std::string text);

// True when `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->payload && n->payload->type() == typeid(T)) {
      return static_cast<const T*>(n->payload->get());
    }
  }
  return nullptr;
}

// True when `err` is any of the targets (the system's ErrorsIsAny).
bool IsAny(const Error& err, std::initializer_list<Error> targets);

// A format for Errorf: a FormatString in which %w prints an rt::Error and makes it the cause.
template <typename... Args>
using ErrorFormat = detail::CheckedFormat<true, std::type_identity_t<Args>...>;

// A new error from a format (see format.h); the error printed by the first %w becomes the cause.
template <typename... Args>
Error Errorf(ErrorFormat<Args...> format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error::Make(detail::FormatGo(format.get(), nullptr, 0, true));
  } else {
    const detail::FmtArg list[] = {detail::MakeArg(args)...};
    int wrapped = -1;
    std::string text =
        detail::FormatGo(format.get(), list, static_cast<int>(sizeof...(Args)), true, &wrapped);
    Error cause = wrapped >= 0 ? *static_cast<const Error*>(list[wrapped].p) : Error();
    return Error::Make(std::move(text), std::move(cause));
  }
}

// An operating-system failure in the form "op path: reason" (reason lower-case, as strerror
// gives it with its first letter lowered). The errno is kept as a payload (`Errno`).
Error OsError(std::string_view op, std::string_view path, int errnum);
// "op: reason" for calls without a path.
Error OsError(std::string_view op, int errnum);
// The errno of the first OsError in the chain, or 0.
int Errno(const Error& err);
// strerror's text with its first letter lowered ("no such file or directory").
std::string ErrnoText(int errnum);

// A value or an error. Constructible from an Error so that `return err;` works.
template <typename T>
class Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result(Error err) : Base(tl::unexpect, std::move(err)) {}  // NOLINT: implicit by design
  Result(const Base& b) : Base(b) {}                         // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}                   // NOLINT

  // The error, or an empty Error when this holds a value.
  Error err() const { return this->has_value() ? Error() : this->error(); }
};

}  // namespace rt

template <>
struct fmt::formatter<rt::Error> : fmt::formatter<std::string> {
  auto format(const rt::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
