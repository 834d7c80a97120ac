/*
 * Supplies the fixed list of sample rate choices, in which rate 0 stands for following the output
 * device.
 */
#include "kestrella_ui/devices/sample_rate_options.hpp"

namespace kestrella_ui {

const QList<SampleRateOption>& sampleRateOptions() {
  // Built on the first call and then shared, so the returned reference stays valid.
  static const QList<SampleRateOption> options = [] {
    QList<SampleRateOption> list;
    auto add = [&list](quint32 rate, const char* name, const char* title, const char* label) {
      // For 48000 this gives "48 kHz", then "48 kHz (recommended)" twice.
      const QString display = QString::fromUtf8(name);
      list.push_back({rate, display, display + QString::fromUtf8(title), display + QString::fromUtf8(label)});
    };
    add(0, "Follow output device", "", ", matches output device sample rate");
    add(44100, "44.1 kHz", "", "");
    add(48000, "48 kHz", " (recommended)", " (recommended)");
    add(88200, "88.2 kHz", "", "");
    add(96000, "96 kHz", "", "");
    add(176400, "176.4 kHz", "", "");
    add(192000, "192 kHz", "", "");
    return list;
  }();
  return options;
}

}  // namespace kestrella_ui
