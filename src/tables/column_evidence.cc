/*
 * Infers a table column's kind by counting, cell by cell, how many cells read as numbers under a
 * point or comma decimal, as dates day first or month first, or as yes/no words. add is called
 * once per cell. column turns the counts into a TableColumn whose kind is the commonest reading,
 * but only if that reading's share of filled cells reaches the threshold. Its notes explain text
 * fallbacks and ambiguous readings. Once kSettleAt filled cells are seen and no reading covers
 * half of them, counting of readings stops.
 */
#include "tables/column_evidence.h"

#include <algorithm>
#include <cmath>

namespace zelk {

std::string_view toString(TableColumn::Kind kind) {
  switch (kind) {
    case TableColumn::Kind::number:
      return "number";
    case TableColumn::Kind::date:
      return "date";
    case TableColumn::Kind::text:
      return "text";
    case TableColumn::Kind::yesno:
      return "yes/no";
  }
  return "text";
}

std::optional<TableColumn::Kind> columnKindFromString(std::string_view raw) {
  for (auto kind : {TableColumn::Kind::number, TableColumn::Kind::date, TableColumn::Kind::text,
                    TableColumn::Kind::yesno})
    if (toString(kind) == raw) return kind;
  return std::nullopt;
}

std::string_view toString(TableColumn::Ambiguity ambiguity) {
  return ambiguity == TableColumn::Ambiguity::decimal ? "decimal" : "date_order";
}

void ColumnEvidence::add(std::string_view text) {
  // Trimmed once for all the tests below.
  const std::string_view t = TableCell::trimmed(text);
  // Blank cells are kept out of filled, so they never lower the share that column() compares with
  // the threshold.
  if (TableCell::isBlankTrimmed(t)) {
    ++blank;
    return;
  }
  ++filled;
  // Examples keep the first three distinct filled cells untrimmed, and keep collecting after
  // settling.
  if (examples.size() < 3 && std::find(examples.begin(), examples.end(), text) == examples.end())
    examples.emplace_back(text);
  if (settledText) return;
  if (filled == kSettleAt) {
    int64_t best = std::max({yesno, point, comma, dayFirst, monthFirst});
    // For instance, with 10 filled cells, a best count of 4 settles the column (8 < 10), while a
    // best count of 5 does not.
    if (2 * best < filled) {
      settledText = true;
      return;
    }
  }
  // The commonest typed cell, digits with perhaps marks ("57", "1234.56"), is its own shape: no
  // yes/no word begins with a digit, so it goes straight to the number counts.
  bool plain = t[0] >= '0' && t[0] <= '9';
  for (size_t i = 1; i < t.size() && plain; ++i) {
    plain = (t[i] >= '0' && t[i] <= '9') || t[i] == '.' || t[i] == ',';
  }
  if (plain) {
    // A plain cell that neither decimal reading accepts falls through to the date test below.
    if (countNumber(t, false, false)) return;
  } else {
    if (TableCell::booleanTrimmed(t)) {
      ++yesno;
      return;
    }
    // Other cells get a number reading only through shape(), which supplies the bare digits and
    // whether a percent or currency mark was stripped.
    if (auto shape = TableCell::shape(t)) {
      if (countNumber(shape->digits, shape->percent, shape->currency)) return;
    }
  }
  auto readings = TableCell::datesTrimmed(t);
  if (readings.dayFirst) ++dayFirst;
  if (readings.monthFirst) ++monthFirst;
  // Cells that both orders accept but read as different dates feed the date_order ambiguity note.
  if (readings.dayFirst && readings.monthFirst && *readings.dayFirst != *readings.monthFirst)
    ++dateDiffer;
}

bool ColumnEvidence::countNumber(std::string_view digits, bool isPercent, bool isCurrency) {
  size_t digitCount = 0;
  bool marks = false;
  for (char c : digits) {
    if (c >= '0' && c <= '9')
      ++digitCount;
    else
      marks = true;  // digits hold only digits, "." and ","
  }
  // Without a mark there is nothing to group: it reads both ways.
  bool withPoint = !marks || TableCell::reads(digits, TableCell::Decimal::point);
  bool withComma = !marks || TableCell::reads(digits, TableCell::Decimal::comma);
  if (withPoint) ++point;
  if (withComma) ++comma;
  if (withPoint && withComma && marks) ++decimalDiffer;
  if (isPercent) ++percent;
  if (isCurrency) ++currency;
  // It needs two digits and no mark: "007" counts, while "0" and "0.5" do not.
  if (digitCount >= 2 && digits[0] == '0' && !marks) ++leadingZero;
  return withPoint || withComma;
}

TableColumn ColumnEvidence::column(const std::string& name, double threshold) const {
  TableColumn col;
  col.name = name;
  col.filled = filled;
  col.blank = blank;
  col.examples = examples;
  if (filled == 0) {
    col.notes.push_back("all blank");
    return col;
  }
  int64_t numbers = std::max(point, comma);
  int64_t dates = std::max(dayFirst, monthFirst);
  int64_t best = std::max({numbers, dates, yesno});
  double share = static_cast<double>(best) / static_cast<double>(filled);
  // Ties go against number: numbers must beat both dates and yesno, and dates must beat yesno;
  // otherwise yesno is the candidate.
  TableColumn::Kind candidate = numbers > dates && numbers > yesno ? TableColumn::Kind::number
                                : dates > yesno                    ? TableColumn::Kind::date
                                                                   : TableColumn::Kind::yesno;
  if (share < threshold) {
    // For instance, 6 of 10 filled cells reading as numbers against a threshold of 0.8 gives "60%
    // … under the 80% needed", and the column stays text. Under half, the column stays text with
    // no note.
    if (share >= 0.5) {
      col.notes.push_back(std::to_string(std::lround(share * 100)) + "% of its cells read as " +
                          std::string(toString(candidate)) + ", under the " +
                          std::to_string(std::lround(threshold * 100)) + "% needed: read as text");
    }
    return col;
  }
  col.kind = candidate;
  // The misfit count is the number of filled cells that did not give the chosen reading.
  col.misfit = filled - best;
  switch (candidate) {
    case TableColumn::Kind::number:
      if (leadingZero > 0) {
        col.kind = TableColumn::Kind::text;
        col.misfit = 0;
        col.notes.push_back("leading zeros: a code, read as text");
        return col;
      }
      // Unequal counts prove a decimal mark, and the larger count wins. Equal counts default to
      // point and are flagged only when some value reads differently under the two.
      if (comma != point) {
        col.decimal = comma > point ? TableCell::Decimal::comma : TableCell::Decimal::point;
        col.proven = true;
      } else {
        col.decimal = TableCell::Decimal::point;
        if (decimalDiffer > 0) {
          col.ambiguous = TableColumn::Ambiguity::decimal;
          col.notes.push_back(std::to_string(decimalDiffer) +
                              " values read differently as 1,234.5 or 1.234,5: give decimal "
                              "(point or comma) to use it");
        }
      }
      if (percent > 0) col.notes.push_back("percentages, measured as fractions (12.5% is 0.125)");
      if (currency > 0) col.notes.push_back("currency symbols removed");
      break;
    case TableColumn::Kind::date:
      if (dayFirst != monthFirst) {
        col.dateOrder = dayFirst > monthFirst ? TableCell::DateOrder::dayFirst
                                              : TableCell::DateOrder::monthFirst;
        col.proven = true;
      } else {
        col.dateOrder = TableCell::DateOrder::monthFirst;
        if (dateDiffer > 0) {
          col.ambiguous = TableColumn::Ambiguity::dateOrder;
          col.notes.push_back(std::to_string(dateDiffer) +
                              " dates read differently day first or month first: give "
                              "date_order (day_first or month_first) to use it");
        }
      }
      break;
    case TableColumn::Kind::yesno:
    case TableColumn::Kind::text:
      break;
  }
  return col;
}

}  // namespace zelk
