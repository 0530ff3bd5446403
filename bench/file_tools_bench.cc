// optimize_file on generated 20 MB DOCX and XLSX files against the floor of libzip inflating
// the same package parts, with the time of each stage; the peak memory of reading (and of
// optimizing) a workbook at the 50 MB limit against its inflated sheet size, each measured in a
// fresh child process; and what the prepared-document cache buys: a later page of a 10 MB CSV
// against its first page, and a second call on a scanned PDF against its first. Timings are
// processor time of this process (the machine is shared, so wall-clock time says more about the
// neighbours than about this code), the best of up to three runs over a warm file cache.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "documents/parse_file.h"
#include "documents/pdf_fixtures.h"
#include "documents/zip_builder.h"
#include "optimize/optimizer.h"
#include "optimize/optimizer_fidelity.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/placeholder_numbering.h"
#include "sensitive/sensitive_data.h"
#include "sensitive/sensitive_rules.h"
#include "tools/file_tools.h"
#include "tools/prepared_cache.h"
#include "tools/smart_select_tool.h"

namespace {

double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double bestSeconds(const std::function<void()>& run, int runs = 3) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    double start = cpuNow();
    run();
    best = std::min(best, cpuNow() - start);
  }
  return best;
}

struct Lcg {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

const char* const kWords[] = {
    "account",  "balance",  "quarter", "revenue",  "invoice",  "client",   "payment",   "report",
    "budget",   "forecast", "margin",  "review",   "policy",   "contract", "service",   "delivery",
    "schedule", "project",  "summary", "analysis", "growth",   "region",   "market",    "product",
    "customer", "supplier", "expense", "capital",  "interest", "transfer", "statement", "audit"};

std::string sentence(Lcg& r) {
  std::string s;
  int n = 8 + static_cast<int>(r.next() % 12);
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[r.next() % (sizeof kWords / sizeof *kWords)];
    if (r.next() % 7 == 0) s += " " + std::to_string(r.next() % 100000);
  }
  s[0] = static_cast<char>(s[0] - 32);
  return s + ".";
}

std::string docxBody(size_t paragraphs) {
  Lcg r;
  std::string body;
  for (size_t i = 0; i < paragraphs; ++i) {
    std::string text = sentence(r) + " " + sentence(r);
    body += "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
  }
  return body;
}

zelk::testing::WorkbookSpec workbook(size_t rows) {
  Lcg r;
  zelk::testing::WorkbookSpec spec;
  for (int i = 0; i < 20000; ++i) {
    spec.sharedStrings.push_back(std::string(kWords[r.next() % 32]) + " " + kWords[r.next() % 32] +
                                 " " + std::to_string(r.next() % 1000000));
  }
  spec.sharedStrings.push_back("Do not delete");
  std::string xml;
  xml.reserve(rows * 200);
  xml +=
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Id</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>Name</t></is></c>"
      "<c r=\"C1\" t=\"inlineStr\"><is><t>Amount</t></is></c>"
      "<c r=\"D1\" t=\"inlineStr\"><is><t>Rate</t></is></c>"
      "<c r=\"E1\" t=\"inlineStr\"><is><t>Note</t></is></c></row>";
  char buf[512];
  for (size_t i = 2; i < rows + 2; ++i) {
    unsigned s = r.next() % 20001;
    std::snprintf(buf, sizeof buf,
                  "<row r=\"%zu\"><c r=\"A%zu\"><v>%zu</v></c><c r=\"B%zu\" t=\"s\"><v>%u</v></c>"
                  "<c r=\"C%zu\"><v>%u.%02u</v></c><c r=\"D%zu\"><v>0.%09u</v></c>"
                  "<c r=\"E%zu\" t=\"s\"><v>%u</v></c></row>",
                  i, i, 100000 + i, i, s, i, r.next() % 1000000, r.next() % 100, i,
                  r.next() % 1000000000, i, r.next() % 20001);
    xml += buf;
  }
  spec.sheets.push_back({"Ledger", std::move(xml), ""});
  return spec;
}

