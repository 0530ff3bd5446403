// Fuzzes the HTTP request parser: the bytes parsed at once and the same bytes arriving in pieces
// must give the same requests, and neither may crash, hang or read past the buffer.
#include <cstdlib>
#include <string>
#include <vector>

#include "transports/http_parser.h"

namespace {

std::string describe(const zelk::http::Parsed& parsed) {
  if (parsed.kind == zelk::http::Parsed::Kind::bad) {
    return "bad " + std::to_string(parsed.status) + " " + parsed.message;
  }
  std::string text = parsed.request.method + " " + parsed.request.path + "\n";
  for (const auto& [name, value] : parsed.request.headers) text += name + ":" + value + "\n";
  return text + "\n" + parsed.request.body;
}

// The requests (and the refusal that ends them) of the stream, fed `step` bytes at a time
// (0: all at once).
std::vector<std::string> requests(const std::string& all, size_t step) {
  std::vector<std::string> out;
  zelk::http::RequestParser parser;
  std::string buffer;
  size_t fed = 0;
  while (fed < all.size() || step == 0) {
    size_t take = step == 0 ? all.size() : std::min(step, all.size() - fed);
    buffer.append(all, fed, take);
    fed += take;
    for (;;) {
      zelk::http::Parsed parsed = parser.parse(buffer);
      if (parsed.kind == zelk::http::Parsed::Kind::incomplete) break;
      out.push_back(describe(parsed));
      if (parsed.kind == zelk::http::Parsed::Kind::bad) return out;
    }
    if (step == 0) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] % 13 + 1;
  std::string all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> whole = requests(all, 0);
  // Past the head limit the two may differ by design: a head may end in time only at once.
  if (all.size() <= zelk::http::kMaxHeadBytes && requests(all, step) != whole) std::abort();
  return 0;
}
