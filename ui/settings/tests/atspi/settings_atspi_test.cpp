// The settings window as an assistive tool reads it: the window runs in its
// own process on Xvfb with a private session bus, and this test walks its
// AT-SPI tree over the accessibility bus, tab by tab. Every toggle, stepper, button and picker
// must have a role, a name and a value: a toggle its checked state, a stepper its number (value interface) and its text
// with the unit, a picker its chosen item, a selection its selected state. Each tab's tree goes to
// build/<preset>/ui/shots/atspi-settings-<tab>.txt.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSaveFile>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "kestrella_ui/testing/atspi.hpp"
#include "kestrella_ui/testing/shots.hpp"

// One (bus name, object path) reference of AT-SPI.
struct AtspiRef {
  QString service;
  QDBusObjectPath path;
};
Q_DECLARE_METATYPE(AtspiRef)
Q_DECLARE_METATYPE(QList<AtspiRef>)

inline QDBusArgument& operator<<(QDBusArgument& argument, const AtspiRef& ref) {
  argument.beginStructure();
  argument << ref.service << ref.path;
  argument.endStructure();
  return argument;
}
inline const QDBusArgument& operator>>(const QDBusArgument& argument, AtspiRef& ref) {
  argument.beginStructure();
  argument >> ref.service >> ref.path;
  argument.endStructure();
  return argument;
}

namespace {

// AT-SPI's state bits used here.
constexpr int kChecked = 4;
constexpr int kEditable = 7;
constexpr int kFocused = 12;
constexpr int kSelected = 23;
constexpr int kShowing = 25;
constexpr int kVisible = 30;
constexpr int kCheckable = 41;

struct Node {
  AtspiRef ref;
  QString role;
  QString name;
  QString description;
  quint64 states = 0;
  QStringList interfaces;
  std::optional<double> value;
  int depth = 0;

  bool has(int state) const { return (states >> state) & 1U; }
  bool shown() const { return has(kShowing) && has(kVisible); }
};

class AtspiWalker {
 public:
  explicit AtspiWalker(QDBusConnection bus) : bus_(std::move(bus)) {}

  QList<AtspiRef> children(const AtspiRef& ref) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        ref.service, ref.path.path(), QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
    const QDBusReply<QList<AtspiRef>> reply = bus_.call(call, QDBus::Block, 5000);
    return reply.isValid() ? reply.value() : QList<AtspiRef>{};
  }
  QVariant property(const AtspiRef& ref, const char* interface, const char* name) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        ref.service, ref.path.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QString::fromLatin1(interface) << QString::fromLatin1(name);
    const QDBusReply<QDBusVariant> reply = bus_.call(call, QDBus::Block, 5000);
    return reply.isValid() ? reply.value().variant() : QVariant();
  }
  template <class T>
  std::optional<T> callAccessible(const AtspiRef& ref, const char* method) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        ref.service, ref.path.path(), QStringLiteral("org.a11y.atspi.Accessible"), QString::fromLatin1(method));
    const QDBusReply<T> reply = bus_.call(call, QDBus::Block, 5000);
    if (!reply.isValid()) return std::nullopt;
    return reply.value();
  }
  Node node(const AtspiRef& ref, int depth) const {
    Node n;
    n.ref = ref;
    n.depth = depth;
    n.role = callAccessible<QString>(ref, "GetRoleName").value_or(QString());
    n.name = property(ref, "org.a11y.atspi.Accessible", "Name").toString();
    n.description = property(ref, "org.a11y.atspi.Accessible", "Description").toString();
    if (const auto states = callAccessible<QList<uint>>(ref, "GetState"); states && states->size() == 2)
      n.states = quint64(states->at(0)) | (quint64(states->at(1)) << 32);
    n.interfaces = callAccessible<QStringList>(ref, "GetInterfaces").value_or(QStringList());
    if (n.interfaces.contains(QStringLiteral("org.a11y.atspi.Value"))) {
      const QVariant v = property(ref, "org.a11y.atspi.Value", "CurrentValue");
      if (v.isValid()) n.value = v.toDouble();
    }
    return n;
  }
  // Runs the element's "Press" action; false when it has none.
  bool press(const AtspiRef& ref) const {
    const int count = property(ref, "org.a11y.atspi.Action", "NActions").toInt();
    for (int i = 0; i < count; ++i) {
      QDBusMessage name = QDBusMessage::createMethodCall(
          ref.service, ref.path.path(), QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("GetName"));
      name << i;
      const QDBusReply<QString> reply = bus_.call(name, QDBus::Block, 5000);
      if (!reply.isValid() || reply.value().compare(QStringLiteral("press"), Qt::CaseInsensitive) != 0) continue;
      QDBusMessage run = QDBusMessage::createMethodCall(
          ref.service, ref.path.path(), QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"));
      run << i;
      const QDBusReply<bool> done = bus_.call(run, QDBus::Block, 5000);
      return done.isValid() && done.value();
    }
    return false;
  }
  // Depth first, in tree order; only elements shown on screen and below them.
  void walk(const AtspiRef& from, int depth, QList<Node>& out) const {
    for (const AtspiRef& child : children(from)) {
      Node n = node(child, depth);
      if (!n.shown()) continue;
      out << n;
      walk(child, depth + 1, out);
    }
  }

 private:
  QDBusConnection bus_;
};

