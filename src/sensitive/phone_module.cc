// The telephone-number module (libzelk_phone.so): libphonenumber's matcher. Loading
// libphonenumber registers protobuf's descriptors, which costs milliseconds; the module lets the
// first text that needs it pay instead of every start of the program.
#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <climits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pn = i18n::phonenumbers;

// The valid numbers in `utf8` as a reader in `region` would dial them: each match's first byte
// and its length in bytes, in text order. False when the matcher failed (out of memory).
extern "C" __attribute__((visibility("default"))) bool zelk_phone_matches(
    const std::string& utf8, const char* region, std::vector<std::pair<size_t, size_t>>* out) {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library's default logger writes to standard output, which belongs to the protocol.
    pn::PhoneNumberUtil::GetInstance()->SetLogger(new pn::NullLogger());
  });
  try {
    const pn::PhoneNumberUtil& util = *pn::PhoneNumberUtil::GetInstance();
    pn::PhoneNumberMatcher matcher(util, utf8, region, pn::PhoneNumberMatcher::VALID, INT_MAX);
    pn::PhoneNumberMatch match;
    while (matcher.HasNext()) {
      if (!matcher.Next(&match)) break;
      out->emplace_back(static_cast<size_t>(match.start()), match.raw_string().size());
    }
    return true;
  } catch (...) {
    return false;
  }
}
