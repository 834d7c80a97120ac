#pragma once
// A command's outcome as a value: its result, or the description of the
// error it failed with, so that a flow can look at each step in turn.

#include <QCoroTask>
#include <QString>

#include <exception>
#include <expected>

#include "kestrella_ui/client/daemon_error.hpp"

namespace kestrella_ui::detail {

inline QString describe(const std::exception& error) {
  if (const auto* client = dynamic_cast<const ClientError*>(&error)) {
    return QString::fromStdString(client->description());
  }
  return QString::fromUtf8(error.what());
}

template <class T>
QCoro::Task<std::expected<T, QString>> settle(QCoro::Task<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (const std::exception& error) {
    co_return std::unexpected(describe(error));
  }
}

inline QCoro::Task<std::expected<void, QString>> settleVoid(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    co_return std::unexpected(describe(error));
  }
  co_return std::expected<void, QString>{};
}

}  // namespace kestrella_ui::detail