// What the walk says an element holds as its value: the number of the
// value interface, the checked or selected state of a checkable element,
// and the description, where the views put the spoken value.
QString valueText(const Node& n) {
  QStringList parts;
  if (n.value) parts << QString::number(*n.value);
  if (n.role == u"check box" || n.role == u"radio button" || n.role == u"toggle button" || n.has(kCheckable))
    parts << (n.has(kChecked) ? QStringLiteral("checked") : QStringLiteral("unchecked"));
  if (n.role == u"page tab")
    parts << (n.has(kSelected) || n.has(kChecked) ? QStringLiteral("selected") : QStringLiteral("unselected"));
  if (!n.description.isEmpty()) parts << QStringLiteral("\"") + n.description + QStringLiteral("\"");
  return parts.join(QStringLiteral(" "));
}

bool isControl(const Node& n) {
  static const QStringList roles{QStringLiteral("check box"),    QStringLiteral("push button"),
                                 QStringLiteral("spin box"),     QStringLiteral("combo box"),
                                 QStringLiteral("radio button"), QStringLiteral("toggle button"),
                                 QStringLiteral("slider"),       QStringLiteral("page tab")};
  return roles.contains(n.role);
}

// A process with its output kept, ended by SIGTERM at the end; one that
// ends on the end of its input is asked that way first, so that it removes
// its private files itself.
struct Child {
  std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
  bool endsOnEndOfInput = false;
  ~Child() {
    if (endsOnEndOfInput && process->state() != QProcess::NotRunning) {
      process->closeWriteChannel();
      process->waitForFinished(10000);
    }
    if (process->state() != QProcess::NotRunning) {
      process->terminate();
      if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(5000);
      }
    }
  }
};

struct Session {
  Child xvfb;
  Child bus;
  Child host;
  QString display;
  QString busAddress;
  std::optional<QDBusConnection> a11y;

  bool startXvfb() {
    for (int n = 300 + ::getpid() % 300; n < 700; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
          QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
        continue;
      display = QStringLiteral(":%1").arg(n);
      break;
    }
    xvfb.process->start(QStringLiteral("/usr/bin/Xvfb"),
                        {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x800x24"),
                         QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    return QTest::qWaitFor([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X") + display.mid(1)); }, 15000);
  }
  bool startBus() {
    bus.process->start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!bus.process->waitForStarted(5000)) return false;
    if (!QTest::qWaitFor([&] { return bus.process->canReadLine(); }, 10000)) return false;
    busAddress = QString::fromUtf8(bus.process->readLine()).trimmed();
    return !busAddress.isEmpty();
  }
  bool startHost(const QStringList& arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    // libxkbcommon-x11 hands strndup an unterminated name (not ours), and
    // the window's process is ended, not let to finish.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("intercept_strndup=0:detect_leaks=0"));
    host.process->setProcessEnvironment(env);
    host.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.endsOnEndOfInput = true;
    host.process->start(QStringLiteral(KESTRELLA_SETTINGS_HOST), arguments);
    return QTest::qWaitFor([&] { return host.process->canReadLine() && host.process->readLine().trimmed() == "ready"; },
                           60000);
  }
  bool connectA11y() {
    QDBusConnection session = QDBusConnection::connectToBus(busAddress, QStringLiteral("kestrella-atspi-session"));
    if (!session.isConnected()) return false;
    QDBusInterface launcher(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                            QStringLiteral("org.a11y.Bus"), session);
    const QDBusReply<QString> address = launcher.call(QStringLiteral("GetAddress"));
    if (!address.isValid()) {
      ADD_FAILURE() << "no accessibility bus: " << address.error().message().toStdString();
      return false;
    }
    a11y = QDBusConnection::connectToBus(address.value(), QStringLiteral("kestrella-atspi-a11y"));
    return a11y->isConnected();
  }
  ~Session() {
    if (a11y) QDBusConnection::disconnectFromBus(QStringLiteral("kestrella-atspi-a11y"));
    QDBusConnection::disconnectFromBus(QStringLiteral("kestrella-atspi-session"));
  }
};

void saveWalk(const QString& name, const QList<Node>& nodes) {
  QDir().mkpath(kestrella_ui::testing::shotsDir());
  QSaveFile file(kestrella_ui::testing::shotsDir() + QStringLiteral("/atspi-settings-") + name +
                 QStringLiteral(".txt"));
  if (!file.open(QIODevice::WriteOnly)) return;
  for (const Node& n : nodes) {
    file.write(QString(n.depth * 2, QLatin1Char(' ')).toUtf8());
    file.write(QStringLiteral("[%1] \"%2\" %3\n").arg(n.role, n.name, valueText(n)).toUtf8());
  }
  file.commit();
}

TEST(SettingsAccessibility, EveryControlOfEveryTabHasRoleNameAndValue) {
  qDBusRegisterMetaType<AtspiRef>();
  qDBusRegisterMetaType<QList<AtspiRef>>();
  Session s;
  ASSERT_TRUE(s.startXvfb());
  ASSERT_TRUE(s.startBus());
  ASSERT_TRUE(s.connectA11y());
  ASSERT_TRUE(s.startHost({}));
  AtspiWalker walker(*s.a11y);

  // The registry lists the applications; ours is the settings host.
  const AtspiRef registry{QStringLiteral("org.a11y.atspi.Registry"),
                          QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
  std::optional<AtspiRef> app;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const AtspiRef& ref : walker.children(registry)) {
          if (walker.property(ref, "org.a11y.atspi.Accessible", "Name").toString() == u"kestrella-ui-settings-host")
            app = ref;
        }
        return app.has_value();
      },
      20000))
      << "the settings window never reached the accessibility bus";

