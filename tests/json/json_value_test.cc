/*
 * Checks JSONValue's encoding, decoding, equality and limits, then the JSON-RPC request and
 * response types built on it. Each test builds values directly or through JSONValue::parse and
 * compares encode() output or accessors with literal expectations, so these strings fix the exact
 * wire format: shortest round-trip numbers, slashes escaped by default, sorted object keys and
 * replacement characters for bad UTF-8. The RPC tests rely on JSONRPCRequest::kMaxValues and on
 * decode() throwing TooManyValues that carries the request id when it can still be found.
 */
#include "json/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json_rpc.h"

namespace zelk {
namespace {

// Each number prints in the fewest digits that read back to the same double: 3.0 gives "3", 1.0/3
// needs sixteen digits, negative zero loses its sign, and very small or large values use a
// two-digit exponent such as "1e-07". The literal 9007199254740993.0 already rounds to
// 9007199254740992 at compile time, since doubles above 2^53 are two apart.
TEST(JSONValue, NumbersUseTheShortestRoundTripFormWithoutTrailingZero) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{7, "7"},
                        {3.0, "3"},
                        {2.5, "2.5"},
                        {1e20, "1e+20"},
                        {-0.0, "0"},
                        {0.1, "0.1"},
                        {-12, "-12"},
                        {1e-7, "1e-07"},
                        {123456789012.0, "123456789012"},
                        {9007199254740993.0, "9007199254740992"},
                        {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : cases) EXPECT_EQ(JSONValue(c.value).encode(), c.text) << c.value;
}

TEST(JSONValue, NonFiniteNumbersCannotBeEncoded) {
  EXPECT_THROW(JSONValue(std::nan("")).encode(), JSONEncodeError);
  // A non-finite number anywhere in the tree makes the whole encode throw, even when it sits
  // inside an array inside an object.
  JSONValue nested = JSONObject{{"a", JSONArray{std::numeric_limits<double>::infinity()}}};
  EXPECT_THROW(nested.encode(), JSONEncodeError);
}

TEST(JSONValue, StringsEscapeSlashesAndControlsButKeepUtf8) {
  EXPECT_EQ(JSONValue("a/b").encode(), "\"a\\/b\"");
  EXPECT_EQ(JSONValue("q\"\\\n\t\x01").encode(), "\"q\\\"\\\\\\n\\t\\u0001\"");
  EXPECT_EQ(JSONValue("caf\xC3\xA9 \xF0\x9F\x98\x80").encode(), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
}

TEST(JSONValue, PlainSlashesLeaveOnlySlashesUnescaped) {
  // Plain mode changes only the forward slash, in keys as well as values; the input backslash is
  // still doubled, so "\/" encodes as "\\/" in plain mode and "\\\/" by default.
  JSONValue v(JSONObject{{"a/b", JSONValue("c/d \\/ \"e\"\n")}});
  EXPECT_EQ(v.encode(JSONValue::Slashes::plain), "{\"a/b\":\"c/d \\\\/ \\\"e\\\"\\n\"}");
  EXPECT_EQ(v.encode(), "{\"a\\/b\":\"c\\/d \\\\\\/ \\\"e\\\"\\n\"}");
}

TEST(JSONValue, CompactAndPrettyForms) {
  // Keys come out sorted although "b" was given first; the pretty form indents two spaces per
  // level, writes " : " between key and value and keeps an empty object as "{}".
  JSONValue v = JSONObject{{"b", JSONArray{1, true, nullptr}}, {"a", JSONObject{}}};
  EXPECT_EQ(v.encode(), R"({"a":{},"b":[1,true,null]})");
  EXPECT_EQ(v.encodePretty(), "{\n  \"a\" : {},\n  \"b\" : [\n    1,\n    true,\n    null\n  ]\n}");
}

TEST(JSONValue, DecodingKeepsBooleansAndNumbersApart) {
  JSONValue v = JSONValue::parse(R"([true, 1, "1", null, {"k": false}])");
  const JSONArray& a = *v.array();
  EXPECT_TRUE(a[0].isBool());
  EXPECT_TRUE(a[1].isNumber());
  EXPECT_TRUE(a[2].isString());
  EXPECT_TRUE(a[3].isNull());
  EXPECT_TRUE(a[4].find("k")->isBool());
}

TEST(JSONValue, NumberValueReadsNumbersAndWholeNumericStrings) {
  struct Case {
    JSONValue value;
    std::optional<double> expected;
  };
  // Only a real number or a string whose entire text parses as a number gives a value; surrounding
  // spaces, trailing letters, the empty string, bool, null and arrays give an empty optional.
  const Case cases[] = {
      {JSONValue(12), 12.0},    {JSONValue("250"), 250.0},    {JSONValue("250 "), {}},
      {JSONValue(" 250"), {}},  {JSONValue("2.5e3"), 2500.0}, {JSONValue("-7"), -7.0},
      {JSONValue(true), {}},    {JSONValue(""), {}},          {JSONValue("12abc"), {}},
      {JSONValue(nullptr), {}}, {JSONValue(JSONArray{1}), {}}};
  for (const auto& c : cases) EXPECT_EQ(c.value.numberValue(), c.expected) << c.value.encode();
}

TEST(JSONValue, EqualityIsStructural) {
  // Arrays compare in order, objects by members regardless of key order, and values of different
  // types never match, even 1 and true or null and 0.
  EXPECT_FALSE(JSONValue(JSONArray{1, "1"}) == JSONValue(JSONArray{"1", 1}));
  EXPECT_TRUE(JSONValue::parse(R"({"a":1,"b":[2]})") == JSONValue::parse(R"({"b":[2],"a":1})"));
  EXPECT_TRUE(JSONValue("caf\xC3\xA9") == JSONValue("cafe\xCC\x81"));  // canonical equivalence
  EXPECT_FALSE(JSONValue(1) == JSONValue(true));
  EXPECT_FALSE(JSONValue(nullptr) == JSONValue(0));
  EXPECT_TRUE(JSONValue(nullptr) == JSONValue(nullptr));
  EXPECT_FALSE(JSONValue(JSONObject{{"a", 1}}) == JSONValue(JSONObject{{"a", 1}, {"b", 2}}));
}

TEST(JSONValue, RejectsDeepNestingWithoutRecursing) {
  // The limit on nesting lies between 500 and 100000 levels; the deeper text must fail with a
  // parse error.
  std::string deep(100000, '[');
  EXPECT_THROW(JSONValue::parse(deep), JSONParseError);
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(JSONValue::parse(ok));
}

TEST(JSONValue, IllFormedUtf8IsWrittenAsReplacementCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},              // valid: unchanged
      {"bad\xFF\xFE.txt", "\"bad\uFFFD\uFFFD.txt\""},  // each invalid byte
      {"cut \xE2\x82", "\"cut \uFFFD\""},              // a truncated sequence: one
      {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},      // an encoded surrogate
      {"line\nbreak\x01", "\"line\\nbreak\\u0001\""},
  };
  // Each invalid byte becomes its own U+FFFD, a sequence cut off by the end of the string becomes
  // a single one, and an encoded surrogate gives three.
  for (const Case& c : cases) EXPECT_EQ(JSONValue(c.in).encode(), c.out) << c.in;
}

