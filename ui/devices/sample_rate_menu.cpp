/*
 * Hands QML the sample-rate list as plain maps and finds a rate's place in it. Both methods walk
 * sampleRateOptions(), so an index from indexOf() fits the order of options().
 */
#include "sample_rate_menu.hpp"

#include <QVariantMap>

#include "kestrella_ui/devices/sample_rate_options.hpp"

namespace kestrella_ui {

QVariantList SampleRateMenu::options() const {
  QVariantList out;
  for (const auto& option : sampleRateOptions()) {
    out.push_back(QVariantMap{{QStringLiteral("rate"), option.rate},
                              {QStringLiteral("displayName"), option.displayName},
                              {QStringLiteral("menuTitle"), option.menuTitle},
                              {QStringLiteral("accessibilityLabel"), option.accessibilityLabel}});
  }
  return out;
}

// The stored quint32 widens to qint64 for the comparison, so a negative rate matches nothing.
int SampleRateMenu::indexOf(qint64 rate) const {
  const auto& options = sampleRateOptions();
  for (qsizetype i = 0; i < options.size(); ++i) {
    if (options[i].rate == rate) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kestrella_ui
