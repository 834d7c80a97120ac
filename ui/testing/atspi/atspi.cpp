/*
 * Drives an application's accessibility tree over D-Bus, as a screen reader would. SessionBus runs
 * a private bus; Atspi asks a session bus for the address of the accessibility bus and connects
 * there. Elements are addressed by an AtspiRef, a service name and an object path, and are read or
 * operated through blocking calls whose failures come back as empty values or false. Signals take
 * another path: they are queued until the Qt event loop runs, then land in a sink that the take
 * functions empty. Subscribe before causing the events to be observed.
 */
#include "kestrella_ui/testing/atspi.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace kestrella_ui::testing {

namespace {

// Applies to each single call. read() makes five of them, so an element whose application never
// answers can cost 25 seconds.
constexpr int kCallTimeoutMs = 5000;
// Reaching the accessibility bus may start its launcher and bus first.
constexpr qint64 kConnectCallTimeoutMs = 25000;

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

// Lets the event loop run for up to 20 ms. Signals reach the sinks this way, since the blocking
// calls do not process events.
void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

}  // namespace

// --- The private session bus ---

SessionBus::SessionBus() {
  // Without forking, the daemon stays this process's child and can be ended by the destructor. The
  // 1 is the file descriptor for the address, standard output.
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
  // On a failure the address stays empty, which the Atspi constructor reports as "no session bus".
  if (!daemon_.waitForStarted(5000)) return;
  // Waits for a whole line, so half an address is not taken. The wait goes in slices of 100 ms, up
  // to 5 seconds.
  QDeadlineTimer deadline(5000);
  while (!daemon_.canReadLine() && !deadline.hasExpired()) daemon_.waitForReadyRead(100);
  if (daemon_.canReadLine()) address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

SessionBus::~SessionBus() {
  if (daemon_.state() == QProcess::NotRunning) return;
  daemon_.terminate();
  // The daemon is first asked to end and is killed if it has not done so within 5 seconds.
  if (!daemon_.waitForFinished(5000)) daemon_.kill();
}

std::vector<std::string> SessionBus::env() const {
  // For the environment of the application under test: it joins this bus, and Qt switches its
  // accessibility on without waiting to be told that a reader is present.
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_.toStdString(), "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

// --- The client ---

Atspi::Atspi(const QString& sessionAddress, std::chrono::milliseconds limit)
    : bus_(QStringLiteral("unset")), connectionName_(QStringLiteral("atspi-") + QUuid::createUuid().toString()) {
  // Until the loop below succeeds, bus_ is just a handle to a name without a connection. Qt keeps
  // connections by name in the whole process, so the random part keeps several clients apart.
  if (sessionAddress.isEmpty()) {
    error_ = QStringLiteral("no session bus");
    return;
  }
  // Each step may fail for a while on a loaded machine: the launcher not
  // yet answering (the first call starts it), a reply or the new bus's
  // greeting later than a call's time-out. Every attempt starts afresh
  // under names of its own: a connection that failed keeps its name until
  // it is let go, and would be handed back as it was.
  QDeadlineTimer deadline(limit.count());
  // Runs at least once, even with a limit of 0. It ends by the return on success or by the break
  // once the time is up.
  for (int attempt = 0;; ++attempt) {
    const QString suffix = QStringLiteral("-") + QString::number(attempt);
    const QString sessionName = connectionName_ + QStringLiteral("-session") + suffix;
    QString address;
    {
      // The handle lives in a block of its own because Qt closes a connection only when the last
      // handle to it is gone. It must be gone by the time the name is released below.
      QDBusConnection session = QDBusConnection::connectToBus(sessionAddress, sessionName);
      if (!session.isConnected()) {
        error_ = QStringLiteral("session bus: ") + session.lastError().message();
      } else {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        // With 60 s left the call may take 25 s; with 300 ms left it still gets 1 s, so the last
        // attempt can run past the limit.
        const int timeout = static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1000, kConnectCallTimeoutMs));
        const QDBusMessage reply = session.call(call, QDBus::Block, timeout);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
          address = reply.arguments().at(0).toString();
        } else {
          error_ = QStringLiteral("GetAddress: ") + reply.errorName() + QStringLiteral(" ") + reply.errorMessage();
        }
      }
    }
    // The session bus was needed for the address alone.
    QDBusConnection::disconnectFromBus(sessionName);
    if (!address.isEmpty()) {
      const QString name = connectionName_ + suffix;
      QDBusConnection bus = QDBusConnection::connectToBus(address, name);
      if (bus.isConnected()) {
        // The destructor releases the connection by this name, so it must be the one of the
        // attempt that succeeded.
        connectionName_ = name;
        bus_ = bus;
        connected_ = true;
        // Drops the text of earlier attempts that failed.
        error_.clear();
        return;
      }
      error_ = QStringLiteral("accessibility bus ") + address + QStringLiteral(": ") + bus.lastError().message();
      QDBusConnection::disconnectFromBus(name);
    }
    if (deadline.hasExpired()) break;
    pump();
    QThread::msleep(200);
  }
  // Reached when the time is up; the text before the suffix is from a failed attempt.
  error_ += QStringLiteral(" (after %1 ms)").arg(limit.count());
}

