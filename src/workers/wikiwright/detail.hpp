// Private pieces shared by the wiki engine's own sources (not for use outside
// workers/wikiwright/*.cpp): the module logger and small readers of stored
// page records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/json.hpp"
#include "kit/log.hpp"
#include "workers/wikiwright/types.hpp"

namespace zn::wiki_detail {

// "zelto_norvak.workers.wikiwright", the engine's one logger.
log::Logger& logger();

// A record's text member; "" when absent or not text.
std::string text_of(const kit::Json& record, const char* key);
// A record's list of texts; empty when absent or not a list (non-texts skipped).
std::vector<std::string> texts_of(const kit::Json& record, const char* key);
// A stored page's level, "module" when absent or empty.
std::string level_of(const kit::Json& record);
// {"error": message}: the answer of an agent action that was refused.
kit::Json error_map(const std::string& message);

// A plan with its six required fields; the rest keep their defaults.
inline PagePlan make_plan(std::string page_id, std::string title, std::string level, std::string importance,
                          std::string description, std::string topic) {
  PagePlan plan;
  plan.page_id = std::move(page_id);
  plan.title = std::move(title);
  plan.level = std::move(level);
  plan.importance = std::move(importance);
  plan.description = std::move(description);
  plan.topic = std::move(topic);
  return plan;
}

// How long a build's chat calls have waited on their service without an
// answer: the clock runs while at least one call is under way and starts
// again at each answer. At `limit_s` the watch calls `give_up` once, from its
// own thread, so a service that takes calls and never answers holds a build
// for that long, not for each page's time-outs and retries. The hooks are
// any thread's; stop() (or the destructor) ends the watch.
class ChatWait {
 public:
  ChatWait(double limit_s, std::function<void()> give_up);
  ~ChatWait();
  ChatWait(const ChatWait&) = delete;
  ChatWait& operator=(const ChatWait&) = delete;

  void call_started();
  void call_ended(bool answered);
  void stop();

 private:
  void _watch();

  using Clock = std::chrono::steady_clock;
  const Clock::duration limit_;
  std::function<void()> give_up_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int in_flight_ = 0;        // guarded by mutex_
  Clock::time_point since_;  // guarded by mutex_: start of the wait under way
  bool stopping_ = false;    // guarded by mutex_
  bool gave_up_ = false;     // guarded by mutex_
  std::thread thread_;
};

}  // namespace zn::wiki_detail