  const QStringList tabs{QStringLiteral("General"), QStringLiteral("Appearance"), QStringLiteral("Apps"),
                         QStringLiteral("Devices"), QStringLiteral("Advanced")};
  for (const QString& tab : tabs) {
    SCOPED_TRACE(tab.toStdString());
    QList<Node> nodes;
    walker.walk(*app, 0, nodes);
    const auto tabNode = std::find_if(nodes.cbegin(), nodes.cend(),
                                      [&](const Node& n) { return n.role == u"page tab" && n.name == tab; });
    ASSERT_NE(tabNode, nodes.cend()) << "no tab named " << tab.toStdString();
    // The tab is chosen as an assistive tool chooses it: its Press action.
    ASSERT_TRUE(walker.press(tabNode->ref)) << "the tab " << tab.toStdString() << " offers no press action";
    // The page's controls come once it is the current one.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const Node n = walker.node(tabNode->ref, 0);
          return n.has(kSelected) || n.has(kChecked);
        },
        10000))
        << "the tab never reads as selected";
    s.host.process->write("priorities\n");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return s.host.process->canReadLine() && s.host.process->readLine().trimmed() == "priorities"; }, 10000));
    QTest::qWait(300);  // the page's layout settles (nothing to wait on over the bus)
    nodes.clear();
    walker.walk(*app, 0, nodes);
    saveWalk(tab.toLower(), nodes);

    int controls = 0;
    for (const Node& n : nodes) {
      if (!isControl(n)) continue;
      ++controls;
      const std::string where = "[" + n.role.toStdString() + "] \"" + n.name.toStdString() + "\"";
      EXPECT_FALSE(n.name.trimmed().isEmpty()) << where << " has no name";
      // Desktop words, not a touch gesture.
      EXPECT_FALSE(n.description.contains(QStringLiteral("Double-tap"), Qt::CaseInsensitive) ||
                   n.description.contains(QStringLiteral("Double tap"), Qt::CaseInsensitive))
          << where << " says \"" << n.description.toStdString() << "\"";
      // A count of one is singular.
      EXPECT_FALSE(n.name.contains(QStringLiteral(" 1 apps"))) << where;
      if (n.role == u"check box") {
        // The checked state is the reader's to say: the description does
        // not say it again.
        EXPECT_FALSE(n.description.startsWith(u"On") || n.description.startsWith(u"Off"))
            << where << " says \"" << n.description.toStdString() << "\"";
      } else if (n.role == u"spin box") {
        EXPECT_TRUE(n.value.has_value()) << where << " has no number";
        EXPECT_FALSE(n.description.isEmpty()) << where << " has no spoken value";
        if (n.value) {
          EXPECT_TRUE(n.description.startsWith(QString::number(*n.value))) << where;
        }
      } else if (n.role == u"combo box") {
        EXPECT_FALSE(n.description.isEmpty()) << where << " does not say its choice";
      } else if (n.role == u"slider") {
        EXPECT_TRUE(n.value.has_value()) << where << " has no value";
      } else if (n.role == u"push button" && n.has(kCheckable)) {
        // A filter chip: its state, and "showing" or "hidden" in words.
        const QString spoken = n.has(kChecked) ? QStringLiteral("showing") : QStringLiteral("hidden");
        EXPECT_TRUE(n.description.startsWith(spoken)) << where << " says \"" << n.description.toStdString() << "\"";
      }
    }
    EXPECT_GT(controls, 0) << "no controls on the page";
    if (tab == u"Appearance") {
      // The picker says the mode it holds; its segments which is chosen.
      const auto picker =
          std::find_if(nodes.cbegin(), nodes.cend(), [](const Node& n) { return n.name == u"Appearance mode"; });
      ASSERT_NE(picker, nodes.cend());
      EXPECT_EQ(picker->description, QStringLiteral("System"));
      const auto system = std::find_if(nodes.cbegin(), nodes.cend(),
                                       [](const Node& n) { return n.role == u"page tab" && n.name == u"System"; });
      ASSERT_NE(system, nodes.cend());
      EXPECT_TRUE(system->has(kSelected) || system->has(kChecked));
    }
    if (tab == u"Devices") {
      // The Bluetooth wait (priority-based switching): a spin box with its number.
      const auto stepper =
          std::find_if(nodes.cbegin(), nodes.cend(), [](const Node& n) { return n.role == u"spin box"; });
      ASSERT_NE(stepper, nodes.cend()) << "no stepper on the Devices page";
      EXPECT_EQ(stepper->name, QStringLiteral("Bluetooth reconnection wait"));
      ASSERT_TRUE(stepper->value.has_value());
      EXPECT_EQ(stepper->description, QString::number(*stepper->value) + QStringLiteral(" s"));
    }
    if (tab == u"Advanced") {
      // The four "Clear..." buttons are named by what each does.
      for (const QString& name : {QStringLiteral("Reset App Volumes"), QStringLiteral("Clear App History"),
                                  QStringLiteral("Reset Device Settings"), QStringLiteral("Clear Known Devices")}) {
        EXPECT_EQ(std::count_if(nodes.cbegin(), nodes.cend(),
                                [&](const Node& n) { return n.role == u"push button" && n.name == name; }),
                  1)
            << name.toStdString();
      }
    }
    if (tab == u"General") {
      // The shortcut recorder says the shortcut it holds.
      const auto recorder = std::find_if(nodes.cbegin(), nodes.cend(), [](const Node& n) {
        return n.role == u"push button" && n.name.startsWith(u"Toggle Window shortcut");
      });
      ASSERT_NE(recorder, nodes.cend());
      EXPECT_TRUE(recorder->name.startsWith(u"Toggle Window shortcut, ") && recorder->name.size() > 24)
          << recorder->name.toStdString();
      const auto toggles =
          std::count_if(nodes.cbegin(), nodes.cend(), [](const Node& n) { return n.role == u"check box"; });
      EXPECT_GE(toggles, 4) << "launch at login, start minimized, the tray icon, the taskbar";
    }
  }
}

}  // namespace

