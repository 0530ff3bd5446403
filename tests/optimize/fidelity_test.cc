// The fidelity check: significant numbers in prose and in tables, the check that sends a text as
// written, the record of several parts, the fidelity block and its sentences, and the promise
// itself over thousands of generated documents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "optimize/optimizer.h"
#include "optimize/optimizer_fidelity.h"
#include "optimizer_reference.h"
#include "sensitive/placeholder_map.h"

namespace zelk {
namespace {

using Numbers = std::set<std::string>;

TEST(Fidelity, SignificantNumbersOfProse) {
  struct Case {
    std::string text;
    Numbers expected;
  };
  const std::vector<Case> cases = {
      {"99 bottles", {"99"}},
      {"99% sure", {"99%"}},
      {"costs $99", {"99"}},
      {"about 9.5 or 9.55", {"9.5", "9.55"}},
      {"total 1,234.50 due", {"1234.5"}},
      {"pi is 3.14159", {"3.14159"}},
      {"grew 12.0%", {"12%"}},
      {"code 007", {"007"}},
      {"\xE2\x82\xAC 5 and \xC2\xA3"
       "7 and \xC2\xA5"
       "12",
       {"5", "7", "12"}},
      {"$ 1,000,000 raised", {"1000000"}},
      {"split 1 ,234 group", {"1234"}},
      {"bad group 1,2345", {"1", "2345"}},
      {"four groups 1,234,567,8901", {"1234567", "8901"}},
      {"escape \\u00e9\\u2014 and 2024", {"2024"}},
      {"year 2024, page 7", {"2024", "7"}},
      {"arabic \xD9\xA1\xD9\xA2\xD9\xA3", {"\xD9\xA1\xD9\xA2\xD9\xA3"}},
      {"1.00 is one", {"1"}},
      {"no numbers", {}},
  };
  // Each text is streamed into the failure message, so a mismatch names the input that produced
  // it.
  for (const Case& c : cases) {
    EXPECT_EQ(OptimizerFidelity::significantNumbers(c.text), c.expected) << c.text;
  }
}

// Only zeros after a decimal point go, and the point goes with them when nothing is left ("10.0"
// gives 10, "1250.00" gives 1250). Zeros in the whole part ("100") and leading zeros ("007",
// "0.000123456") stay. A percent suffix survives ("12.0%" gives 12%), and "1.2.3.4.5", with
// several points, comes back unchanged.
TEST(Fidelity, KeepsEveryDigitAndDropsOnlyTrailingZeros) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3.14159", "3.14159"},
      {"2.50", "2.5"},
      {"12.0%", "12%"},
      {"1250.00", "1250"},
      {"5", "5"},
      {"007", "007"},
      {"100", "100"},
      {"0.000123456", "0.000123456"},
      {"1.23456%", "1.23456%"},
      {"10.0", "10"},
      {"1.2.3.4.5", "1.2.3.4.5"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(OptimizerFidelity::withoutTrailingZeros(in), out) << in;
  }
}

// numericCell gives a whole cell's exact decimal or nullopt. Spaces around it are trimmed and a
// sign is dropped ("-2.5" gives 2.5, "-0.0" gives 0). An exponent is written out in decimal
// ("1.7452406437283512E-2" gives 0.017452406437283512) with no digit rounded away. Grouping
// commas, a currency sign, letters, an empty cell or an exponent out of range ("1e999") give
// nullopt.
TEST(Fidelity, NumericCells) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"00123", "00123"},
      {" 2024 ", "2024"},
      {"12", "12"},
      {"0", "0"},
      {"3.14159265", "3.14159265"},
      {"4.230785", "4.230785"},
      {"-2.5", "2.5"},
      {"1e5", "100000"},
      {"1.0", "1"},
      {"-0.0", "0"},
      {"0.000123456", "0.000123456"},
      {"1.7452406437283512E-2", "0.017452406437283512"},
      {"2.9999999999999996", "2.9999999999999996"},
      {"1,234.50", std::nullopt},
      {"$5.00", std::nullopt},
      {"Steve", std::nullopt},
      {"", std::nullopt},
      {"inf.", std::nullopt},
      {"1e999", std::nullopt},
      {"+12.75", "12.75"},
      {"100000.123456", "100000.123456"},
  };
  for (const auto& [cell, value] : cases) {
    EXPECT_EQ(OptimizerFidelity::numericCell(cell), value) << cell;
  }
}

