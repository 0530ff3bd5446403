// The prepared text of recent files: read (recognition included), optimized and checked, before
// redaction. Later pages of a long answer and repeated calls take it from here instead of
// reading and preparing the whole document again; redaction still runs for every call with that
// call's rules and numbering (the last redaction of each document is remembered per numbering
// and rules, since it gives the same text every time).
//
// Thread safety: every function may be called from any thread; one lock guards the entries and
// is never held while a document is read or redacted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "documents/document_format.h"
#include "documents/parse_file.h"
#include "optimize/optimizer.h"
#include "sensitive/placeholder_map.h"
#include "sensitive/placeholder_numbering.h"
#include "sensitive/sensitive_rules.h"

namespace zelk {

struct PreparedDocument {
  OptimizationResult result;  // the text after the optimizer and its check
  int64_t tokensBefore = 0;   // estimate of the text as read
  std::string docID;          // ActivityLedger::docID of the text as read
  int numbersIn = 0;          // occurrences of significant numbers in the text as read
  int ocrPages = 0;
  std::optional<MCPTools::PDFReport> pdf;

  // One redaction of result.text and the placeholder map it filled, with its token estimate and
  // its pages, so that a later page costs neither.
  struct Redaction {
    std::weak_ptr<PlaceholderNumbering> numbering;
    SensitiveRules rules;
    std::string text;
    PlaceholderMap map;
    int64_t tokens = 0;
    std::vector<std::string> pages;
  };
  // The redaction for this numbering and these rules: the remembered one when it matches, else
  // a new one (which is then remembered). Throws what SensitiveData::redact throws.
  std::shared_ptr<const Redaction> redacted(const std::shared_ptr<PlaceholderNumbering>& numbering,
                                            const SensitiveRules& rules) const;

  // Bytes held, for the cache's bound.
  size_t bytes() const;

 private:
  mutable std::mutex redactionLock_;
  mutable std::shared_ptr<const Redaction> redaction_;  // guarded by redactionLock_
};

class PreparedCache {
 public:
  // What a file's prepared text depends on. Readers or optimizer changes bump kVersion.
  struct Key {
    std::string path;  // canonical: links resolved
    int64_t size = 0;
    int64_t modifiedNanos = 0;
    DocumentFormat format = DocumentFormat::txt;
    int version = 0;
    bool operator==(const Key&) const = default;
  };
  static constexpr int kVersion = 4;
  // A few documents, as an AI app pages through them or comes back to them; the bound in bytes
  // keeps the cache a fraction of what one whole-file read may take.
  static constexpr size_t kMaxEntries = 8;
  static constexpr size_t kMaxBytes = 256u << 20;

  static PreparedCache& shared();
  PreparedCache(size_t maxEntries = kMaxEntries, size_t maxBytes = kMaxBytes)
      : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  // The key of the file as it is now; nullopt when it cannot be examined.
  static std::optional<Key> keyOf(const std::string& path, DocumentFormat format);

  std::shared_ptr<const PreparedDocument> find(const Key& key);
  // Keeps the document, dropping the least recently used ones past the bounds (a document
  // larger than the byte bound is not kept).
  void insert(const Key& key, std::shared_ptr<const PreparedDocument> document);
  void clear();
  size_t entries() const;
  size_t bytes() const;

 private:
  size_t maxEntries_;
  size_t maxBytes_;
  mutable std::mutex lock_;
  // Most recently used first; guarded by lock_.
  std::list<std::pair<Key, std::shared_ptr<const PreparedDocument>>> entries_;
  size_t bytes_ = 0;  // guarded by lock_
};

}  // namespace zelk
