#include "platform/wording.h"

#include <cctype>
#include <string_view>
#include <utility>

namespace zelk::platform {
namespace {

// Longest first, so that a phrase is replaced whole before a shorter one inside it.
constexpr std::pair<std::string_view, std::string_view> kSubstitutions[] = {
    {"on the user's Mac", "on the user's computer"},
    {"the user's Mac", "the user's computer"},
    {"this Mac", "this computer"},
};

}  // namespace

std::string localWording(std::string text) {
  for (const auto& [from, to] : kSubstitutions) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      size_t end = at + from.size();
      // "this Macintosh" is another word.
      if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) {
        at = end;
        continue;
      }
      text.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return text;
}

}  // namespace zelk::platform
