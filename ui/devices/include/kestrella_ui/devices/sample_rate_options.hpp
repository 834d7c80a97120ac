#pragma once
// The entries of the Devices tab's sample-rate menu.

#include <QList>
#include <QString>

namespace kestrella_ui {

// One entry of the sample-rate menu: 0 follows the output device.
struct SampleRateOption {
  quint32 rate = 0;
  QString displayName;
  QString menuTitle;           // the name, "(recommended)" after 48 kHz
  QString accessibilityLabel;  // the name with its explanation
};

// The seven entries, built once.
const QList<SampleRateOption>& sampleRateOptions();

}  // namespace kestrella_ui