namespace {

// One exchange with the host: a command line, its one answer line.
QByteArray ask(Session& s, const QByteArray& command) {
  s.host.process->write(command + "\n");
  QByteArray answer;
  (void)QTest::qWaitFor(
      [&] {
        while (s.host.process->canReadLine()) {
          const QByteArray line = s.host.process->readLine().trimmed();
          if (line.startsWith(command.left(command.indexOf(' ')))) answer = line;
        }
        return !answer.isEmpty();
      },
      10000);
  return answer;
}

// Dark on X11, where the style keeps the platform's palette unless each
// window is given the chosen one: the controls' faces are dark too.
// Dark chosen before the window opens, and chosen while it is open (its
// popups were made light then).
class SettingsAppearance : public ::testing::TestWithParam<bool> {};

TEST_P(SettingsAppearance, DarkControlsOnX11) {
  const bool whileOpen = GetParam();
  Session s;
  ASSERT_TRUE(s.startXvfb());
  ASSERT_TRUE(s.startBus());
  ASSERT_TRUE(s.startHost(whileOpen ? QStringList() : QStringList{QStringLiteral("--dark")}));
  if (whileOpen) {
    ASSERT_EQ(ask(s, "dark"), "dark");
  }
  // A control's face, left of its text; a popup opened first: the open
  // combo box's list below its button, the dialog's face left of its
  // message.
  const struct {
    int tab;
    const char* item;
    const char* popup;
    QPoint at;  // from the item's top left, or its top right
    bool fromRight;
  } cases[] = {{0, "shortcutRecorder", nullptr, {4, 12}, false},
               {3, "menu", nullptr, {4, 13}, false},
               {3, "menu", "menu", {-12, 60}, true},
               {4, "message", "resetVolumesAlert", {-8, 4}, false}};
  for (const auto& c : cases) {
    const std::string name = std::string(c.item) + (c.popup ? "-open" : "");
    SCOPED_TRACE(name);
    ASSERT_EQ(ask(s, "tab " + QByteArray::number(c.tab)), "tab " + QByteArray::number(c.tab));
    if (c.popup) {
      ASSERT_EQ(ask(s, QByteArray("open ") + c.popup), QByteArray("open ") + c.popup);
    }
    QTest::qWait(500);  // the page (and the popup) is drawn (nothing to wait on from here)
    const QList<QByteArray> where = ask(s, QByteArray("where ") + c.item).split(' ');
    ASSERT_EQ(where.size(), 5);
    const QRect rect(where[1].toInt(), where[2].toInt(), where[3].toInt(), where[4].toInt());
    ASSERT_FALSE(rect.isEmpty()) << c.item << " is not shown";
    const QByteArray shot = ask(s, QByteArray("shot x11-dark-") + QByteArray::fromStdString(name));
    const QImage picture(QString::fromUtf8(shot.mid(5)));
    ASSERT_FALSE(picture.isNull()) << shot.toStdString();
    const QPoint at = (c.fromRight ? rect.topRight() : rect.topLeft()) + c.at;
    const QColor face = picture.pixelColor(at);
    EXPECT_LT(face.lightnessF(), 0.5) << name << " is drawn light at " << at.x() << "," << at.y() << ": "
                                      << face.name().toStdString();
    if (c.popup) {
      ASSERT_EQ(ask(s, "close"), "close");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BeforeAndWhileOpen, SettingsAppearance, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WhileOpen" : "BeforeOpening";
                         });

}  // namespace

namespace {

using kestrella_ui::testing::AtspiEvent;

// The window reached as a reader and a keyboard user reach it: the host on
// Xvfb, the walker, a reader's event listener and xdotool for the keys.
struct ReaderSession {
  Session s;
  std::unique_ptr<AtspiWalker> walker;
  std::unique_ptr<kestrella_ui::testing::Atspi> reader;
  std::optional<AtspiRef> app;

