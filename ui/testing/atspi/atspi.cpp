#include "kestrella_ui/testing/atspi.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>
#include <QUuid>

namespace kestrella_ui::testing {

namespace {

constexpr int kCallTimeoutMs = 5000;

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The state bits of AT-SPI's state set, by position.
const char* const kStateNames[] = {"invalid",         "active",
                                   "armed",           "busy",
                                   "checked",         "collapsed",
                                   "defunct",         "editable",
                                   "enabled",         "expandable",
                                   "expanded",        "focusable",
                                   "focused",         "has-tooltip",
                                   "horizontal",      "iconified",
                                   "modal",           "multi-line",
                                   "multiselectable", "opaque",
                                   "pressed",         "resizable",
                                   "selectable",      "selected",
                                   "sensitive",       "showing",
                                   "single-line",     "stale",
                                   "transient",       "vertical",
                                   "visible",         "manages-descendants",
                                   "indeterminate",   "required",
                                   "truncated",       "animated",
                                   "invalid-entry",   "supports-autocompletion",
                                   "selectable-text", "is-default",
                                   "visited",         "checkable",
                                   "has-popup",       "read-only"};

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

}  // namespace

// --- The private session bus ---

SessionBus::SessionBus() {
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
  if (!daemon_.waitForStarted(5000)) return;
  QDeadlineTimer deadline(5000);
  while (!daemon_.canReadLine() && !deadline.hasExpired()) daemon_.waitForReadyRead(100);
  if (daemon_.canReadLine()) address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

SessionBus::~SessionBus() {
  if (daemon_.state() == QProcess::NotRunning) return;
  daemon_.terminate();
  if (!daemon_.waitForFinished(5000)) daemon_.kill();
}

std::vector<std::string> SessionBus::env() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_.toStdString(), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

// --- The client ---

Atspi::Atspi(const QString& sessionAddress)
    : bus_(QStringLiteral("unset")), connectionName_(QStringLiteral("atspi-") + QUuid::createUuid().toString()) {
  if (sessionAddress.isEmpty()) return;
  const QString sessionName = connectionName_ + QStringLiteral("-session");
  QString address;
  {
    QDBusConnection session = QDBusConnection::connectToBus(sessionAddress, sessionName);
    if (session.isConnected()) {
      // The launcher is started by this first call; it answers once its bus runs.
      QDeadlineTimer deadline(15000);
      while (address.isEmpty() && !deadline.hasExpired()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const QDBusMessage reply = session.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
          address = reply.arguments().at(0).toString();
        } else {
          QThread::msleep(100);
        }
      }
    }
  }
  QDBusConnection::disconnectFromBus(sessionName);
  if (address.isEmpty()) return;
  bus_ = QDBusConnection::connectToBus(address, connectionName_);
  connected_ = bus_.isConnected();
}

Atspi::~Atspi() { QDBusConnection::disconnectFromBus(connectionName_); }

namespace {

QDBusMessage call(QDBusConnection& bus, const AtspiRef& ref, const QString& iface, const QString& method,
                  const QList<QVariant>& args = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(ref.service, ref.path, iface, method);
  message.setArguments(args);
  return bus.call(message, QDBus::Block, kCallTimeoutMs);
}

QVariant property(QDBusConnection& bus, const AtspiRef& ref, const QString& iface, const QString& name) {
  const QDBusMessage reply = call(bus, ref, kProperties, QStringLiteral("Get"), {iface, name});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).value<QDBusVariant>().variant();
}

QList<AtspiRef> refs(const QDBusMessage& reply) {
  QList<AtspiRef> out;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    QString service;
    QDBusObjectPath path;
    arg.beginStructure();
    arg >> service >> path;
    arg.endStructure();
    out.push_back({service, path.path()});
  }
  arg.endArray();
  return out;
}

}  // namespace

