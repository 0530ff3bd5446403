// Identifiers that used to slip through, and numbers that used to be hidden though they identify
// nobody: each case is a text and the exact text redaction must give with the default rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensitive/internal/detection_path.h"
#include "sensitive/sensitive_data.h"

namespace zelk {
namespace {

// One input text and the exact redaction expected under the default rules; an empty redacted
// string means the text must come back unchanged, which expectCases reads as "expected equals
// text".
struct Case {
  const char* name;
  std::string text;
  std::string redacted;
};

// Placeholders are numbered per category in order of first appearance, and a value seen again
// reuses its number: the four spellings of one date in the JSON case all expect [DOB 1]. Security
// codes expect CARD placeholders, and nine digits seen under both a passport and an account label
// expect the PASSPORT placeholder whichever label comes first.
const std::vector<Case>& leaks() {
  static const std::vector<Case> cases = {
      // Values in columns whose header names nothing.
      {"csv neutral header",
       "Account,Number,Balance\nChecking,4111111111111111,120.00\nSavings,DE89370400440532013000,"
       "33.10\nRouting,121000358,0\nOther,521.47.3398,2",
       "Account,Number,Balance\nChecking,[CARD 1],120.00\nSavings,[IBAN 1],33.10\nRouting,"
       "[ROUTING 1],0\nOther,[SSN 1],2"},
      {"grouped card before a number cell", "Name,Card,Amount\nAnn,4111 1111 1111 1111,120",
       "Name,Card,Amount\nAnn,[CARD 1],120"},
      {"tsv", "Holder\tNumber\nAnn\t5500-0000-0000-0004\n", "Holder\tNumber\nAnn\t[CARD 1]\n"},
      {"quoted cell", "a;b\n\"x\";\"378282246310005\"", "a;b\n\"x\";\"[CARD 1]\""},
      {"json value", "{\"number\": \"4111111111111111\", \"total\": 4012888888881881}",
       "{\"number\": \"[CARD 1]\", \"total\": [CARD 2]}"},
      {"label and value", "Number: 4111111111111111", "Number: [CARD 1]"},
      {"card after a comma, words after it", "Ann,4004405328130033 paid,0.10",
       "Ann,[CARD 1] paid,0.10"},
      {"grouped card after a comma", "x,4111 1111 1111 1111 paid,120", "x,[CARD 1] paid,120"},
      {"ssn with spaces in a cell", "id,value\n1, 521 47 3398 ", "id,value\n1, [SSN 1] "},
      {"header rule adds to the cell rule", "Name,SSN\nAnn,521473398,4111111111111111",
       "Name,SSN\nAnn,[SSN 1],[CARD 1]"},
      // Dates of birth.
      {"passport form", "Date of birth: 14 MAR 1982", "Date of birth: [DOB 1]"},
      {"birthday", "Birthday: March 14, 1982", "Birthday: [DOB 1]"},
      {"json birth keys",
       "{\"dateOfBirth\": \"1982-03-14\", \"dob\": \"1982-03-14\", \"birth_date\": \"03/14/1982\", "
       "\"birthDate\": \"14 March 1982\"}",
       "{\"dateOfBirth\": \"[DOB 1]\", \"dob\": \"[DOB 1]\", \"birth_date\": \"[DOB 1]\", "
       "\"birthDate\": \"[DOB 1]\"}"},
      {"birth key as a column", "name,dateOfBirth\nAnn,1982-03-14",
       "name,dateOfBirth\nAnn,[DOB 1]"},
      // Social security numbers with dots.
      {"ssn with dots", "Social Security No. 521.47.3398", "Social Security No. [SSN 1]"},
      {"ssn label, dots", "SSN: 521.47.3398.", "SSN: [SSN 1]."},
      // IBANs.
      {"iban wrapped", "IBAN DE89 3704 0044 05\n32 0130 00 for rent", "IBAN [IBAN 1] for rent"},
      {"iban wrapped after a group", "Pay to IBAN DE89 3704 0044 0532\r\n  0130 00\nThanks",
       "Pay to IBAN [IBAN 1]\nThanks"},
      {"iban before a currency", "IBAN DE89 3704 0044 0532 0130 00 EUR", "IBAN [IBAN 1] EUR"},
      // Typed in lower case: the same account, hidden whole (it used to lose only its middle
      // digits to the account detector, leaving its country, check digits and tail).
      {"iban lower case in groups", "Transfer to iban de89 3704 0044 0532 0130 00 today.",
       "Transfer to iban [IBAN 1] today."},
      {"iban lower case alone", "Pay to de89370400440532013000 please", "Pay to [IBAN 1] please"},
      {"iban lower case with letters", "IBAN: gb82 west 1234 5698 7654 32", "IBAN: [IBAN 1]"},
      {"iban lower case in a cell", "Account,Number\nSavings,gb82west12345698765432",
       "Account,Number\nSavings,[IBAN 1]"},
      // Card security codes.
      {"cvv label", "Card 4111 1111 1111 1111 CVV 331", "Card [CARD 1] CVV [CARD 2]"},
      {"cvc after expiry", "4111111111111111 12/27 331", "[CARD 1] 12/27 [CARD 2]"},
      {"code beside card", "visa 4111 1111 1111 1111 331 on file",
       "visa [CARD 1] [CARD 2] on file"},
      {"amex code in a row", "378282246310005,09/2028,4417", "[CARD 1],09/2028,[CARD 2]"},
      {"security code", "security code: 4417", "security code: [CARD 1]"},
      // One value, one category.
      {"passport then account", "Passport No: 512345678\nBank account: 512345678",
       "Passport No: [PASSPORT 1]\nBank account: [PASSPORT 1]"},
      {"account before passport", "Bank account: 512345678\nPassport No: 512345678",
       "Bank account: [PASSPORT 1]\nPassport No: [PASSPORT 1]"},
  };
  return cases;
}

// Most cases leave redacted empty, so the text must be returned untouched; the two card cases
// expect only the card hidden while the amount or year after it stays.
const std::vector<Case>& falseAlarms() {
  static const std::vector<Case> cases = {
      {"omb number",
       "Form 1040 (2023) OMB No. 1545-0074\nRefund to your bank account: see line 35a.", ""},
      {"merchant digits",
       "Account number ending 4821\n03/14 TARGET 00028142 MINNEAPOLIS MN 54.21\n03/15 SHELL OIL "
       "57442190 HOUSTON TX 40.00",
       ""},
      {"merchant in a csv export",
       "Date,Description,Amount\n2024-03-14,TARGET 00028142,54.21\nAccount number ending 4821", ""},
      {"order number", "Order number 452198763 was charged to your bank account.", ""},
      {"tracking number",
       "Your parcel has shipped.\nTracking number: 7946 1234 5678 3\nQuestions about your "
       "account number or routing? Reply here.",
       ""},
      {"invoice routing-shaped", "Invoice: 121000358\nPay from account # on file", ""},
      {"nine digits, no mark", "Ref,Amount\n521473398,12.00", ""},
      {"amount after a card", "Card,4111111111111111,120", "Card,[CARD 1],120"},
      {"year after a card", "4111 1111 1111 1111 2024", "[CARD 1] 2024"},
      // Lower case and one check digit off, or of mixed case: no IBAN.
      {"iban-shaped lower case, wrong check", "ref de89370400440532013001", ""},
      {"iban-shaped mixed case", "ref De89370400440532013000", ""},
  };
  return cases;
}

// Every case runs once on each search path, so both paths are checked against the same expected
// text, and a failure message names the case.
void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // An empty redacted field stands for "no change", so expected becomes the input itself.
    std::string expected = c.redacted.empty() ? c.text : c.redacted;
    for (auto path :
         {sensitive_internal::SearchPath::prefiltered, sensitive_internal::SearchPath::wholeText}) {
      // A new map for each run restarts numbering at 1; sharing one map across the two paths would
      // carry the first run's numbers into the second and shift its placeholders.
      PlaceholderMap map;
      EXPECT_EQ(sensitive_internal::redactOn(c.text, SensitiveRules::defaults(), map, path),
                expected)
          << c.name;
    }
  }
}

