// Runs the public test vectors in testdata/identifiers through our checks and `plausible`.
// Where our verdict differs from the upstream label the vector is pinned below with the reason;
// the test fails when a verdict changes either way.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "sensitive/internal/text_units.h"
#include "sensitive/sensitive_data.h"

namespace zelk {
namespace {

using namespace SensitiveData;
using C = SensitiveCategory;
using sensitive_internal::digitsOf;

struct Row {
  std::vector<std::string> cells;
};

std::vector<Row> readTsv(const std::string& name) {
  std::ifstream in(std::string(ZELK_TESTDATA_DIR) + "/identifiers/" + name);
  std::vector<Row> rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    Row r;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) r.cells.push_back(cell);
    while (r.cells.size() < 7) r.cells.emplace_back();
    rows.push_back(std::move(r));
  }
  return rows;
}

using Verdict = std::function<std::optional<bool>(const Row&)>;  // nullopt: not our category

// Runs one verdict over a file; returns the values where we differ from the label.
std::set<std::string> disagreements(const std::string& file, const std::string& what,
                                    const Verdict& verdict, int labelColumn = 1,
                                    int keyColumn = 0) {
  std::vector<Row> rows = readTsv(file);
  EXPECT_FALSE(rows.empty()) << file;
  int run = 0, agree = 0;
  std::set<std::string> differ;
  for (const Row& r : rows) {
    auto ours = verdict(r);
    if (!ours) continue;
    const std::string& label = r.cells[labelColumn];
    bool upstream = label == "valid" || label == "true";
    ++run;
    if (*ours == upstream)
      ++agree;
    else
      differ.insert(r.cells[keyColumn]);
  }
  std::cout << "[vectors] " << file << " " << what << ": " << agree << "/" << run << " agree\n";
  ::testing::Test::RecordProperty(file + " " + what,
                                  std::to_string(agree) + "/" + std::to_string(run));
  return differ;
}

Verdict plausibleAs(C c) {
  return [c](const Row& r) { return plausible(r.cells[0], c); };
}
Verdict digitCheck(bool (*check)(const std::string&)) {
  return [check](const Row& r) { return check(digitsOf(r.cells[0])); };
}

TEST(IdentifierVectors, AbaRouting) {
  EXPECT_EQ(disagreements("aba_routing.tsv", "abaValid", digitCheck(abaValid)),
            (std::set<std::string>{}));
  EXPECT_EQ(disagreements("aba_routing.tsv", "plausible", plausibleAs(C::routing)),
            (std::set<std::string>{}));
}

TEST(IdentifierVectors, AuTfn) {
  EXPECT_EQ(disagreements("au_tfn.tsv", "tfnValid", digitCheck(tfnValid)),
            (std::set<std::string>{}));
  EXPECT_EQ(disagreements("au_tfn.tsv", "plausible", plausibleAs(C::auTFN)),
            (std::set<std::string>{}));
}

TEST(IdentifierVectors, CaSin) {
  EXPECT_EQ(disagreements("ca_sin.tsv", "SIN test",
                          [](const Row& r) {
                            std::string d = digitsOf(r.cells[0]);
                            return d.size() == 9 && sinValid(d);
                          }),
            (std::set<std::string>{}));
  // Under a SIN column any Luhn-valid nine digits are plausible: the first-digit rule of the
  // labeled test (0 and 8 are not issued) is deliberately not applied there.
  EXPECT_EQ(disagreements("ca_sin.tsv", "plausible", plausibleAs(C::canadaSIN)),
            (std::set<std::string>{"046 454 286", "046 454-286", "046-454 286", "823456785"}));
}

TEST(IdentifierVectors, CreditCards) {
  // Our prefix table knows Visa, Mastercard, Amex, Discover/JCB and Diners only. Maestro (50,
  // 56-69), UnionPay (62, which may also fail Luhn) and the unbranded number that the detection
  // peer accepts on Luhn alone are not cards to us; a Luhn-valid one is counted as card-like.
  EXPECT_EQ(disagreements("credit_cards.tsv", "cardValid", digitCheck(cardValid)),
            (std::set<std::string>{"122000000000003", "5000000000000000005", "5000000000000611",
                                   "5019717010103742", "621234567890003", "62123456789002",
                                   "6212345678901232", "6221558812340000", "6240008631401148",
                                   "6269992058134322", "6282001509099283", "6288997715452584",
                                   "6759649826438453"}));
}