// A number cell's value is its exact decimal, however it is written: trailing zeros, a sign or
// an exponent change nothing, and no digit is rounded away.
TEST(Fidelity, NumericCellsAreExactDecimals) {
  // A fixed seed makes every run check the same 20000 numbers, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Builds n random digits. nonzeroFirst forces the first into 1..9 and nonzeroLast the last, so
  // the whole part has no leading zero and a nonempty fraction no trailing zero; whole.fraction is
  // then already the exact form numericCell must return.
  auto digits = [&](int n, bool nonzeroFirst, bool nonzeroLast) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      int lo = (i == 0 && nonzeroFirst) || (i == n - 1 && nonzeroLast) ? 1 : 0;
      out.push_back(static_cast<char>('0' + std::uniform_int_distribution<int>(lo, 9)(rng)));
    }
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string whole = digits(std::uniform_int_distribution<int>(1, 12)(rng), true, false);
    std::string fraction = digits(std::uniform_int_distribution<int>(0, 18)(rng), false, true);
    std::string exact = whole + (fraction.empty() ? "" : "." + fraction);
    // i % 3 appends zero, one or two trailing zeros, which the expected value must not contain.
    std::string zeros(static_cast<size_t>(i % 3), '0');
    // Every fifth case carries a minus, other multiples of seven a plus; neither appears in the
    // expected value.
    std::string sign = i % 5 == 0 ? "-" : (i % 7 == 0 ? "+" : "");
    // The point is always written, so an empty fraction gives forms such as "42." or "42.00" that
    // must still read as 42.
    std::string plain = sign + whole + "." + fraction + zeros;
    ASSERT_EQ(OptimizerFidelity::numericCell(plain), exact) << plain;
    // d.ddd E(n-1): the same value with the point after the first digit.
    std::string mantissa = whole.substr(0, 1) + "." + whole.substr(1) + fraction + zeros;
    // The exponent letter alternates case with i, so both E and e are covered.
    std::string scientific =
        sign + mantissa + (i % 2 ? "E" : "e") + std::to_string(whole.size() - 1);
    ASSERT_EQ(OptimizerFidelity::numericCell(scientific), exact) << scientific;
  }
}

// The heading line's year counts, the quoted "1,234.50" counts as 1234.5, and the quoted cell
// spanning two lines still yields 4567. 12 occurs in "12 of 99" and as a bare cell but appears
// once in the set.
TEST(Fidelity, SignificantNumbersOfTables) {
  std::string csv =
      "## Sheet 2024\nname,amount,note\nA,\"1,234.50\",\"12 of 99\"\nB,3.14159265,\"multi\nline "
      "4567\"\nC,12,x\n";
  EXPECT_EQ(OptimizerFidelity::significantNumbers(csv, DocumentFormat::csv),
            (Numbers{"12", "1234.5", "2024", "3.14159265", "4567", "99"}));
  // Read as prose, the same text gives the same values.
  EXPECT_EQ(OptimizerFidelity::significantNumbers(csv, DocumentFormat::txt),
            (Numbers{"12", "1234.5", "2024", "3.14159265", "4567", "99"}));
  // A cell in exponent notation is its exact decimal; prose reads its digits.
  EXPECT_EQ(OptimizerFidelity::significantNumbers("a,1.5E-2\n", DocumentFormat::xlsx),
            (Numbers{"0.015"}));
  // Without a format the text is read as prose, so the exponent form gives the separate numbers
  // 1.5 and 2 instead of 0.015.
  EXPECT_EQ(OptimizerFidelity::significantNumbers("a,1.5E-2\n"), (Numbers{"1.5", "2"}));
}

// For pdf the page line, the link, the notice and the contents leader line are taken out before
// counting, leaving only 4500. For csv and json the text comes back byte for byte.
TEST(Fidelity, ContentOnlyTakesOutWhatIsRemovedOnPurpose) {
  std::string text =
      "Revenue 4,500.\nPage 12 of 40\nSee https://x.com/report/12345 now.\nCopyright 2019 Acme.\n"
      "Chapter one.....17\n";
  EXPECT_EQ(OptimizerFidelity::significantNumbers(
                OptimizerFidelity::contentOnly(text, DocumentFormat::pdf), DocumentFormat::pdf),
            (Numbers{"4500"}));
  EXPECT_EQ(OptimizerFidelity::contentOnly(text, DocumentFormat::csv), text);
  EXPECT_EQ(OptimizerFidelity::contentOnly(text, DocumentFormat::json), text);
}

