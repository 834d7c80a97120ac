#pragma once
// The model behind one application row's volume slider. It turns a slider
// value into a whole-percent gain and sends it through the state's volume
// requests (then the unmute, as a second request, when asked), and holds
// the row in its section while the user drags: the pid goes into the app
// list's interaction set at the start of a gesture and leaves it 200 ms
// after the end, so the list never moves a row from under the pointer.
//
// Only the row's gestures call the send paths (dragValue, editingChanged).
// A gain that reaches the row from a reply or a push goes through
// gainChangedFromOutside, which only moves the slider.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

#include "throttle.hpp"

namespace kestrella_ui {

class KestrellaState;
class TimerSource;

// (value × 100) rounded half away from zero, then / 100, in single
// precision: 0.756 gives 0.76. A value that is not finite gives 1.0 (the
// daemon's own reading of such a gain), so nothing but a number is sent.
float gainForSliderValue(double value);

class AppRowViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double sliderValue READ sliderValue WRITE setSliderValue NOTIFY sliderValueChanged)
  Q_PROPERTY(int pid READ pidValue WRITE setPidValue NOTIFY pidChanged)
  Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
  Q_PROPERTY(bool isInteracting READ isInteracting NOTIFY isInteractingChanged)

 public:
  explicit AppRowViewModel(QObject* parent = nullptr);
  AppRowViewModel(std::uint32_t pid, KestrellaState* state, float gain, QObject* parent = nullptr);

  double sliderValue() const { return sliderValue_; }
  void setSliderValue(double value);
  std::uint32_t pid() const { return pid_; }
  void setPid(std::uint32_t pid);
  // QML numbers: a pid as an int.
  int pidValue() const { return static_cast<int>(pid_); }
  void setPidValue(int pid) { setPid(static_cast<std::uint32_t>(pid)); }
  QObject* appState() const;
  void setAppState(QObject* state);
  bool isInteracting() const { return isInteracting_; }
  Throttle& throttle() { return throttle_; }
  // Whether an end of interaction is waiting for its 200 ms.
  bool endPending() const { return static_cast<bool>(endCancelled_); }

  // Tests: the 200 ms wait and the throttle's clock come from `timers`.
  void setTimers(TimerSource* timers, Throttle::Clock clock);

  // Sends gainForSliderValue(value), then unmute (false) when asked, each
  // awaited; nothing when there is no state or no volume requests.
  QCoro::Task<void> setVolume(double value, bool unmute);
  // Begin (true) or end (false) of an interaction; the end is processed
  // 200 ms later unless a new call comes first.
  Q_INVOKABLE void setInteracting(bool interacting, bool inSaved);

  // The row's drag handler: a value the slider produced during a drag,
  // sent when the throttle lets it through and dropped otherwise.
  Q_INVOKABLE void dragValue(double value, bool unmute);
  // The row's editing handler: holds or releases the row, and at the end
  // of a gesture (or after an accessibility adjustment) sends the slider's
  // value, so the last value of a drag always reaches the daemon.
  Q_INVOKABLE void editingChanged(bool editing, bool unmute, bool inSaved);
  // The application's gain changed in the list (a reply or a push): the
  // slider follows unless the user is interacting. Never sends.
  Q_INVOKABLE void gainChangedFromOutside(double gain);

 signals:
  void sliderValueChanged();
  void pidChanged();
  void appStateChanged();
  void isInteractingChanged();

 private:
  void setIsInteracting(bool value);
  void send(double value, bool unmute);

  double sliderValue_ = 1.0;
  std::uint32_t pid_ = 0;
  QPointer<KestrellaState> state_;
  Throttle throttle_;
  TimerSource* timers_;
  bool isInteracting_ = false;
  // Set by a newer call to cancel the pending end of interaction.
  std::shared_ptr<bool> endCancelled_;
};

}  // namespace kestrella_ui
