/*
 * Hands callers the settings and diagnostics windows to use: the object a setter installed, or
 * else a recording object shared by the whole process.
 */
#include "kestrella_ui/state/neighbour_windows.hpp"

namespace kestrella_ui {

namespace {
// Neither pointer is owned; null selects the recording object, so pass null before destroying an
// installed one.
SettingsWindows* g_settings = nullptr;
DiagnosticsWindows* g_diagnostics = nullptr;
}  // namespace

int RecordingWindows::tabIndex(const QString& tab) const {
  static const QStringList tabs{QStringLiteral("General"), QStringLiteral("Appearance"), QStringLiteral("Apps"),
                                QStringLiteral("Devices"), QStringLiteral("Advanced")};
  // The match is case-sensitive: "Apps" gives 2, an unknown tab -1.
  return static_cast<int>(tabs.indexOf(tab));
}

RecordingWindows& recordingSettingsWindows() {
  static RecordingWindows windows;
  return windows;
}

RecordingDiagnostics& recordingDiagnosticsWindows() {
  static RecordingDiagnostics windows;
  return windows;
}

SettingsWindows& settingsWindows() { return g_settings ? *g_settings : recordingSettingsWindows(); }
void setSettingsWindows(SettingsWindows* windows) { g_settings = windows; }
DiagnosticsWindows& diagnosticsWindows() { return g_diagnostics ? *g_diagnostics : recordingDiagnosticsWindows(); }
void setDiagnosticsWindows(DiagnosticsWindows* windows) { g_diagnostics = windows; }

}  // namespace kestrella_ui