// The output drops the spaces and lists rate before total. The quoted "1,234.50" stays a string
// and the number 1234.5 is kept, so both occurrences count as in and nothing forces the text to go
// as written.
TEST(Fidelity, AReformattedAmountPasses) {
  auto r = Optimizer::shared().optimize("{\"total\": \"1,234.50\", \"rate\": 1234.5}", {},
                                        DocumentFormat::json);
  EXPECT_EQ(r.text, "{\"rate\":1234.5,\"total\":\"1,234.50\"}");
  EXPECT_FALSE(r.stats.sentAsWritten);
  EXPECT_EQ(r.stats.numbersIn, 2);  // occurrences: both forms of the amount count
}

// Compact JSON is written from doubles: an identifier longer than a double holds would come back
// changed, so the document goes as written.
TEST(Fidelity, SendsAsWrittenWhenANumberWouldChange) {
  // 12345678901234567891 has twenty digits, more than a double holds. Written back it would become
  // 12345678901234567000, so the result is the input unchanged, sentAsWritten is 1 for the one
  // value that would change, and the lengths match.
  std::string text = "{\"id\": 12345678901234567891,   \"rate\": 1.5}";
  auto r = Optimizer::shared().optimize(text, {}, DocumentFormat::json);
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.stats.sentAsWritten, 1);
  EXPECT_EQ(r.stats.numbersIn, 2);
  EXPECT_EQ(r.stats.originalLength, r.stats.finalLength);
  EXPECT_FALSE(r.stats.sheetRemoved);
  // Checking the would-be output directly reports the identifier as missing, because its digits
  // differ from the rewritten form.
  auto check = OptimizerFidelity::check(text, "{\"id\":12345678901234567000,\"rate\":1.5}",
                                        DocumentFormat::json);
  EXPECT_EQ(check.missing, (std::vector<std::string>{"12345678901234567891"}));
}

// Page numbers, notices and links go on purpose: they are counted apart, never as kept, and
// never make the text go as written.
TEST(Fidelity, WhatGoesOnPurposeIsCountedApart) {
  // Eight numbers are in: 4.5%, 1200, 12 and 40 on the page line, 12345 in the link, 2019 in the
  // notice, 17 after the leader and 3 in the slide marker.
  std::string text =
      "Revenue   grew 4.5% to $1,200.\nPage 12 of 40\nhttps://x.com/a/12345\n\nCopyright 2019 "
      "Acme.\n\nChapter one.....17\n\n[Slide 3]\nQ&A\n";
  auto r = Optimizer::shared().optimize(text, {}, DocumentFormat::pdf);
  // (The contents leader was shortened to "..." before the contents rule could see it.)
  EXPECT_EQ(r.text, "Revenue grew 4.5% to $1,200.\n\nChapter one...17");
  EXPECT_FALSE(r.stats.sentAsWritten);
  EXPECT_EQ(r.stats.numbersIn, 8);
  EXPECT_EQ(r.stats.removedOnPurpose.pageNumbers, 3);  // 12, 40 and the slide's 3
  EXPECT_EQ(r.stats.removedOnPurpose.notices, 1);
  EXPECT_EQ(r.stats.removedOnPurpose.links, 1);
  PlaceholderMap map;
  // Built with 10 tokens after and an empty map. The kept count is 8 minus the 5 left out on
  // purpose, and all_numeric_values_preserved is false because those 5 are absent from the output,
  // even though the sentence explains them.
  FidelityBlock block =
      FidelityReport::forText(text, DocumentFormat::pdf, r.text, r.stats, 10, map);
  EXPECT_EQ(*block.json.find("numeric_values_preserved")->number(), 3);
  EXPECT_FALSE(*block.json.find("all_numeric_values_preserved")->boolean());
  EXPECT_EQ(block.sentence,
            "Fidelity: 3 of the 8 numbers in the text zelk read from the file are kept exactly; "
            "zelk left out 5 on purpose (page numbers 3, notices 1, links 1) and otherwise "
            "shortened only prose and formatting. This checks zelk's own changes, not whether the "
            "file's text was complete.");
  // The same number lost from the prose is not excused by a page line that kept its own.
  auto check = OptimizerFidelity::check("Total 12 items.\nPage 12 of 40\n",
                                        "Total items.\nPage 12 of 40", std::nullopt);
  EXPECT_EQ(check.missing, (std::vector<std::string>{"12"}));
}

