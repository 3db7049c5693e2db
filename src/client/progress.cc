#include "client/progress.h"

#include "base/text.h"
#include "client/terminal_text.h"

namespace vocanta::client {

std::string formatBytes(int64_t bytes) {
  char buffer[32];
  const double value = static_cast<double>(bytes);
  if (bytes < 1000) {
    std::snprintf(buffer, sizeof buffer, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(buffer, sizeof buffer, "%.1f kB", value / 1e3);
  } else if (bytes < 1000LL * 1000 * 1000) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", value / 1e6);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GB", value / 1e9);
  }
  return buffer;
}

std::string formatDuration(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  long long s = static_cast<long long>(seconds + 0.5);
  char buffer[32];
  if (s >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", s / 60, s % 60);
  }
  return buffer;
}

void ProgressLine::show(const std::string& rawPhase, const std::string& rawDetail, bool force) {
  const std::string phase = text::printable(rawPhase);
  const std::string detail = text::printable(rawDetail);
  const auto now = std::chrono::steady_clock::now();
  if (phase != phase_) {
    end();
    phase_ = phase;
    if (!terminal_) {
      std::fprintf(out_, "%s%s%s\n", phase.c_str(), detail.empty() ? "" : ": ", detail.c_str());
      std::fflush(out_);
      return;
    }
  } else if (!terminal_ || (!force && now - lastDraw_ < std::chrono::milliseconds(100))) {
    return;
  }
  lastDraw_ = now;
  std::fprintf(out_, "\r\033[K%s%s%s", phase.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(out_);
  open_ = true;
}

void ProgressLine::end() {
  if (open_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  open_ = false;
  phase_.clear();
}

void ProgressLine::message(const std::string& rawText) {
  const std::string text = printableLines(rawText);
  if (open_) {
    std::fputs("\r\033[K", out_);
    open_ = false;
    std::fprintf(out_, "%s\n", text.c_str());
    // The progress line comes back with its next update.
    lastDraw_ = {};
    std::fflush(out_);
    return;
  }
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

}  // namespace vocanta::client
