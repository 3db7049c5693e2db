/*
 * Feeds hand-built multipart bodies to FormIntake and checks what reaches the file, what is kept
 * as text and what is refused. The bodies are joined from parts framed with the fixed boundary
 * XyZ, and the closing "--XyZ--" is added by hand where a case needs it. Each run has its own
 * temporary folder, because the intake refuses to write to a file that already exists.
 */
#include "http/form_intake.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace vocanta::http {
namespace {

// The final line break belongs to the boundary that follows, so parts can simply be joined and the
// content comes back without it.
std::string part(const std::string& head, const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; " + head + "\r\n\r\n" + content + "\r\n";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Content that holds what could begin a boundary, cut across pieces.
const std::string kAudio = std::string("RIFF\0\r\n--Xy\r\n-", 14) + std::string(5000, '\x0d') +
                           "\r\n--XyY\r\n--X" + std::string(3, '\0');

TEST(FormIntakeTest, FilePartGoesToItsFileAndFieldsAreKeptWhateverPiecesTheBodyComesIn) {
  const std::string body = "preamble\r\n" + part("name=\"model\"", "whisper-1") +
                           part("name=\"other\"; filename=\"x.bin\"", "passed over") +
                           part("name=\"file\"; filename=\"talk.wav\"", kAudio) +
                           part("name=\"language\"", "en") +
                           part("name=\"timestamp_granularities[]\"", "segment") +
                           part("name=\"timestamp_granularities[]\"", "") + "--XyZ--\r\n";
  // Single bytes split the 7-byte delimiter "\r\n--XyZ" at every point, and 4096 cuts inside the
  // long run of carriage returns in kAudio.
  for (size_t piece : {body.size(), size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    testing::TempDir folder;
    const std::filesystem::path file = folder.path() / "incoming-file";
    FormIntake intake("XyZ", file);
    for (size_t at = 0; at < body.size(); at += piece) intake.feed(body.substr(at, piece));
    const ReceivedForm form = intake.finish();
    ASSERT_EQ(form.file, file);
    EXPECT_EQ(form.filename, "talk.wav");
    EXPECT_EQ(readFile(file), kAudio);
    using Values = std::vector<std::string>;
    EXPECT_EQ(form.fields.at("model"), Values{"whisper-1"});
    EXPECT_EQ(form.fields.at("language"), Values{"en"});
    // The empty value brings no data call; it is listed because the beginning of a part already
    // adds an empty string.
    EXPECT_EQ(form.fields.at("timestamp_granularities[]"), (Values{"segment", ""}));
    EXPECT_FALSE(form.fields.count("other"));
  }
}

TEST(FormIntakeTest, FormsThatBreakTheRulesAreRefused) {
  const std::string file = part("name=\"file\"; filename=\"a.wav\"", kAudio);
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"two files", file + file + "--XyZ--"},
      {"a field over the limit",
       part("name=\"prompt\"", std::string(kMaxFormFieldBytes + 1, 'p')) + file + "--XyZ--"},
      {"a body that ends inside the file", file.substr(0, file.size() - 100)},
      {"no closing boundary", file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir folder;
    FormIntake intake("XyZ", folder.path() / "incoming-file");
    // The first two cases throw in feed, the last two only in finish, which misses the closing
    // boundary.
    EXPECT_THROW(
        {
          intake.feed(c.body);
          intake.finish();
        },
        MultipartError);
  }
}

TEST(FormIntakeTest, FormWithoutAFilePartMakesNoFile) {
  testing::TempDir folder;
  FormIntake intake("XyZ", folder.path() / "incoming-file");
  intake.feed(part("name=\"model\"", "whisper-1") + "--XyZ--");
  const ReceivedForm form = intake.finish();
  // The file is created when a part named "file" begins, not when the intake is built.
  EXPECT_FALSE(form.file);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "incoming-file"));
}

}  // namespace
}  // namespace vocanta::http
