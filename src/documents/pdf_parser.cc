#include "documents/pdf_parser.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "documents/bounded_file.h"
#include "documents/document_parser.h"
#include "documents/internal/pdf_render.h"
#include "documents/ocr.h"
#include "documents/pdf_file.h"
#include "documents/text_util.h"
#include "platform/unicode.h"

namespace zelk {
namespace {

// Pages are drawn at 300 dpi for recognition: at 144 dpi Tesseract misreads digits of ordinary
// print (95.97 as 25.97, 458.87 as 45887), at 300 dpi it reads them right.
constexpr double kRenderScale = 300.0 / 72.0;
// Documents of at least this many pages have their text layers read by two reader processes at
// once (when two threads are allowed): below it, starting the second costs more than it saves.
constexpr int kSplitTextPages = 16;
// Blank pages are told by a drawing at a quarter of 144 dpi: whatever vanishes at that size is
// invisible to a reader, and the probe stays cheap for files of thousands of empty pages.
constexpr double kBlankProbeScale = 2;
const std::vector<std::string> kLanguages = {"en-US"};

size_t trimmedLength(std::string_view text) {
  return platform::graphemeCount(documents::trimWhitespaceAndNewlines(text));
}

// Two or more spaces in the physical layout stand for a gap wider than a word space: the edge
// of a column or the space between a label and its amount.
constexpr size_t kGapSpaces = 2;

// A page's text layer with the words of one visual line on one line, left to right (the order of
// `pdftotext -layout`), without the layout's padding: indentation goes and a wide gap becomes
// one tab, so a label stays beside its value.
std::string pageText(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    size_t first = line.find_first_not_of(" \f\r");
    size_t last = line.find_last_not_of(" \f\r");
    // The layout stands for vertical space with empty lines; one is enough to part paragraphs.
    bool blank = first == std::string_view::npos;
    if (blank && text.size() >= 2 && text[text.size() - 1] == '\n' &&
        text[text.size() - 2] == '\n') {
      start = end + 1;
      continue;
    }
    if (!blank) {
      line = line.substr(first, last - first + 1);
      for (size_t i = 0; i < line.size();) {
        if (line[i] != ' ') {
          text.push_back(line[i++]);
          continue;
        }
        size_t run = line.find_first_not_of(' ', i) - i;
        text.push_back(run >= kGapSpaces ? '\t' : ' ');
        i += run;
      }
    }
    text.push_back('\n');
    start = end + 1;
  }
  // poppler ends every line, the last ones too, with line feeds (and may add a form feed after
  // the page); the page's text is what comes before them.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
  return platform::sanitizeUtf8(text);
}

// Draws and recognises the listed pages, on `threads` threads. The caller's thread uses the
// caller's document; every other thread opens the same bytes again, because a poppler document
// must not be drawn from two threads at once. Each page's result lands in its own slot, so the
// text never depends on which page finished first, and each thread holds one page image at a
// time. Pages that draw blank are settled first with a small drawing each (long runs of empty
// pages, and hostile files of thousands of them, cost little); of the others only the first
// `cap` in page order are recognised and the rest are marked unrecognised.
class PageRecognizer {
 public:
  PageRecognizer(const std::vector<int>& pages, std::vector<std::string>& recognised,
                 std::vector<char>& rendered, std::vector<char>& unrecognised,
                 std::vector<char>& unread, std::shared_ptr<documents::PdfBudget> budget,
                 const PDFParser::Options& options)
      : pages_(pages),
        recognised_(recognised),
        rendered_(rendered),
        unrecognised_(unrecognised),
        unread_(unread),
        budget_(std::move(budget)),
        options_(options) {}

  // Why a document stopped during the run (the first reason met), or none.
  documents::PdfStop stop() const { return static_cast<documents::PdfStop>(stop_.load()); }

