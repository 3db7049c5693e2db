// The keepalive of a note's event stream, on the core's test clock: the interval passes in no
// time, and the comment arrives exactly when it is due.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <nlohmann/json.hpp>

#include "core/testing/in_process_service.h"
#include "core/testing/manual_clock.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ManualClock;

constexpr const char* kNote = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
constexpr const char* kKeepalive = ": keepalive\n\n";

// Core timers that count their uses from a thread other than their executor's: an Asio timer is
// not thread-safe, so every wait and cancel must come through the executor it was made for.
struct TimerUse {
  std::atomic<int> cancels{0};
  std::atomic<int> offThread{0};
};

class CheckedTimer final : public CoreTimer {
 public:
  CheckedTimer(const asio::any_io_executor& executor, std::shared_ptr<TimerUse> use)
      : executor_(executor), inner_(ManualClock::timers()(executor)), use_(std::move(use)) {}
  void wait(std::chrono::steady_clock::duration delay,
            std::function<void(std::error_code)> done) override {
    check();
    inner_->wait(delay, std::move(done));
  }
  void cancel() override {
    check();
    ++use_->cancels;
    inner_->cancel();
  }

 private:
  void check() const {
    using Context = asio::io_context::executor_type;
    const auto* context = executor_.target<Context>();
    const auto* strand = executor_.target<asio::strand<Context>>();
    bool onIt = (context && context->running_in_this_thread()) ||
                (strand && strand->running_in_this_thread());
    if (!onIt) ++use_->offThread;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<CoreTimer> inner_;
  std::shared_ptr<TimerUse> use_;
};

// The service on `timers`, paired, with one note; `stream` opens the note's event stream and
// reads its first event.
struct StreamFixture {
  explicit StreamFixture(CoreTimers timers) {
    options.core.root = root.path();
    options.core.environment.timers = std::move(timers);
    service = std::make_unique<testing::InProcessService>(options);
    token = service->pair();
    const nlohmann::json note = {{"id", kNote}, {"title", "Lecture"}, {"parts", 1}};
    EXPECT_EQ(
        testing::pairedExchange(service->port(), token, "POST", "/v1/notes", note.dump()).status,
        201);
  }
  std::unique_ptr<testing::Client> stream() {
    auto client = testing::openNoteStream(service->port(), token, kNote);
    client->readUntil("\n\n", seconds(5));
    EXPECT_EQ(testing::noteEvents(client->received()).size(), 1u) << client->received();
    return client;
  }

  testing::TempDir root;
  testing::InProcessService::Options options;
  std::unique_ptr<testing::InProcessService> service;
  std::string token;
};

size_t count(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

TEST(NoteEventsTest, AStreamGetsAKeepaliveEachIntervalOfTheCoresClock) {
  StreamFixture fixture(ManualClock::timers());
  const testing::InProcessService::Options& options = fixture.options;
  auto stream = fixture.stream();

  // Not before the interval has passed on the core's clock.
  EXPECT_EQ(ManualClock::advance(options.core.keepaliveInterval - seconds(1)), 0u);
  // Once it has, the timer's handler has sent the comment and armed the next wait.
  EXPECT_EQ(ManualClock::advance(seconds(1)), 1u);
  EXPECT_EQ(count(stream->readUntil(kKeepalive, seconds(5)), kKeepalive), 1u);
  // And again one interval later.
  EXPECT_EQ(ManualClock::advance(options.core.keepaliveInterval), 1u);
  const std::string received = stream->readUntil(std::string(kKeepalive) + kKeepalive, seconds(5));
  EXPECT_EQ(count(received, kKeepalive), 2u) << received;
  EXPECT_EQ(testing::noteEvents(received).size(), 1u);
}

// The connection ends a stream on the HTTP thread when the browser goes away; the keepalive
// timer belongs to the core's thread and must be cancelled there.
TEST(NoteEventsTest, AStreamThatTheBrowserClosesCancelsItsKeepaliveOnTheTimersThread) {
  auto use = std::make_shared<TimerUse>();
  StreamFixture fixture([use](const asio::any_io_executor& executor) {
    return std::make_shared<CheckedTimer>(executor, use);
  });
  fixture.stream()->close();

  ASSERT_TRUE(testing::waitUntil([&] { return use->cancels.load() > 0; }));
  EXPECT_EQ(use->offThread.load(), 0);
}

}  // namespace
}  // namespace vocanta
