// The keyword ranking's analyzer: the one place where a text becomes the terms that BM25 counts,
// for passages and questions alike.
#pragma once

#include <string>
#include <string_view>

#include "ranking/internal/term_scan.h"

namespace zelk::ranking {

// True for the 33 English stop words the keyword ranking leaves out.
bool isKeywordStopword(std::string_view term);

// The English (Porter) stem of a lower-cased term. The view stays valid until the next call on
// this thread. Each thread has its own stemmer (a Snowball stemmer is not thread-safe) and its
// own memo of the stems it has made.
std::string_view stem(std::string_view term);
// The same without the memo, for words stemmed once each (a vocabulary's).
std::string_view stemOnce(std::string_view term);

// True when the run between start and end directly follows an apostrophe inside a word and is
// a clitic ("'s", "n't", "'ll", ...): the possessive and contractions carry no topic.
bool isClitic(std::string_view text, size_t start, std::string_view term);

// Calls emit(term) for each keyword term of the text: lower-cased runs of letters and digits
// (single characters too: "vitamin d", "type 2"), without clitics and stop words, stemmed.
template <class F>
void eachKeywordTerm(std::string_view text, std::string& scratch, F&& emit) {
  eachRun(text, 1, scratch, [&](std::string_view run, size_t start, size_t) {
    if (isKeywordStopword(run) || isClitic(text, start, run)) return;
    emit(stem(run));
  });
}

}  // namespace zelk::ranking
