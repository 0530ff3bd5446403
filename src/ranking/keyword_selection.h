// The keyword-only selections for places without embeddings: the best sections of one document,
// or of several, by how often the question's terms occur in them. Pure functions; a prepared
// KeywordSections is immutable once finished, so any thread may read it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ranking/cross_doc_result.h"
#include "ranking/hybrid_ranking.h"
#include "ranking/term_lists.h"
#include "ranking/terms.h"

namespace zelk {
namespace SmartSelect {

// One document, keyword only.
SmartSelectResult select(std::string_view text, std::string_view query);

struct Document {
  std::string_view text;
  std::string_view filename;
};
// Several documents, keyword only.
CrossDocResult selectAcross(const std::vector<Document>& documents, std::string_view query);

// Documents prepared once for selectAcross (a base's keyword path): each document's sections
// with their lengths, and the terms of the sections written in ASCII, so that a question walks
// the postings of the words containing its terms instead of scanning every text. The texts
// given are borrowed and must outlive the object; it is immutable once finished.
class KeywordSections {
 public:
  struct Section {
    std::string_view text;  // into the documents' texts, or into owned_
    uint32_t document = 0;
    uint32_t index = 0;   // within its document
    uint64_t length = 0;  // characters
    bool ascii = false;   // then its terms are in terms()
  };

  // A document whose text is its `parts` joined with "\n\n".
  void addDocument(std::string_view filename, const std::vector<std::string>& parts);
  void finish();

  size_t documentCount() const { return filenames_.size(); }
  std::string_view filename(size_t document) const { return filenames_[document]; }
  uint32_t sectionCount(size_t document) const { return counts_[document]; }
  const std::vector<Section>& sections() const { return sections_; }
  const TermLists& terms() const { return terms_; }
  size_t memoryBytes() const;

 private:
  std::vector<std::string_view> filenames_;
  std::vector<uint32_t> counts_;
  std::vector<Section> sections_;
  std::deque<std::string> owned_;  // sections that are not verbatim in their document's parts
  TermLists::Builder builder_;
  TermLists terms_;
};

// selectAcross over the prepared documents for which inScope is true (all when null): the same
// result as selectAcross over those documents' texts, in order.
CrossDocResult selectAcross(const KeywordSections& documents, std::string_view query,
                            const std::vector<bool>* inScope = nullptr);

// A base's passages ranked by their BM25 scores alone (the question's terms and, with
// termCounts, their spelling variants), then chosen as selectAcross chooses sections: the best
// always, then in score order those scoring at least 0.3 x the best, up to 8,000 characters.
// Hits carry their passage's location; relevance is the score over the best one; confidence is
// selectAcross's. terms holds one list per passage (else no hits); documentsSearched is reported
// as given.
CrossDocResult selectByKeywords(const std::vector<Passage>& passages, const PassageTerms& terms,
                                const TermCounts* termCounts, std::string_view query,
                                int64_t documentsSearched);

}  // namespace SmartSelect
}  // namespace zelk
