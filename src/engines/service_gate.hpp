// Whether a model service (embeddings, chat, decisions) that failed as a
// whole is asked again: a service that hangs would otherwise cost every
// caller the whole time-out of its request. One gate per client, shared by
// every thread that calls it.
//
// States, and what moves between them:
//   answering --a call fails as a whole (failed)--> down
//   down: admit() refuses every call at once, until the pause
//         (recheck_first_s) has passed; then it lets the first caller check
//         the service with one bounded try while the others are still
//         refused:
//   down --the check answers (answered)--> answering
//   down --the check fails (failed)--> down, the pause doubled (up to
//         recheck_max_s)
//   A check that ends without telling (cancelled: check_abandoned) leaves
//   the state as it was, with the check due again.
//
// Besides, while the service answers:
//   - a call it answered but that failed all the same (an error reply, an
//     answer that cannot be used, a stream that ran past its bound:
//     call_failed) leaves the last failure to report until a call succeeds;
//     the service is asked as before;
//   - a call that has heard nothing from the service for `silent_after_s`
//     (call_began, and no call_heard since) makes the service suspect:
//     admit() holds the calls that arrive meanwhile until that call heard
//     from the service or ended, so that they wait on the one request rather
//     than each send its own; when it ended with the service down, they are
//     refused at once.
//
// Threads: any; one lock, a leaf (nothing is called while it is held but the
// clock and the caller's cancel test).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kit/json.hpp"

namespace zn {

struct ServiceGateOptions {
  double recheck_first_s = 15.0;
  double recheck_max_s = 300.0;
  // Monotonic seconds that time the pauses; default: the steady clock.
  std::function<double()> now;
  // A call that has heard nothing for this long makes the service suspect.
  double silent_after_s = 10.0;
};

class ServiceGate {
 public:
  enum class Admission { call, check, refuse };

  explicit ServiceGate(ServiceGateOptions options = {});
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

  // How the next call goes. A refusal's text goes to `refusal`: the failure
  // that took the service down, then "; it is not asked again before it
  // answers a check (the next in N s)" or "(one is under way)". While a call
  // is silent past `silent_after_s`, waits first (see above), until
  // `cancelled` (checked every few milliseconds) says true; the wait then
  // ends as a refusal too.
  Admission admit(std::string& refusal, const std::function<bool()>& cancelled = {});
  // The call (or the check) failed with the service failing as a whole.
  void failed(const std::string& failure, bool was_check);
  // The service answered, and the call succeeded.
  void answered();
  // The service answered, but the call failed all the same.
  void call_failed(const std::string& failure);
  // A check ended without an outcome (its caller was cancelled).
  void check_abandoned();

  // The calling thread's admitted call sent its request; heard the first
  // byte of the reply; ended (however it ended). failed, answered and
  // call_failed end the calling thread's call too, in the same step, so
  // that a call held behind it sees its outcome and not only its end.
  void call_began();
  void call_heard();
  void call_over();
  // call_over() when it goes out of scope: declared before a call's outcome
  // is recorded, it lets the calls held behind it go only after that.
  struct CallOver {
    ServiceGate* gate;
    ~CallOver() {
      if (gate) gate->call_over();
    }
  };

  bool down() const;
  // While down: the failure that took it down.
  std::optional<std::string> failure() const;
  // The failure to report: while down the one that took it down, else that
  // of the last call when it failed. Absent after a call that succeeded.
  std::optional<std::string> last_failure() const;
  // While down: whole seconds until a call checks it again; 0 while a check
  // is under way or due. Absent while the service answers.
  std::optional<int64_t> next_check_in_s() const;
  // Whole seconds the longest-waiting call has heard nothing from the
  // service, when that is `silent_after_s` or more; else absent.
  std::optional<int64_t> silent_for_s() const;

  // The members of a client's health report that tell this state: "state"
  // ("unknown" before any call ended (`any` false), "ok" after a call that
  // succeeded, "degraded" while down, after a call that failed, or while a
  // call is silent), and as they apply "error" (the failure, or "no reply to
  // a call for N s"), "silent_s" and "next_check_in_s".
  void add_state_to(kit::Json& health, bool any) const;

 private:
  double _now() const;
  bool _suspect_locked(double now) const;

  const ServiceGateOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool down_ = false;
  bool checking_ = false;
  double recheck_delay_s_ = 0.0;
  double recheck_at_ = 0.0;
  std::string failure_;
  std::optional<std::string> call_failure_;
  // Calls under way that have not heard from the service: their thread and
  // when they began.
  std::map<std::thread::id, double> silent_calls_;
};

// The host[:port] of a URL as redact_url shows it (scheme://host[:port]/path).
std::string shown_url_host(const std::string& shown);

// Whether a T is nested in `failure`: a client's retry loop nests the last
// try's failure, which tells a service that failed as a whole.
template <class T>
bool nests_failure(const std::exception& failure) {
  try {
    std::rethrow_if_nested(failure);
  } catch (const T&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace zn
