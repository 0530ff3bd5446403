// Redaction throughput on 10 MB of mixed prose, CSV and JSON with about one identifier per
// kilobyte, and on 10 MB of identifier-dense forms, statements and exports: default rules, all
// four text categories on, and a plain copy of each as the floor.
#include <benchmark/benchmark.h>

#include <string>

#include "sensitive/sensitive_data.h"

namespace {

using namespace zelk;

const std::string& corpus() {
  // The lambda runs once, on the first call, and every later call returns the same string; each
  // benchmark calls this before its timed loop, so building the text is never timed.
  static const std::string text = [] {
    const char* prose[] = {
        "The quarterly review covered revenue, hiring and the new office lease in some detail. ",
        "Margins improved by 3.2% while costs held steady at $1,250,000 for the period. ",
        "Our team met on 2024-03-15 to discuss the roadmap and the migration schedule. ",
        "Customer feedback was positive overall, with a few notes about response times. ",
        "The committee approved the budget after a short discussion of travel expenses. ",
    };
    const char* identifiers[] = {"SSN: 219-09-9999",
                                 "card 4111 1111 1111 1111",
                                 "IBAN GB82 WEST 1234 5698 7654 32",
                                 "EIN 12-3456789",
                                 "Account number 12345678",
                                 "Passport No: X1234567",
                                 "Date of birth: 13/05/1990",
                                 "routing 011000015"};
    std::string out;
    size_t id = 0, block = 0;
    // The loop checks the size only between blocks, so the text ends a little over 10 × 1024 ×
    // 1024 bytes, after the block that crosses the limit.
    while (out.size() < 10u * 1024 * 1024) {
      // The modulo uses the old value of block, so the blocks cycle prose, CSV, JSON, starting
      // with prose when block is 0.
      switch (block++ % 3) {
        case 0:  // prose
          // By now block has already been incremented, so the first prose block starts at
          // prose[1]: (1 + 0) % 5 is 1. Its twelve sentences then wrap around all five in turn.
          for (int i = 0; i < 12; ++i) out += prose[(block + i) % 5];
          // Each prose block gets one identifier, taken in order through all eight entries and
          // then repeating.
          out += identifiers[id++ % 8];
          out += ".\n\n";
          break;
        case 1:  // CSV
          out += "Name,Department,Amount,SSN\n";
          for (int i = 0; i < 20; ++i) {
            out += "Ann Lee,Sales," + std::to_string(1000 + i * 37) + ".50,";
            // Only row 7 of the 20 rows carries an identifier; the other rows hold "n/a".
            out += i == 7 ? "219-09-9999" : "n/a";
            out += "\n";
          }
          out += "\n";
          break;
        default:  // JSON
          out += "{\"items\": [";
          for (int i = 0; i < 15; ++i) {
            out += "{\"id\": " + std::to_string(i) + ", \"title\": \"Widget model " +
                   std::to_string(100 + i) + "\", \"price\": 19.99},";
          }
          // Each JSON block holds fifteen items without an identifier and ends with one that has
          // one.
          out += "{\"ssn\": \"123-45-6789\"}]}\n\n";
      }
    }
    return out;
  }();
  return text;
}

// 10 MB of identifier-dense text: tax forms, card and bank statements, CSV and JSON exports in
// which most lines hold an identifier, a date or an amount.
const std::string& denseCorpus() {
  static const std::string text = [] {
    std::string out;
    // With a fixed seed, every run builds the same dense text, so figures can be compared across
    // runs.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
      // This is a linear congruential step. It wraps modulo 2^32 through uint32_t arithmetic, and
      // (seed >> 8) % n gives 0 to n - 1 while dropping the low bits.
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    auto amount = [&] {
      // Gives 1 to 9000, a dot, then 10 to 99, so the fraction always has two digits; for example,
      // draws of 41 and 5 give "42.15".
      return std::to_string(1 + next(9000)) + "." + std::to_string(10 + next(90));
    };
    auto date = [&] {
      // A nonzero draw picks "0", so the month is only ever 01, 02, 11 or 12, and the day runs
      // from 10 to 27; the order in which the three draws happen within the expression is
      // unspecified.
      return "2024-" + std::string(next(2) ? "0" : "1") + std::to_string(1 + next(2)) + "-" +
             std::to_string(10 + next(18));
    };
    const char* merchants[] = {"TARGET 00028142 MINNEAPOLIS MN", "SHELL OIL 57442190 HOUSTON TX",
                               "AMAZON MKTPLACE PMTS", "WHOLEFDS MKT 10234 AUSTIN TX",
                               "UBER *TRIP HELP.UBER.COM"};
    size_t block = 0;
    while (out.size() < 10u * 1024 * 1024) {
      // The four kinds of block follow one another in turn, each kind once per four blocks.
      switch (block++ % 4) {
        case 0:  // a tax form
          out += "Form W-2 Wage and Tax Statement 2023 OMB No. 1545-0008\n";
          out += "a Employee's social security number 521-47-3398\n";
          out += "b Employer identification number (EIN) 12-3456789\n";
          out += "1 Wages, tips, other compensation " + amount() + "\n";
          out += "2 Federal income tax withheld " + amount() + "\n";
          out += "3 Social security wages " + amount() + "\n";
          out += "Date of birth: 14 MAR 1982\n";
          out += "Routing number 121000358 Account number 000123456789\n\n";
          break;
        case 1:  // a card statement
          out += "Account number ending 4821   Statement date " + date() + "\n";
          for (int i = 0; i < 20; ++i) {
            out +=
                "03/" + std::to_string(10 + i) + " " + merchants[next(5)] + " " + amount() + "\n";
          }
          out += "Card 4111 1111 1111 1111 payment due " + date() + "\n\n";
          break;
        case 2:  // a CSV export
          out += "Date,Description,Account,Amount,Balance\n";
          for (int i = 0; i < 20; ++i) {
            out += date() + "," + merchants[next(5)] + "," +
                   (next(4) == 0 ? "4111111111111111" : "Checking") + "," + amount() + "," +
                   amount() + "\n";
          }
          out += "\n";
          break;
        default:  // a JSON export
          out += "[";
          for (int i = 0; i < 10; ++i) {
            out += "{\"date\": \"" + date() + "\", \"amount\": " + amount() +
                   ", \"iban\": \"DE89 3704 0044 0532 0130 00\", \"dateOfBirth\": \"1982-03-14\", "
                   "\"ref\": \"" +
                   std::to_string(100000 + next(900000)) + "\"},\n";
          }
          out += "{}]\n\n";
      }
    }
    return out;
  }();
  return text;
}

void BM_RedactDenseDefaults(benchmark::State& state) {
  const std::string& text = denseCorpus();
  for (auto _ : state) {
    // A fresh map is made on each pass, so no placeholders from an earlier pass carry over into
    // the timed call.
    PlaceholderMap map;
    // Marking the result as used stops the compiler from dropping the redact call.
    benchmark::DoNotOptimize(SensitiveData::redact(text, SensitiveRules::defaults(), map));
  }
  // The library divides these bytes by the time to report throughput per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void BM_PlainCopyDense(benchmark::State& state) {
  const std::string& text = denseCorpus();
  for (auto _ : state) {
    // Copying the whole text gives the floor that the redaction figures are read against.
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void BM_RedactDefaults(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    PlaceholderMap map;
    benchmark::DoNotOptimize(SensitiveData::redact(text, SensitiveRules::defaults(), map));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void BM_RedactAllTextCategories(benchmark::State& state) {
  const std::string& text = corpus();
  // These rules start from the defaults; only the actions of the four categories below are
  // changed.
  SensitiveRules rules = SensitiveRules::defaults();
  for (SensitiveCategory c : {SensitiveCategory::name, SensitiveCategory::address,
                              SensitiveCategory::phone, SensitiveCategory::email}) {
    rules.actions[c] = SensitiveAction::redact;
  }
  for (auto _ : state) {
    PlaceholderMap map;
    benchmark::DoNotOptimize(SensitiveData::redact(text, rules, map));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void BM_PlainCopy(benchmark::State& state) {
  const std::string& text = corpus();
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// The redaction benchmarks run a fixed three or two passes over the 10 MB text, while the plain
// copies run as many iterations as the library chooses.
BENCHMARK(BM_RedactDefaults)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedactAllTextCategories)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactDenseDefaults)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainCopyDense)->Unit(benchmark::kMillisecond);

}  // namespace

// This defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
