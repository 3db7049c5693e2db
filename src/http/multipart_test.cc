/*
 * Checks the multipart parser through the calls its sink receives. Recorder flattens those calls
 * into one string, so an expected parse is a single literal, and a wrong order or a missing end
 * shows up as a text difference. parseWhole cuts a body into slices for a new parser, finishes it
 * and returns that string, while a MultipartError from either step passes through to the test.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <random>

namespace vocanta::http {
namespace {

// Every event the parser gives, written down in order.
class Recorder : public MultipartSink {
 public:
  void begin(const MultipartPart& part) override {
    log += "[" + part.name + (part.filename ? "|" + *part.filename : "") +
           (part.contentType.empty() ? "" : "|" + part.contentType) + "]";
  }
  // Pieces are joined without a mark between them, so the log stays the same however the parser
  // splits a part's content.
  void data(std::string_view bytes) override { log.append(bytes); }
  void end() override { log += "[end]"; }
  std::string log;
};

std::string parseWhole(std::string_view body, size_t piece = 0) {
  MultipartParser parser("XyZ");
  Recorder recorder;
  // Zero asks for a single piece. The added one keeps the step above zero for an empty body, which
  // then feeds nothing and reaches finish directly.
  if (piece == 0) piece = body.size() + 1;
  for (size_t at = 0; at < body.size(); at += piece) {
    parser.feed(body.substr(at, piece), recorder);
  }
  parser.finish();
  return recorder.log;
}

TEST(MultipartBoundaryTest, ReadsTheBoundaryOfFormDataOnly) {
  struct Case {
    const char* type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=----x", "----x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(multipartBoundary(c.type), c.boundary);
  }
  // One character past the longest accepted boundary, 70.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')),
            std::nullopt);
}

// A body as curl and the SDK send it, with a preamble, an epilogue, an empty field and content
// that holds the boundary's text without its line break before it.
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"model\"\r\n"
    "\r\n"
    "whisper-1\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
    "Content-Type: Audio/WAV\r\n"
    "\r\n"
    "RIFF--XyZ\n--XyZ\r\r\n-\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ garbage";
// The file part keeps both inner "--XyZ" texts, since one follows "RIFF" and the other a bare LF.
// Its "\r\n-" begins like a delimiter but breaks off after one dash, so those bytes must come out
// as content too.
const std::string kEvents =
    "[model]whisper-1[end][empty][end][file|a \"b\".wav|audio/wav]RIFF--XyZ\n--XyZ\r\r\n-[end]";

TEST(MultipartParserTest, SamePartsWhateverPiecesTheBodyComesIn) {
  EXPECT_EQ(parseWhole(kBody), kEvents);
  // The delimiter "\r\n--XyZ" is 7 bytes long, so sizes 1 to 6 always split it across feeds.
  for (size_t piece = 1; piece <= 16; ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(parseWhole(kBody, piece), kEvents);
  }
}

TEST(MultipartParserTest, BoundaryAtTheVeryStartAndPartsWithoutHeadersOfTheirOwn) {
  EXPECT_EQ(parseWhole("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--"),
            "[a]1[end]");
}

TEST(MultipartParserTest, MalformedBodiesAreRefused) {
  // The entries without a note have a disposition other than form-data, a quoted name that is
  // never closed, and a header folded onto a second line.
  const char* cases[] = {
      "",                                                                  // nothing at all
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue",  // truncated
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ\r\n",  // no close
      "--XyZ\r\n\r\nvalue\r\n--XyZ--",                                // no disposition
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--",  // no name
      "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nv\r\n--XyZ--",
      "--XyZ\r\nContent-Disposition form-data; name=a\r\n\r\nv\r\n--XyZ--",  // no colon
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--",
      "--XyZx\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--",  // longer boundary
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n folded\r\n\r\nv\r\n--XyZ--",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    EXPECT_THROW(parseWhole(body), MultipartError);
  }
}

TEST(MultipartParserTest, HeadAndPartCountsAreBounded) {
  // The head has no blank line to end it, so feed itself must refuse it by size; finish is not
  // called here.
  std::string longHead = "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX: " +
                         std::string(MultipartParser::kMaxPartHeadBytes, 'h');
  MultipartParser parser("XyZ");
  Recorder recorder;
  EXPECT_THROW(parser.feed(longHead, recorder), MultipartError);

  std::string many;
  // Runs 65 times for a limit of 64. The body is otherwise well formed and closed, leaving the
  // count as the only reason to refuse it.
  for (size_t i = 0; i <= MultipartParser::kMaxParts; ++i) {
    many += "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  }
  EXPECT_THROW(parseWhole(many + "--XyZ--"), MultipartError);
}

// Random bytes and random cuts of a good body never crash the parser; it either parses or
// refuses. (The fuzzer target does the same far longer.)
TEST(MultipartParserTest, ArbitraryBytesAreParsedOrRefused) {
  // The fixed seed repeats the same bodies on each run.
  std::mt19937 random(38);
  for (int round = 0; round < 2000; ++round) {
    std::string body = kBody;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = random() % body.size();
      body[at] = static_cast<char>(random() % 256);
    }
    // Only ever shortens the body, to anything from empty to its full length.
    body.resize(random() % (body.size() + 1));
    // Another exception type is not caught and fails the test.
    try {
      parseWhole(body, 1 + random() % 32);
    } catch (const MultipartError&) {
    }
  }
}

}  // namespace
}  // namespace vocanta::http
