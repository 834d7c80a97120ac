#pragma once
// One interface against a stack's daemon: its own preferences in a
// temporary folder and the state, connected through its own connection
// manager (pushes routed by its dispatch), power events not watched.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "../support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui::test {

struct StackUi {
  QTemporaryDir dir;
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(dir.filePath(QStringLiteral("autostart/io.kestrella.Kestrella.desktop")));
  PreferencesManager preferences{dir.filePath(QStringLiteral("Kestrella/Kestrella.conf")), login};
  KestrellaState state;

  explicit StackUi(const kestrella_e2e::Stack& stack) : state(preferences, options(stack)) {}

  static ConnectionOptions options(const kestrella_e2e::Stack& stack) {
    ConnectionOptions options;
    options.socketPath = QString::fromStdString(stack.socket().string());
    options.watchPower = false;
    return options;
  }

  // Connects and waits until the state says so.
  bool connect() {
    bool done = false;
    state.connection().connect([&done] { done = true; });
    if (!QTest::qWaitFor([&] { return done; }, 10000)) {
      ADD_FAILURE() << "connect did not finish";
      return false;
    }
    return QTest::qWaitFor([&] { return state.isConnected(); }, 5000);
  }
};

}  // namespace kestrella_ui::test
