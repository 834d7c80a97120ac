/*
 * Turns SIGTERM and SIGINT into the Qt signal received(). The handler only writes the signal
 * number as one byte into a socket pair; the notifier on the other end wakes the event loop, and
 * drain() emits from there, where ordinary code may run.
 */
#include "kestrella_ui/app/termination_signals.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kestrella_ui/state/logger.hpp"

namespace kestrella_ui {

namespace {

// End 0 is written by the handler, end 1 read by drain(). Global because a signal handler gets no
// object pointer.
int g_pair[2] = {-1, -1};

void onSignal(int signalNumber) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  // Nothing else is allowed here; a full pipe already holds a request.
  [[maybe_unused]] const ssize_t written = ::write(g_pair[0], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) {
    qCWarning(lcShell).noquote() << QStringLiteral("Cannot watch for SIGTERM and SIGINT: ") + qt_error_string(errno);
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(g_pair[1], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::drain);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  // No notifier means no handlers were installed. Otherwise they go first, before the descriptors
  // they write to are closed.
  if (!notifier_) return;
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  notifier_.reset();
  ::close(g_pair[0]);
  ::close(g_pair[1]);
  g_pair[0] = g_pair[1] = -1;
}

void TerminationSignals::drain() {
  unsigned char bytes[16];
  const ssize_t count = ::read(g_pair[1], bytes, sizeof(bytes));
  for (ssize_t i = 0; i < count; ++i) emit received(bytes[i]);
}

}  // namespace kestrella_ui
