// The progress line under a real pseudo-terminal of a given width, and in a log.
#include "client/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdio>
#include <thread>

namespace vocanta::client {
namespace {

// Returns -1 for invalid UTF-8, where the production counter substitutes a character; the tests
// use this to detect a cut inside a character.
int columnsOf(const std::string& text) {
  int columns = 0;
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = utf8proc_iterate(bytes, left, &codePoint);
    if (length <= 0) return -1;
    columns += utf8proc_charwidth(codePoint);
    bytes += length;
    left -= length;
  }
  return columns;
}

// Everything the terminal side has been sent.
std::string drain(int master) {
  std::string all;
  char buffer[4096];
  // Reading stops after 100 ms without data. The writer has already closed its end by then, so
  // nothing more is on its way.
  pollfd wait{master, POLLIN, 0};
  while (::poll(&wait, 1, 100) > 0) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

// Checks the bytes a terminal really receives, including the width that show obtains from the
// terminal itself.
TEST(ProgressTest, RedrawnLinesFitTheTerminal) {
  const std::string longName =
      "a recording with a very long name from a conference in 2026, day two, "
      "afternoon session (会议录音第二天下午).m4a";
  // At 40 columns the long name must be shortened; at 200 the whole line fits and must stay
  // unchanged.
  for (unsigned short width : {40, 200}) {
    SCOPED_TRACE(width);
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = width;
    size.ws_row = 24;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    // Raw mode stops the terminal layer from turning "\n" into "\r\n", so the test sees exactly
    // what was written.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::FILE* out = ::fdopen(slave, "w");
    ASSERT_NE(out, nullptr);
    {
      ProgressLine progress(out, true);
      // Drawing is forced because these calls follow each other well within the tenth of a second
      // that would otherwise suppress them.
      for (int percent = 0; percent <= 100; percent += 25) {
        progress.show("Transcribing " + longName,
                      std::to_string(percent) + "%, 1:02 elapsed, about 3:04 left", true,
                      percent / 100.0);
      }
      progress.show("Uploading short.wav", "1.0 MB of 2.0 MB", true);
      progress.end();
    }
    // Closing the stream also closes the slave descriptor it was opened on.
    std::fclose(out);
    const std::string shown = drain(master);
    ::close(master);
    // Each drawing is "\r\033[K" and the line; none may reach the last column (which wraps).
    size_t drawings = 0;
    for (size_t at = shown.find("\r\033[K"); at != std::string::npos;
         at = shown.find("\r\033[K", at + 1)) {
      // The erase sequence is 4 bytes long; the line runs from there to the next redraw or
      // newline.
      size_t end = shown.find_first_of("\r\n", at + 4);
      const std::string line = shown.substr(at + 4, end - at - 4);
      EXPECT_LT(columnsOf(line), width) << line;
      EXPECT_GE(columnsOf(line), 0) << "cut inside a character: " << line;
      ++drawings;
      if (width == 200) {
        EXPECT_EQ(line.find("\xE2\x80\xA6"), std::string::npos) << line;
      }
    }
    // Five drawings at 0, 25, 50, 75 and 100 %, plus one for the upload.
    EXPECT_EQ(drawings, 6u) << shown;
    if (width == 40) {
      // The name is shortened in its middle; the numbers stay whole.
      EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos) << shown;
      EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
    }
  }
}

// Sends 101 updates in steps of 1 %. They must finish within 30 seconds, or the time rule would
// add lines to the eleven expected.
TEST(ProgressTest, ALogGetsALineEveryTenthOfTheWay) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  {
    ProgressLine progress(out, false);
    for (int permille = 0; permille <= 1000; permille += 10) {
      progress.show("Transcribing talk.wav", std::to_string(permille / 10) + "%", false,
                    permille / 1000.0);
    }
  }
  // The buffer and size of a memory stream are only up to date after a flush or close, and the
  // caller frees the buffer.
  std::fclose(out);
  const std::string log(buffer, size);
  std::free(buffer);
  int lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_EQ(lines, 11) << log;  // 0 %, 10 %, ... 100 %
  EXPECT_NE(log.find("Transcribing talk.wav: 50%\n"), std::string::npos) << log;
}

TEST(ProgressTest, FittedKeepsWholeCharacters) {
  const std::string wide = "转写一段很长很长很长很长很长很长很长的中文名字的录音文件.wav";
  // Several widths move the cut to different places among two-column characters.
  for (int columns : {20, 30, 41}) {
    const std::string line = ProgressLine::fitted("Transcribing " + wide, "42%", columns);
    EXPECT_LT(columnsOf(line), columns) << line;
    // The limit is columns - 1, and the head and the tail can each leave one column unused where a
    // wide character does not fit, so columns - 3 is the least expected.
    EXPECT_GE(columnsOf(line), columns - 3) << line;
    EXPECT_NE(line.find("42%"), std::string::npos) << line;
  }
  // Text that fits is joined without padding or shortening.
  EXPECT_EQ(ProgressLine::fitted("Uploading a.wav", "1 MB", 80), "Uploading a.wav: 1 MB");
}

}  // namespace
}  // namespace vocanta::client