// bus_ still holds the connection at this point, so it closes when the members are destroyed.
Atspi::~Atspi() { QDBusConnection::disconnectFromBus(connectionName_); }

namespace {

// An error or a time-out also returns a message, of a type other than ReplyMessage, so callers
// check the type before they read arguments.
QDBusMessage call(QDBusConnection& bus, const AtspiRef& ref, const QString& iface, const QString& method,
                  const QList<QVariant>& args = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(ref.service, ref.path, iface, method);
  message.setArguments(args);
  return bus.call(message, QDBus::Block, kCallTimeoutMs);
}

// Get answers with a variant inside the reply, which is unwrapped once. A failure gives an invalid
// QVariant, whose toString() is empty, so a name that could not be read looks like an empty one.
QVariant property(QDBusConnection& bus, const AtspiRef& ref, const QString& iface, const QString& name) {
  const QDBusMessage reply = call(bus, ref, kProperties, QStringLiteral("Get"), {iface, name});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).value<QDBusVariant>().variant();
}

QList<AtspiRef> refs(const QDBusMessage& reply) {
  QList<AtspiRef> out;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  // The reply is an array of structures, which arrives still packed. It has to be read in the
  // exact order of its signature: service, then object path.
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

// Running applications are the children of the registry's root. The search repeats because an
// application may register late, and looks at least once. If several have the name, the first one
// is returned.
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

// A failed call gives an empty list, the same as an element without children.
QList<AtspiRef> Atspi::children(const AtspiRef& ref) {
  return refs(call(bus_, ref, kAccessible, QStringLiteral("GetChildren")));
}

// Every part has its own call, and one that fails leaves its field empty. An element that
// disappears halfway therefore comes back partly filled rather than as an error.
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
    // The words may arrive still packed or already as a list, so both forms are read.
    if (v.canConvert<QDBusArgument>()) {
      const QDBusArgument arg = v.value<QDBusArgument>();
      arg >> words;
    } else {
      words = v.value<QList<uint>>();
    }
    for (qsizetype w = 0; w < words.size(); ++w) {
      for (int bit = 0; bit < 32; ++bit) {
        // The set is spread over words of 32 bits. Bit 12 of word 0 is index 12, "focused"; bit 9
        // of word 1 is 32 + 9 = 41, "checkable".
        const std::size_t index = static_cast<std::size_t>(w * 32 + bit);
        // Two words have 64 bits but the table has 44 names, so bits from 44 on are left out.
        if ((words[w] & (1u << bit)) != 0 && index < std::size(kStateNames)) {
          e.states << QString::fromLatin1(kStateNames[index]);
        }
      }
    }
  }
  return e;
}

