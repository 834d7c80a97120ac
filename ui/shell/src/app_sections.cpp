/*
 * Turns a flat list of application entries into the sorted lists an interface shows. Entries
 * sharing a bundle are first reduced to one, the rest are sorted by name, and passes over that
 * sorted list then fill the sections. Names are compared in normalised form and code point order,
 * with no locale or case folding. Two pid sets supplied by the caller run through both steps: they
 * influence which duplicate survives, and they hold entries in a section they would otherwise have
 * left.
 */
#include "kestrella_ui/app_sections.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "kestrella_ui/logger.hpp"

namespace kestrella_ui {

namespace {

// UTF-16 units above the surrogates sort after every supplementary code
// point in code point order; shifting them gives that order unit by unit.
inline char16_t codePointOrder(char16_t unit) {
  // For example, U+FF21 becomes 0xF721 while the lead surrogate 0xD83D of U+1F600 becomes 0xF83D,
  // so the supplementary character sorts last, as its code point requires.
  if (unit >= 0xE000) return static_cast<char16_t>(unit - 0x800);
  if (unit >= 0xD800) return static_cast<char16_t>(unit + 0x2000);
  return unit;
}

// The first differing unit decides; if one name is a prefix of the other, the shorter comes first.
bool codePointLess(const QString& a, const QString& b) {
  const auto n = std::min(a.size(), b.size());
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t x = a[i].unicode();
    const char16_t y = b[i].unicode();
    if (x != y) return codePointOrder(x) < codePointOrder(y);
  }
  return a.size() < b.size();
}

// NFC only when needed: most names are already in it.
QString canonical(const QString& name) {
  // ASCII text is unchanged by NFC, so such names skip the normalisation.
  bool ascii = true;
  for (QChar c : name) {
    if (c.unicode() >= 0x80) {
      ascii = false;
      break;
    }
  }
  return ascii ? name : name.normalized(QString::NormalizationForm_C);
}

// Sorts indices rather than entries, so each name is normalised once instead of at every
// comparison. The indices given to before refer to the original order, and it must be a strict
// weak ordering.
template <class Before>
void stableSortByKeys(QList<AppEntry>& entries, Before before) {
  std::vector<QString> keys;
  keys.reserve(static_cast<std::size_t>(entries.size()));
  for (const auto& entry : entries) keys.push_back(canonical(entry.name()));
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(a, b, keys); });
  QList<AppEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in order, so no entry is moved from twice.
  for (auto i : order) sorted.push_back(std::move(entries[static_cast<qsizetype>(i)]));
  entries = std::move(sorted);
}

bool underInteraction(const AppEntry& e, const PidSet& inPlaying, const PidSet& inSaved) {
  return inPlaying.contains(e.pid) || inSaved.contains(e.pid);
}

bool isSaved(const AppEntry& e) { return e.info.settings.pinned || e.info.settings.added; }

}  // namespace

bool nameLess(const QString& a, const QString& b) { return codePointLess(canonical(a), canonical(b)); }

void sortByName(QList<AppEntry>& entries) {
  stableSortByKeys(entries, [](std::size_t a, std::size_t b, const std::vector<QString>& keys) {
    return codePointLess(keys[a], keys[b]);
  });
}

void sortActiveThenName(QList<AppEntry>& entries) {
  std::vector<bool> active;
  active.reserve(static_cast<std::size_t>(entries.size()));
  for (const auto& entry : entries) active.push_back(entry.isActive());
  // The keys are taken in the original order; the lambda sees indices.
  stableSortByKeys(entries, [&](std::size_t a, std::size_t b, const std::vector<QString>& keys) {
    if (active[a] != active[b]) return static_cast<bool>(active[a]);
    return codePointLess(keys[a], keys[b]);
  });
}

