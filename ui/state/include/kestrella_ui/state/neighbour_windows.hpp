#pragma once
// The windows the main panel opens but does not own: the settings window
// (the "Manage" action of an ignored application) and the diagnostics
// window (the not-connected banner). Their own modules install the real
// controllers; until one is installed, a recorder stands in, so the panel's
// buttons work and tests can see what was asked.

#include <QObject>
#include <QStringList>

namespace kestrella_ui {

class KestrellaState;

class SettingsWindows {
 public:
  virtual ~SettingsWindows() = default;
  // Brings the one settings window to the front, building it first.
  virtual void show(KestrellaState* state) = 0;
  // The position of a tab ("General", "Appearance", "Apps", "Devices",
  // "Advanced") in the window's tab list; -1 for an unknown tab.
  virtual int tabIndex(const QString& tab) const = 0;
  // Selects a tab when the window has its tab view.
  virtual void selectTab(int index) = 0;
};

class DiagnosticsWindows {
 public:
  virtual ~DiagnosticsWindows() = default;
  virtual void show(KestrellaState* state) = 0;
};

// Remembers every call, in order ("show", "select 2", "diagnostics").
class RecordingWindows : public SettingsWindows, public DiagnosticsWindows {
 public:
  void show(KestrellaState*) override { calls.append(QStringLiteral("show")); }
  int tabIndex(const QString& tab) const override;
  void selectTab(int index) override { calls.append(QStringLiteral("select %1").arg(index)); }
  QStringList calls;
};

// A distinct recorder for the diagnostics window, so its calls stay apart.
class RecordingDiagnostics : public DiagnosticsWindows {
 public:
  void show(KestrellaState*) override { calls.append(QStringLiteral("diagnostics")); }
  QStringList calls;
};

// The installed controllers (the recorders until set; nullptr restores them).
SettingsWindows& settingsWindows();
void setSettingsWindows(SettingsWindows* windows);
DiagnosticsWindows& diagnosticsWindows();
void setDiagnosticsWindows(DiagnosticsWindows* windows);
// The recorders behind the defaults (tests read their calls).
RecordingWindows& recordingSettingsWindows();
RecordingDiagnostics& recordingDiagnosticsWindows();

}  // namespace kestrella_ui
