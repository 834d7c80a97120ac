/*
 * Defines the kestrella.ui logging category and gives access to it through lcUi().
 */
#include "kestrella_ui/client/logging.hpp"

namespace kestrella_ui {

Q_LOGGING_CATEGORY(lcUiCategory, "kestrella.ui")

const QLoggingCategory& lcUi() { return lcUiCategory(); }

}  // namespace kestrella_ui
