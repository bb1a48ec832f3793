// Tests of the compact writer of JSON values. The reader and the indented
// writer are tested through the configuration file that uses them.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace vune::json {
namespace {

using nlohmann::json;

// WriteValue appends, so out must start empty. A failure is recorded without stopping the test,
// and the caller then compares against the empty string that WriteValue left alone.
std::string Write(const json& v) {
  std::string out;
  Error err = WriteValue(v, &out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(WriteValueTest, ObjectKeysInAscendingByteOrder) {
  // Upper case before "_" before lower case; a byte above 0x7F sorts last.
  json v = {
      {"b", 1}, {"\xc3\xa9", 2}, {"a", {{"z", true}, {"Z", false}}}, {"_", nullptr}, {"B", 3}};
  // The nested object is sorted on its own, so "Z" comes before "z" inside "a". The key starting
  // with byte 0xC3 comes last only if bytes compare as unsigned; as a signed char it would be
  // negative and sort first.
  EXPECT_EQ(Write(v), "{\"B\":3,\"_\":null,\"a\":{\"Z\":false,\"z\":true},\"b\":1,\"\xc3\xa9\":2}");
  EXPECT_EQ(Write(json::object()), "{}");
  EXPECT_EQ(Write(json::array({1, "x", json::array(), json::object()})), "[1,\"x\",[],{}]");
}

TEST(WriteValueTest, StringsAndKeysUseTheStringRules) {
  const std::string s = "<a href=\"x\">&\\\n\r\t\x01\x7f\xff\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9";
  const std::string want =
      "\"\\u003ca "
      "href=\\\"x\\\"\\u003e\\u0026\\\\\\n\\r\\t\\u0001\x7f\\ufffd\\u2028\\u2029\xc3\xa9\"";
  std::string direct;
  WriteString(s, &direct);
  EXPECT_EQ(direct, want);
  EXPECT_EQ(Write(json(s)), want);
  // A braced list holding one pair that starts with a string makes an object, so here s is a key.
  EXPECT_EQ(Write(json{{s, 1}}), "{" + want + ":1}");
}

TEST(WriteValueTest, NumbersFollowTheNumberRules) {
  struct {
    json value;
    const char* want;
  } cases[] = {
      {json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json(1.5), "1.5"},
      {json(2.0), "2"},
      {json(-0.0), "-0"},
      {json(1e-7), "1e-7"},
      {json(1e21), "1000000000000000000000"},
  };
  for (const auto& c : cases) {
    std::string direct;
    // Integers skip the direct check: as a double, 18446744073709551615 would round up to
    // 18446744073709551616.
    if (c.value.is_number_float()) {
      ASSERT_FALSE(WriteDouble(c.value.get<double>(), &direct));
      EXPECT_EQ(direct, c.want);
    }
    EXPECT_EQ(Write(c.value), c.want);
  }
}

TEST(WriteValueTest, FailsWhereTheWriterFailsAndLeavesOutputUnchanged) {
  struct {
    json value;
    const char* error;
  } cases[] = {
      {json{{"a", 1}, {"b", std::nan("")}}, "json: cannot encode number NaN"},
      {json::array({1, std::numeric_limits<double>::infinity()}),
       "json: cannot encode number +Inf"},
      {json{{"x", {{"y", -std::numeric_limits<double>::infinity()}}}},
       "json: cannot encode number -Inf"},
      {json{{"b", json::binary({1, 2})}}, "json: unsupported value: binary"},
  };
  // In the first case "a" sorts before the failing "b", so "kept" also shows that no partial text
  // gets out.
  for (const auto& c : cases) {
    std::string out = "kept";
    Error err = WriteValue(c.value, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace vune::json
