/*
 * Builds rule sets: a default made once, the settings map laid over a copy of it, and a
 * per-category lookup that falls back to redact.
 */
#include "sensitive/sensitive_rules.h"

#include "settings/zelk_shared.h"

namespace zelk {

const SensitiveRules& SensitiveRules::defaults() {
  // A function-local static is initialised once, safely even under concurrent first calls.
  static const SensitiveRules rules = [] {
    SensitiveRules r;
    for (SensitiveCategory c : allSensitiveCategories()) {
      // Text categories start off and every other category redacts.
      r.actions[c] = isTextCategory(c) ? SensitiveAction::off : SensitiveAction::redact;
    }
    r.style = PlaceholderStyle::labeled;
    return r;
  }();
  return rules;
}

SensitiveRules SensitiveRules::fromSettings(const std::map<std::string, std::string>& rules,
                                            const std::string& style) {
  SensitiveRules r = defaults();
  for (const auto& [key, value] : rules) {
    auto category = sensitiveCategoryFromString(key);
    auto action = sensitiveActionFromString(value);
    // Unknown keys or action names leave that category at its default.
    if (!category || !action) continue;
    // The app's "flag" choice is honoured as redact: nothing flagged may leave unhidden.
    r.actions[*category] =
        *action == SensitiveAction::off ? SensitiveAction::off : SensitiveAction::redact;
  }
  // Style text that names no style keeps the default labeled style.
  if (auto s = placeholderStyleFromString(style)) r.style = *s;
  return r;
}

SensitiveRules SensitiveRules::current() {
  return fromSettings(ZelkShared::sensitiveRules(), ZelkShared::placeholderStyle());
}

SensitiveAction SensitiveRules::actionFor(SensitiveCategory category) const {
  auto it = actions.find(category);
  // A category absent from a hand-built rule set is hidden rather than passed through.
  return it == actions.end() ? SensitiveAction::redact : it->second;
}

}  // namespace zelk
