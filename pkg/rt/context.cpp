#include "pkg/rt/context.h"

#include <mutex>
#include <vector>

#include "pkg/rt/timer.h"

namespace rt {

const Error& ErrCanceled() {
  static const Error e = NewError("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

namespace detail {

// A node of the context tree. Only cancelable nodes have their own done channel; a value node
// forwards to its nearest cancelable ancestor (`owner`).
struct CtxState {
  std::shared_ptr<CtxState> parent;
  std::shared_ptr<CtxState> owner_ref;
  bool cancelable = false;
  std::optional<Chan<Empty>> done;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  Error err;
  std::vector<std::weak_ptr<CtxState>> children;
  Timer timer;
};

namespace {
const Chan<Empty>& NeverDone() {
  static const Chan<Empty> c;
  return c;
}

void CancelNode(const std::shared_ptr<CtxState>& s, const Error& why) {
  std::vector<std::weak_ptr<CtxState>> children;
  Timer timer;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    s->err = why;
    children.swap(s->children);
    timer = s->timer;
  }
  timer.Stop();
  s->done->Close();
  for (auto& w : children) {
    if (auto c = w.lock()) CancelNode(c, why);
  }
}

// The nearest cancelable ancestor-or-self of a context handle (nullptr for the root).
std::shared_ptr<CtxState> OwnerOf(const std::shared_ptr<CtxState>& s) {
  if (!s) return nullptr;
  return s->cancelable ? s : s->owner_ref;
}
}  // namespace
}  // namespace detail

Chan<Empty> Context::Done() const {
  auto o = detail::OwnerOf(s_);
  return o ? *o->done : detail::NeverDone();
}

Error Context::Err() const {
  auto o = detail::OwnerOf(s_);
  if (!o) return {};
  std::lock_guard lk(o->mu);
  return o->err;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  auto o = detail::OwnerOf(s_);
  if (!o) return std::nullopt;
  return o->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  bool done = false;
  Select().Done(*this, [&] { done = true; }).After(d, [] {}).Wait();
  return done;
}

std::shared_ptr<const void> Context::ValueOf(const void* key) const {
  for (auto* n = s_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, std::chrono::steady_clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point t) {
  auto s = std::make_shared<detail::CtxState>();
  s->parent = parent.s_;
  s->cancelable = true;
  s->done.emplace();
  auto parent_owner = detail::OwnerOf(parent.s_);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (t != std::chrono::steady_clock::time_point::max()) deadline = t;
  if (parent_owner && parent_owner->deadline &&
      (!deadline || *parent_owner->deadline <= *deadline)) {
    // The parent ends first: the child ends through it, with the parent's reason.
    s->deadline = parent_owner->deadline;
    deadline.reset();
  } else {
    s->deadline = deadline;
  }

  if (parent_owner) {
    Error parent_err;
    {
      std::lock_guard lk(parent_owner->mu);
      parent_err = parent_owner->err;
      if (!parent_err) {
        auto& ch = parent_owner->children;
        // Drop registrations of children that are gone so long-lived parents do not grow.
        std::erase_if(ch, [](const std::weak_ptr<detail::CtxState>& w) { return w.expired(); });
        ch.push_back(s);
      }
    }
    if (parent_err) detail::CancelNode(s, parent_err);
  }

  // Once registered with its parent, the node may be canceled from another thread at any moment:
  // its error and timer are only touched under its lock.
  auto canceled = [&s] {
    std::lock_guard lk(s->mu);
    return static_cast<bool>(s->err);
  };
  if (deadline && !canceled()) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      detail::CancelNode(s, ErrDeadlineExceeded());
    } else {
      std::weak_ptr<detail::CtxState> weak = s;
      auto timer = SystemClock().AfterFunc(left, [weak] {
        if (auto st = weak.lock()) detail::CancelNode(st, ErrDeadlineExceeded());
      });
      bool keep;
      {
        std::lock_guard lk(s->mu);
        keep = !s->err;
        if (keep) s->timer = timer;
      }
      // Canceled meanwhile: nobody else would stop it.
      if (!keep) timer.Stop();
    }
  }

  std::weak_ptr<detail::CtxState> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) detail::CancelNode(st, ErrCanceled());
  };
  return {Context(s), cancel};
}

Context WithValueKey(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto s = std::make_shared<detail::CtxState>();
  s->parent = parent.s_;
  s->owner_ref = detail::OwnerOf(parent.s_);
  s->key = key;
  s->value = std::move(v);
  return Context(s);
}

Error SleepCtx(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace rt
