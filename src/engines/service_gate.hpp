// Whether a model service (embeddings, chat) that failed as a whole is asked
// again: a service that hangs would otherwise cost every caller the whole
// time-out of its request. One gate per client, shared by every thread that
// calls it.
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
// Threads: any; one plain lock, a leaf (nothing is called while it is held).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zn {

struct ServiceGateOptions {
  double recheck_first_s = 15.0;
  double recheck_max_s = 300.0;
  // Monotonic seconds that time the pauses; default: the steady clock.
  std::function<double()> now;
};

class ServiceGate {
 public:
  enum class Admission { call, check, refuse };

  explicit ServiceGate(ServiceGateOptions options = {});
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

  // How the next call goes. A refusal's text goes to `refusal`: the failure
  // that took the service down, then "; it is not asked again before it
  // answers a check (the next in N s)" or "(one is under way)".
  Admission admit(std::string& refusal);
  // The call (or the check) failed with the service failing as a whole.
  void failed(const std::string& failure, bool was_check);
  // The service answered, whatever it made of the call.
  void answered();
  // A check ended without an outcome (its caller was cancelled).
  void check_abandoned();

  bool down() const;
  // While down: the failure that took it down.
  std::optional<std::string> failure() const;
  // While down: whole seconds until a call checks it again; 0 while a check
  // is under way or due. Absent while the service answers.
  std::optional<int64_t> next_check_in_s() const;

 private:
  double _now() const;

  const ServiceGateOptions options_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  bool down_ = false;
  bool checking_ = false;
  double recheck_delay_s_ = 0.0;
  double recheck_at_ = 0.0;
  std::string failure_;
};

}  // namespace zn