  // Empty when it started; else what failed.
  std::string start() {
    qDBusRegisterMetaType<AtspiRef>();
    qDBusRegisterMetaType<QList<AtspiRef>>();
    if (!s.startXvfb()) return "no X server";
    if (!s.startBus()) return "no session bus";
    if (!s.connectA11y()) return "no accessibility bus";
    reader = std::make_unique<kestrella_ui::testing::Atspi>(s.busAddress);
    // Registered before the window starts, as a running reader is.
    if (!reader->connected() ||
        !reader->listen({QStringLiteral("object:state-changed:focused"),
                         QStringLiteral("object:state-changed:selected"),
                         QStringLiteral("object:state-changed:checked"), QStringLiteral("object:state-changed:showing"),
                         QStringLiteral("focus:")}))
      return "the reader could not listen";
    if (!s.startHost({})) return "the settings window did not start";
    walker = std::make_unique<AtspiWalker>(*s.a11y);
    const AtspiRef registry{QStringLiteral("org.a11y.atspi.Registry"),
                            QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
    const bool found = QTest::qWaitFor(
        [&] {
          for (const AtspiRef& ref : walker->children(registry)) {
            if (walker->property(ref, "org.a11y.atspi.Accessible", "Name").toString() == u"kestrella-ui-settings-host")
              app = ref;
          }
          return app.has_value();
        },
        // A sanitized program with its accessibility bridge on a loaded
        // machine can take a while to come up (20 s was seen run out).
        60000);
    return found ? std::string() : "the window never reached the accessibility bus";
  }
  QList<Node> nodes() {
    QList<Node> out;
    walker->walk(*app, 0, out);
    return out;
  }
  std::optional<Node> find(const QString& role, const QString& name) {
    for (const Node& n : nodes()) {
      if (n.role == role && n.name == name) return n;
    }
    return std::nullopt;
  }
  std::optional<Node> waitFind(const QString& role, const QString& name) {
    std::optional<Node> found;
    (void)QTest::qWaitFor([&] { return (found = find(role, name)).has_value(); }, 10000);
    return found;
  }
  bool tab(int index) {
    const QByteArray want = "tab " + QByteArray::number(index);
    if (ask(s, want) != want) return false;
    QTest::qWait(300);  // the page's layout settles (nothing to wait on over the bus)
    return true;
  }
  // The element's action of that name (case as AT-SPI spells it), run.
  bool act(const Node& n, const QString& action) {
    const int count = walker->property(n.ref, "org.a11y.atspi.Action", "NActions").toInt();
    for (int i = 0; i < count; ++i) {
      QDBusMessage name = QDBusMessage::createMethodCall(
          n.ref.service, n.ref.path.path(), QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("GetName"));
      name << i;
      const QDBusReply<QString> reply = s.a11y->call(name, QDBus::Block, 5000);
      if (!reply.isValid() || reply.value().compare(action, Qt::CaseInsensitive) != 0) continue;
      QDBusMessage run = QDBusMessage::createMethodCall(
          n.ref.service, n.ref.path.path(), QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"));
      run << i;
      const QDBusReply<bool> done = s.a11y->call(run, QDBus::Block, 5000);
      return done.isValid() && done.value();
    }
    return false;
  }
  bool key(const QString& keys) {
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), s.display);
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
    return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
  }
  // What the walk shows, one element a line, for a failure's message.
  std::string tree() {
    std::string out;
    for (const Node& n : nodes()) {
      out += std::string(static_cast<std::size_t>(n.depth) * 2, ' ') + "[" + n.role.toStdString() + "] \"" +
             n.name.toStdString() + "\" " + (n.has(kFocused) ? "focused " : "") +
             (n.has(kSelected) ? "selected " : "") + n.description.toStdString() + "\n";
    }
    return out;
  }
  // The names of the elements the reader was told took the focus, in order.
  QStringList focusedNames(std::chrono::milliseconds settle = std::chrono::milliseconds(300)) {
    QStringList names;
    for (const AtspiEvent& e : reader->takeEvents(settle)) {
      if (e.kind != u"object:state-changed:focused" || e.detail1 != 1) continue;
      const Node n = walker->node({e.source.service, QDBusObjectPath(e.source.path)}, 0);
      names << n.name;
    }
    return names;
  }
  // The innermost element that reads focused (a focused dialog holds its
  // focused button), if any.
  std::optional<Node> focused() {
    std::optional<Node> found;
    for (const Node& n : nodes()) {
      if (n.has(kFocused)) found = n;
    }
    return found;
  }
};

#define START_READER(r) \
  ReaderSession r;      \
  if (const std::string why = r.start(); !why.empty()) GTEST_FAIL() << why

// Voice control and switch access work a check box through its actions: each
// toggles it by the same path as a click, so the stored preference changes.
TEST(SettingsCheckBoxActions, ToggleAndPressChangeTheStoredPreference) {
  START_READER(r);
  const struct {
    int tab;
    const char* name;
  } cases[] = {{0, "Launch at login"},
               {0, "Start minimized"},
               {0, "Show tray icon"},
               {0, "Show in taskbar"},
               {1, "Show Previously Played"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.tab(c.tab));
    const auto box = r.waitFind(QStringLiteral("check box"), QString::fromLatin1(c.name));
    ASSERT_TRUE(box) << "no check box named " << c.name;
    const bool wasChecked = box->has(kChecked);
    const QByteArray before = ask(r.s, "prefs");
    for (const char* action : {"Toggle", "Press"}) {
      SCOPED_TRACE(action);
      const bool want = std::string(action) == "Toggle" ? !wasChecked : wasChecked;
      ASSERT_TRUE(r.act(*box, QString::fromLatin1(action))) << "no " << action << " action";
      EXPECT_TRUE(QTest::qWaitFor([&] { return r.walker->node(box->ref, 0).has(kChecked) == want; }, 10000))
          << "still " << (want ? "unchecked" : "checked");
      const QByteArray after = ask(r.s, "prefs");
      if (want != wasChecked) {
        EXPECT_NE(after, before) << "the preference did not change: " << after.toStdString();
      }
    }
  }
}

// While a combo box's list is open, a reader hears each option as the arrow
// keys move through it: the highlighted option is reported focused (and
// reads selected). A combo box that takes no typing is not editable.
TEST(SettingsComboLists, AReaderHearsEachOptionAsTheArrowsMove) {
  START_READER(r);
  for (const char* name : {"Switching strategy", "Sample rate"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.tab(3));
    const auto combo = r.waitFind(QStringLiteral("combo box"), QString::fromLatin1(name));
    ASSERT_TRUE(combo) << "no combo box named " << name;
    // Not editable, nor anything in it.
    EXPECT_FALSE(combo->has(kEditable)) << "the combo box reads editable";
    {
      QList<Node> inside;
      r.walker->walk(combo->ref, 0, inside);
      for (const Node& n : inside) {
        EXPECT_FALSE(n.has(kEditable)) << "[" << n.role.toStdString() << "] in the combo box reads editable";
      }
    }
    ASSERT_TRUE(r.act(*combo, QStringLiteral("SetFocus")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.walker->node(combo->ref, 0).has(kFocused); }, 10000))
        << "the combo box never took the focus";
    (void)r.focusedNames();
    ASSERT_TRUE(r.key(QStringLiteral("alt+Down")));
    // The options, in order, once the list shows.
    QStringList options;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          options.clear();
          for (const Node& n : r.nodes()) {
            if (n.role == u"menu item") options << n.name;
          }
          return options.size() >= 2;
        },
        10000))
        << "the list did not open";
    QStringList heard = r.focusedNames(std::chrono::milliseconds(800));
    heard.removeAll(QString::fromLatin1(name));
    ASSERT_FALSE(heard.isEmpty()) << "nothing said as the list opened\n" << r.tree();
    const qsizetype first = options.indexOf(heard.first());
    ASSERT_GE(first, 0) << heard.first().toStdString() << " is no option";
    // Down to the end, Up back by one.
    for (qsizetype i = first + 1; i < options.size(); ++i) {
      ASSERT_TRUE(r.key(QStringLiteral("Down")));
      heard << r.focusedNames();
    }
    QStringList expected = options.mid(first);
    if (options.size() - first >= 2) {
      ASSERT_TRUE(r.key(QStringLiteral("Up")));
      heard << r.focusedNames();
      expected << options.at(options.size() - 2);
    }
    heard.removeAll(QString::fromLatin1(name));
    EXPECT_EQ(heard, expected) << "heard: " << heard.join(QStringLiteral(" | ")).toStdString()
                               << "\noptions: " << options.join(QStringLiteral(" | ")).toStdString();
    // The highlighted option reads focused and selected.
    const auto option = r.find(QStringLiteral("menu item"), expected.last());
    ASSERT_TRUE(option) << "the list is not in the tree";
    EXPECT_TRUE(option->has(kFocused)) << "not focused";
    EXPECT_TRUE(option->has(kSelected)) << "not selected";
    ASSERT_TRUE(r.key(QStringLiteral("Escape")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !r.find(QStringLiteral("menu item"), expected.last()).has_value(); }, 10000));
  }
}