TEST(JSONValue, ParsingStopsPastTheValueLimit) {
  // Containers count toward the limit but object keys do not: [1,2,[3]] is five values and
  // {"a":{"b":null}} is three, so limits of 4 and 2 are each one short.
  EXPECT_NO_THROW(JSONValue::parse("[1,2,[3]]", 5));  // the two arrays and three numbers
  EXPECT_THROW(JSONValue::parse("[1,2,[3]]", 4), JSONTooManyValues);
  EXPECT_THROW(JSONValue::parse(R"({"a":{"b":null}})", 2), JSONTooManyValues);
  EXPECT_NO_THROW(JSONValue::parse(R"({"a":{"b":null}})", 3));
}

TEST(JSONRPCRequest, TooManyValuesAreRefusedWithTheIdWhenItCanBeFound) {
  std::string zeros;
  // zeros holds kMaxValues + 1 numbers, so the params array alone is over the limit.
  for (size_t i = 0; i <= JSONRPCRequest::kMaxValues; ++i) zeros += i ? ",0" : "0";
  struct Case {
    std::string text;
    std::optional<JSONValue> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"a","method":"x","params":[)" + zeros + "]}", JSONValue("a")},
      {R"({"jsonrpc":"2.0","method":"x","params":[)" + zeros + R"(],"id":9})", JSONValue(9)},
      {R"({"jsonrpc":"2.0","method":"x","params":{"id":3,"v":[)" + zeros + "]}}", std::nullopt},
      {R"({"jsonrpc":"2.0","id":[1],"method":"x","params":[)" + zeros + "]}", std::nullopt},
  };
  // The id is recovered whether it comes before or after the oversized params, but not when it is
  // nested inside params or is itself an array.
  for (const Case& c : cases) {
    try {
      JSONRPCRequest::decode(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const JSONRPCRequest::TooManyValues& refused) {
      EXPECT_EQ(refused.id.has_value(), c.id.has_value());
      if (c.id && refused.id) {
        EXPECT_TRUE(*refused.id == *c.id);
      }
    }
  }
  // At the limit itself it decodes: the object, three members, the array and its zeros.
  std::string atLimit;
  // With a kMaxValues of 10, for example, the loop would write five zeros, and the request would
  // total exactly ten values.
  for (size_t i = 0; i + 5 < JSONRPCRequest::kMaxValues; ++i) atLimit += i ? ",0" : "0";
  auto decoded =
      JSONRPCRequest::decode(R"({"jsonrpc":"2.0","id":1,"method":"x","params":[)" + atLimit + "]}");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->params->array()->size(), JSONRPCRequest::kMaxValues - 5);
}

