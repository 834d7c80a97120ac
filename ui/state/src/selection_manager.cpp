/*
 * Holds the set of selected process ids and applies mute, pin or volume to each of them. Changes
 * to the set go through setSelectedPIDs(), which signals every time. The bulk operations pass a
 * copy of the set to one coroutine, which sends its requests one after another.
 */
#include "kestrella_ui/state/selection_manager.hpp"

#include <vector>

#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

namespace {

// Parameters are taken by value because they live in the coroutine frame; references could dangle
// after a suspension.
template <class Send>
QCoro::Task<void> forEachSelected(QPointer<KestrellaState> state, QSet<std::uint32_t> pids, Send send) {
  if (!state) co_return;
  // A copy: the loop sends what was selected when it began.
  const std::vector<std::uint32_t> copy(pids.begin(), pids.end());
  for (const auto pid : copy) {
    // Checked on every round, as the state may be destroyed while a request is awaited.
    if (!state) co_return;
    VolumeRequests* volume = state->volumeRequests();
    // Skips this pid only; the next round asks for the requests object afresh.
    if (volume == nullptr) continue;
    co_await send(*volume, pid);
  }
}

}  // namespace

SelectionManager::SelectionManager(KestrellaState* state, QObject* parent) : QObject(parent), state_(state) {}

QVariantList SelectionManager::selectedPIDList() const {
  QVariantList list;
  for (auto pid : selectedPIDs_) list.push_back(QVariant::fromValue(pid));
  return list;
}

void SelectionManager::setSelectedPIDs(const QSet<std::uint32_t>& pids) {
  selectedPIDs_ = pids;
  emit selectedPIDsChanged();
}

void SelectionManager::selectAll(const QList<AppEntry>& entries) {
  QSet<std::uint32_t> pids;
  for (const auto& entry : entries) pids.insert(entry.pid);
  setSelectedPIDs(pids);
}

void SelectionManager::toggle(quint32 pid) {
  QSet<std::uint32_t> pids = selectedPIDs_;
  // remove() returns false when the pid was absent, which is the case for adding it.
  if (!pids.remove(pid)) pids.insert(pid);
  setSelectedPIDs(pids);
}

QCoro::Task<void> SelectionManager::setMuteForSelected(bool mute) {
  return forEachSelected(state_, selectedPIDs_,
                         [mute](VolumeRequests& v, std::uint32_t pid) { return v.setMute(pid, mute); });
}

QCoro::Task<void> SelectionManager::setPinnedForSelected(bool pinned) {
  return forEachSelected(state_, selectedPIDs_,
                         [pinned](VolumeRequests& v, std::uint32_t pid) { return v.setPinned(pid, pinned); });
}

QCoro::Task<void> SelectionManager::setVolumeForSelected(float gain) {
  return forEachSelected(state_, selectedPIDs_,
                         [gain](VolumeRequests& v, std::uint32_t pid) { return v.setVolume(pid, gain); });
}

}  // namespace kestrella_ui
