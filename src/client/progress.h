#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

// Progress for the person at the terminal, on standard error. On a terminal each phase has one
// line that redraws itself (at most ten times a second); elsewhere (a pipe, a log file) a line
// is written only when the phase changes, so logs stay short.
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
  // ends the previous line. Without a terminal only the phase's first call writes; `force`
  // draws even within the tenth of a second after the last drawing.
  void show(const std::string& phase, const std::string& detail, bool force = false);
  // Ends the current line (the redrawn text stays visible on a terminal).
  void end();
  // A message of its own line, below the progress line.
  void message(const std::string& text);
  bool terminal() const { return terminal_; }

 private:
  std::FILE* out_;
  bool terminal_;
  std::string phase_;
  bool open_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace vocanta::client
