#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

// Progress for the person at the terminal, on standard error. On a terminal each phase has one
// line that redraws itself (at most ten times a second), cut to the terminal's width (a long
// name shortened in its middle) so that a redraw never wraps and leaves stale rows; elsewhere (a
// pipe, a log file) a phase writes a line when it begins, then again whenever it has come 10 %
// further or 30 seconds have passed, so logs stay short and still show that work goes on.
namespace vocanta::client {

// "812 B", "1.5 MB", "2.31 GB" (powers of 1000).
std::string formatBytes(int64_t bytes);
// "0:07", "12:05", "1:02:03".
std::string formatDuration(double seconds);

// Everything it writes is made printable first (see terminal_text.h).
class ProgressLine {
 public:
  ProgressLine(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
  ~ProgressLine() { end(); }

  // Shows `phase` with `detail`: `phase` names the line ("Uploading talk.wav"); a new phase
  // ends the previous line. `fraction` (0 to 1, negative when unknown) is how far the phase
  // has come. `force` draws even within the tenth of a second after the last drawing.
  void show(const std::string& phase, const std::string& detail, bool force = false,
            double fraction = -1);
  // Ends the current line (the redrawn text stays visible on a terminal).
  void end();
  // A message of its own line, below the progress line.
  void message(const std::string& text);
  bool terminal() const { return terminal_; }

  // `phase` and `detail` as one line of at most `columns` - 1 terminal columns: the detail kept
  // whole when it can be, the phase shortened in its middle ("…") first.
  static std::string fitted(const std::string& phase, const std::string& detail, int columns);

 private:
  std::FILE* out_;
  bool terminal_;
  std::string phase_;
  bool open_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
  // Without a terminal: when the current phase last wrote a line, and how far it had come.
  std::chrono::steady_clock::time_point lastLine_{};
  double lastFraction_ = -1;
};

}  // namespace vocanta::client