// Returns a reference to one of its two arguments, never a copy; deduplicateByBundle relies on
// this to tell by address which one won. Each test decides only where the entries differ, so with
// all else equal pids 40 and 12 yield 12.
const AppEntry& preferredEntry(const AppEntry& existing, const AppEntry& candidate, const PidSet& inPlaying,
                               const PidSet& inSaved) {
  const bool existingBusy = underInteraction(existing, inPlaying, inSaved);
  const bool candidateBusy = underInteraction(candidate, inPlaying, inSaved);
  if (existingBusy != candidateBusy) return existingBusy ? existing : candidate;
  if (isSaved(existing) != isSaved(candidate)) return isSaved(existing) ? existing : candidate;
  if (existing.isActive() != candidate.isActive()) return existing.isActive() ? existing : candidate;
  if (existing.lastSeenOrZero() != candidate.lastSeenOrZero()) {
    return existing.lastSeenOrZero() > candidate.lastSeenOrZero() ? existing : candidate;
  }
  return existing.pid < candidate.pid ? existing : candidate;
}

QList<AppEntry> deduplicateByBundle(const QList<AppEntry>& entries, const PidSet& inPlaying, const PidSet& inSaved) {
  QList<AppEntry> result;
  std::vector<AppEntry> survivors;
  // Holds positions, not pointers, because survivors may reallocate as it grows.
  std::unordered_map<std::string, std::size_t> byBundle;
  for (const auto& entry : entries) {
    const auto bundle = entry.bundleId();
    if (!bundle) {
      result.push_back(entry);
      continue;
    }
    auto [it, added] = byBundle.try_emplace(*bundle, survivors.size());
    if (added) {
      survivors.push_back(entry);
      continue;
    }
    AppEntry& survivor = survivors[it->second];
    const AppEntry& kept = preferredEntry(survivor, entry, inPlaying, inSaved);
    // This must run before the assignment below, which overwrites the pid being logged.
    if (&kept == &entry && entry.pid != survivor.pid) {
      qCDebug(lcShell).noquote() << QStringLiteral("Global dedup: keeping PID %1 over %2 for bundle %3")
                                        .arg(entry.pid)
                                        .arg(survivor.pid)
                                        .arg(QString::fromStdString(*bundle));
    }
    if (&kept == &entry) survivor = entry;
  }
  // Bundled entries follow all those without a bundle, in order of each bundle's first appearance.
  for (auto& survivor : survivors) result.push_back(std::move(survivor));
  return result;
}

Sections buildSections(const QList<AppEntry>& apps, const PidSet& inPlaying, const PidSet& inSaved, bool showSaved) {
  // Sorted once, then split: each section is a subsequence of a stable sort,
  // which is that section's own stable sort, and every name is read once
  // per recomputation instead of once per section it appears in.
  QList<AppEntry> deduped = deduplicateByBundle(apps, inPlaying, inSaved);
  sortByName(deduped);
  Sections s;
  PidSet shown;
  for (const auto& e : deduped) {
    const auto& st = e.info.settings;
    if (st.pinned && !st.ignored) {
      s.pinned.push_back(e);
      shown.insert(e.pid);
    }
  }
  for (const auto& e : deduped) {
    const auto& st = e.info.settings;
    if (!shown.contains(e.pid) && !st.pinned && !st.ignored && (e.isActive() || inPlaying.contains(e.pid))) {
      s.playing.push_back(e);
    }
  }
  // Must precede the saved pass: an entry in both pid sets then appears under playing only.
  for (const auto& e : s.playing) shown.insert(e.pid);
  for (const auto& e : deduped) {
    const auto& st = e.info.settings;
    if (shown.contains(e.pid) || st.ignored) continue;
    // Membership in inSaved is enough even when showSaved is off or added is no longer set.
    if (inSaved.contains(e.pid) || (showSaved && st.added && !e.isActive() && !st.pinned)) s.saved.push_back(e);
  }
  for (const auto& e : deduped) {
    const auto& st = e.info.settings;
    if (st.ignored) s.ignored.push_back(e);
    // Neither shown nor showSaved is consulted, so allSaved can overlap other sections: an
    // inactive pinned entry in inSaved is listed in both. An ignored entry lands in ignored alone,
    // even if pinned.
    if (!e.isActive() && !st.ignored && (inSaved.contains(e.pid) || (st.added && !st.pinned))) s.allSaved.push_back(e);
  }
  return s;
}

}  // namespace kestrella_ui
