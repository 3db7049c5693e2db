#include "platform/json/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace vocanta {
namespace {

using nlohmann::json;

TEST(JsonTextTest, EscapesTextsAndReplacesInvalidUTF8) {
  JsonText out;
  out.beginArray();
  out.string("quote\" backslash\\ slash/ \b\f\n\r\t \x01\x1f 你好 \U0001F600");
  out.string(std::string("bad \xff end \xe4\xbd", 12));
  out.string(std::string("nul\0byte", 8));
  out.endArray();
  std::string text = out.take();
  json parsed = json::parse(text);
  EXPECT_EQ(parsed[0], "quote\" backslash\\ slash/ \b\f\n\r\t \x01\x1f 你好 \U0001F600");
  EXPECT_EQ(parsed[1], "bad \uFFFD end \uFFFD\uFFFD");
  EXPECT_EQ(parsed[2], std::string("nul\0byte", 8));
}

TEST(JsonTextTest, NumbersReadBackExactly) {
  JsonText out;
  out.beginObject();
  double values[] = {0.0, 2.0, -0.5, 1700000000.123456, 1e300, 5e-324, 0.1 + 0.2};
  for (size_t i = 0; i < std::size(values); ++i) {
    out.key(std::to_string(i));
    out.number(values[i]);
  }
  out.key("int");
  out.number(std::numeric_limits<int64_t>::min());
  out.key("bool");
  out.boolean(false);
  out.endObject();
  json parsed = json::parse(out.take());
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_TRUE(parsed[std::to_string(i)].is_number_float()) << i;
    EXPECT_EQ(parsed[std::to_string(i)].get<double>(), values[i]) << i;
  }
  EXPECT_EQ(parsed["int"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parsed["bool"], false);
}

}  // namespace
}  // namespace vocanta