// Inflates every entry of the package, as the floor of any reader of it.
size_t inflateAll(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) std::exit(1);
  size_t total = 0;
  static char buffer[1 << 16];
  zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) continue;
    zip_int64_t got;
    while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(got);
    zip_fclose(file);
  }
  zip_close(archive);
  return total;
}

size_t sheetBytes(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return 0;
  size_t total = 0;
  zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        std::strncmp(st.name, "xl/worksheets/", 14) == 0) {
      total += st.size;
    }
  }
  zip_close(archive);
  return total;
}

double mb(double bytes) { return bytes / 1048576.0; }

void timeTool(const char* label, const std::string& path, zelk::DocumentFormat format) {
  double size = static_cast<double>(std::filesystem::file_size(path));
  size_t inflated = 0;
  const bool package = format == zelk::DocumentFormat::docx ||
                       format == zelk::DocumentFormat::xlsx || format == zelk::DocumentFormat::pptx;
  double floor = package ? bestSeconds([&] { inflated = inflateAll(path); }) : 0.0;
  std::string raw, optimized;
  double parse = bestSeconds([&] { raw = zelk::MCPTools::parseFile(path, format).text; });
  zelk::OptimizationResult result;
  double optimize =
      bestSeconds([&] { result = zelk::Optimizer::shared().optimize(raw, {}, format); }, 1);
  // The optimizer's two halves apart: the pipeline, and the fidelity check over its result.
  zelk::OptimizationResult unchecked;
  double pipeline = bestSeconds(
      [&] { unchecked = zelk::Optimizer::shared().optimizeWithoutCheck(raw, {}, format); }, 1);
  double check =
      bestSeconds([&] { (void)zelk::OptimizerFidelity::check(raw, unchecked.text, format); }, 1);
  std::string redacted;
  double redact = bestSeconds(
      [&] {
        zelk::PlaceholderMap map;
        redacted = zelk::SensitiveData::redact(result.text, zelk::SensitiveRules::defaults(), map);
      },
      1);
  size_t answer = 0;
  double tool = bestSeconds(
      [&] {
        answer = zelk::MCPTools::optimizeFile(zelk::ToolCall(zelk::JSONObject{{"file_path", path}}))
                     .size();
      },
      1);
  std::printf(
      "%s %.1f MB (%.0f MB inflated, text %.0f MB -> %.0f MB%s): libzip inflate %.3f s; "
      "optimize_file %.3f s = %.1fx the floor (target 3x)\n"
      "    stages: read %.3f s, optimize with check %.3f s (pipeline %.3f s, check %.3f s), "
      "redact %.3f s; answer %.1f MB\n",
      label, mb(size), mb(static_cast<double>(inflated)), mb(static_cast<double>(raw.size())),
      mb(static_cast<double>(result.text.size())),
      result.stats.sentAsWritten ? ", sent as written" : "", floor, tool, tool / floor, parse,
      optimize, pipeline, check, redact, mb(static_cast<double>(answer)));
}

// The peak resident size of this process's own memory, from the kernel's high-water mark.
// (The rusage of a child started by posix_spawn counts the parent's peak too: the child shares
// the parent's memory until it runs the new program.)
long ownPeakRSS() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(status);
  return kb < 0 ? -1 : kb * 1024L;
}

// Runs this program in a mode that reads (or optimizes) one file; returns its peak RSS in bytes,
// as the child reports it.
long peakRSS(const char* self, const std::string& mode, const std::string& path) {
  std::string command = std::string("'") + self + "' " + mode + " '" + path + "'";
  FILE* child = popen(command.c_str(), "r");
  if (!child) return -1;
  long peak = -1;
  char line[128];
  while (std::fgets(line, sizeof line, child)) {
    if (std::strncmp(line, "peak ", 5) == 0) peak = std::strtol(line + 5, nullptr, 10);
  }
  if (pclose(child) != 0) return -1;
  return peak;
}

