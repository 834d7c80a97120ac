/*
 * Sets each of two Qt variables only when it is unset or empty, so a value from the environment
 * wins.
 */
#include "kestrella_ui/testing/headless.hpp"

#include <QByteArray>
#include <QtGlobal>

namespace kestrella_ui::testing {

void useHeadlessDefaults() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  }
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
    qputenv("QT_QUICK_BACKEND", QByteArrayLiteral("software"));
  }
}

}  // namespace kestrella_ui::testing
