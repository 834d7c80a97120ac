#pragma once
// The master volume row of the device selector: a slider that mirrors the
// state's master volume and mute, sends the user's moves (at most one per
// 0.1 s), expands by itself when the volume or mute changes from outside
// the interface (a volume key, another application) and collapses 2 s
// later, and polls the daemon every 100 ms while the user holds it open.
//
// A change counts as from outside only when the interface's own last
// master send is more than 1 s old. While the user drags (and 200 ms
// after), pushed volumes do not move the slider.

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kestrella_ui {

class KestrellaState;
class TimerSource;

// The row's speaker: "speaker.slash.fill" when muted or below 0.01, then
// "speaker.wave.1.fill" below 0.33, "speaker.wave.2.fill" below 0.66 and
// "speaker.wave.3.fill" above; single-precision comparisons.
QString masterSpeakerSymbol(float volume, bool muted);

class MasterVolumeViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double sliderValue READ sliderValue WRITE setSliderValue NOTIFY sliderValueChanged)
  Q_PROPERTY(bool isExpanded READ isExpanded NOTIFY isExpandedChanged)
  Q_PROPERTY(QString iconName READ iconName NOTIFY iconNameChanged)
  Q_PROPERTY(bool animated READ animated NOTIFY animatedChanged)

 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // The waits (polling, auto-hide, end of a drag); none: the real clock.
    TimerSource* timers = nullptr;
    // "Now", for the throttle and the 1 s test; none: the steady clock.
    std::function<Clock::time_point()> now;
    // Whether expanding and collapsing animate: !reduceMotion.
    std::function<bool()> reduceMotion;
  };

  explicit MasterVolumeViewModel(KestrellaState* state, QObject* parent = nullptr);
  MasterVolumeViewModel(KestrellaState* state, Options options, QObject* parent = nullptr);
  ~MasterVolumeViewModel() override;

  double sliderValue() const { return sliderValue_; }
  // The slider's binding; a gesture's send goes through setVolume.
  void setSliderValue(double value);
  bool isExpanded() const { return isExpanded_; }
  QString iconName() const;
  bool animated() const { return animated_; }
  bool isInteracting() const { return isInteracting_; }
  bool isPolling() const { return pollGeneration_ != nullptr; }
  bool autoHidePending() const { return hideGeneration_ != nullptr; }

  std::chrono::milliseconds pollIntervalActive{100};
  std::chrono::milliseconds autoHideDelay{2000};

  // The slider moved (a gesture): a throttled send of the master volume.
  Q_INVOKABLE void setVolume(double value);
  Q_INVOKABLE void toggleMute();
  Q_INVOKABLE void setEditing(bool editing);
  Q_INVOKABLE void expand();
  Q_INVOKABLE void collapse();
  Q_INVOKABLE void cancelTasks();

 signals:
  void sliderValueChanged();
  void isExpandedChanged();
  void iconNameChanged();
  void animatedChanged();

 private:
  void masterVolumeChanged();
  void masterMuteChanged();
  void takeAsExternal();
  void setExpanded(bool value);
  void restartAutoHide();
  void restartPolling();
  void schedulePoll(std::shared_ptr<bool> alive);
  Clock::time_point now() const;

  QPointer<KestrellaState> state_;
  Options options_;
  double sliderValue_ = 1.0;
  bool isExpanded_ = false;
  bool animated_ = true;
  bool isInteracting_ = false;
  std::optional<Clock::time_point> lastSend_;
  // Each running task's "still wanted" flag; cleared to cancel.
  std::shared_ptr<bool> hideGeneration_;
  std::shared_ptr<bool> pollGeneration_;
  std::shared_ptr<bool> interactionGeneration_;
  // What the master volume and mute were as last taken from the daemon,
  // and when the connection last came or went: a reset while disconnected
  // and the resynchronisation that follows a (re)connection restore values
  // rather than change them, and open nothing.
  std::optional<std::pair<float, bool>> known_;
  std::optional<Clock::time_point> connectionChangedAt_;
  // The output device changed: the master volume that follows is the new
  // device's, not a change from outside.
  std::optional<Clock::time_point> deviceChangedAt_;
  std::optional<std::string> deviceUid_;
  // The last switch of the output device the device manager announced.
  std::optional<Clock::time_point> switchedAt_;
  // When the model itself opened the pop-out for a change from outside.
  std::optional<Clock::time_point> openedByChangeAt_;
};

}  // namespace kestrella_ui
