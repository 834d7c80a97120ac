#pragma once
// The rules that fold the processes of one bundle into one row and sort the
// rows into the five derived lists.

#include <QList>
#include <QString>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "kestrella_ui/state/app_entry.hpp"

namespace kestrella_ui {

using PidSet = std::unordered_set<std::uint32_t>;

// Plain string order: the canonical (NFC) forms compared code point by code
// point, case-sensitive, no locale.
bool nameLess(const QString& a, const QString& b);

// The canonical form of each entry's AppEntry::name, in the entries' order.
// A name without metadata is looked up in the workspace (a walk through
// /proc), so one update reads each name once and hands these along: the
// sorts below keep them in step with the entries they reorder, and
// buildSections takes them instead of reading the names again.
using SortKeys = std::vector<QString>;
SortKeys sortKeys(const QList<AppEntry>& entries);

// Stable ascending sort by AppEntry::name.
void sortByName(QList<AppEntry>& entries);
void sortByName(QList<AppEntry>& entries, SortKeys& keys);
// Stable: active before inactive, then by name.
void sortActiveThenName(QList<AppEntry>& entries);
void sortActiveThenName(QList<AppEntry>& entries, SortKeys& keys);

// The one of two entries of one bundle that stays: under interaction, then
// saved (pinned or added), then active, then the later last-seen time, then
// the smaller pid (the candidate with equal pids).
const AppEntry& preferredEntry(const AppEntry& existing, const AppEntry& candidate, const PidSet& inPlaying,
                               const PidSet& inSaved);
// Entries without a bundle identifier as given, then one survivor per bundle.
QList<AppEntry> deduplicateByBundle(const QList<AppEntry>& entries, const PidSet& inPlaying, const PidSet& inSaved);

struct Sections {
  QList<AppEntry> pinned;
  QList<AppEntry> playing;
  QList<AppEntry> saved;
  QList<AppEntry> ignored;
  QList<AppEntry> allSaved;
};

Sections buildSections(const QList<AppEntry>& apps, const PidSet& inPlaying, const PidSet& inSaved, bool showSaved);
// The same with the keys of `apps` (sortKeys) already read.
Sections buildSections(const QList<AppEntry>& apps, const PidSet& inPlaying, const PidSet& inSaved, bool showSaved,
                       const SortKeys& keys);

}  // namespace kestrella_ui
