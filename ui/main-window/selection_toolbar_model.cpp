/*
 * Keeps the toolbar's picture of the selection and sends its bulk actions. A change of the lists,
 * of an entry's content or of the selected pids runs recompute(), which rebuilds the selected
 * entries and their summary and then emits selectionChanged(). The toggles and the opening of the
 * panel read that summary, so they act on the result of the last recompute. Volume gestures all go
 * through sendVolume(), which leaves the stored slider value alone.
 */
#include "selection_toolbar_model.hpp"

#include <cmath>

#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/selection_manager.hpp"

namespace kestrella_ui {

SelectionSummary summarizeSelection(const QList<AppEntry>& selected) {
  SelectionSummary out;
  for (const auto& entry : selected) {
    out.allPinned = out.allPinned && entry.info.settings.pinned;
    out.allMuted = out.allMuted && entry.info.settings.mute;
  }
  // An empty selection ends here with both flags still true and no common volume; front() below
  // needs an entry.
  if (selected.isEmpty()) return out;
  const double first = static_cast<double>(selected.front().info.settings.gain);
  for (const auto& entry : selected) {
    // Each gain is compared with the first, not with its neighbours: 0.5, 0.505 and 0.495 share
    // the volume 0.5. The negated form also turns away a NaN gain, for which the comparison is
    // false.
    if (!(std::abs(static_cast<double>(entry.info.settings.gain) - first) < 0.01)) return out;
  }
  out.commonVolume = first;
  return out;
}

QString panelPercentText(double value) {
  const double product = value * 100.0;
  // Casting NaN or infinity to an integer is undefined, so a non-finite product reads 100%.
  const long long whole = std::isfinite(product) ? static_cast<long long>(std::trunc(product)) : 100;
  return QString::number(whole) + QLatin1Char('%');
}

SelectionToolbarModel::SelectionToolbarModel(QObject* parent) : QObject(parent) {}

QObject* SelectionToolbarModel::appState() const { return state_.data(); }

void SelectionToolbarModel::setAppState(QObject* state) {
  auto* typed = qobject_cast<KestrellaState*>(state);
  if (typed == state_.data()) return;
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  state_ = typed;
  if (typed != nullptr) {
    for (auto signal :
         {&KestrellaState::pinnedAppsChanged, &KestrellaState::playingAppsChanged, &KestrellaState::savedAppsChanged}) {
      connections_ << connect(typed, signal, this, &SelectionToolbarModel::recompute);
    }
    // An entry's pin, mute or gain can change while the rows stay the same, so the models'
    // dataChanged is followed too.
    for (AppListModel* model : {typed->pinnedAppsModel(), typed->playingAppsModel(), typed->savedAppsModel()}) {
      connections_ << connect(model, &QAbstractItemModel::dataChanged, this, &SelectionToolbarModel::recompute);
    }
    connections_ << connect(&typed->selectionManager(), &SelectionManager::selectedPIDsChanged, this,
                            &SelectionToolbarModel::recompute);
  }
  recompute();
  emit appStateChanged();
}

void SelectionToolbarModel::recompute() {
  selected_.clear();
  if (state_) {
    const auto& pids = state_->selectionManager().selectedPIDs();
    for (const auto* list : {&state_->pinnedApps(), &state_->playingApps(), &state_->savedApps()}) {
      for (const auto& entry : *list) {
        // A selected pid found in none of the lists is passed over, so selectedCount() can be
        // lower than the selection manager's own count.
        if (pids.contains(entry.pid)) selected_.push_back(entry);
      }
    }
  }
  summary_ = summarizeSelection(selected_);
  emit selectionChanged();
}

void SelectionToolbarModel::setVolumeSliderValue(double value) {
  // An unchanged value emits nothing, so a two-way binding settles.
  if (value == volumeSliderValue_) return;
  volumeSliderValue_ = value;
  emit volumeSliderValueChanged();
}

// Each bulk action runs on by itself; the toolbar keeps no handle.
void SelectionToolbarModel::togglePinned() {
  // A mixed selection has allPinned false and is therefore pinned as a whole.
  if (state_) state_->selectionManager().setPinnedForSelected(!summary_.allPinned);
}

void SelectionToolbarModel::toggleMuted() {
  if (state_) state_->selectionManager().setMuteForSelected(!summary_.allMuted);
}

void SelectionToolbarModel::applyPreset(double value) { sendVolume(value); }

void SelectionToolbarModel::togglePanel() {
  panelOpen_ = !panelOpen_;
  // Set before panelOpenChanged is emitted, so a view that opens on that signal finds the slider
  // in place.
  if (panelOpen_) setVolumeSliderValue(summary_.commonVolume.value_or(1.0));
  emit panelOpenChanged();
}

void SelectionToolbarModel::sliderMoved(double value) { sendVolume(value); }

void SelectionToolbarModel::sliderAdjusted(double value) { sendVolume(value); }

void SelectionToolbarModel::clearSelection() {
  if (state_) state_->selectionManager().clear();
}

void SelectionToolbarModel::sendVolume(double value) {
  // NaN and infinity are dropped here, before they can reach the selected applications.
  if (!state_ || !std::isfinite(value)) return;
  state_->selectionManager().setVolumeForSelected(static_cast<float>(value));
}

}  // namespace kestrella_ui