TEST(Fidelity, AnUnchangedTextCarriesNoCount) {
  // A text that is already as short as it gets comes back unchanged, and numbersIn then stays
  // zero.
  auto r = Optimizer::shared().optimize("Already tidy 2024.");
  EXPECT_EQ(r.text, "Already tidy 2024.");
  EXPECT_FALSE(r.stats.numbersIn);
  EXPECT_FALSE(r.stats.sentAsWritten);
}

TEST(Fidelity, ReportsAtMostTwentyFiveMissingValues) {
  // Builds a JSON array of thirty twenty-digit identifiers, 12345678901234567810 through
  // 12345678901234567839, and a final 1: 31 numbers in all.
  std::string text = "[";
  // Twenty-digit identifiers: a double holds none of them exactly.
  for (int i = 10; i < 40; ++i) text += "123456789012345678" + std::to_string(i) + ",";
  text += "1]";
  auto r = Optimizer::shared().optimize(text, {}, DocumentFormat::json);
  EXPECT_EQ(r.text, text);
  // Thirty values would change, but sentAsWritten holds 25, the cap on how many are reported.
  EXPECT_EQ(r.stats.sentAsWritten, 25);
  EXPECT_EQ(r.stats.numbersIn, 31);

  // The prose case writes 1000 through 1029; the shortened text keeps only 1000.
  text = "Figures ";
  for (int i = 0; i < 30; ++i) text += std::to_string(1000 + i) + " ";

  auto check = OptimizerFidelity::check(text, "Figures 1000 end.", std::nullopt);
  // missing stops at twenty-five values, 1001 through 1025, while lost holds all 29 lost values.
  ASSERT_EQ(check.missing.size(), 25u);
  EXPECT_EQ(check.missing.front(), "1001");
  EXPECT_EQ(check.missing.back(), "1025");
  EXPECT_EQ(check.lost.size(), 29u);
}

TEST(Fidelity, ComputesTheRecordOfSeveralParts) {
  // Each part is checked against its own output. The first turns "1,500 and 2,500" into "1500" and
  // loses 2500. The csv part keeps 1234, and the third keeps its 2,500.
  std::vector<OptimizerFidelity::Part> parts = {
      {"Sales 1,500 and 2,500.", "Sales 1500.", DocumentFormat::txt},
      {"a,b\n1234,x\n", "a,b\n1234,x", DocumentFormat::csv},
      {"Costs 2,500 again.", "Costs 2,500 again.", std::nullopt},
  };
  auto record = OptimizerFidelity::compute(parts, 1000, 333);
  EXPECT_EQ(record.tokensBefore, 1000);
  EXPECT_EQ(record.tokensAfter, 333);
  // Tokens are passed in, not counted from the parts: (1000 - 333) / 1000 gives 66.7 percent at
  // one decimal place.
  EXPECT_DOUBLE_EQ(record.reductionPercent, 66.7);
  EXPECT_EQ(record.numericValuesIn, 4);  // occurrences: 2,500 counts once in each part
  // Missing from its own part, even though another part keeps it.
  EXPECT_EQ(record.droppedNumericValues, (std::vector<std::string>{"2500"}));
  EXPECT_EQ(record.lost, (std::vector<std::pair<std::string, int64_t>>{{"2500", 1}}));
  // With zero tokens before, the reduction is 0 instead of a division by zero.
  EXPECT_EQ(OptimizerFidelity::compute({}, 0, 0).reductionPercent, 0);
}