// A confirmation takes the focus as it opens, says its explanation as its
// description, and Return presses the button with the focus.
TEST(SettingsConfirmations, TakeTheFocusSayTheirExplanationAndReturnPresses) {
  START_READER(r);
  ASSERT_TRUE(r.tab(4));
  const QString opener = QStringLiteral("Reset App Volumes");
  const auto button = r.waitFind(QStringLiteral("push button"), opener);
  ASSERT_TRUE(button) << "the button is not named by what it does";
  ASSERT_TRUE(r.act(*button, QStringLiteral("SetFocus")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.walker->node(button->ref, 0).has(kFocused); }, 10000));
  (void)r.focusedNames();

  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "Reset" : "Cancel");
    ASSERT_TRUE(r.key(QStringLiteral("space")));
    const auto dialog = r.waitFind(QStringLiteral("dialog"), QStringLiteral("Reset App Volumes?"));
    ASSERT_TRUE(dialog) << "no dialog in the tree\n" << r.tree();
    EXPECT_EQ(dialog->description, QStringLiteral("This will reset all apps to 100% volume and unmute them."));
    // The focus is in the dialog at once, on its "Cancel".
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto f = r.focused();
          return f && f->name == u"Cancel";
        },
        10000))
        << "the focus is on " << (r.focused() ? r.focused()->name.toStdString() : std::string("nothing")) << "\n"
        << r.tree();
    EXPECT_TRUE(r.focusedNames().contains(QStringLiteral("Cancel")));
    if (confirm) {
      ASSERT_TRUE(r.key(QStringLiteral("Tab")));
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            const auto f = r.focused();
            return f && f->name == u"Reset";
          },
          10000));
    }
    ASSERT_TRUE(r.key(confirm ? QStringLiteral("KP_Enter") : QStringLiteral("Return")));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !r.find(QStringLiteral("dialog"), QStringLiteral("Reset App Volumes?")); }, 10000))
        << "the dialog stays open";
    if (confirm) {
      // The reset was asked for: with no daemon, it fails and says so.
      EXPECT_TRUE(QTest::qWaitFor([&] { return ask(r.s, "where errorLine") != "where 0 0 0 0"; }, 30000))
          << "Return did not press \"Reset\"";
    } else {
      // Back on the button that asked.
      EXPECT_TRUE(QTest::qWaitFor([&] { return r.walker->node(button->ref, 0).has(kFocused); }, 10000));
    }
  }
}

