#pragma once
// What the report pane shows of one stored report: the file read and
// decoded on the main thread, laid out as rows the view draws as they come
// (label, value, tone), plus the page's own state (which sections are
// open). A failed load keeps only its message; a successful one clears it.
// Nothing here writes the report.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

#include "kestrella_ui/diagnostics/diagnostics_data.hpp"

namespace kestrella_ui {

class DiagnosticsReportModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
  // "loading", "loaded" or "failed".
  Q_PROPERTY(QString phase READ phase NOTIFY reportChanged)
  Q_PROPERTY(QString loadError READ loadError NOTIFY reportChanged)
  Q_PROPERTY(QString version READ version NOTIFY reportChanged)
  Q_PROPERTY(QString collectedText READ collectedText NOTIFY reportChanged)
  Q_PROPERTY(bool showBuildMismatch READ showBuildMismatch NOTIFY reportChanged)
  Q_PROPERTY(QString buildHash READ buildHash NOTIFY reportChanged)
  Q_PROPERTY(QVariantList issues READ issues NOTIFY reportChanged)
  Q_PROPERTY(QVariantList systemRows READ systemRows NOTIFY reportChanged)
  Q_PROPERTY(QVariantList outputDevices READ outputDevices NOTIFY reportChanged)
  Q_PROPERTY(bool hasDaemon READ hasDaemon NOTIFY reportChanged)
  Q_PROPERTY(QVariantList daemonRows READ daemonRows NOTIFY reportChanged)
  Q_PROPERTY(QVariantList daemonCountRows READ daemonCountRows NOTIFY reportChanged)
  Q_PROPERTY(QVariantList ringRows READ ringRows NOTIFY reportChanged)
  Q_PROPERTY(bool hasDriver READ hasDriver NOTIFY reportChanged)
  Q_PROPERTY(QVariantList driverRows READ driverRows NOTIFY reportChanged)
  Q_PROPERTY(QVariantList counterRows READ counterRows NOTIFY reportChanged)
  Q_PROPERTY(bool hasLogs READ hasLogs NOTIFY reportChanged)
  Q_PROPERTY(QString logsBadge READ logsBadge NOTIFY reportChanged)
  Q_PROPERTY(QVariantList logs READ logs NOTIFY reportChanged)
  Q_PROPERTY(QStringList collectionErrors READ collectionErrors NOTIFY reportChanged)
  // Section key -> open ("issues", "system", "daemon", "driver", "logs").
  Q_PROPERTY(QVariantMap expanded READ expanded NOTIFY expandedChanged)
  // The same, one flag per section.
  Q_PROPERTY(bool issuesOpen READ issuesOpen NOTIFY expandedChanged)
  Q_PROPERTY(bool systemOpen READ systemOpen NOTIFY expandedChanged)
  Q_PROPERTY(bool daemonOpen READ daemonOpen NOTIFY expandedChanged)
  Q_PROPERTY(bool driverOpen READ driverOpen NOTIFY expandedChanged)
  Q_PROPERTY(bool logsOpen READ logsOpen NOTIFY expandedChanged)

 public:
  explicit DiagnosticsReportModel(QObject* parent = nullptr);

  // The interface's own build identifier ("dev" for a development build);
  // the running interface's unless set (tests).
  void setOwnBuildId(QString buildId) { ownBuildId_ = std::move(buildId); }

  const QString& path() const { return path_; }
  // A new path loads at once (also the same path again, through reload()).
  void setPath(const QString& path);
  Q_INVOKABLE void reload();

  QString phase() const;
  const QString& loadError() const { return loadError_; }
  const std::optional<DiagnosticsData>& data() const { return data_; }
  QString version() const;
  QString collectedText() const;
  bool showBuildMismatch() const;
  QString buildHash() const;
  const QVariantList& issues() const { return cache_.issues; }
  const QVariantList& systemRows() const { return cache_.systemRows; }
  const QVariantList& outputDevices() const { return cache_.outputDevices; }
  bool hasDaemon() const { return data_ && data_->daemon; }
  const QVariantList& daemonRows() const { return cache_.daemonRows; }
  const QVariantList& daemonCountRows() const { return cache_.daemonCountRows; }
  const QVariantList& ringRows() const { return cache_.ringRows; }
  bool hasDriver() const { return data_ && data_->driver; }
  const QVariantList& driverRows() const { return cache_.driverRows; }
  const QVariantList& counterRows() const { return cache_.counterRows; }
  bool hasLogs() const { return data_ && data_->logs.hasLogs(); }
  QString logsBadge() const;
  const QVariantList& logs() const { return cache_.logs; }
  QStringList collectionErrors() const;
  QVariantMap expanded() const;
  bool issuesOpen() const { return expanded_.contains(QStringLiteral("issues")); }
  bool systemOpen() const { return expanded_.contains(QStringLiteral("system")); }
  bool daemonOpen() const { return expanded_.contains(QStringLiteral("daemon")); }
  bool driverOpen() const { return expanded_.contains(QStringLiteral("driver")); }
  bool logsOpen() const { return expanded_.contains(QStringLiteral("logs")); }
  Q_INVOKABLE void setExpanded(const QString& key, bool open);

  // The collection time: the date, " at " and the time when the stamp is an
  // internet date-time with fractional seconds (any number of digits) and a
  // zone, else the text as it stands.
  static QString collectionTimeText(const QString& timestamp);

 signals:
  void pathChanged();
  void reportChanged();
  void expandedChanged();

 private:
  void rebuild();

  struct Cache {
    QVariantList issues, systemRows, outputDevices, daemonRows, daemonCountRows, ringRows, driverRows, counterRows,
        logs;
  };
  Cache cache_;
  QString path_;
  bool loading_ = false;
  std::optional<DiagnosticsData> data_;
  QString loadError_;
  QSet<QString> expanded_{QStringLiteral("issues"), QStringLiteral("system"), QStringLiteral("daemon"),
                          QStringLiteral("driver")};
  std::optional<QString> ownBuildId_;
};

}  // namespace kestrella_ui