TEST(Fidelity, BuildsTheBlockAndItsSentence) {
  // Each case holds the inputs for build and the expected reduction and sentence; an empty
  // sentence leaves the sentence unchecked.
  struct Case {
    int numbersIn;
    std::vector<std::pair<std::string, int64_t>> missing;
    bool sentAsWritten;
    int64_t before, after;
    double reduction;
    std::string sentence;
  };
  // Reductions traced: 10 to 9 tokens is 10, 3 to 2 is 33.3, and 2 to 3 is -50, so growth shows as
  // a negative percent.
  const std::vector<Case> cases = {
      {4,
       {},
       false,
       1000,
       333,
       66.7,
       "Fidelity: every number in the text zelk read from the file (4) is kept; zelk shortened "
       "only prose and formatting. This checks zelk's own changes, not whether the file's text was "
       "complete."},
      {2,
       {{"2024", 1}},
       false,
       1,
       1,
       0,
       "FIDELITY WARNING: 1 numeric value present in the source are absent from the optimized "
       "text: 2024. Verify figures against the original before relying on them."},
      {3,
       {{"12.5", 1}, {"2024", 1}},
       false,
       10,
       9,
       10,
       "FIDELITY WARNING: 2 numeric values present in the source are absent from the optimized "
       "text: 12.5, 2024. Verify figures against the original before relying on them."},
      {3,
       {{"2024", 1}},
       true,
       7,
       7,
       0,
       "Sent as written: a shorter version would have dropped figures, so zelk sent the text it "
       "read from the file unchanged and every number in it is exact."},
      // Two of three occurrences lost: listed once, counted twice.
      {6,
       {{"2.99", 2}},
       false,
       10,
       9,
       10,
       "FIDELITY WARNING: 1 numeric value present in the source are absent from the optimized "
       "text: 2.99. Verify figures against the original before relying on them."},
      {1, {}, false, 3, 2, 33.3, ""},
      {1, {}, false, 2, 3, -50, ""},
  };
  for (const Case& c : cases) {
    // Built with no filter. The kept count is numbersIn minus the summed occurrences lost; for the
    // "2.99" case that is 6 - 2 = 4, while dropped_numeric_values lists the value once. Every case
    // yields exactly nine JSON fields.
    auto block = FidelityReport::build(c.numbersIn, c.missing, {}, c.sentAsWritten, c.before,
                                       c.after, nullptr);
    const JSONValue& j = block.json;
    EXPECT_EQ(*j.find("tokens_before")->number(), c.before);
    EXPECT_EQ(*j.find("tokens_after")->number(), c.after);
    EXPECT_DOUBLE_EQ(*j.find("reduction_percent")->number(), c.reduction);
    EXPECT_EQ(*j.find("numeric_values_in")->number(), c.numbersIn);
    int64_t lost = 0;
    for (const auto& entry : c.missing) lost += entry.second;
    EXPECT_EQ(*j.find("numeric_values_preserved")->number(), c.numbersIn - lost);
    EXPECT_EQ(*j.find("all_numeric_values_preserved")->boolean(), c.missing.empty());
    EXPECT_EQ(j.find("dropped_numeric_values")->array()->size(), c.missing.size());
    EXPECT_EQ(*j.find("sent_as_written")->boolean(), c.sentAsWritten);
    EXPECT_EQ(j.object()->size(), 9u);
    if (!c.sentence.empty()) {
      EXPECT_EQ(block.sentence, c.sentence);
    }
  }
}

TEST(Fidelity, NeverRepeatsTheDigitsOfAHiddenValue) {
  // The map holds one value in the ssn category. With filterOf(map), the missing 456789, made of
  // that value's digits, is not reported; only 2024 and 99% are. The kept count is 5 minus the two
  // reported losses, 3.
  PlaceholderMap map;
  map.placeholder(SensitiveCategory::ssn, "123-45-6789", PlaceholderStyle::labeled);
  auto block = FidelityReport::build(5, {{"2024", 1}, {"456789", 1}, {"99%", 1}}, {}, false, 100,
                                     50, FidelityReport::filterOf(map));
  EXPECT_EQ(block.reported, (std::vector<std::string>{"2024", "99%"}));
  EXPECT_EQ(*block.json.find("numeric_values_preserved")->number(), 3);
}

TEST(Fidelity, BlockForOneText) {
  // Four numbers are in: 4.5%, 1200, 3 and 9. None is reported missing, and the token counts come
  // from the stats and from estimateTokens of the result.
  std::string asRead = "Sales   rose 4.5% to $1,200.\nPage 3 of 9";
  auto r = Optimizer::shared().optimize(asRead);
  PlaceholderMap map;
  auto block = FidelityReport::forText(asRead, std::nullopt, r.text, r.stats,
                                       Optimizer::estimateTokens(r.text), map);
  EXPECT_EQ(block.numbersIn, 4);
  EXPECT_TRUE(block.reported.empty());
  EXPECT_EQ(*block.json.find("tokens_before")->number(), 10);
  EXPECT_EQ(*block.json.find("tokens_after")->number(), 6);
  EXPECT_EQ(*block.json.find("sent_as_written")->boolean(), false);
}

// The promise: over generated documents mixing prose, figures, page numbers, links, notices and
// tables, every figure the generator wrote as content is in the optimized text, or the text was
// sent exactly as written. The figures are known to the generator, not taken from the check.
class DocumentGenerator {
 public:
  // The seed fixes the whole sequence of documents, so a failing document can be rebuilt.
  explicit DocumentGenerator(uint32_t seed) : rng_(seed) {}

