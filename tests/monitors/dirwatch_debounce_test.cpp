// Debouncing on the event loop: the newest event of a path wins, each path
// waits out its own window, discarded and stale events never arrive.
#include <gtest/gtest.h>

#include "kit/log.hpp"
#include "monitors/dirwatch/dirwatch.hpp"
#include "monitors/monitors_fixture.hpp"
#include "runtime/async.hpp"

namespace zn {
namespace {

using namespace std::chrono_literals;
using testing::ev;
using Clock = std::chrono::steady_clock;

// The restart test also sleeps for half of this, so a change here moves both its timing and the
// lower bounds checked below.
constexpr int kWindowMs = 60;

// Keeps only the first event of a batch; batch_size lets a test notice if more than one came
// together.
struct Delivery {
  FileEvent event;
  Clock::time_point at;
  size_t batch_size;
};

// A bound handler whose callback records deliveries and wakes the test.
struct Debounce {
  explicit Debounce(int window_ms = kWindowMs) {
    // The callback captures this, so the object must stay at one address for as long as the
    // handler may call back.
    handler = std::make_shared<DebouncedEventHandler>(
        [this](std::vector<FileEvent> events) {
          deliveries.push_back({events.at(0), Clock::now(), events.size()});
          // Compares with the total so far, so the waiting test wakes once, when the last delivery
          // it needs is in.
          if (deliveries.size() >= expected) arrived.set();
        },
        window_ms);
    handler->set_loop(&loop);
  }
  // Waits (on the loop) until `n` deliveries arrived; false at the limit.
  rt::Awaitable<bool> wait_deliveries(size_t n) {
    // n counts from construction, not from this call: a test that has seen one delivery waits for
    // 2 to get one more. It is stored first because the callback compares against it.
    expected = n;
    if (deliveries.size() >= n) co_return true;
    // The event may still be set from an earlier wait and would end this one at once. There is no
    // suspension between the check above and this line, so no delivery on the loop can slip in
    // between and be lost.
    arrived.clear();
    co_return co_await testing::set_within(arrived);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the handler before the loop
  // it was bound to.
  rt::Loop loop;
  rt::Event arrived;
  size_t expected = 1;
  std::vector<Delivery> deliveries;
  std::shared_ptr<DebouncedEventHandler> handler;
};

TEST(DirwatchDebounce, NewestEventPerPathAfterItsOwnWindow) {
  Debounce d;
  d.loop.run_until_complete([](Debounce& d) -> rt::Awaitable<void> {
    // Taken before the first call, so the time measured for each path is never shorter than its
    // real wait.
    const Clock::time_point start = Clock::now();
    // One burst: created then modified, created then deleted, moved then modified.
    d.handler->_schedule_debounce("/r/a.py", ev(FileEventType::CREATED, "/r/a.py"));
    d.handler->_schedule_debounce("/r/b.py", ev(FileEventType::CREATED, "/r/b.py"));
    d.handler->_schedule_debounce("/r/new.py", ev(FileEventType::MOVED, "/r/new.py", "/r/old.py"));
    d.handler->_schedule_debounce("/r/a.py", ev(FileEventType::MODIFIED, "/r/a.py"));
    d.handler->_schedule_debounce("/r/b.py", ev(FileEventType::DELETED, "/r/b.py"));
    d.handler->_schedule_debounce("/r/new.py", ev(FileEventType::MODIFIED, "/r/new.py"));
    for (int i = 0; i < 5; ++i) {
      const std::string p = "/r/f" + std::to_string(i) + ".py";
      d.handler->_schedule_debounce(p, ev(FileEventType::MODIFIED, p));
    }
    // Eleven calls name only eight paths: three scheduled twice and five once. A second event
    // replaces the pending one instead of adding to it.
    EXPECT_EQ(d.handler->pending_count(), 8u);
    EXPECT_TRUE(co_await d.wait_deliveries(8));
    EXPECT_EQ(d.handler->pending_count(), 0u);
    std::map<std::string, FileEvent> last;
    for (const auto& delivery : d.deliveries) {
      EXPECT_EQ(delivery.batch_size, 1u);
      EXPECT_GE(delivery.at - start, std::chrono::milliseconds(kWindowMs));
      // emplace reports false for a path already in the map, which exposes a second delivery that
      // the final lookups would miss.
      EXPECT_TRUE(last.emplace(delivery.event.path.string(), delivery.event).second) << "delivered twice";
    }
    EXPECT_EQ(last.at("/r/a.py"), ev(FileEventType::MODIFIED, "/r/a.py"));
    EXPECT_EQ(last.at("/r/b.py"), ev(FileEventType::DELETED, "/r/b.py"));
    EXPECT_EQ(last.at("/r/new.py"), ev(FileEventType::MODIFIED, "/r/new.py"));  // the old path is not reported
  }(d));
}

TEST(DirwatchDebounce, ANewEventRestartsThePathsWindow) {
  Debounce d;
  d.loop.run_until_complete([](Debounce& d) -> rt::Awaitable<void> {
    d.handler->_schedule_debounce("/r/busy.py", ev(FileEventType::MODIFIED, "/r/busy.py"));
    d.handler->_schedule_debounce("/r/calm.py", ev(FileEventType::MODIFIED, "/r/calm.py"));
    // Space the second change of busy.py inside its window.
    co_await rt::sleep(std::chrono::milliseconds(kWindowMs / 2));
    const Clock::time_point again = Clock::now();
    // The calm path is due at about 60 ms, the busy one now at about 30 + 60 = 90 ms. Had the
    // window not restarted, both would be due together and the lower bound below would fail.
    d.handler->_schedule_debounce("/r/busy.py", ev(FileEventType::DELETED, "/r/busy.py"));
    EXPECT_TRUE(co_await d.wait_deliveries(2));
    // Guards the indexing below. The ASSERT macros cannot do this here, because they expand to a
    // plain return, which a coroutine does not allow.
    if (d.deliveries.size() != 2u) {
      ADD_FAILURE() << d.deliveries.size() << " deliveries";
      co_return;
    }
    EXPECT_EQ(d.deliveries[0].event.path, "/r/calm.py");
    EXPECT_EQ(d.deliveries[1].event, ev(FileEventType::DELETED, "/r/busy.py"));
    EXPECT_GE(d.deliveries[1].at - again, std::chrono::milliseconds(kWindowMs));
  }(d));
}

TEST(DirwatchDebounce, DiscardedAndStaleEventsNeverArrive) {
  Debounce d;
  d.loop.run_until_complete([](Debounce& d) -> rt::Awaitable<void> {
    d.handler->_schedule_debounce("/r/a.py", ev(FileEventType::MODIFIED, "/r/a.py"));
    d.handler->cancel_pending();
    d.handler->cancel_pending();  // nothing left: no effect
    EXPECT_EQ(d.handler->pending_count(), 0u);

    // Hand-overs made before a stop are dropped when the loop reaches them.
    d.handler->on_created(testing::watch_event(WatchEventKind::CREATED, "/r/stale.py"));
    // Nothing has been awaited since the call above, so the loop has not yet handled that
    // hand-over. It belongs to the closed epoch, and the one made after this line to the new.
    d.handler->_close_epoch();
    d.handler->on_created(testing::watch_event(WatchEventKind::CREATED, "/r/fresh.py"));
    EXPECT_TRUE(co_await d.wait_deliveries(1));
    if (d.deliveries.size() != 1u) {
      ADD_FAILURE() << d.deliveries.size() << " deliveries";
      co_return;
    }
    EXPECT_EQ(d.deliveries[0].event, ev(FileEventType::CREATED, "/r/fresh.py"));

    // Scheduled, then the epoch closes: not delivered although the timer runs.
    d.handler->_schedule_debounce("/r/late.py", ev(FileEventType::MODIFIED, "/r/late.py"));
    d.handler->_close_epoch();
    // Scheduled after late.py with the same window, so it shows when late.py has had its chance.
    // If late.py were delivered, it would be expected to take the second place checked below.
    d.handler->_schedule_debounce("/r/marker.py", ev(FileEventType::MODIFIED, "/r/marker.py"));
    EXPECT_TRUE(co_await d.wait_deliveries(2));
    if (d.deliveries.size() != 2u) {
      ADD_FAILURE() << d.deliveries.size() << " deliveries";
      co_return;
    }
    EXPECT_EQ(d.deliveries[1].event.path, "/r/marker.py");
  }(d));
}

TEST(DirwatchDebounce, AFailingCallbackIsLoggedAndOthersGoOn) {
  log::ScopedCapture capture;
  // Only the loop and the event of this fixture are used; its own handler receives nothing.
  Debounce d(10);
  int calls = 0;
  auto failing = std::make_shared<DebouncedEventHandler>(
      [&](std::vector<FileEvent> events) {
        ++calls;
        // Throws before the event is set, so only good.py can end the wait. Both calls are
        // counted, as the increment comes first.
        if (events.at(0).path == "/r/bad.py") throw std::runtime_error("index is closed");
        d.arrived.set();
      },
      10);
  d.loop.run_until_complete([](std::shared_ptr<DebouncedEventHandler> h, Debounce& d) -> rt::Awaitable<void> {
    h->_schedule_debounce("/r/bad.py", ev(FileEventType::MODIFIED, "/r/bad.py"));
    h->_schedule_debounce("/r/good.py", ev(FileEventType::MODIFIED, "/r/good.py"));
    co_await rt::wait_for(d.arrived.wait(), testing::kWaitLimit);
  }(failing, d));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(capture.messages(log::ERROR), std::vector<std::string>{"Error in file event callback: index is closed"});
}

TEST(DirwatchDebounce, GapsAreDebouncedToo) {
  Debounce d;
  std::vector<WatchGap> gaps;
  // Gaps have their own callback and add nothing to deliveries, so the test sets the event itself
  // instead of using wait_deliveries.
  d.handler->set_gap_callback([&](WatchGap gap, const std::string&) {
    gaps.push_back(gap);
    d.arrived.set();
  });
  d.loop.run_until_complete([](Debounce& d) -> rt::Awaitable<void> {
    d.handler->on_gap(WatchGap::kOverflow, "");
    d.handler->on_gap(WatchGap::kLostWatch, "/r/sub");
    co_await rt::wait_for(d.arrived.wait(), testing::kWaitLimit);
  }(d));
  // Two gaps of different kinds and paths lead to one call with the newer. Reported without a
  // window, the overflow would have come first.
  EXPECT_EQ(gaps, std::vector<WatchGap>{WatchGap::kLostWatch});
}

}  // namespace
}  // namespace zn
