/*
 * Turns a flat list of application entries into the sections of the interface, with one entry per
 * bundle id and names in a fixed, locale-independent order. Each name is normalized once into a
 * sort key, and sorting then works on indices or moves keys together with their entries.
 * buildSections first picks the surviving entry of each bundle, then sorts the survivors, then
 * hands them out by settings, activity and the two pid sets. Throughout, keys[i] must belong to
 * entry i of the same list, so a caller that reorders one must reorder the other.
 */
#include "kestrella_ui/state/app_sections.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrella_ui/state/logger.hpp"

namespace kestrella_ui {

namespace {

// UTF-16 units above the surrogates sort after every supplementary code
// point in code point order; shifting them gives that order unit by unit.
inline char16_t codePointOrder(char16_t unit) {
  // For example U+FF5E becomes 0xF75E, while the lead surrogate 0xD83D of an emoji becomes 0xF83D,
  // so the emoji sorts later, as its code point does. The two shifts swap the ranges without
  // overlap, so distinct units stay distinct.
  if (unit >= 0xE000) return static_cast<char16_t>(unit - 0x800);
  if (unit >= 0xD800) return static_cast<char16_t>(unit + 0x2000);
  return unit;
}

bool codePointLess(const QString& a, const QString& b) {
  const auto n = std::min(a.size(), b.size());
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t x = a[i].unicode();
    const char16_t y = b[i].unicode();
    if (x != y) return codePointOrder(x) < codePointOrder(y);
  }
  // With no difference in the common part, the shorter name goes first: "App" before "App 2".
  return a.size() < b.size();
}

// NFC only when needed: most names are already in it.
QString canonical(const QString& name) {
  bool ascii = true;
  for (QChar c : name) {
    if (c.unicode() >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII text is the same in NFC, so it is returned as it is. Otherwise an accented letter and
  // its base letter plus combining mark end up as the same key and compare equal.
  return ascii ? name : name.normalized(QString::NormalizationForm_C);
}

// Reorders the entries and their keys alike, stably.
template <class Before>
void stableSortByKeys(QList<AppEntry>& entries, SortKeys& keys, Before before) {
  // The sort permutes indices only, so before can read keys, and anything else held in the
  // original order, while it runs. Names b, a, c give the order 1, 0, 2. Entries and keys must
  // have equal length.
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(a, b, keys); });
  QList<AppEntry> sorted;
  sorted.reserve(entries.size());
  SortKeys sortedKeys;
  sortedKeys.reserve(keys.size());
  for (auto i : order) {
    // Each index occurs once in order, so no element is moved from twice.
    sorted.push_back(std::move(entries[static_cast<qsizetype>(i)]));
    sortedKeys.push_back(std::move(keys[i]));
  }
  entries = std::move(sorted);
  keys = std::move(sortedKeys);
}

bool underInteraction(const AppEntry& e, const PidSet& inPlaying, const PidSet& inSaved) {
  return inPlaying.contains(e.pid) || inSaved.contains(e.pid);
}

bool isSaved(const AppEntry& e) { return e.info.settings.pinned || e.info.settings.added; }

}  // namespace

// Normalizes both names on every call; for sorting a whole list, the key-based functions do that
// once per name.
bool nameLess(const QString& a, const QString& b) { return codePointLess(canonical(a), canonical(b)); }

SortKeys sortKeys(const QList<AppEntry>& entries) {
  SortKeys keys;
  keys.reserve(static_cast<std::size_t>(entries.size()));
  for (const auto& entry : entries) keys.push_back(canonical(entry.name()));
  return keys;
}

void sortByName(QList<AppEntry>& entries, SortKeys& keys) {
  stableSortByKeys(entries, keys,
                   [](std::size_t a, std::size_t b, const SortKeys& k) { return codePointLess(k[a], k[b]); });
}

void sortByName(QList<AppEntry>& entries) {
  SortKeys keys = sortKeys(entries);
  sortByName(entries, keys);
}