  // figures holds only the numbers the generator wrote as content, already normalized, so the
  // check below does not rely on the code under test to find them.
  struct Document {
    std::string text;
    Numbers figures;  // normalized, as the content holds them
  };

  // Writes 3 to 12 blocks, each one of twelve kinds drawn evenly. Kinds 0 to 4 (page lines, links,
  // notices, dash page numbers, contents leaders) carry numbers that may go on purpose and are
  // never recorded. Kinds 5 and 6 carry none, and the rest record every figure they write.
  Document prose() {
    Document d;
    int blocks = pick(3, 12);
    for (int b = 0; b < blocks; ++b) {
      switch (pick(0, 11)) {
        case 0:
          d.text += "Page " + num(1, 300) + " of " + num(1, 300) + "\n";
          break;
        case 1:
          d.text += "See https://example.com/r/" + num(1000, 99999) + "?q=" + num(1, 99) + " \n";
          break;
        case 2:
          d.text += "Copyright " + num(1990, 2030) + " Acme Corp. All rights reserved.\n";
          break;
        case 3:
          d.text += "- " + num(1, 99) + " -\n";
          break;
        case 4:
          d.text += "Chapter " + num(1, 9) + "....." + num(10, 400) + "\n";
          break;
        case 5:
          d.text += "Y\nY\nN\n";
          break;
        case 6:
          d.text += "\xE2\x97\x8F  Item  with   spaces\n\n\n\n";
          break;
        case 7:
          d.text += "{REF " + figure(d, true) + "}\n";
          break;  // braces holding a figure are text
        case 8: {
          // Twelve rows share a prefix of a date and an account number; only the amount at the end
          // of each row is recorded.
          std::string row = "2024-01-15 ACCT-" + num(10, 99) + " ";
          for (int i = 0; i < 12; ++i) {
            d.text += row + words(3) + " amount " + figure(d, true) + "\n";
          }
          break;
        }
        case 9: {
          // Both copies of the repeated line carry the same figure, so dropping either loses an
          // occurrence.
          std::string line = "Repeated line with " + figure(d, true) + " in it.\n";
          d.text += line + line;
          break;
        }
        case 10:
          // Commas and a blank line make prose that looks like table rows.
          d.text += "region, " + figure(d, true) + ", " + figure(d, true) + "\n\nnext, " +
                    figure(d, true) + "\n";
          break;
        default: {
          std::string sentence = words(pick(2, 8));
          sentence[0] = static_cast<char>(std::toupper(sentence[0]));
          d.text += sentence + " " + figure(d, true) + " " + words(pick(1, 5)) + ".";
          // About a third of sentences end in a blank line; the rest end in a newline or a space.
          d.text += pick(0, 2) == 0 ? "\n\n" : (pick(0, 1) ? "\n" : " ");
        }
      }
    }
    return d;
  }

  Document table() {
    Document d;
    // Header plus 1 to 15 rows. Empty rows and "-,0,,N/A" rows add no recorded figure, and the
    // percentage in the third column is written but not recorded.
    d.text = "name,amount,share,note\n";
    int rows = pick(1, 15);
    for (int r = 0; r < rows; ++r) {
      switch (pick(0, 3)) {
        case 0:
          d.text += ",,,\n";
          break;
        case 1:
          d.text += "-,0,,N/A\n";
          break;
        default:
          d.text +=
              words(1) + ",\"" + figure(d, true) + "\"," + num(1, 99) + "%," + words(2) + "\n";
      }
    }
    return d;
  }

 private:
  // Both ends are inclusive, so pick(0, 11) has twelve outcomes.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string num(int lo, int hi) { return std::to_string(pick(lo, hi)); }
  std::string words(int n) {
    static const char* list[] = {"revenue", "grew", "the",   "quarter", "cost",
                                 "margin",  "net",  "sales", "region",  "total",
                                 "report",  "year", "units", "price"};
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(list[pick(0, 13)]);
    return out;
  }
  // A figure written in one of the shapes documents use; recorded when it is content.
  std::string figure(Document& d, bool record) {
    std::string text, normal;
    switch (pick(0, 5)) {
      case 0: {
        int v = pick(1000, 9999999);
        text = std::to_string(v);
        normal = text;
        break;
      }
      case 1: {
        int whole = pick(1, 999), frac = pick(0, 99);
        char buf[64];
        int thousands = pick(0, 999);
        std::snprintf(buf, sizeof buf, "$%d,%03d.%02d", whole, thousands, frac);
        text = buf;
        std::snprintf(buf, sizeof buf, "%d%03d.%02d", whole, thousands, frac);
        normal = OptimizerFidelity::withoutTrailingZeros(buf);
        break;
      }
      case 2: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%d.%d%%", pick(0, 99), pick(0, 9));
        text = buf;
        normal = OptimizerFidelity::withoutTrailingZeros(text.substr(0, text.size() - 1)) + "%";
        break;
      }
      case 3: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%d.%05d", pick(0, 999), pick(0, 99999));
        text = buf;
        normal = OptimizerFidelity::withoutTrailingZeros(text);
        break;
      }
      case 4:
        text = std::to_string(pick(1990, 2030));
        normal = text;
        break;
      default:
        text = std::to_string(pick(100, 999));
        normal = text;
    }
    if (record) d.figures.insert(normal);
    return text;
  }

  std::mt19937 rng_;
};

