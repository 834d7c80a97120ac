#include "row_actions.hpp"

#include <QCoroTask>
#include <QPointer>

#include "kestrella_ui/kestrella_state.hpp"

namespace kestrella_ui {

namespace {

QCoro::Task<void> sendMute(QPointer<KestrellaState> state, std::uint32_t pid, bool mute) {
  if (state == nullptr) co_return;
  VolumeRequests* volume = state->volumeRequests();
  if (volume == nullptr) co_return;
  co_await volume->setMute(pid, mute);
}

}  // namespace

void RowActions::setMute(QObject* state, quint32 pid, bool mute) {
  // Runs on by itself; the handle may go.
  sendMute(QPointer<KestrellaState>(qobject_cast<KestrellaState*>(state)), pid, mute);
}

}  // namespace kestrella_ui
