/*
 * Loads one diagnostics report from disk and lays it out as label, value and tone maps that a view
 * can draw without further formatting. Control runs one way: a path change calls reload(), which
 * reads and decodes the file into either data_ or loadError_, then rebuild() derives the row lists
 * in cache_ from data_, and only then does reportChanged go out. Simple getters work straight from
 * data_, while the lists come from cache_, so the two must be refreshed together. Which sections
 * are open is kept apart from the report and survives a reload.
 */
#include "diagnostics_report_model.hpp"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"
#include "kestrella_ui/state/component_versions.hpp"

namespace kestrella_ui {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QVariantMap row(const QString& label, const QString& value, const char* tone = "primary") {
  return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("tone"), tone}};
}

// The same bool picks both the word and the tone, so the two can't disagree. Passing one tone
// twice gives a plain yes/no row without a status colour.
QVariantMap flag(const QString& label, bool on, const char* yes, const char* no, const char* onTone,
                 const char* offTone) {
  return row(label, QString::fromUtf8(on ? yes : no), on ? onTone : offTone);
}

QString plain(std::uint64_t value) { return QString::number(value); }
QString plain(std::int64_t value) { return QString::number(value); }

// Digits are grouped by the default locale, so 1234567 reads 1,234,567 under US English. The cast
// settles which toString overload is used, whatever type std::uint64_t is on the platform.
QString grouped(std::uint64_t value) {
  const QString out = QLocale().toString(static_cast<qulonglong>(value));
  return out.isEmpty() ? plain(value) : out;
}

}  // namespace

DiagnosticsReportModel::DiagnosticsReportModel(QObject* parent) : QObject(parent) {}

void DiagnosticsReportModel::setPath(const QString& path) {
  if (path == path_) return;
  path_ = path;
  // Sent before the load, so a listener that reads the report here still sees the previous one;
  // the new result is announced by reportChanged.
  emit pathChanged();
  reload();
}

