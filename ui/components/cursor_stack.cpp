/*
 * Sets and restores the application-wide override cursor; each push needs one matching pop.
 */
#include "cursor_stack.hpp"

#include <QCursor>
#include <QGuiApplication>

namespace kestrella_ui {

void CursorStack::pushPointingHand() { QGuiApplication::setOverrideCursor(QCursor(Qt::PointingHandCursor)); }

void CursorStack::pop() { QGuiApplication::restoreOverrideCursor(); }

}  // namespace kestrella_ui