double onceSeconds(const std::function<void()>& run) { return bestSeconds(run, 1); }

// One connection's numbering, as a session holds it across its calls.
std::string callPage(const std::string& path, int cursor) {
  static const auto numbering = std::make_shared<zelk::PlaceholderNumbering>();
  zelk::JSONObject arguments{{"file_path", path}};
  if (cursor > 1) arguments["cursor"] = cursor;
  zelk::ToolCall call("optimize_file", std::move(arguments), numbering,
                      zelk::SensitiveRules::current());
  return zelk::MCPTools::optimizeFile(call);
}

// Later pages and repeated calls come from the prepared-document cache.
void timeCache(const std::filesystem::path& dir) {
  const std::string csv = (dir / "statement.csv").string();
  {
    std::string text = "Date,Description,Account,Amount,Balance\n";
    Lcg r;
    char row[160];
    while (text.size() < 10u << 20) {
      std::snprintf(row, sizeof row,
                    "2024-%02u-%02u,Card purchase %s %u,Checking,%u.%02u,%u.%02u\n",
                    1 + r.next() % 12, 1 + r.next() % 28, kWords[r.next() % 32], r.next() % 9999,
                    r.next() % 900, r.next() % 100, r.next() % 90000, r.next() % 100);
      text += row;
    }
    FILE* f = std::fopen(csv.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  zelk::PreparedCache::shared().clear();
  double first = onceSeconds([&] { callPage(csv, 1); });
  double later = onceSeconds([&] { callPage(csv, 2); });
  std::printf("CSV 10 MB: page 1 %.3f s, page 2 %.3f s = %.1f%% of page 1 (target at most 5%%)\n",
              first, later, later / first * 100);

  const std::string scan = (dir / "scan.pdf").string();
  zelk::testing::PDFBuilder()
      .scannedPage("Statement of account, balance due 4,210.55 on 2024-03-01", 14)
      .scannedPage("Payments received 1,200.00 and 2,450.00 during the period", 14)
      .write(scan);
  zelk::PreparedCache::shared().clear();
  double firstScan = onceSeconds([&] { callPage(scan, 1); });
  double secondScan = onceSeconds([&] { callPage(scan, 1); });
  std::printf(
      "scanned PDF, 2 pages: first optimize_file %.3f s, second %.3f s = %.1f%% of the first "
      "(target at most 5%%)\n",
      firstScan, secondScan, secondScan / firstScan * 100);

  // smart_select over a file (keyword search when no model is installed) reads it through the
  // same cache.
  const std::string report = (dir / "report.pdf").string();
  {
    zelk::testing::PDFBuilder pages;
    for (int page = 1; page <= 41; ++page) {
      pages.textPage("Section " + std::to_string(page) +
                     ". The boiler service contract renews each March at 1,240.00; the garden "
                     "budget for the year is 3,500.00 and the deposit is two months of rent.");
    }
    pages.write(report);
  }
  std::string answer;
  auto ask = [&] {
    zelk::ToolCall call(
        "smart_select",
        zelk::JSONObject{{"query", "when does the boiler contract renew"}, {"file_path", report}},
        std::make_shared<zelk::PlaceholderNumbering>(), zelk::SensitiveRules::current());
    answer = zelk::MCPTools::smartSelect(call);
  };
  // Wall time: the PDF is read in a reader process of its own, whose CPU time is not ours.
  auto wallSeconds = [](const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  zelk::PreparedCache::shared().clear();
  double firstAsk = wallSeconds(ask);
  if (answer.find("1,240.00") == std::string::npos) {
    std::printf("smart_select over a 41-page PDF gave no passage: %s\n", answer.c_str());
  }
  double repeatAsk = wallSeconds(ask);
  std::printf(
      "smart_select over a 41-page PDF: first %.3f s, repeat %.3f s = %.1f%% of the first "
      "(target at most 10%%)\n",
      firstAsk, repeatAsk, repeatAsk / firstAsk * 100);
}

std::string makeXlsx(const std::string& path, size_t rows) {
  zelk::testing::writeZip(path, zelk::testing::xlsxPackage(workbook(rows)));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
    bool empty = zelk::MCPTools::parseFile(argv[2], zelk::DocumentFormat::xlsx).text.empty();
    std::printf("peak %ld\n", ownPeakRSS());
    return empty ? 1 : 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--tool") == 0) {
    bool empty = zelk::MCPTools::optimizeFile(
                     zelk::ToolCall(zelk::JSONObject{{"file_path", std::string(argv[2])}}))
                     .empty();
    std::printf("peak %ld\n", ownPeakRSS());
    return empty ? 1 : 0;
  }

  // The whole optimize_file call on one file, best wall time of three over a warm file cache
  // (the prepared cache emptied before each), for bench/docx_bench.sh's comparison.
  // The stages of optimize_file on any file, for looking at one by hand.
  if (argc == 3 && std::strcmp(argv[1], "--stages") == 0) {
    std::optional<zelk::DocumentFormat> format = zelk::DocumentFormats::from(argv[2]);
    if (!format) return 1;
    timeTool("file", argv[2], *format);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--time-tool") == 0) {
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
      zelk::PreparedCache::shared().clear();
      const auto start = std::chrono::steady_clock::now();
      const bool empty = zelk::MCPTools::optimizeFile(
                             zelk::ToolCall(zelk::JSONObject{{"file_path", std::string(argv[2])}}))
                             .empty();
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (empty) return 1;
    }
    std::printf("seconds %.3f\n", best);
    return 0;
  }

  // Writes one generated file and exits, for looking at a stage by hand.
  if (argc == 4 && std::strcmp(argv[1], "--xlsx") == 0) {
    makeXlsx(argv[2], std::strtoul(argv[3], nullptr, 10));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--docx") == 0) {
    zelk::testing::writeZip(
        argv[2], zelk::testing::docxPackage(docxBody(std::strtoul(argv[3], nullptr, 10))));
    return 0;
  }

  auto dir = std::filesystem::temp_directory_path() /
             ("zelk-file-tools-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The tool records every call: keep those events out of the user's ledger.
  setenv("ZELK_LEDGER_PATH", (dir / "activity.sqlite").c_str(), 1);
  setenv("ZELK_BASES_DIR", (dir / "bases").c_str(), 1);

  const std::string docx = (dir / "report.docx").string();
  zelk::testing::writeZip(docx, zelk::testing::docxPackage(docxBody(300000)));
  const std::string xlsx = makeXlsx((dir / "ledger.xlsx").string(), 425000);
  timeCache(dir);
  zelk::PreparedCache::shared().clear();
  timeTool("DOCX", docx, zelk::DocumentFormat::docx);
  timeTool("XLSX", xlsx, zelk::DocumentFormat::xlsx);

  const std::string big = makeXlsx((dir / "big.xlsx").string(), 1030000);
  double sheets = static_cast<double>(sheetBytes(big));
  long readPeak = peakRSS(argv[0], "--read", big);
  long toolPeak = peakRSS(argv[0], "--tool", big);
  std::printf(
      "XLSX %.1f MB, sheet XML %.0f MB: peak RSS reading %.0f MB = %.2fx the sheet "
      "(target under 4x); whole optimize_file %.0f MB = %.2fx\n",
      mb(static_cast<double>(std::filesystem::file_size(big))), mb(sheets),
      mb(static_cast<double>(readPeak)), static_cast<double>(readPeak) / sheets,
      mb(static_cast<double>(toolPeak)), static_cast<double>(toolPeak) / sheets);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