void DiagnosticsReportModel::reload() {
  // Without a path there is nothing to read: the current state stays and no signal is sent.
  if (path_.isEmpty()) return;
  // Collects the message from either step, reading or decoding, so that both kinds of failure end
  // in the single branch below.
  std::optional<QString> failure;
  QByteArray bytes;
  if (auto read = readReportFile(path_)) {
    bytes = std::move(*read);
  } else {
    failure = read.error();
  }
  if (!failure) {
    // The view borrows the buffer in bytes, which has to stay alive and unchanged during the
    // decode. The size is passed explicitly, so a zero byte in the file doesn't cut the text
    // short.
    auto decoded = decodeDiagnostics(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (decoded) {
      data_ = std::move(*decoded);
      loadError_.clear();
    } else {
      failure = QStringLiteral("The data couldn’t be read because it isn’t in the correct format: ") +
                text(decoded.error().to_string());
    }
  }
  if (failure) {
    loadError_ = *failure;
    // Dropping the old report matters because phase() looks at data_ first: a leftover one would
    // still count as loaded and hide the error.
    data_.reset();
  }
  // Runs after a failure too, since that is what empties the rows of the earlier report. It must
  // come before the signal, because bindings read cache_ as soon as they are notified.
  rebuild();
  emit reportChanged();
}

QString DiagnosticsReportModel::phase() const {
  if (data_) return QStringLiteral("loaded");
  if (!loadError_.isEmpty()) return QStringLiteral("failed");
  return QStringLiteral("loading");
}

QString DiagnosticsReportModel::version() const { return data_ ? text(data_->version) : QString(); }
QString DiagnosticsReportModel::buildHash() const { return data_ ? text(data_->buildHash) : QString(); }

QString DiagnosticsReportModel::collectedText() const {
  return data_ ? collectionTimeText(text(data_->timestamp)) : QString();
}

// A build marked "dev" on either side never counts as a mismatch, as it names no particular build
// to compare.
bool DiagnosticsReportModel::showBuildMismatch() const {
  if (!data_) return false;
  const QString own = ownBuildId_.value_or(ComponentBuildInfo::forUI().buildSha);
  const QString hash = text(data_->buildHash);
  return hash != QLatin1String("dev") && own != QLatin1String("dev") && hash != own;
}

QString DiagnosticsReportModel::logsBadge() const {
  // hasLogs() also checks that data_ is set, which makes the dereference valid.
  return hasLogs() ? QString::number(data_->logs.totalLines()) : QString();
}

QStringList DiagnosticsReportModel::collectionErrors() const {
  QStringList out;
  if (data_) {
    for (const auto& e : data_->logs.collectionErrors) out << text(e);
  }
  return out;
}

QVariantMap DiagnosticsReportModel::expanded() const {
  QVariantMap out;
  // The map always holds these five keys, closed ones as false. Any other key given to
  // setExpanded() is stored but doesn't show up here.
  for (const char* key : {"issues", "system", "daemon", "driver", "logs"})
    out.insert(QString::fromUtf8(key), expanded_.contains(QString::fromUtf8(key)));
  return out;
}

void DiagnosticsReportModel::setExpanded(const QString& key, bool open) {
  // Asking for the state a section already has sends no signal, so bindings aren't evaluated again
  // for nothing.
  if (expanded_.contains(key) == open) return;
  if (open)
    expanded_.insert(key);
  else
    expanded_.remove(key);
  emit expandedChanged();
}

QString DiagnosticsReportModel::collectionTimeText(const QString& timestamp) {
  static const QRegularExpression pattern(
      QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d+)(Z|[+-]\\d{2}:\\d{2})$"));
  const auto match = pattern.match(timestamp);
  if (!match.hasMatch()) return timestamp;
  const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  // Brings the fraction to exactly three digits, as milliseconds: "5" becomes "500" and "123456"
  // is cut to "123".
  const QString fraction = (match.captured(7) + QStringLiteral("00")).left(3);
  const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), fraction.toInt());
  // The pattern checks only the digit count, so a date such as 2024-02-30 or an hour of 25 gets
  // this far and is returned as it stands.
  if (!date.isValid() || !time.isValid()) return timestamp;
  int offset = 0;
  const QString zone = match.captured(8);
  if (zone != QLatin1String("Z")) {
    const int hours = zone.mid(1, 2).toInt();
    const int minutes = zone.mid(4, 2).toInt();
    if (hours > 23 || minutes > 59) return timestamp;
    // Seconds east of UTC, negative to the west: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
  }
  // Converted to the reader's time zone, so the day shown can differ from the one in the stamp.
  const QDateTime moment = QDateTime(date, time, QTimeZone(offset)).toLocalTime();
  const QLocale locale;
  return locale.toString(moment.date(), QStringLiteral("MMMM d, yyyy")) + QStringLiteral(" at ") +
         locale.toString(moment.time(), QLocale::ShortFormat);
}

