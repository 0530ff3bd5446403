/*
 * Decodes JSON-RPC requests and encodes responses, both over JSONValue. decode parses with a cap
 * on the number of values. When the cap is hit, it runs IdScanner, a SAX handler over nlohmann's
 * parser, across the same text to recover only the top-level id, so the refusal can carry that id.
 * fromValue pulls the fields out of a value that is already parsed. JSONRPCResponse builds either
 * a value tree through toValue or compact text through encode, which writes "jsonrpc" first.
 */
#include "json/json_rpc.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zelk {

std::optional<JSONRPCRequest> JSONRPCRequest::fromValue(const JSONValue& value) {
  // find returns null when value is not an object, so arrays and scalars give nullopt.
  const JSONValue* jsonrpc = value.find("jsonrpc");
  const JSONValue* method = value.find("method");
  // Both fields only have to be strings; the content of the version string is not checked here.
  if (!jsonrpc || !jsonrpc->isString() || !method || !method->isString()) return std::nullopt;
  JSONRPCRequest request;
  request.jsonrpc = *jsonrpc->string();
  request.method = *method->string();
  // An explicit null id is stored as no id, the same as an absent one.
  if (const JSONValue* id = value.find("id"); id && !id->isNull()) request.id = *id;
  if (const JSONValue* params = value.find("params"); params && !params->isNull()) {
    request.params = *params;
  }
  return request;
}

namespace {

// Finds the top-level "id" of a message without building anything: the scan stops at the id, or
// at the end or the first fault of the text.
class IdScanner : public nlohmann::json_sax<nlohmann::json> {
 public:
  // A null or boolean id stops the scan with no id: scalar stores nullopt and returns false.
  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t n) override {
    return scalar(JSONValue(static_cast<double>(n)));
  }
  bool number_unsigned(number_unsigned_t n) override {
    return scalar(JSONValue(static_cast<double>(n)));
  }
  bool number_float(number_float_t d, const string_t&) override {
    // A non-finite float id is dropped the same way, so TooManyValues never carries a number that
    // encode could not write.
    return scalar(std::isfinite(d) ? std::optional<JSONValue>(JSONValue(d)) : std::nullopt);
  }
  bool string(string_t& s) override { return scalar(JSONValue(s)); }
  // Binary values cannot come from JSON text; returning false stops the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    // This is set on every key, so a later key at the same level clears it. depth_ 1 means a
    // direct member of the top-level object.
    idNext_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<JSONValue> id;

 private:
  bool scalar(std::optional<JSONValue> value) {
    // Values other than the top-level id, including members of nested containers, are skipped and
    // the scan goes on.
    if (!idNext_ || depth_ != 1) return true;
    id = std::move(value);
    return false;  // found: no need to read on
  }
  bool open() {
    // An id that is an array or an object ends the scan and leaves id empty.
    if (idNext_ && depth_ == 1) return false;  // an id that is an array or an object
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // Counts the containers open so far; it is 1 inside the top-level object.
  size_t depth_ = 0;
  bool idNext_ = false;
};

}  // namespace

std::optional<JSONRPCRequest> JSONRPCRequest::decode(std::string_view text) {
  try {
    return fromValue(JSONValue::parse(text, kMaxValues));
  } catch (const JSONTooManyValues&) {
    IdScanner scanner;
    // The return value is not checked, because id holds whatever was found before the scan
    // stopped, whether at the id, at a fault or at the end.
    nlohmann::json::sax_parse(text.begin(), text.end(), &scanner,
                              nlohmann::json::input_format_t::json, true, false);
    // Thrown whether or not an id was found. The caller's answer is then a refusal with the id, or
    // with none.
    throw TooManyValues{std::move(scanner.id)};
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

JSONRPCResponse JSONRPCResponse::success(std::optional<JSONValue> id, JSONValue result) {
  JSONRPCResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JSONRPCResponse JSONRPCResponse::failure(std::optional<JSONValue> id, int code,
                                         std::string message) {
  JSONRPCResponse r;
  r.id = std::move(id);
  // Only error is set, and result stays empty, so encode writes one of the two fields but not
  // both.
  r.error = JSONRPCError{code, std::move(message)};
  return r;
}

JSONValue JSONRPCResponse::toValue() const {
  // JSONObject is sorted, so this value's keys come out as error, id, jsonrpc, result, unlike the
  // hand-written order in encode.
  JSONObject o;
  o["jsonrpc"] = jsonrpc;
  // An absent id is left out entirely rather than written as null.
  if (id) o["id"] = *id;
  if (result) o["result"] = *result;
  if (error) o["error"] = JSONObject{{"code", error->code}, {"message", error->message}};
  return o;
}

std::optional<std::string> JSONRPCResponse::encode() const {
  // Written by hand so that "jsonrpc" leads, as peers reading logs expect.
  try {
    std::string out = "{\"jsonrpc\":";
    encodeJSONString(jsonrpc, out);
    // id->encode and result->encode throw JSONEncodeError for a non-finite number; the catch below
    // turns that into nullopt.
    if (id) out += ",\"id\":" + id->encode();
    if (result) out += ",\"result\":" + result->encode();
    if (error) {
      // The code is an int, so std::to_string gives a valid JSON integer such as -32600.
      out += ",\"error\":{\"code\":" + std::to_string(error->code) + ",\"message\":";
      encodeJSONString(error->message, out);
      out += "}";
    }
    out += "}";
    return out;
  } catch (const JSONEncodeError&) {
    return std::nullopt;
  }
}

}  // namespace zelk