// Lists the tree flat, a parent before its children, with the depth kept in each element. With
// maxDepth 1 the result is the root and its direct children.
std::vector<AtspiElement> Atspi::walk(const AtspiRef& root, int maxDepth) {
  std::vector<AtspiElement> out;
  // A std::function rather than a plain lambda, because it calls itself by name.
  std::function<void(const AtspiRef&, int)> visit = [&](const AtspiRef& ref, int depth) {
    out.push_back(read(ref, depth));
    // The element at the depth limit is still read, but not its children. This also ends the
    // recursion if references form a circle.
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
  // Keeps "no value" apart from a real value of 0.
  if (!v.isValid()) return std::nullopt;
  return v.toDouble();
}

// True means that the Set call was answered without an error, not that the element took the value;
// currentValue() tells that. The number is wrapped in a QDBusVariant because Set expects a variant
// on the wire.
bool Atspi::setCurrentValue(const AtspiRef& ref, double value) {
  const QDBusMessage reply = call(bus_, ref, kProperties, QStringLiteral("Set"),
                                  {QStringLiteral("org.a11y.atspi.Value"), QStringLiteral("CurrentValue"),
                                   QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)))});
  return reply.type() == QDBusMessage::ReplyMessage;
}

QString Atspi::text(const AtspiRef& ref) {
  // From 0 to -1 is the whole text, -1 standing for its end.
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
    // All three texts must be read to reach the end of the structure, though just the name is
    // kept. The names stay in the order of the reply because doAction() uses their position.
    arg >> name >> description >> keys;
    arg.endStructure();
    names << name;
  }
  arg.endArray();
  return names;
}

bool Atspi::doAction(const AtspiRef& ref, const QString& action) {
  // Actions are started by index. With "Press" and "SetFocus" listed, "SetFocus" becomes 1; an
  // unknown name gives -1 and no call is made.
  const int index = static_cast<int>(actions(ref).indexOf(action));
  if (index < 0) return false;
  const QDBusMessage reply =
      call(bus_, ref, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {index});
  // The call must succeed and the element must also answer that it performed the action.
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && reply.arguments().at(0).toBool();
}

