#include "row_actions.hpp"

#include <QCoroTask>
#include <QPointer>

#include "kestrella_ui/kestrella_state.hpp"

namespace kestrella_ui {

namespace {

QCoro::Task<void> sendMute(QPointer<KestrellaState> state, std::uint32_t pid, bool mute) {
  if (state == nullptr || state->volumeRequests() == nullptr) co_return;
  co_await state->volumeRequests()->setMute(pid, mute);
}

}  // namespace

void RowActions::setMute(QObject* state, quint32 pid, bool mute) {
  // Runs on by itself; the handle may go.
  sendMute(QPointer<KestrellaState>(qobject_cast<KestrellaState*>(state)), pid, mute);
}

}  // namespace kestrella_ui