TEST(IdentifierVectors, Iban) {
  // Our check removes spaces only: hyphens and dots as separators make the text invalid. It
  // does not check national formats or check digits, so AD, BA, BG, GI and NL numbers with a
  // good remainder are valid, and ES numbers that one upstream file calls invalid (national
  // check digits) and another valid count as valid. A country code split by a space still reads
  // as one. Lower case is invalid for the check itself.
  const std::set<std::string> common{"AD48 0001 2030 2003 5910 01",
                                     "AL47-2121-1009-0000-0002-3569-8741",
                                     "BA30 1290 0794 0102 84",
                                     "BG93 BNBG 9661 1A20 3456 78",
                                     "ES15-0049-1806-9121-1186-9374",
                                     "ES2121000418450200051331",
                                     "ES72 2013-0692-81-0201150993",
                                     "ES89 3183 1500 9500 0121 0562",
                                     "G T82 TRAJ 0102 0000 0012 1002 9690",
                                     "GI22 NW3K 0000 0000 7099 453",
                                     "NL56 3003 0A17 1643 00",
                                     "NO 44 1850.05.14562",
                                     "NO07.8380.08.06006",
                                     "NO71.4202.47.14777"};
  std::set<std::string> check = common;
  check.insert({"MC11 1273 9000 7000 1111 1000 h79", "MC1112739000700011111000h79"});
  EXPECT_EQ(
      disagreements("iban.tsv", "ibanValid", [](const Row& r) { return ibanValid(r.cells[0]); }),
      check);
  // plausible upper-cases first, so lower-case letters pass; the trailing word "failed" reads as
  // part of the number and happens to keep the remainder at 1.
  std::set<std::string> cell = common;
  cell.insert({"CY17 0020 0128 0000 0012 0052 7601 failed", "LV80 bANK 0000 4351 9500 1"});
  EXPECT_EQ(disagreements("iban.tsv", "plausible", plausibleAs(C::iban)), cell);
}

TEST(IdentifierVectors, Luhn) {
  EXPECT_EQ(disagreements("luhn.tsv", "luhn", digitCheck(luhn)), (std::set<std::string>{}));
}

TEST(IdentifierVectors, MrzCheckDigits) {
  EXPECT_EQ(disagreements("mrz_check_digits.tsv", "check digit",
                          [](const Row& r) -> std::optional<bool> {
                            const std::string& v = r.cells[0];
                            size_t arrow = v.find(" -> ");
                            if (arrow == std::string::npos) return std::nullopt;
                            return mrzCheckDigit(v.substr(0, arrow)) ==
                                   std::stoi(v.substr(arrow + 4));
                          }),
            (std::set<std::string>{}));
}

TEST(IdentifierVectors, MrzSamples) {
  // Only passports (TD3, two lines of 44) are ours; identity cards and licences are not.
  EXPECT_EQ(disagreements(
                "mrz_samples.tsv", "passport line 2",
                [](const Row& r) -> std::optional<bool> {
                  if (r.cells[0] != "TD3") return std::nullopt;
                  const std::string& lines = r.cells[6];
                  size_t bar = lines.find('|');
                  if (bar == std::string::npos) return false;
                  std::string text = lines.substr(0, bar) + "\n" + lines.substr(bar + 1);
                  for (const Finding& f : detect(text, SensitiveRules::defaults())) {
                    if (f.category == C::passportMRZ && f.value == lines.substr(bar + 1))
                      return true;
                  }
                  return false;
                },
                1, 4),
            // Upstream refuses these (the fictional issuer, and a wrong personal-number and
            // composite digit); we hide a line when two of its three check digits hold.
            (std::set<std::string>{"Utopia example",
                                   "Utopia example - wrong personal number check digit"}));
}