TEST(LeakCases, IdentifiersAreHidden) { expectCases(leaks()); }

TEST(LeakCases, NumbersThatIdentifyNobodyStay) { expectCases(falseAlarms()); }

// The three maps share one numbering object, so placeholder numbers carry across calls while each
// map keeps its own findings.
TEST(LeakCases, APassportStaysAPassportAcrossCalls) {
  auto numbering = std::make_shared<PlaceholderNumbering>();
  PlaceholderMap first(numbering), second(numbering), third(numbering);
  SensitiveRules rules = SensitiveRules::defaults();
  // The first call establishes these nine digits as a passport.
  EXPECT_EQ(SensitiveData::redact("Passport No: 512345678", rules, first),
            "Passport No: [PASSPORT 1]");
  // In the second map the same digits under a bank-account label still get [PASSPORT 1], while new
  // digits under the same label become [ACCOUNT 1].
  EXPECT_EQ(
      SensitiveData::redact("Bank account: 512345678 and bank account: 77654321", rules, second),
      "Bank account: [PASSPORT 1] and bank account: [ACCOUNT 1]");
  // summary counts the second map's findings by category name: one passport reuse and one account.
  EXPECT_EQ(second.summary(), (std::map<std::string, int>{{"bank_account", 1}, {"passport", 1}}));
  // A later label never renames what was shown before, but the same digits labelled a passport
  // in a new connection start afresh.
  EXPECT_EQ(SensitiveData::redact("Passport 77654321", rules, third), "Passport [PASSPORT 2]");
}

