#pragma once
// The interface's state as the benchmarks make it: private preferences in a
// temporary folder, no power watching, the daemon's socket when given.

#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>
#include <optional>

#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"

namespace kestrella_bench {

struct UiState {
  QTemporaryDir dir;
  kestrella_ui::PreferencesManager preferences{
      dir.filePath(QStringLiteral("Kestrella.conf")),
      std::make_shared<kestrella_ui::AutostartLoginItem>(dir.filePath(QStringLiteral("k.desktop")),
                                                         QStringLiteral("/opt/kestrella"))};
  std::unique_ptr<kestrella_ui::KestrellaState> state;
  explicit UiState(std::optional<QString> socket = std::nullopt) {
    kestrella_ui::ConnectionOptions options;
    options.watchPower = false;
    options.socketPath = std::move(socket);
    state = std::make_unique<kestrella_ui::KestrellaState>(preferences, options);
  }
};

// A message handler that drops Qt's and the interface's log lines, so they
// do not land in the timed loops' output.
inline void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace kestrella_bench