void DiagnosticsReportModel::rebuild() {
  // Cleared before the check, so that without a report every list is empty and sections absent
  // from a new report keep no old rows.
  cache_ = {};
  if (!data_) return;
  const auto& d = *data_;

  for (const auto& issue : d.issues) {
    // An absent suggestion and an empty one both give empty text; hasSuggestion tells them apart.
    cache_.issues.append(QVariantMap{{QStringLiteral("severity"), text(std::string(rawValue(issue.severity)))},
                                     {QStringLiteral("code"), text(issue.code)},
                                     {QStringLiteral("component"), text(issue.component)},
                                     {QStringLiteral("message"), text(issue.message)},
                                     {QStringLiteral("suggestion"), text(issue.suggestion.value_or(""))},
                                     {QStringLiteral("hasSuggestion"), issue.suggestion.has_value()}});
  }

  const auto& s = d.system;
  cache_.systemRows = {
      row(QStringLiteral("macOS Version"), text(s.macosVersion)),
      flag(QStringLiteral("Kestrella Device"), s.kestrellaDeviceExists, "Installed", "Not Installed", "green", "red"),
      flag(QStringLiteral("Is Default Output"), s.kestrellaIsDefault, "Yes", "No", "green", "orange")};
  if (s.currentDefaultDevice)
    cache_.systemRows.append(row(QStringLiteral("Default Device"), text(*s.currentDefaultDevice)));
  for (const auto& device : s.outputDevices) {
    cache_.outputDevices.append(QVariantMap{{QStringLiteral("uid"), text(device.uid)},
                                            {QStringLiteral("name"), text(device.name)},
                                            {QStringLiteral("isDefault"), device.isDefault},
                                            {QStringLiteral("isKestrella"), device.isKestrella}});
  }

  // Ring buffer rows are nested in here because that data belongs to the daemon part; without a
  // daemon all three lists stay empty.
  if (d.daemon) {
    const auto& m = *d.daemon;
    cache_.daemonRows = {
        flag(QStringLiteral("Status"), m.running, "Running", "Not Running", "green", "red"),
        row(QStringLiteral("PID"), QString::number(m.pid)),
        row(QStringLiteral("Version"), text(m.version)),
        row(QStringLiteral("Uptime"), text(m.formattedUptime())),
        flag(QStringLiteral("Driver Connected"), m.driverConnected, "Yes", "No", "green", "red"),
        row(QStringLiteral("Output Device"), m.outputDevice ? text(*m.outputDevice) : QStringLiteral("None")),
        flag(QStringLiteral("Audio Output"), m.audioOutputActive, "Active", "Inactive", "green", "secondary"),
        flag(QStringLiteral("Auto-Manage Device"), m.autoManageOutputDevice, "Enabled", "Disabled", "primary",
             "primary")};
    cache_.daemonCountRows = {row(QStringLiteral("Apps Tracked"), plain(m.appCount)),
                              row(QStringLiteral("Streams Registered"), plain(m.streamsRegistered)),
                              row(QStringLiteral("Actively Playing"), plain(m.activelyPlaying))};
    if (m.broadcastLagEvents > 0)
      cache_.daemonCountRows.append(row(QStringLiteral("Broadcast Lag Events"), plain(m.broadcastLagEvents), "orange"));
    if (m.ringBuffer) {
      const auto& r = *m.ringBuffer;
      cache_.ringRows = {flag(QStringLiteral("Session Valid"), r.sessionValid, "Yes", "No", "green", "red"),
                         row(QStringLiteral("Available Samples"), plain(r.availableSamples)),
                         row(QStringLiteral("Total Written"), grouped(r.totalWritten)),
                         row(QStringLiteral("Total Read"), grouped(r.totalRead))};
      // One non-zero count is enough to show both, so 3 overruns and no underruns read "3 / 0".
      if (r.overruns != 0 || r.underruns != 0) {
        cache_.ringRows.append(row(QStringLiteral("Overruns/Underruns"),
                                   plain(r.overruns) + QStringLiteral(" / ") + plain(r.underruns), "orange"));
      }
    }
  }

  if (d.driver) {
    const auto& v = *d.driver;
    const auto& c = v.counters;
    cache_.driverRows = {
        flag(QStringLiteral("Connected"), v.connected, "Yes", "No", "green", "red"),
        flag(QStringLiteral("I/O Running"), v.ioRunning, "Yes", "No", "green", "secondary"),
        row(QStringLiteral("Active Clients"), plain(v.ioClientCount)),
        row(QStringLiteral("Output Device"), v.outputDevice ? text(*v.outputDevice) : QStringLiteral("None")),
        row(QStringLiteral("Master Volume"), QString::asprintf("%.0f%%", static_cast<double>(v.masterVolume) * 100.0)),
        flag(QStringLiteral("Master Mute"), v.masterMute, "Yes", "No", "primary", "primary")};
    cache_.counterRows = {
        row(QStringLiteral("I/O Start/Stop"), plain(c.ioStartCount) + QStringLiteral(" / ") + plain(c.ioStopCount)),
        row(QStringLiteral("Ring Writes"), grouped(c.ringWriteCount)),
        row(QStringLiteral("IPC Messages"), QStringLiteral("sent: ") + plain(c.ipcMessagesSent) +
                                                QStringLiteral(", recv: ") + plain(c.ipcMessagesReceived))};
    if (c.ipcSendFailures > 0)
      cache_.counterRows.append(row(QStringLiteral("IPC Failures"), plain(c.ipcSendFailures), "orange"));
  }

  for (const auto& excerpt : d.logs.excerpts()) {
    // An excerpt without lines gets no entry, so no bare title is drawn.
    if (excerpt.lines->empty()) continue;
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(excerpt.lines->size()));
    for (const auto& line : *excerpt.lines) lines << text(line);
    cache_.logs.append(QVariantMap{{QStringLiteral("title"), QString::fromUtf8(excerpt.title)},
                                   {QStringLiteral("countText"), QStringLiteral("%1 lines").arg(lines.size())},
                                   {QStringLiteral("lines"), lines}});
  }
}

}  // namespace kestrella_ui