TEST(Fidelity, NoNumberDisappearsSilently) {
  // A fixed seed keeps the three thousand documents the same from run to run.
  DocumentGenerator gen(20240611);
  int shortened = 0, onPurpose = 0;
  const std::optional<DocumentFormat> formats[] = {std::nullopt, DocumentFormat::txt,
                                                   DocumentFormat::pdf, DocumentFormat::md};
  for (int i = 0; i < 3000; ++i) {
    // Every fifth document is a table read as csv; the others cycle through no format, txt, pdf
    // and md.
    bool asTable = i % 5 == 4;
    auto doc = asTable ? gen.table() : gen.prose();
    auto format = asTable ? std::optional(DocumentFormat::csv) : formats[i % 4];
    auto r = Optimizer::shared().optimize(doc.text, {}, format);
    // An unchanged document has nothing to check and is not counted as shortened.
    if (r.text == doc.text) continue;
    ++shortened;
    EXPECT_FALSE(r.stats.sentAsWritten);
    // Every occurrence is kept or left out on purpose, and the two add up to what came in.
    auto check = OptimizerFidelity::check(doc.text, r.text, format);
    ASSERT_TRUE(check.lost.empty()) << doc.text;
    EXPECT_EQ(check.removedOnPurpose, r.stats.removedOnPurpose);
    if (r.stats.removedOnPurpose.total() > 0) ++onPurpose;
    auto out = OptimizerFidelity::significantNumbers(r.text, format);
    // Each figure the generator recorded must be among the numbers read from the output.
    for (const std::string& f : doc.figures) {
      ASSERT_TRUE(out.contains(f)) << "lost " << f << " from:\n"
                                   << doc.text << "\n--- got:\n"
                                   << r.text;
    }
    // Outside spreadsheets the reference expressions cross-check the output: each number they find
    // in the input, after on-purpose removals, must also be found in the output.
    if (!format || !DocumentFormats::isSpreadsheet(*format)) {
      // The same holds when the numbers are read by the plain expressions.
      auto in = testing::referenceProseNumbers(Optimizer::removedOnPurpose(doc.text));
      auto kept = testing::referenceProseNumbers(r.text);
      for (const std::string& v : in) ASSERT_TRUE(kept.contains(v)) << v << "\n" << doc.text;
    }
  }
  // The lower bounds make sure enough documents were shortened and had numbers left out on
  // purpose, so the loop cannot pass with little checked.
  EXPECT_GT(shortened, 1000);
  EXPECT_GT(onPurpose, 300);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// A grocery receipt: repeated items are separate purchases, and the items add up to the
// subtotal only when every one of them is kept.
TEST(Fidelity, KeepsEveryRepeatedItemOfAReceipt) {
  std::string receipt =
      "FRESH MART   #0412\n"
      "BANANAS 0.59\nBREAD WHOLE WHEAT 2.99\nMILK 2% 1GAL 3.49\nBANANAS 0.59\n"
      "BREAD WHOLE WHEAT 2.99\nEGGS LARGE 12CT 4.29\nBREAD WHOLE WHEAT 2.99\n\n"
      "SUBTOTAL 17.93\nTHANK YOU FOR SHOPPING\nTHANK YOU FOR SHOPPING\n";
  auto r = Optimizer::shared().optimize(receipt, {}, DocumentFormat::txt);
  EXPECT_FALSE(r.stats.sentAsWritten);
  // Counts occurrences of needle in the output, moving on one character past each match.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = r.text.find(needle); at != std::string::npos;
         at = r.text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("BANANAS 0.59"), 2u);
  EXPECT_EQ(count("BREAD WHOLE WHEAT 2.99"), 3u);
  EXPECT_EQ(count("THANK YOU FOR SHOPPING"), 1u);  // repeated prose still goes
  auto check = OptimizerFidelity::check(receipt, r.text, DocumentFormat::txt);
  // 0412, 0.59 x2, 2.99 x3, 3.49, 2%, 1, 4.29, 12, 17.93
  EXPECT_EQ(check.numbersIn, 12);
  EXPECT_TRUE(check.lost.empty());
}