TEST(JSONRPCRequest, DecodingRules) {
  // A null id reads back like a missing one, and null params like missing params.
  auto withNullId = JSONRPCRequest::decode(R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
  ASSERT_TRUE(withNullId);
  EXPECT_FALSE(withNullId->id.has_value());
  auto withoutId = JSONRPCRequest::decode(R"({"jsonrpc":"2.0","method":"ping","params":null})");
  ASSERT_TRUE(withoutId);
  EXPECT_FALSE(withoutId->id.has_value());
  EXPECT_FALSE(withoutId->params.has_value());
  // decode reports these failures by an empty result, not an exception: no jsonrpc, a non-string
  // jsonrpc, no method, a non-object or non-JSON text.
  EXPECT_FALSE(JSONRPCRequest::decode(R"({"id":1,"method":"ping"})"));
  EXPECT_FALSE(JSONRPCRequest::decode(R"({"jsonrpc":2,"id":1,"method":"ping"})"));
  EXPECT_FALSE(JSONRPCRequest::decode(R"({"jsonrpc":"2.0","id":1})"));
  EXPECT_FALSE(JSONRPCRequest::decode("[1]"));
  EXPECT_FALSE(JSONRPCRequest::decode("not json"));
  EXPECT_TRUE(JSONRPCRequest::decode(R"({"jsonrpc":"1.0","id":1,"method":"x"})"));  // never checked
}

TEST(JSONRPCResponse, EncodingRules) {
  // 7.0 prints as 7, and members follow the fixed order jsonrpc, id, result instead of the sorted
  // order plain objects use; a failure without an id omits the member.
  EXPECT_EQ(JSONRPCResponse::success(JSONValue(7.0), JSONObject{}).encode(),
            R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(JSONRPCResponse::success(JSONValue("x"), JSONObject{}).encode(),
            R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_EQ(JSONRPCResponse::failure(std::nullopt, -32700, "Parse error").encode(),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})");
  // An unencodable result makes the response's encode return an empty value instead of throwing.
  EXPECT_FALSE(JSONRPCResponse::success(JSONValue(1), JSONValue(std::nan(""))).encode());
}

}  // namespace
}  // namespace zelk
