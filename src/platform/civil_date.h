// Calendar dates as days since 1970-01-01 and back, in the proleptic Gregorian calendar (Howard
// Hinnant's algorithms), with no time zone: the workbook reader's serial dates and the table
// questions' dates and periods share them.
#pragma once

#include <cstdint>
#include <optional>

namespace zelk::platform {

struct CivilDate {
  int64_t year, month, day;
};

// Days since 1970-01-01 of a date; nullopt for an impossible one (month 13, 30 February).
std::optional<int64_t> daysFromCivil(int64_t year, int64_t month, int64_t day);
// The date of a day count: the inverse of daysFromCivil.
CivilDate civilFromDays(int64_t days);

}  // namespace zelk::platform