QRect Atspi::extents(const AtspiRef& ref) {
  // Coordinates on the screen (type 0).
  const QDBusMessage reply =
      call(bus_, ref, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"), {0u});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
  int x = 0, y = 0, w = 0, h = 0;
  // The four numbers come as one structure, in the order x, y, width, height.
  arg.beginStructure();
  arg >> x >> y >> w >> h;
  arg.endStructure();
  return {x, y, w, h};
}

void AtspiEventSink::onEvent(const QDBusMessage& message) {
  // The member names the event's kind, the first argument its detail:
  // Object.StateChanged("focused", 1, ...) is object:state-changed:focused.
  QString kind;
  const QString member = message.member();
  QString dashed;
  for (const QChar c : member) {
    // A dash goes before each capital except the first, so StateChanged becomes state-changed.
    if (c.isUpper() && !dashed.isEmpty()) dashed += QLatin1Char('-');
    dashed += c.toLower();
  }
  // The last part of the interface name: org.a11y.atspi.Event.Object gives "object".
  const QString iface = message.interface().section(QLatin1Char('.'), -1).toLower();
  const QList<QVariant> args = message.arguments();
  const QString detail = args.isEmpty() ? QString() : args.at(0).toString();
  kind = iface + QLatin1Char(':') + dashed + (detail.isEmpty() ? QString() : QLatin1Char(':') + detail);
  // Focus events get one fixed kind, whatever their member and detail.
  if (iface == u"focus") kind = QStringLiteral("focus:");
  // The second argument is the event's number, such as 1 for a state that was gained, or 0 if
  // there is none. Sender and path form the same kind of reference that the tree functions use.
  events.push_back({kind, args.size() > 1 ? args.at(1).toInt() : 0, {message.service(), message.path()}});
}

bool Atspi::listen(const QStringList& events) {
  if (!connected_) return false;
  // The sink is made once; a later call just registers further events.
  if (!sink_) {
    sink_ = std::make_unique<AtspiEventSink>();
    for (const char* iface : {"org.a11y.atspi.Event.Object", "org.a11y.atspi.Event.Focus"}) {
      // An empty service, path and member match any sender, object and signal of the interface.
      if (!bus_.connect(QString(), QString(), QString::fromLatin1(iface), QString(), sink_.get(),
                        SLOT(onEvent(QDBusMessage)))) {
        return false;
      }
    }
  }
  // Subscribing on the bus only delivers signals. Registering here lets applications know that
  // somebody wants the event, and they may send nothing without it.
  const AtspiRef registry{QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry")};
  for (const QString& event : events) {
    const QDBusMessage reply =
        call(bus_, registry, QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"), {event});
    // Stops at the first refusal; events registered before it stay registered.
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
  }
  return true;
}

// Waits the whole settle time even if events arrive early, so that late ones are included.
std::vector<AtspiEvent> Atspi::takeEvents(std::chrono::milliseconds settle) {
  QDeadlineTimer deadline(settle.count());
  do {
    pump();
    QThread::msleep(10);
  } while (!deadline.hasExpired());
  // Picks up what arrived during the last sleep.
  pump();
  if (!sink_) return {};
  // Empties the sink while handing over its content, so an event is returned once.
  return std::exchange(sink_->events, {});
}

// --- A reader's events ---

void AtspiSignalSink::onSignal(const QDBusMessage& message) {
  AtspiSignal event;
  event.source = {message.service(), message.path()};
  event.iface = message.interface();
  event.member = message.member();
  if (!message.arguments().isEmpty()) event.detail = message.arguments().at(0).toString();
  signals_.push_back(std::move(event));
}

namespace {

// The object that takes registrations. Its path differs from that of the root whose children are
// the applications.
const AtspiRef kRegistry{QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry")};
const QString kRegistryIface = QStringLiteral("org.a11y.atspi.Registry");

}  // namespace

// Tells the registry about the interest and no more; listenToSignals() is what makes signals
// arrive here.
bool Atspi::registerEvent(const QString& event) {
  if (!connected_) return false;
  const QDBusMessage reply =
      call(bus_, kRegistry, kRegistryIface, QStringLiteral("RegisterEvent"), {event, QStringList(), QString()});
  return reply.type() == QDBusMessage::ReplyMessage;
}

// Withdraws the registration but leaves the subscription on the bus, so signals that are still
// sent keep arriving.
bool Atspi::deregisterEvent(const QString& event) {
  if (!connected_) return false;
  const QDBusMessage reply = call(bus_, kRegistry, kRegistryIface, QStringLiteral("DeregisterEvent"), {event});
  return reply.type() == QDBusMessage::ReplyMessage;
}

void Atspi::listenToSignals() {
  // A second call does nothing, which keeps a signal from being recorded twice. This sink is
  // separate from the one of listen(), so both can be in use.
  if (!connected_ || signalSink_) return;
  signalSink_ = std::make_unique<AtspiSignalSink>();
  const std::pair<const char*, const char*> events[] = {
      {"org.a11y.atspi.Event.Object", "StateChanged"},     {"org.a11y.atspi.Event.Object", "ChildrenChanged"},
      {"org.a11y.atspi.Event.Object", "PropertyChange"},   {"org.a11y.atspi.Event.Object", "ActiveDescendantChanged"},
      {"org.a11y.atspi.Event.Object", "SelectionChanged"}, {"org.a11y.atspi.Event.Focus", "Focus"},
      {"org.a11y.atspi.Event.Window", "Activate"},         {"org.a11y.atspi.Event.Window", "Deactivate"},
      {"org.a11y.atspi.Event.Window", "Create"},           {"org.a11y.atspi.Event.Window", "Destroy"}};
  for (const auto& [iface, member] : events) {
    bus_.connect(QString(), QString(), QString::fromLatin1(iface), QString::fromLatin1(member), signalSink_.get(),
                 SLOT(onSignal(QDBusMessage)));
  }
}

// Runs the loop once and does not wait for stragglers, unlike takeEvents(). A caller expecting a
// signal has to allow time for it.
std::vector<AtspiSignal> Atspi::takeSignals() {
  pump();
  if (!signalSink_) return {};
  return std::exchange(signalSink_->signals_, {});
}

// Reads the tree anew in each round and returns the first match in tree order, as it was when
// read. The time is checked between rounds, so a slow walk can exceed the limit, and one round is
// made even with a limit of 0.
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
