// The values redaction found in an indexed document as a whole, as the answers over a base use
// them: a passage shown alone may lack the header, key or label that named a value.
#pragma once

#include <vector>

#include "index/base_index.h"
#include "sensitive/sensitive_data.h"

namespace zelk::tools_internal {

// The entry's kept values; an entry from an index without them (or a damaged one) gives none.
inline std::vector<SensitiveData::KnownValue> knownValuesOf(const BaseIndex::IndexEntry& entry) {
  std::vector<SensitiveData::KnownValue> out;
  out.reserve(entry.hiddenValues.size());
  for (const std::string& text : entry.hiddenValues) {
    if (auto known = SensitiveData::decodeKnownValue(text)) out.push_back(std::move(*known));
  }
  return out;
}

}  // namespace zelk::tools_internal
