/*
 * Builds immutable error nodes, links them through their causes and searches the resulting chains.
 * New errors allocate a Node, and Is follows the cause links from the outermost node inwards.
 * OsError stores the errno as a payload, which Errno finds again through As.
 */
#include "pkg/rt/error.h"

#include <cctype>
#include <cstring>

namespace rt {

const std::string& Error::text() const {
  // Static because text returns a reference, which must stay valid even when there is no node.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const { return node_ ? node_->cause : Error(); }

Error Error::Make(std::string text, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(cause), nullptr}));
}

Error NewError(std::string text) { return Error::Make(std::move(text)); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; the loop visits non-null nodes and could not match
  // it.
  if (!target) return !err;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool IsAny(const Error& err, std::initializer_list<Error> targets) {
  for (const auto& t : targets) {
    if (Is(err, t)) return true;
  }
  return false;
}

namespace {
struct OsErrno {
  int value;
};
}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  const char* s = strerror_r(errnum, buf, sizeof buf);
  // Copied because s may point into buf, which dies on return.
  std::string text(s);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  return Error::WithPayload(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), OsErrno{errnum});
}

Error OsError(std::string_view op, int errnum) {
  return Error::WithPayload(fmt::format("{}: {}", op, ErrnoText(errnum)), OsErrno{errnum});
}

int Errno(const Error& err) {
  const auto* e = As<OsErrno>(err);
  return e ? e->value : 0;
}

namespace detail {
const std::string& ErrorText(const Error& e) { return e.text(); }
bool ErrorEmpty(const Error& e) { return !e; }
}  // namespace detail

}  // namespace rt
