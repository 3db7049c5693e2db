#include "client/progress.h"

#include <sys/ioctl.h>
#include <utf8proc.h>

#include <algorithm>
#include <string_view>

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

namespace {

// The columns a terminal gives `text` (UTF-8): two for wide characters, none for combining
// marks.
int columnsOf(std::string_view text) {
  int columns = 0;
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = utf8proc_iterate(bytes, left, &codePoint);
    if (length <= 0) length = 1, codePoint = 0xFFFD;
    columns += utf8proc_charwidth(codePoint);
    bytes += length;
    left -= length;
  }
  return columns;
}

// The longest start of `text` (whole characters) that fits in `columns`.
std::string headOf(std::string_view text, int columns) {
  std::string out;
  int used = 0;
  while (!text.empty()) {
    const size_t length = std::max<size_t>(text::utf8SequenceLength(text), 1);
    const int width = columnsOf(text.substr(0, length));
    if (used + width > columns) break;
    out.append(text.substr(0, length));
    used += width;
    text.remove_prefix(length);
  }
  return out;
}

// The longest end of `text` (whole characters) that fits in `columns`.
std::string tailOf(std::string_view text, int columns) {
  size_t start = text.size();
  int used = 0;
  while (start > 0) {
    size_t begin = start - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    const int width = columnsOf(text.substr(begin, start - begin));
    if (used + width > columns) break;
    used += width;
    start = begin;
  }
  return std::string(text.substr(start));
}

// The width of the terminal behind `out`; 80 when it does not say.
int terminalColumns(std::FILE* out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string ProgressLine::fitted(const std::string& phase, const std::string& detail, int columns) {
  const std::string separator = detail.empty() ? "" : ": ";
  const int room = std::max(columns - 1, 1);
  const int phaseWidth = columnsOf(phase);
  const int separatorWidth = columnsOf(separator);
  if (phaseWidth + separatorWidth + columnsOf(detail) <= room) {
    return phase + separator + detail;
  }
  // The phase gives way first, down to a dozen columns or half the line; then the detail's
  // end.
  int forPhase = room - separatorWidth - columnsOf(detail);
  if (forPhase < 12) forPhase = std::min(phaseWidth, std::max(12, room / 2));
  std::string shortened = phase;
  if (phaseWidth > forPhase) {
    const int head = (forPhase - 1) / 2;
    const int tail = forPhase - 1 - head;
    shortened = headOf(phase, head) + "\xE2\x80\xA6" + tailOf(phase, tail);
  }
  const int forDetail = room - columnsOf(shortened) - separatorWidth;
  if (forDetail <= 0) return headOf(shortened, room);
  return shortened + separator + headOf(detail, forDetail);
}

void ProgressLine::show(const std::string& rawPhase, const std::string& rawDetail, bool force,
                        double fraction) {
  const std::string phase = text::printable(rawPhase);
  const std::string detail = text::printable(rawDetail);
  const auto now = std::chrono::steady_clock::now();
  if (phase != phase_) {
    end();
    phase_ = phase;
  } else if (!terminal_) {
    // The same phase again: written when it has come 10 % further or 30 seconds have passed.
    const bool further =
        fraction >= 0 && lastFraction_ >= 0 && fraction >= lastFraction_ + 0.1 - 1e-9;
    if (!further && now - lastLine_ < std::chrono::seconds(30)) return;
  } else if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) {
    return;
  }
  if (!terminal_) {
    std::fprintf(out_, "%s%s%s\n", phase.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(out_);
    lastLine_ = now;
    if (fraction >= 0) lastFraction_ = fraction;
    return;
  }
  lastDraw_ = now;
  const std::string line = fitted(phase, detail, terminalColumns(out_));
  std::fprintf(out_, "\r\033[K%s", line.c_str());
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
  lastFraction_ = -1;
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