void sortActiveThenName(QList<AppEntry>& entries, SortKeys& keys) {
  std::vector<bool> active;
  active.reserve(static_cast<std::size_t>(entries.size()));
  for (const auto& entry : entries) active.push_back(entry.isActive());
  // The flags are taken in the original order; the lambda sees indices.
  stableSortByKeys(entries, keys, [&](std::size_t a, std::size_t b, const SortKeys& k) {
    // The cast matters: vector<bool> hands out a proxy object, and both returns of the lambda must
    // have the same type, bool.
    if (active[a] != active[b]) return static_cast<bool>(active[a]);
    return codePointLess(k[a], k[b]);
  });
}

void sortActiveThenName(QList<AppEntry>& entries) {
  SortKeys keys = sortKeys(entries);
  sortActiveThenName(entries, keys);
}

// Picks one of two entries by the first rule that tells them apart: held in either pid set, pinned
// or added, active, playing, seen later, lower pid. The result refers to one of the arguments, so
// it lives no longer than they do, and survivingIndices compares its address to learn which one
// won.
const AppEntry& preferredEntry(const AppEntry& existing, const AppEntry& candidate, const PidSet& inPlaying,
                               const PidSet& inSaved) {
  const bool existingBusy = underInteraction(existing, inPlaying, inSaved);
  const bool candidateBusy = underInteraction(candidate, inPlaying, inSaved);
  if (existingBusy != candidateBusy) return existingBusy ? existing : candidate;
  if (isSaved(existing) != isSaved(candidate)) return isSaved(existing) ? existing : candidate;
  if (existing.isActive() != candidate.isActive()) return existing.isActive() ? existing : candidate;
  // The row shows the process that is heard: an idle process (one that
  // has just ended its sound, and may be seen later than the one that
  // plays) never stands for an application that plays.
  const bool existingPlaying = existing.audioState == AudioState::playing;
  const bool candidatePlaying = candidate.audioState == AudioState::playing;
  if (existingPlaying != candidatePlaying) return existingPlaying ? existing : candidate;
  if (existing.lastSeenOrZero() != candidate.lastSeenOrZero()) {
    return existing.lastSeenOrZero() > candidate.lastSeenOrZero() ? existing : candidate;
  }
  // The lower pid makes the choice independent of list order; with equal pids the candidate wins.
  return existing.pid < candidate.pid ? existing : candidate;
}

namespace {

const std::string* bundleOf(const AppEntry& entry) {
  return entry.info.metadata && entry.info.metadata->bundleId ? &*entry.info.metadata->bundleId : nullptr;
}

// deduplicateByBundle by position: the indices of the entries that stay, in
// its order.
std::vector<std::size_t> survivingIndices(const QList<AppEntry>& entries, const PidSet& inPlaying,
                                          const PidSet& inSaved) {
  std::vector<std::size_t> result;
  std::vector<std::size_t> survivors;
  // The keys view strings inside entries, which must not change while the map is in use. The value
  // is a slot in survivors, not an index into entries.
  std::unordered_map<std::string_view, std::size_t> byBundle;
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const AppEntry& entry = entries[i];
    const std::string* bundle = bundleOf(entry);
    // Without a bundle id there is nothing to match on, so every such entry stays.
    if (bundle == nullptr) {
      result.push_back(static_cast<std::size_t>(i));
      continue;
    }
    auto [it, added] = byBundle.try_emplace(*bundle, survivors.size());
    if (added) {
      survivors.push_back(static_cast<std::size_t>(i));
      continue;
    }
    std::size_t& survivor = survivors[it->second];
    const AppEntry& current = entries[static_cast<qsizetype>(survivor)];
    const AppEntry& kept = preferredEntry(current, entry, inPlaying, inSaved);
    if (&kept == &entry) {
      if (entry.pid != current.pid) {
        qCDebug(lcShell).noquote() << QStringLiteral("Global dedup: keeping PID %1 over %2 for bundle %3")
                                          .arg(entry.pid)
                                          .arg(current.pid)
                                          .arg(untrusted(QString::fromStdString(*bundle)));
      }
      // The winner takes over the slot, so a bundle keeps the place of its first appearance. The
      // reference current still points to the old entry, which is why the log above can name both
      // pids.
      survivor = static_cast<std::size_t>(i);
    }
  }
  // Entries without a bundle id come first. If entries 0 and 2 share a bundle, 1 has none and 2
  // wins, the result is 1, 2.
  result.insert(result.end(), survivors.begin(), survivors.end());
  return result;
}

}  // namespace

