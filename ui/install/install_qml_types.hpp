#pragma once
// The self-test's model and log as QML types of Kestrella.Install.

#include <QtQml/qqml.h>

#include "kestrella_ui/installer_test_view_model.hpp"

namespace kestrella_ui {

struct InstallerTestViewModelForeign {
  Q_GADGET
  QML_FOREIGN(kestrella_ui::InstallerTestViewModel)
  QML_NAMED_ELEMENT(InstallerTestViewModel)
};

struct InstallerTestLogModelForeign {
  Q_GADGET
  QML_FOREIGN(kestrella_ui::InstallerTestLogModel)
  QML_NAMED_ELEMENT(InstallerTestLogModel)
  QML_UNCREATABLE("Made by the self-test's model.")
};

}  // namespace kestrella_ui
