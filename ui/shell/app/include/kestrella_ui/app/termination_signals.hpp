#pragma once
// SIGTERM and SIGINT as a Qt signal on the main thread: the handler only
// writes one byte to a socket pair, which a socket notifier reads in the
// event loop. One instance per process.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace kestrella_ui {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;
  // Whether the handlers are installed (false when the pair could not be made).
  bool isInstalled() const { return notifier_ != nullptr; }

 signals:
  void received(int signalNumber);

 private:
  void drain();
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kestrella_ui