QList<AppEntry> deduplicateByBundle(const QList<AppEntry>& entries, const PidSet& inPlaying, const PidSet& inSaved) {
  QList<AppEntry> result;
  const auto kept = survivingIndices(entries, inPlaying, inSaved);
  result.reserve(static_cast<qsizetype>(kept.size()));
  for (auto i : kept) result.push_back(entries[static_cast<qsizetype>(i)]);
  return result;
}

Sections buildSections(const QList<AppEntry>& apps, const PidSet& inPlaying, const PidSet& inSaved, bool showSaved) {
  return buildSections(apps, inPlaying, inSaved, showSaved, sortKeys(apps));
}

Sections buildSections(const QList<AppEntry>& apps, const PidSet& inPlaying, const PidSet& inSaved, bool showSaved,
                       const SortKeys& keys) {
  // Deduplicated, sorted once by name, then split: each section is a
  // subsequence of a stable sort, which is that section's own stable sort.
  std::vector<std::size_t> order = survivingIndices(apps, inPlaying, inSaved);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return codePointLess(keys[a], keys[b]); });
  // Points into apps, so entries are copied only when they join a section.
  std::vector<const AppEntry*> deduped;
  deduped.reserve(order.size());
  for (auto i : order) deduped.push_back(&apps[static_cast<qsizetype>(i)]);

  Sections s;
  for (auto* list : {&s.pinned, &s.playing, &s.saved, &s.ignored, &s.allSaved}) {
    list->reserve(static_cast<qsizetype>(deduped.size()));
  }
  PidSet shown;
  for (const AppEntry* e : deduped) {
    const auto& st = e->info.settings;
    if (st.pinned && !st.ignored) {
      s.pinned.push_back(*e);
      shown.insert(e->pid);
    }
  }
  for (const AppEntry* e : deduped) {
    const auto& st = e->info.settings;
    // An entry in inPlaying stays in this section after it goes inactive, as long as it is neither
    // pinned nor ignored.
    if (!shown.contains(e->pid) && !st.pinned && !st.ignored && (e->isActive() || inPlaying.contains(e->pid))) {
      s.playing.push_back(*e);
    }
  }
  // Added only after the playing pass, so that the saved section skips whatever is already pinned
  // or playing above it.
  for (const auto& e : s.playing) shown.insert(e.pid);
  for (const AppEntry* e : deduped) {
    const auto& st = e->info.settings;
    if (shown.contains(e->pid) || st.ignored) continue;
    // Being in inSaved is enough even when showSaved is false. An inactive, unpinned entry that is
    // merely added needs showSaved.
    if (inSaved.contains(e->pid) || (showSaved && st.added && !e->isActive() && !st.pinned)) s.saved.push_back(*e);
  }
  for (const AppEntry* e : deduped) {
    const auto& st = e->info.settings;
    if (st.ignored) s.ignored.push_back(*e);
    // Does not look at showSaved or shown, so an entry here may also be in another section: an
    // inactive, added one held in inPlaying is in both playing and allSaved. Ignored entries go to
    // the ignored section alone.
    if (!e->isActive() && !st.ignored && (inSaved.contains(e->pid) || (st.added && !st.pinned))) {
      s.allSaved.push_back(*e);
    }
  }
  return s;
}

}  // namespace kestrella_ui