// detectCell judges one table cell together with its column header, so the same digits can differ
// by header: 521473398 gives nothing under "Ref" but an SSN under "Tax ID".
TEST(LeakCases, CellsOfEveryTableReaderAreJudgedAlike) {
  SensitiveRules rules = SensitiveRules::defaults();
  struct CellCase {
    const char* cell;
    const char* header;
    std::vector<std::pair<SensitiveCategory, std::string>> found;
  };
  // The expected value excludes surrounding blanks, as the padded IBAN cell shows, and an Account
  // column rejects a formatted amount and a word.
  const std::vector<CellCase> cells = {
      {"4111111111111111", "Number", {{SensitiveCategory::card, "4111111111111111"}}},
      {" DE89 3704 0044 0532 0130 00 ",
       "Number",
       {{SensitiveCategory::iban, "DE89 3704 0044 0532 0130 00"}}},
      {"121000358", "Notes", {{SensitiveCategory::routing, "121000358"}}},
      {"521.47.3398", "Ref", {{SensitiveCategory::ssn, "521.47.3398"}}},
      {"521473398", "Ref", {}},
      {"521473398", "Tax ID", {{SensitiveCategory::ssn, "521473398"}}},
      {"1982-03-14", "dateOfBirth", {{SensitiveCategory::dateOfBirth, "1982-03-14"}}},
      // An "Account" column holds account numbers; an amount in it is a figure.
      {"00028142", "Account", {{SensitiveCategory::bankAccount, "00028142"}}},
      {"123456789012", "Checking account", {{SensitiveCategory::bankAccount, "123456789012"}}},
      {"123456789012", "savings", {{SensitiveCategory::bankAccount, "123456789012"}}},
      {"1,200.50", "Account", {}},
      {"Groceries", "Account", {}},
  };
  // Findings are reduced to category and value pairs, so positions and any other fields are left
  // out of the comparison.
  for (const CellCase& c : cells) {
    std::vector<std::pair<SensitiveCategory, std::string>> got;
    for (const auto& f : SensitiveData::detectCell(c.cell, c.header, rules)) {
      got.emplace_back(f.category, f.value);
    }
    EXPECT_EQ(got, c.found) << c.cell << " under " << c.header;
  }
}

}  // namespace
}  // namespace zelk