// Ctrl+Tab moves to the next page, and a reader is told of its tab once:
// one element takes the focus, once, and says it is the chosen tab. So do
// the arrows on the bar and a reader's press on a tab.
TEST(SettingsPageKeys, CtrlTabTellsTheNewPageTabOnce) {
  START_READER(r);
  const auto general = r.waitFind(QStringLiteral("page tab"), QStringLiteral("General"));
  ASSERT_TRUE(general);
  // Tab: the first stop is the current tab.
  ASSERT_TRUE(r.key(QStringLiteral("Tab")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.walker->node(general->ref, 0).has(kFocused); }, 10000)) << r.tree();
  // Ctrl+Tab, the arrow on the bar, and a reader's press on another tab.
  const struct {
    const char* keys;
    QString next;
  } steps[] = {{"ctrl+Tab", QStringLiteral("Appearance")},
               {"ctrl+Tab", QStringLiteral("Apps")},
               {"Right", QStringLiteral("Devices")},
               {nullptr, QStringLiteral("Advanced")}};
  for (const auto& [keys, next] : steps) {
    SCOPED_TRACE(next.toStdString());
    (void)r.reader->takeEvents(std::chrono::milliseconds(500));
    if (keys != nullptr) {
      ASSERT_TRUE(r.key(QString::fromLatin1(keys)));
    } else {
      const auto tab = r.find(QStringLiteral("page tab"), next);
      ASSERT_TRUE(tab);
      ASSERT_TRUE(r.walker->press(tab->ref));
    }
    QStringList told;
    for (const AtspiEvent& e : r.reader->takeEvents(std::chrono::milliseconds(1500))) {
      if (e.detail1 != 1 && e.kind != u"focus:") continue;
      const Node n = r.walker->node({e.source.service, QDBusObjectPath(e.source.path)}, 0);
      if (n.role != u"page tab") continue;
      told << e.kind + QStringLiteral(" ") + n.name;
    }
    const qsizetype focusEvents = told.count(QStringLiteral("object:state-changed:focused ") + next);
    EXPECT_EQ(focusEvents, 1) << told.join(QStringLiteral(" | ")).toStdString();
    const auto tab = r.find(QStringLiteral("page tab"), next);
    ASSERT_TRUE(tab);
    EXPECT_TRUE(tab->has(kFocused));
    EXPECT_TRUE(tab->has(kChecked) || tab->has(kSelected));
  }
}

