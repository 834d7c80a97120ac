#pragma once
// The sample-rate menu's options for QML, from the one list in C++.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>

namespace kestrella_ui {

class SampleRateMenu : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Each {rate, displayName, menuTitle, accessibilityLabel}.
  Q_PROPERTY(QVariantList options READ options CONSTANT)

 public:
  using QObject::QObject;
  QVariantList options() const;
  // The option's index for a rate, -1 for a rate in no option.
  Q_INVOKABLE int indexOf(qint64 rate) const;
};

}  // namespace kestrella_ui