std::optional<AtspiRef> Atspi::application(const QString& name, std::chrono::milliseconds limit) {
  if (!connected_) return std::nullopt;
  const AtspiRef registry{QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")};
  QDeadlineTimer deadline(limit.count());
  do {
    for (const AtspiRef& app : children(registry)) {
      if (property(bus_, app, kAccessible, QStringLiteral("Name")).toString() == name) return app;
    }
    pump();
    QThread::msleep(100);
  } while (!deadline.hasExpired());
  return std::nullopt;
}

QList<AtspiRef> Atspi::children(const AtspiRef& ref) {
  return refs(call(bus_, ref, kAccessible, QStringLiteral("GetChildren")));
}

AtspiElement Atspi::read(const AtspiRef& ref, int depth) {
  AtspiElement e;
  e.ref = ref;
  e.depth = depth;
  e.name = property(bus_, ref, kAccessible, QStringLiteral("Name")).toString();
  e.description = property(bus_, ref, kAccessible, QStringLiteral("Description")).toString();
  const QDBusMessage role = call(bus_, ref, kAccessible, QStringLiteral("GetRoleName"));
  if (role.type() == QDBusMessage::ReplyMessage && !role.arguments().isEmpty())
    e.role = role.arguments().at(0).toString();
  const QDBusMessage ifaces = call(bus_, ref, kAccessible, QStringLiteral("GetInterfaces"));
  if (ifaces.type() == QDBusMessage::ReplyMessage && !ifaces.arguments().isEmpty()) {
    e.interfaces = ifaces.arguments().at(0).toStringList();
  }
  const QDBusMessage state = call(bus_, ref, kAccessible, QStringLiteral("GetState"));
  if (state.type() == QDBusMessage::ReplyMessage && !state.arguments().isEmpty()) {
    QList<uint> words;
    const QVariant v = state.arguments().at(0);
    if (v.canConvert<QDBusArgument>()) {
      const QDBusArgument arg = v.value<QDBusArgument>();
      arg >> words;
    } else {
      words = v.value<QList<uint>>();
    }
    for (qsizetype w = 0; w < words.size(); ++w) {
      for (int bit = 0; bit < 32; ++bit) {
        const std::size_t index = static_cast<std::size_t>(w * 32 + bit);
        if ((words[w] & (1u << bit)) != 0 && index < std::size(kStateNames)) {
          e.states << QString::fromLatin1(kStateNames[index]);
        }
      }
    }
  }
  return e;
}

std::vector<AtspiElement> Atspi::walk(const AtspiRef& root, int maxDepth) {
  std::vector<AtspiElement> out;
  std::function<void(const AtspiRef&, int)> visit = [&](const AtspiRef& ref, int depth) {
    out.push_back(read(ref, depth));
    if (depth >= maxDepth) return;
    for (const AtspiRef& child : children(ref)) {
      if (!child.isNull()) visit(child, depth + 1);
    }
  };
  visit(root, 0);
  return out;
}

std::optional<double> Atspi::currentValue(const AtspiRef& ref) {
  const QVariant v = property(bus_, ref, QStringLiteral("org.a11y.atspi.Value"), QStringLiteral("CurrentValue"));
  if (!v.isValid()) return std::nullopt;
  return v.toDouble();
}

bool Atspi::setCurrentValue(const AtspiRef& ref, double value) {
  const QDBusMessage reply = call(bus_, ref, kProperties, QStringLiteral("Set"),
                                  {QStringLiteral("org.a11y.atspi.Value"), QStringLiteral("CurrentValue"),
                                   QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)))});
  return reply.type() == QDBusMessage::ReplyMessage;
}

QString Atspi::text(const AtspiRef& ref) {
  const QDBusMessage reply = call(bus_, ref, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"), {0, -1});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).toString();
}

QStringList Atspi::actions(const AtspiRef& ref) {
  QStringList names;
  const QDBusMessage reply = call(bus_, ref, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("GetActions"));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return names;
  const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
  arg.beginArray();
  while (!arg.atEnd()) {
    QString name, description, keys;
    arg.beginStructure();
    arg >> name >> description >> keys;
    arg.endStructure();
    names << name;
  }
  arg.endArray();
  return names;
}

bool Atspi::doAction(const AtspiRef& ref, const QString& action) {
  const int index = static_cast<int>(actions(ref).indexOf(action));
  if (index < 0) return false;
  const QDBusMessage reply =
      call(bus_, ref, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {index});
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && reply.arguments().at(0).toBool();
}

QRect Atspi::extents(const AtspiRef& ref) {
  // Coordinates on the screen (type 0).
  const QDBusMessage reply =
      call(bus_, ref, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"), {0u});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
  int x = 0, y = 0, w = 0, h = 0;
  arg.beginStructure();
  arg >> x >> y >> w >> h;
  arg.endStructure();
  return {x, y, w, h};
}

std::optional<AtspiElement> Atspi::waitFor(const AtspiRef& root, const std::function<bool(const AtspiElement&)>& pick,
                                           std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit.count());
  do {
    for (const AtspiElement& e : walk(root)) {
      if (pick(e)) return e;
    }
    pump();
    QThread::msleep(100);
  } while (!deadline.hasExpired());
  return std::nullopt;
}

}  // namespace kestrella_ui::testing
