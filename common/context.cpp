/*
 * Derived contexts form a chain of states that are not modified once wrapped in a Context. Each
 * new state copies the token and effective deadline and points at its parent, so cancellation and
 * deadline checks read one state while value lookup walks the chain. A CancelSource gives its
 * state a token of its own and forwards the parent's stop request to it through a callback.
 */
#include "common/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace dovretan {

struct Context::State {
  std::shared_ptr<const State> parent;  // for value lookup
  std::stop_token token;
  std::optional<SteadyTime> deadline;
  bool has_value = false;
  std::string key;
  std::any value;
};

Context Context::Background() {
  // The default token has no stop state, so it never reports a stop and a CancelSource under it
  // registers no callback.
  static const auto kBackground = std::make_shared<const State>();
  return Context(kBackground);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->token = state_->token;
  // A child can only tighten the limit: with 5 s left here, asking for 10 s keeps 5 s.
  s->deadline = state_->deadline ? std::min(*state_->deadline, deadline) : deadline;
  return Context(std::move(s));
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

Context Context::WithValue(const std::string& key, std::any value) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->token = state_->token;
  s->deadline = state_->deadline;
  s->has_value = true;
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

bool Context::Cancelled() const { return state_->token.stop_requested(); }

bool Context::Done() const {
  if (Cancelled()) return true;
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

void Context::ThrowIfDone() const {
  // Tested first, so a context both cancelled and expired reports Cancelled.
  if (Cancelled()) throw Error::Cancelled();
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    throw Error::DeadlineExceeded();
  }
}

std::optional<Context::SteadyTime> Context::Deadline() const { return state_->deadline; }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                  std::chrono::nanoseconds(0));
}

std::stop_token Context::StopToken() const { return state_->token; }

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  bool limited_by_deadline = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    limited_by_deadline = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->token;
  // The predicate is never true, so spurious wake-ups resume waiting until a stop request or the
  // time limit. With d at 10 s and the deadline 3 s away, this ends after 3 s and the result is
  // false.
  cv.wait_until(lock, token, until, [] { return false; });
  if (token.stop_requested()) return false;
  return !limited_by_deadline;
}

const std::any* Context::FindValue(const std::string& key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // The pointer leads into the state itself, so it is valid only while some context keeps that
    // state alive.
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

struct CancelSource::Impl {
  std::stop_source source;
  // Declared after source so that it is destroyed first; its destructor waits for a callback
  // running on another thread, which still uses source.
  std::optional<std::stop_callback<std::function<void()>>> link;  // parent -> this
};

CancelSource::CancelSource() : CancelSource(Context::Background()) {}

CancelSource::CancelSource(const Context& parent)
    : impl_(std::make_unique<Impl>()), ctx_(Context::Background()) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state_;
  s->token = impl_->source.get_token();
  s->deadline = parent.state_->deadline;
  ctx_ = Context(std::move(s));
  std::stop_token parent_token = parent.state_->token;
  if (parent_token.stop_possible()) {
    Impl* impl = impl_.get();
    // If the parent has already stopped, the callback runs during emplace and the new context
    // starts out cancelled.
    impl_->link.emplace(parent_token,
                        std::function<void()>([impl] { impl->source.request_stop(); }));
  }
}

CancelSource::~CancelSource() = default;

void CancelSource::Cancel() { impl_->source.request_stop(); }

}  // namespace dovretan
