/*
 * Wraps expat as a push parser that passes element starts, ends and character data to an
 * XMLHandler. feed() may be called several times and reports whether more input can follow. The
 * stream ends on the last chunk, a parse error, a handler's stop, a refused entity declaration or
 * a handler exception. Exceptions thrown by the handler are caught in expat's C callbacks, and the
 * parser is stopped. feed() then rethrows them. parseXML feeds one whole buffer.
 */
#include "documents/xml_stream.h"

#include <expat.h>

#include <cstring>
#include <limits>

namespace zelk::documents {

// The attribute list is name/value pairs ended by a null. Names are compared exactly, prefix
// included.
const char* xmlAttribute(const char** attributes, std::string_view name) {
  if (!attributes) return nullptr;
  for (int i = 0; attributes[i] && attributes[i + 1]; i += 2) {
    if (name == attributes[i]) return attributes[i + 1];
  }
  return nullptr;
}

// A parser created without namespace processing passes names as written, such as "x:row".
XMLStream::XMLStream(XMLHandler& handler) : handler_(handler), parser_(XML_ParserCreate(nullptr)) {
  if (!parser_) {
    // Marking the stream ended makes feed() return false without touching the null parser.
    ended_ = true;
    return;
  }
  // The static callbacks reach this stream through expat's user data.
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XMLStream::onStart, &XMLStream::onEnd);
  XML_SetCharacterDataHandler(parser_, &XMLStream::onText);
  XML_SetEntityDeclHandler(parser_, &XMLStream::onEntityDecl);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
#if defined(XML_DTD) && \
    (XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 4))
  // A second line of defence behind the refusal of entity declarations.
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser_, 20.0f);
  // The amplification limit of 20 applies once the output passes 1 MiB.
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser_, 1u << 20);
#endif
}

XMLStream::~XMLStream() {
  if (parser_) XML_ParserFree(parser_);
}

void XMLStream::abort() {
  // The stop is not resumable, so the current XML_Parse returns an error status.
  if (!ended_) XML_StopParser(parser_, XML_FALSE);
}

void XMLStream::onStart(void* self, const char* name, const char** attributes) {
  auto* s = static_cast<XMLStream*>(self);
  // Once a handler exception is stored, the remaining callbacks do nothing.
  if (s->error_) return;
  try {
    s->handler_.startElement(name, attributes);
  } catch (...) {
    // The exception is kept as an exception_ptr rather than thrown through expat's C frames.
    s->error_ = std::current_exception();
    s->abort();
  }
}

void XMLStream::onEnd(void* self, const char* name) {
  auto* s = static_cast<XMLStream*>(self);
  if (s->error_) return;
  try {
    s->handler_.endElement(name);
    // keepGoing() is asked only after an element ends, so a handler stops at element boundaries.
    if (!s->handler_.keepGoing()) {
      s->stoppedByHandler_ = true;
      s->abort();
    }
  } catch (...) {
    s->error_ = std::current_exception();
    s->abort();
  }
}

void XMLStream::onText(void* self, const char* text, int length) {
  auto* s = static_cast<XMLStream*>(self);
  if (s->error_) return;
  try {
    s->handler_.characters(std::string_view(text, static_cast<size_t>(length)));
  } catch (...) {
    s->error_ = std::current_exception();
    s->abort();
  }
}

void XMLStream::onEntityDecl(void* self, const char*, int, const char*, int, const char*,
                             const char*, const char*, const char*) {
  auto* s = static_cast<XMLStream*>(self);
  // Any entity declaration, internal or external, ends the parse.
  s->refusedEntities_ = true;
  s->abort();
}

bool XMLStream::feed(std::string_view bytes, bool last) {
  if (ended_) return false;
  // expat takes int lengths; feed larger buffers in pieces.
  constexpr size_t kPiece = 1 << 30;
  // The do-while runs even for empty input, so a final empty chunk still tells expat the document
  // has ended.
  do {
    size_t n = bytes.size() < kPiece ? bytes.size() : kPiece;
    // Only the last piece of the last call is marked final.
    bool final = last && n == bytes.size();
    XML_Status status = XML_Parse(parser_, bytes.data(), static_cast<int>(n), final);
    if (error_) {
      ended_ = true;
      std::rethrow_exception(error_);
    }
    if (status != XML_STATUS_OK) {
      ended_ = true;
      // A stop made by the handler or by an entity refusal also gives an error status, but it is
      // not counted as malformed.
      malformed_ = !stoppedByHandler_ && !refusedEntities_;
      return false;
    }
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  if (last) ended_ = true;
  // True only while more input may follow, so a successful last call returns false.
  return !ended_;
}

bool parseXML(std::string_view bytes, XMLHandler& handler) {
  XMLStream stream(handler);
  stream.feed(bytes, true);
  // The result says whether the handler stopped the parse, not whether it succeeded. Handler
  // exceptions propagate out of feed.
  return stream.stoppedByHandler();
}

}  // namespace zelk::documents