  // The number of pages recognised (at most cap).
  size_t run(std::string_view bytes, documents::PdfFile& doc, int threads, size_t cap) {
    std::vector<char> blank(rendered_.size(), 0);
    onThreads(bytes, doc, threads, pages_, [&](documents::PdfFile& pdf, int j) {
      if (documents::drawsBlank(pdf, j, kBlankProbeScale)) blank[j] = 1;
    });
    std::vector<int> toRecognise;
    for (int j : pages_) {
      if (blank[j]) {
        rendered_[j] = 1;
      } else if (toRecognise.size() < cap) {
        toRecognise.push_back(j);
      } else {
        unrecognised_[j] = 1;
      }
    }
    std::mutex progressLock;
    int done = 0;
    const int total = static_cast<int>(toRecognise.size());
    // A page stays unread unless a thread whose document still answers takes it.
    for (int j : toRecognise) unread_[j] = 1;
    onThreads(bytes, doc, threads, toRecognise, [&](documents::PdfFile& pdf, int j) {
      if (options_.cancelled && options_.cancelled()) return;
      unread_[j] = 0;
      std::optional<RGBImage> image = documents::renderPage(pdf, j, kRenderScale);
      if (!image) {
        if (pdf.stopped() != documents::PdfStop::none) unread_[j] = 1;
        return;
      }
      recognised_[j] = OCR::recognize(*image, kLanguages, options_.cancelled);
      rendered_[j] = 1;
      if (options_.pageRecognised) {
        std::lock_guard<std::mutex> hold(progressLock);
        options_.pageRecognised(++done, total);
      }
    });
    return toRecognise.size();
  }

 private:
  // Calls work(document, j) for every listed page j, spread over the threads.
  template <typename Work>
  void onThreads(std::string_view bytes, documents::PdfFile& doc, int threads,
                 const std::vector<int>& pages, Work work) {
    std::atomic<size_t> next{0};
    auto take = [&](documents::PdfFile& d) {
      for (;;) {
        // A document that stopped leaves its pages to the threads whose documents still answer.
        if (documents::PdfStop why = d.stopped(); why != documents::PdfStop::none) {
          int none = static_cast<int>(documents::PdfStop::none);
          stop_.compare_exchange_strong(none, static_cast<int>(why));
          return;
        }
        size_t k = next.fetch_add(1);
        if (k >= pages.size()) return;
        int j = pages[k];
        // A page that fails here (even for want of memory) counts as one that could not be
        // drawn; the others go on.
        try {
          work(d, j);
        } catch (...) {
          rendered_[j] = 0;
        }
      }
    };
    threads = std::min<int>(threads, static_cast<int>(pages.size()));
    // Readers working at once share the file's memory budget.
    if (threads > 1) {
      budget_->readers = threads;
      doc.setMemoryBudget(budget_->memoryBytes / static_cast<uint64_t>(threads));
    }
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) {
      helpers.emplace_back([&] {
        // A thread that cannot open its own copy takes no pages; the others read them all.
        try {
          std::unique_ptr<documents::PdfFile> own = documents::openPdf(bytes, budget_);
          if (own && !own->isLocked()) take(*own);
        } catch (...) {
        }
      });
    }
    take(doc);
    for (std::thread& helper : helpers) helper.join();
    if (threads > 1) {
      budget_->readers = 1;
      doc.setMemoryBudget(budget_->memoryBytes);
    }
  }

  const std::vector<int>& pages_;
  // Slot j of each is written only by the thread that took page j.
  std::vector<std::string>& recognised_;
  std::vector<char>& rendered_;
  std::vector<char>& unrecognised_;
  std::vector<char>& unread_;
  std::shared_ptr<documents::PdfBudget> budget_;
  const PDFParser::Options& options_;
  std::atomic<int> stop_{static_cast<int>(documents::PdfStop::none)};
};

// Why a PDF could not be opened at all, with what the user can do.
std::string stopMessage(documents::PdfStop why) {
  return "Could not open PDF: " + documents::pdfStopReason(why) +
         ". The file may be damaged or made to overload PDF readers; the user can open it in a "
         "PDF viewer, print it to a new PDF, and share that.";
}

int defaultThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 2u));
}

}  // namespace

