#pragma once
// The record of the one in-app banner: its text, its kind and an optional
// button. Two banners with the same text are still two banners (new id).

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace kestrella_ui {

struct NotificationAction {
  QString label;
  std::function<void()> handler;  // run on the main thread
};

struct AppNotification {
  enum class NotificationType { error, warning, info };

  QUuid id;
  QString message;
  NotificationType type = NotificationType::info;
  QDateTime timestamp;
  std::optional<NotificationAction> action;

  static AppNotification make(QString message, NotificationType type,
                              std::optional<NotificationAction> action = std::nullopt) {
    return AppNotification{QUuid::createUuid(), std::move(message), type, QDateTime::currentDateTimeUtc(),
                           std::move(action)};
  }
  friend bool operator==(const AppNotification& a, const AppNotification& b) { return a.id == b.id; }
};

}  // namespace kestrella_ui