TEST(IdentifierVectors, NzIrd) {
  EXPECT_EQ(disagreements("nz_ird.tsv", "irdValid", digitCheck(irdValid)),
            (std::set<std::string>{}));
  EXPECT_EQ(disagreements("nz_ird.tsv", "plausible", plausibleAs(C::nzIRD)),
            (std::set<std::string>{}));
}

TEST(IdentifierVectors, UkNino) {
  // Under a NINO column only the shape is checked, not the prefixes that are never issued.
  EXPECT_EQ(disagreements("uk_nino.tsv", "plausible", plausibleAs(C::ukNINO)),
            (std::set<std::string>{"BG123612A", "FQ 00 00 00 C"}));
  EXPECT_EQ(
      disagreements("uk_nino.tsv", "detect",
                    [](const Row& r) {
                      for (const Finding& f : detect(r.cells[0], SensitiveRules::defaults())) {
                        if (f.category == C::ukNINO) return true;
                      }
                      return false;
                    }),
      // In free text only upper-case numbers are found: lower-case letter pairs next to
      // digits are far more often something else.
      (std::set<std::string>{"hh 01 02 03 d", "tw987654a"}));
}

TEST(IdentifierVectors, UsEinAtinItinSsn) {
  auto einOrSsn = [](const Row& r) {
    bool atin = r.cells[4].find("us.atin") != std::string::npos;
    return plausible(r.cells[0], atin ? C::ssn : C::ein);
  };
  // Column values are judged by their digits, whatever the grouping.
  EXPECT_EQ(disagreements("us_ein_atin.tsv", "plausible", einOrSsn),
            (std::set<std::string>{"1234-56789", "911-14-4442"}));
  // The ssn category covers ITINs and SSNs alike, so a valid SSN is plausible under it.
  EXPECT_EQ(disagreements("us_itin.tsv", "plausible", plausibleAs(C::ssn)),
            (std::set<std::string>{"123-45-6789", "9129-03456"}));
  // We keep no list of withdrawn numbers (078-05-1120 was printed on a wallet insert).
  EXPECT_EQ(disagreements("us_ssn.tsv", "plausible", plausibleAs(C::ssn)),
            (std::set<std::string>{"078-05-1120", "078051120", "1112-23333", "693-09.4444"}));
  EXPECT_EQ(
      disagreements("us_ssn.tsv", "detect",
                    [](const Row& r) {
                      for (const Finding& f : detect(r.cells[0], SensitiveRules::defaults())) {
                        if (f.category == C::ssn) return true;
                      }
                      return false;
                    }),
      // Without a label only the 3-2-4 shape is an SSN (hyphens anywhere; spaces or dots
      // when the value stands alone, as here): nine loose digits or other groupings are
      // too often something else.
      (std::set<std::string>{"078-05-1120", "078-051121", "07805-1121", "078051121"}));
}

TEST(IdentifierVectors, PresidioPassportsEmailsAndBankNumbers) {
  SensitiveRules email = SensitiveRules::defaults();
  email.actions[C::email] = SensitiveAction::redact;
  auto verdict = [&](const Row& r) -> std::optional<bool> {
    const std::string& source = r.cells[4];
    if (source.find("passport") != std::string::npos) return plausible(r.cells[0], C::passport);
    if (source.find("us_bank") != std::string::npos) return plausible(r.cells[0], C::bankAccount);
    if (source.find("email") != std::string::npos) {
      for (const Finding& f : detect(r.cells[0], email)) {
        if (f.category == C::email) return true;
      }
      return false;
    }
    return std::nullopt;  // Australian business and medicare numbers are not ours
  };
  // Passports are judged by one shape for every country (6 to 9 upper-case letters and digits
  // with a digit), not by the US and UK formats; and a bank-account cell needs 6 digits, not 8.
  EXPECT_EQ(disagreements("presidio_other.tsv", "ours", verdict),
            (std::set<std::string>{"1234567", "123456789", "1234567AB", "A12345678", "AB 1234567",
                                   "AB123456", "ABC123456", "ab1234567"}));
}

}  // namespace
}  // namespace zelk