std::string PDFParser::parse(const std::string& path) {
  ocrPageCount_ = 0;
  pageCount_ = 0;
  ocrAttempts_ = 0;
  ocrPages_.clear();
  thinPages_.clear();
  unrecognisedPages_.clear();
  unreadPages_.clear();
  unreadBecause_ = documents::PdfStop::none;

  // Read once, within the size limit; every document object of this parse reads these bytes.
  std::string bytes;
  try {
    bytes = documents::readFileBounded(path);
  } catch (const std::system_error&) {
    throw DocumentParser::ParseError::parseFailure("Could not open PDF");
  }
  auto budget = std::make_shared<documents::PdfBudget>();
  budget->nanosecondsLeft = options_.timeBudget.count();
  budget->memoryBytes = options_.memoryBudget;
  budget->cancelled = options_.cancelled;
  std::unique_ptr<documents::PdfFile> doc;
  try {
    doc = documents::openPdf(bytes, budget);
  } catch (const documents::PdfReaderMissing& missing) {
    throw DocumentParser::ParseError::parseFailure(
        std::string("Could not open PDF: ") + missing.what() +
        ". Reinstall zelk so that zelk-pdf-reader is beside the program.");
  }
  if (!doc) throw DocumentParser::ParseError::parseFailure("Could not open PDF");
  if (documents::PdfStop why = doc->stopped(); why != documents::PdfStop::none) {
    if (why == documents::PdfStop::cancelled) return "";
    throw DocumentParser::ParseError::parseFailure(stopMessage(why));
  }
  if (doc->isLocked()) {
    throw DocumentParser::ParseError::parseFailure(
        "Could not open PDF: it is password-protected, and zelk has no password to open it. "
        "The user can save a copy without a password and share that instead.");
  }
  int count = std::max(0, doc->pageCount());
  pageCount_ = count;
  auto damaged = [] {
    return DocumentParser::ParseError::parseFailure(
        "Could not open PDF: its list of pages is damaged, so zelk could not find any page. The "
        "user can open it in a PDF viewer and save or print it to a new PDF, and share that.");
  };
  if (count == 0) throw damaged();

  // First pass: every page's text layer (none when the page cannot be had). A long document is
  // read by two reader processes at once, each taking half the pages and half the memory
  // budget. When a reader stops, the pages of its half from there on are unread.
  const int threads = options_.ocrThreads > 0 ? options_.ocrThreads : defaultThreads();
  std::vector<char> present(count, 0);
  std::vector<char> unread(count, 0);
  std::vector<std::string> layers(count);
  std::vector<size_t> lengths(count, 0);
  struct Stop {
    int at = -1, end = 0;
    documents::PdfStop why = documents::PdfStop::none;
  };
  auto readLayers = [&](documents::PdfFile& d, int from, int to) {
    for (int j = from; j < to; ++j) {
      std::optional<std::string> layout = d.layoutText(j);
      if (documents::PdfStop why = d.stopped(); why != documents::PdfStop::none) {
        return Stop{j, to, why};
      }
      if (!layout) continue;
      present[j] = 1;
      layers[j] = pageText(*layout);
      lengths[j] = trimmedLength(layers[j]);
    }
    return Stop{-1, to};
  };
  std::vector<Stop> stops;
  if (threads >= 2 && count >= kSplitTextPages) {
    const int half = count / 2;
    budget->readers = 2;
    doc->setMemoryBudget(options_.memoryBudget / 2);
    std::optional<Stop> second;
    std::thread helper([&] {
      // A reader that cannot start leaves its half to the first one.
      try {
        std::unique_ptr<documents::PdfFile> own = documents::openPdf(bytes, budget);
        if (own && own->stopped() == documents::PdfStop::none && !own->isLocked()) {
          second = readLayers(*own, half, count);
        }
      } catch (...) {
      }
    });
    stops.push_back(readLayers(*doc, 0, half));
    helper.join();
    budget->readers = 1;
    doc->setMemoryBudget(options_.memoryBudget);
    stops.push_back(second ? *second : readLayers(*doc, half, count));
  } else {
    stops.push_back(readLayers(*doc, 0, count));
  }
  for (const Stop& stop : stops) {
    if (stop.at < 0) continue;
    if (stop.why == documents::PdfStop::cancelled) return "";
    if (unreadBecause_ == documents::PdfStop::none) unreadBecause_ = stop.why;
    std::fill(unread.begin() + stop.at, unread.begin() + stop.end, 1);
  }
  int found = static_cast<int>(std::count(present.begin(), present.end(), 1));
  if (found == 0 && unreadBecause_ == documents::PdfStop::none) throw damaged();

  // The typical page: the middle of the non-empty page sizes (the upper middle for an even
  // count); pages under 30% of it are thin.
  std::vector<size_t> sizes;
  for (size_t n : lengths) {
    if (n > 0) sizes.push_back(n);
  }
  std::sort(sizes.begin(), sizes.end());
  size_t typical = sizes.empty() ? 0 : sizes[sizes.size() / 2];
  size_t threshold = typical * 3 / 10;

  // Second pass: what each page gives, with recognition where the text layer is missing or
  // thin. The pages to recognise are drawn and read first (in parallel); the results are then
  // settled in page order.
  enum class Plan { skip, layer, thin, scanned };
  std::vector<Plan> plans(count, Plan::skip);
  std::vector<int> toRecognise;
  for (int j = 0; j < count; ++j) {
    if (!present[j] || unread[j]) continue;
    if (lengths[j] > 0) {
      bool thin = typical >= 800 && lengths[j] < threshold && j != count - 1;
      plans[j] = thin ? Plan::thin : Plan::layer;
      if (!thin) continue;
    } else {
      plans[j] = Plan::scanned;
    }
    toRecognise.push_back(j);
  }
  std::vector<std::string> recognised(count);
  std::vector<char> rendered(count, 0);
  std::vector<char> unrecognised(count, 0);
  if (!toRecognise.empty()) {
    size_t cap = static_cast<size_t>(std::max(0, options_.maxOCRPages));
    PageRecognizer recognizer(toRecognise, recognised, rendered, unrecognised, unread, budget,
                              options_);
    ocrAttempts_ = static_cast<int>(recognizer.run(bytes, *doc, threads, cap));
    if (options_.cancelled && options_.cancelled()) return "";
    if (unreadBecause_ == documents::PdfStop::none) unreadBecause_ = recognizer.stop();
  }
  for (int j = 0; j < count; ++j) {
    if (unrecognised[j]) unrecognisedPages_.push_back(j + 1);
    // A thin page the budget left unrecognised still has its text layer: it is reported thin.
    if (unread[j] && plans[j] != Plan::thin) unreadPages_.push_back(j + 1);
  }
  // The reader failed on a page without saying why: its pages are still listed.
  if (!unreadPages_.empty() && unreadBecause_ == documents::PdfStop::none) {
    unreadBecause_ = documents::PdfStop::failed;
  }

  std::string out;
  auto append = [&](const std::string& text) {
    if (!out.empty()) out += "\n\n";
    out += text;
  };
  for (int j = 0; j < count; ++j) {
    switch (plans[j]) {
      case Plan::skip:
        break;
      case Plan::layer:
        append(layers[j]);
        break;
      case Plan::thin:
        if (unrecognised[j]) {
          append(layers[j]);
        } else if (unread[j]) {
          thinPages_.push_back(j + 1);
          append(layers[j]);
        } else if (rendered[j] && trimmedLength(recognised[j]) >= 2 * lengths[j]) {
          ++ocrPageCount_;
          ocrPages_.push_back(j + 1);
          append(recognised[j]);
        } else {
          if (rendered[j]) thinPages_.push_back(j + 1);
          append(layers[j]);
        }
        break;
      case Plan::scanned:
        if (unrecognised[j] || unread[j] || !rendered[j]) break;
        ++ocrPageCount_;
        ocrPages_.push_back(j + 1);
        if (trimmedLength(recognised[j]) > 0) append(recognised[j]);
        break;
    }
  }
  return out;
}

}  // namespace zelk
