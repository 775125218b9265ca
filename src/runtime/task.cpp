#include "runtime/task.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "kit/log.hpp"

namespace zn::rt {
namespace detail {
namespace {

// The text of a failure for a log line.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Removes a waiter's event from the tasks' watcher lists however the wait ends,
// so repeated waits on a long-lived task do not pile up.
class WatchScope {
 public:
  WatchScope(std::vector<std::shared_ptr<TaskCore>> cores, std::shared_ptr<Event> event)
      : cores_(std::move(cores)), event_(std::move(event)) {
    for (auto& core : cores_) core->watchers.push_back(event_);
  }
  ~WatchScope() {
    for (auto& core : cores_) std::erase(core->watchers, event_);
  }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  std::vector<std::shared_ptr<TaskCore>> cores_;
  std::shared_ptr<Event> event_;
};

}  // namespace

TaskCore::~TaskCore() {
  if (done && error && !retrieved) {
    zn::log::get_logger("zelto_norvak.runtime.task").error("Task exception was never retrieved: " + describe(error));
  }
}

void TaskCore::request_cancel() {
  if (done) return;
  cancel_requested = true;
  signal.emit(asio::cancellation_type::terminal);
}

void TaskCore::finish(std::exception_ptr e) {
  done = true;
  if (e) {
    // A cancellation-shaped error counts as cancelled only when it was asked
    // for; an I/O operation aborted for another reason (its socket closed) is
    // an ordinary failure.
    if (cancel_requested && is_cancellation(e)) {
      cancelled = true;
    } else {
      error = std::move(e);
    }
  }
  auto watchers = std::move(this->watchers);
  this->watchers.clear();
  for (auto& w : watchers) w->set();
}

void TaskCore::rethrow_if_failed() {
  retrieved = true;
  if (cancelled) throw Cancelled();
  if (error) std::rethrow_exception(error);
}

Awaitable<void> await_done(std::shared_ptr<TaskCore> core, bool propagate_cancel) {
  if (core->done) co_return;
  bool interrupted = false;
  {
    WatchScope scope({core}, std::make_shared<Event>());
    auto event = core->watchers.back();
    try {
      co_await event->wait();
    } catch (const std::exception& e) {
      if (!propagate_cancel || !is_cancellation(e)) throw;
      interrupted = true;
    }
  }
  if (!interrupted) co_return;

  // The waiter was cancelled: cancel the task and see it to its end, so its
  // clean-up is over before the waiter unwinds. The waiter's own cancellation
  // must not abort this wait, hence throw_if_cancelled(false) around it.
  core->request_cancel();
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  if (!core->done) {
    co_await asio::this_coro::throw_if_cancelled(false);
    WatchScope scope({core}, std::make_shared<Event>());
    auto event = core->watchers.back();
    try {
      co_await event->wait();
    } catch (const std::exception& e) {
      // Cancelled once more: stop waiting.
      if (!is_cancellation(e)) throw;
    }
    co_await asio::this_coro::throw_if_cancelled(previous);
  }
  // A waiter that asked not to be thrown at (throw_if_cancelled(false)) gets
  // the task's own outcome, once there is one.
  if (previous || !core->done) throw Cancelled();
}

void ShieldCore::start_deadline(Duration limit) {
  if (done) return;
  timer.expires_after(limit);
  timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->done) return;
    self->timed_out = true;
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

void ShieldCore::finish(std::exception_ptr e) {
  done = true;
  error = std::move(e);
  timer.cancel();
  waiters.wake_all();
}

Awaitable<void> await_shield(std::shared_ptr<ShieldCore> core) {
  if (!core->done) {
    // The awaiting task may be cancelled meanwhile (or may already be, when a
    // caller turned throw_if_cancelled off): neither may end this wait early,
    // or the body would outlive what it refers to.
    const bool previous = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await core->waiters.wait(/*cancellable=*/false);
    co_await asio::this_coro::throw_if_cancelled(previous);
  }
  if (core->error) {
    if (core->timed_out && is_cancellation(core->error)) throw TimeoutError();
    std::rethrow_exception(core->error);
  }
}

void report_cleanup_failure(const std::exception_ptr& work_failure, const std::exception_ptr& cleanup_failure) {
  const std::string after =
      is_cancellation(work_failure) ? "a cancellation" : "a failure (" + describe(work_failure) + ")";
  zn::log::get_logger("zelto_norvak.runtime.task")
      .error("Clean-up after " + after + " failed: " + describe(cleanup_failure));
}

}  // namespace detail

void TaskHandle::cancel() const {
  if (core_) core_->request_cancel();
}

bool TaskHandle::done() const { return core_ && core_->done; }

bool TaskHandle::cancelled() const { return core_ && core_->done && core_->cancelled; }

Awaitable<size_t> wait_first_completed(std::vector<TaskHandle> tasks) {
  if (tasks.empty()) throw std::invalid_argument("wait_first_completed needs at least one task");
  auto first_done = [&tasks]() -> std::optional<size_t> {
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!tasks[i].core_) throw std::invalid_argument("wait_first_completed: empty task handle");
      if (tasks[i].core_->done) return i;
    }
    return std::nullopt;
  };
  if (auto i = first_done()) co_return *i;
  std::vector<std::shared_ptr<detail::TaskCore>> cores;
  for (auto& t : tasks) cores.push_back(t.core_);
  auto event = std::make_shared<Event>();
  detail::WatchScope scope(std::move(cores), event);
  co_await event->wait();
  co_return *first_done();
}

}  // namespace zn::rt
