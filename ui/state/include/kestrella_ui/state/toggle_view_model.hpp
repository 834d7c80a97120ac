#pragma once
// Turns the system's use of the virtual output device on and off, and gives
// the button its title and whether it may be pressed. The state's
// isKestrellaDefault is the daemon's answer read back half a second after a
// successful toggle, not the value asked for.

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>

namespace kestrella_ui {

class KestrellaState;

class KestrellaToggleViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isToggling READ isToggling NOTIFY changed)
  Q_PROPERTY(bool canToggle READ canToggle NOTIFY changed)
  Q_PROPERTY(QString buttonTitle READ buttonTitle NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds SETTLE_TIME{500};

  explicit KestrellaToggleViewModel(KestrellaState* state, QObject* parent = nullptr);

  bool isToggling() const { return isToggling_; }
  bool canToggle() const;
  QString buttonTitle() const;

  QCoro::Task<void> toggle();
  Q_INVOKABLE void press() { (void)toggle(); }

 signals:
  void changed();

 private:
  void setToggling(bool value);

  bool isToggling_ = false;
  QPointer<KestrellaState> state_;
};

}  // namespace kestrella_ui
