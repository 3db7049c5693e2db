#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/json_fields.h"
#include "platform/json/json_text.h"

namespace vocanta::testing {

// Encodes `record` with both encoders (the record's toJson and writeJson, found by argument
// lookup) and reads each back. The text form keeps the field order and the tree form sorts its
// keys, so they give the same bytes once both are sorted.
template <class R>
void expectRoundTrip(const R& record, R (*decode)(const nlohmann::json&)) {
  JsonText out;
  writeJson(out, record);
  std::string text = out.take();
  EXPECT_EQ(decode(json_fields::parse(text)), record);
  EXPECT_EQ(decode(toJson(record)), record);
  EXPECT_EQ(json_fields::dump(json_fields::parse(text)), json_fields::dump(toJson(record)));
}

}  // namespace vocanta::testing
