#pragma once
// The interface's log category: "kestrella.ui".

#include <QLoggingCategory>

namespace kestrella_ui {
const QLoggingCategory& lcUi();
}  // namespace kestrella_ui