// The Apps page's row menu: the arrows stop on the items a row shows, and
// a reader hears each of them, never an item it cannot see.
TEST(SettingsAppsMenu, TheArrowsStopOnlyOnShownItems) {
  START_READER(r);
  ASSERT_TRUE(r.tab(2));
  std::optional<Node> button;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const Node& n : r.nodes()) {
          if (n.name == u"More options for Music") button = n;
        }
        return button.has_value();
      },
      10000))
      << r.tree();
  ASSERT_TRUE(r.act(*button, QStringLiteral("SetFocus")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.walker->node(button->ref, 0).has(kFocused); }, 10000));
  (void)r.focusedNames();
  ASSERT_TRUE(r.key(QStringLiteral("Return")));
  ASSERT_TRUE(r.waitFind(QStringLiteral("menu item"), QStringLiteral("Remove"))) << r.tree();
  (void)r.focusedNames();
  QStringList heard;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.key(QStringLiteral("Down")));
    heard << r.focusedNames();
  }
  EXPECT_EQ(heard, (QStringList{"Pin", "Ignore", "Remove"})) << heard.join(QStringLiteral(" | ")).toStdString();
  ASSERT_TRUE(r.key(QStringLiteral("Escape")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return r.walker->node(button->ref, 0).has(kFocused); }, 10000))
      << "the focus is not back on the row's button";
}

// A sample rate that cannot be set is told to a reader where it was chosen:
// an alert under the menu shows, saying why.
TEST(SettingsSampleRate, ARefusalIsAnAlertAReaderIsToldOf) {
  START_READER(r);
  ASSERT_TRUE(r.tab(3));
  const auto combo = r.waitFind(QStringLiteral("combo box"), QStringLiteral("Sample rate"));
  ASSERT_TRUE(combo);
  ASSERT_TRUE(r.act(*combo, QStringLiteral("SetFocus")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.walker->node(combo->ref, 0).has(kFocused); }, 10000));
  (void)r.reader->takeEvents(std::chrono::milliseconds(300));
  // The list opens on the current choice; Down to a fixed rate.
  ASSERT_TRUE(r.key(QStringLiteral("alt+Down")));
  ASSERT_TRUE(r.waitFind(QStringLiteral("menu item"), QStringLiteral("192 kHz"))) << r.tree();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.key(QStringLiteral("Down")));
  ASSERT_TRUE(r.key(QStringLiteral("Return")));
  // With no daemon behind the window, the change fails and says so.
  std::optional<Node> alert;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const AtspiEvent& e : r.reader->takeEvents(std::chrono::milliseconds(100))) {
          if (e.kind != u"object:state-changed:showing" || e.detail1 != 1) continue;
          const AtspiRef ref{e.source.service, QDBusObjectPath(e.source.path)};
          // ATSPI_ROLE_ALERT, which a reader speaks as it shows.
          if (r.walker->callAccessible<uint>(ref, "GetRole") == 2u) alert = r.walker->node(ref, 0);
        }
        return alert.has_value();
      },
      20000))
      << "no alert was shown\n"
      << r.tree();
  EXPECT_TRUE(alert->name.startsWith(QStringLiteral("Failed to set "))) << alert->name.toStdString();
  EXPECT_TRUE(alert->name.contains(QStringLiteral("Not connected to daemon"))) << alert->name.toStdString();
}

}  // namespace