// A lost repeat is a lost figure, even when the value still appears once.
TEST(Fidelity, CountsOccurrencesNotDistinctValues) {
  // Three identical rent lines shortened to one: 2450 is listed once in missing but counted as two
  // lost occurrences.
  std::string before = "Rent 2,450.00\nRent 2,450.00\nRent 2,450.00\n";
  auto check = OptimizerFidelity::check(before, "Rent 2,450.00", DocumentFormat::txt);
  EXPECT_EQ(check.numbersIn, 3);
  EXPECT_EQ(check.missing, (std::vector<std::string>{"2450"}));
  EXPECT_EQ(check.lost, (std::vector<std::pair<std::string, int64_t>>{{"2450", 2}}));

  // The csv date splits into 2024, 03 and 02; with the second row gone, each part and 4.5 are
  // missing.
  auto table = OptimizerFidelity::check("Date,Amount\n2024-03-02,4.50\n2024-03-02,4.50\n",
                                        "Date,Amount\n2024-03-02,4.50", DocumentFormat::csv);
  EXPECT_EQ(table.missing, (std::vector<std::string>{"02", "03", "2024", "4.5"}));
}

// Zeros are figures: rows of them stay, and a text that drops them has lost them.
TEST(Fidelity, ZerosAreFigures) {
  // The dash row and the trailing empty cell go, while rows of zeros stay. Seven numbers are in:
  // $0.00 as 0, three more zeros, 12.5, 1 and 2024.
  std::string sheet = "Item,Fee,Tax\nA,$0.00,0\nB,0,0\nC,12.50,1\nPlease enter 2024,x,\n-,-,\n";
  auto r = Optimizer::shared().optimize(sheet, {}, DocumentFormat::csv);
  EXPECT_EQ(r.text, "Item,Fee,Tax\nA,$0.00,0\nB,0,0\nC,12.50,1\nPlease enter 2024,x");
  EXPECT_FALSE(r.stats.sentAsWritten);
  // An output keeping only the C row loses four zeros and 2024.
  auto check = OptimizerFidelity::check(sheet, "Item,Fee,Tax\nC,12.50,1", DocumentFormat::csv);
  EXPECT_EQ(check.numbersIn, 7);
  EXPECT_EQ(check.lost, (std::vector<std::pair<std::string, int64_t>>{{"0", 4}, {"2024", 1}}));
}

// The common-prefix marker stands for the prefix on every row that lost it; a marker the
// document itself carries earns nothing.
TEST(Fidelity, CountsAPrefixMarkerOncePerRow) {
  // Thirty rows share the prefix "2024-01-15 ACCT 4471", and the reference cycles through 100, 101
  // and 102.
  std::string text = "Statement\n";
  for (int i = 0; i < 30; ++i) {
    text +=
        "2024-01-15 ACCT 4471 Payment received reference " + std::to_string(100 + i % 3) + " ok\n";
  }
  auto r = Optimizer::shared().optimize(text, {}, DocumentFormat::txt);
  EXPECT_FALSE(r.stats.sentAsWritten);
  EXPECT_NE(r.text.find("[Common prefix '2024-01-15 ACCT 4471' removed from 30 rows]"),
            std::string::npos);
  // 30 rows times five numbers gives 150.
  EXPECT_EQ(r.stats.numbersIn, 150);  // 2024, 01, 15, 4471 and the reference on each row

  // The output is just the marker line. Its own 4471 and 5 match their occurrences in the input,
  // and the marker's claim of five rows does not cover the two row values of 4471, which count as
  // lost.
  std::string forged = "[Common prefix '4471' removed from 5 rows]\nA 4471\nB 4471\n";
  auto check =
      OptimizerFidelity::check(forged, forged.substr(0, forged.find('\n')), DocumentFormat::txt);
  EXPECT_EQ(check.lost, (std::vector<std::pair<std::string, int64_t>>{{"4471", 2}}));
}

}  // namespace
}  // namespace zelk
