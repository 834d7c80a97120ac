#pragma once
// What the selection toolbar decides, without its drawing: the selected
// applications as the main panel lists them, whether all of them are pinned
// or muted (the pin and mute buttons always offer the action that makes the
// selection uniform), their common gain, the volume panel's open state and
// its slider's value, and the bulk actions through the selection manager.
//
// Every bulk action starts on a gesture: a button, a preset, a value the
// panel's slider produced during a drag, or an accessibility adjustment of
// that slider (it sends its value to the selection too, so that a user of
// assistive technology can set the volume of the selection). Opening the
// panel only moves the slider; it sends nothing.

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

#include "kestrella_ui/state/app_entry.hpp"

namespace kestrella_ui {

class KestrellaState;

struct SelectionSummary {
  bool allPinned = true;
  bool allMuted = true;
  // The first gain when every gain lies within 0.01 (strictly) of it.
  std::optional<double> commonVolume;
};
SelectionSummary summarizeSelection(const QList<AppEntry>& selected);
// The integer part of value × 100 and "%": 0.29 reads 28% (its product
// lies just below 29), where the slider's tooltip rounds to 29%.
QString panelPercentText(double value);

class SelectionToolbarModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
  Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
  Q_PROPERTY(bool allPinned READ allPinned NOTIFY selectionChanged)
  Q_PROPERTY(bool allMuted READ allMuted NOTIFY selectionChanged)
  Q_PROPERTY(bool panelOpen READ panelOpen NOTIFY panelOpenChanged)
  Q_PROPERTY(double volumeSliderValue READ volumeSliderValue WRITE setVolumeSliderValue NOTIFY volumeSliderValueChanged)
  Q_PROPERTY(QString panelPercentText READ panelPercent NOTIFY volumeSliderValueChanged)

 public:
  explicit SelectionToolbarModel(QObject* parent = nullptr);

  QObject* appState() const;
  void setAppState(QObject* state);

  // The selected entries in the main panel's order: pinned, playing, saved.
  const QList<AppEntry>& selectedApps() const { return selected_; }
  int selectedCount() const { return static_cast<int>(selected_.size()); }
  bool allPinned() const { return summary_.allPinned; }
  bool allMuted() const { return summary_.allMuted; }
  std::optional<double> commonVolume() const { return summary_.commonVolume; }
  bool panelOpen() const { return panelOpen_; }
  double volumeSliderValue() const { return volumeSliderValue_; }
  void setVolumeSliderValue(double value);
  QString panelPercent() const { return panelPercentText(volumeSliderValue_); }

  Q_INVOKABLE void togglePinned();
  Q_INVOKABLE void toggleMuted();
  Q_INVOKABLE void applyPreset(double value);
  // Opens the panel (its slider at the common gain, else 1.0) or closes it.
  Q_INVOKABLE void togglePanel();
  // The panel slider's gestures: each value of a drag, and the value an
  // accessibility adjustment set; each sends to every selected application.
  Q_INVOKABLE void sliderMoved(double value);
  Q_INVOKABLE void sliderAdjusted(double value);
  Q_INVOKABLE void clearSelection();

 signals:
  void appStateChanged();
  void selectionChanged();
  void panelOpenChanged();
  void volumeSliderValueChanged();

 private:
  void recompute();
  void sendVolume(double value);

  QPointer<KestrellaState> state_;
  QList<QMetaObject::Connection> connections_;
  QList<AppEntry> selected_;
  SelectionSummary summary_;
  bool panelOpen_ = false;
  double volumeSliderValue_ = 1.0;
};

}  // namespace kestrella_ui
