// The keepalive of a note's event stream, on the core's test clock: the interval passes in no
// time, and the comment arrives exactly when it is due.
#include <gtest/gtest.h>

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

size_t count(const std::string& text, const std::string& needle) {
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

TEST(NoteEventsTest, AStreamGetsAKeepaliveEachIntervalOfTheCoresClock) {
  testing::TempDir root;
  testing::InProcessService::Options options;
  options.core.root = root.path();
  options.core.timers = ManualClock::timers();
  testing::InProcessService service(options);
  const std::string token = service.pair();
  const nlohmann::json note = {{"id", kNote}, {"title", "Lecture"}, {"parts", 1}};
  ASSERT_EQ(testing::pairedExchange(service.port(), token, "POST", "/v1/notes", note.dump()).status,
            201);

  auto stream = testing::openNoteStream(service.port(), token, kNote);
  stream->readUntil("\n\n", seconds(5));
  ASSERT_EQ(testing::noteEvents(stream->received()).size(), 1u) << stream->received();

  // Not before the interval has passed on the core's clock.
  ManualClock::advance(options.core.keepaliveInterval - seconds(1));
  EXPECT_EQ(count(stream->readUntil(kKeepalive, milliseconds(100)), kKeepalive), 0u);
  ManualClock::advance(seconds(1));
  EXPECT_EQ(count(stream->readUntil(kKeepalive, seconds(5)), kKeepalive), 1u);
  // The timer's handler sends the comment and then arms the next wait, on the core's thread; a
  // round trip through the core means it has armed before the clock moves on.
  service.onCore([] { return 0; });
  // And again one interval later.
  ManualClock::advance(options.core.keepaliveInterval);
  const std::string received = stream->readUntil(std::string(kKeepalive) + kKeepalive, seconds(5));
  EXPECT_EQ(count(received, kKeepalive), 2u) << received;
  EXPECT_EQ(testing::noteEvents(received).size(), 1u);
}

}  // namespace
}  // namespace vocanta
