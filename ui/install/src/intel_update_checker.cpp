/*
 * Fetches a small JSON release document, compares its version with that of the running bundle and
 * publishes the outcome as a state with a change signal. checkForUpdates() drives this: it checks
 * the address, downloads under a size cap and a deadline, decodes the body and ends in an error,
 * "up to date" or "update available" state. The running version comes from the Info.plist found by
 * walking up from the executable. Free functions handle version comparison, bundle lookup and the
 * check for a Homebrew installation.
 */
#include "kestrella_ui/install/intel_update_checker.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <QCoroNetworkReply>

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kestrella_ui/client/logging.hpp"
#include "platform/paths.h"
#include "plist_tool/plist.hpp"

#ifndef KESTRELLA_RELEASE_URL
#error "KESTRELLA_RELEASE_URL is set by the build"
#endif

namespace kestrella_ui {

namespace {

// An Info.plist is small; a larger file is not read at all.
constexpr qint64 MAX_INFO_PLIST_BYTES = 1 << 20;

// The release document is a few hundred bytes; a larger answer is no
// release document and is not read to its end.
constexpr qint64 MAX_RELEASE_DOCUMENT_BYTES = 1 << 20;

// The whole fetch, from the request to the body's end.
constexpr std::chrono::milliseconds DEFAULT_TRANSFER_TIMEOUT{30'000};

bool loopbackHost(const QString& host) {
  // QUrl::host() gives an IPv6 address without its brackets, hence the bare "::1".
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

struct LatestVersionInfo {
  QString version;
  QUrl urlArm64;
  QUrl urlX8664;
};

std::expected<QUrl, QString> decodeUrl(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined()) return std::unexpected(QStringLiteral("key \"%1\" not found").arg(QLatin1String(key)));
  if (!value.isString()) {
    return std::unexpected(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key)));
  }
  const QUrl url(value.toString(), QUrl::StrictMode);
  if (value.toString().isEmpty() || !url.isValid()) {
    return std::unexpected(QStringLiteral("\"%1\" is not a valid URL: %2").arg(QLatin1String(key), value.toString()));
  }
  // The download link is handed to the desktop's opener: only a web page
  // of the maker's, never a file, a program or another scheme's handler.
  if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    return std::unexpected(
        QStringLiteral("\"%1\" is not an https address: %2").arg(QLatin1String(key), value.toString()));
  }
  return url;
}

// All three keys must be present and well formed. The first fault found ends the decoding, and its
// text goes to the log through the caller.
std::expected<LatestVersionInfo, QString> decodeLatestVersionInfo(const QByteArray& body) {
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    return std::unexpected(QStringLiteral("the data is not valid JSON: ") + parseError.errorString());
  }
  if (!document.isObject()) return std::unexpected(QStringLiteral("the document is not a JSON object"));
  const QJsonObject object = document.object();
  const QJsonValue version = object.value(QLatin1String("version"));
  if (version.isUndefined()) return std::unexpected(QStringLiteral("key \"version\" not found"));
  if (!version.isString()) return std::unexpected(QStringLiteral("\"version\" is not a string"));
  auto arm = decodeUrl(object, "url_arm64");
  if (!arm) return std::unexpected(arm.error());
  auto x86 = decodeUrl(object, "url_x86_64");
  if (!x86) return std::unexpected(x86.error());
  return LatestVersionInfo{version.toString(), *arm, *x86};
}

// The pieces of a version that convert, in order.
std::vector<std::int64_t> versionPieces(const QString& text) {
  // A piece that is not a whole number is left out and does not count as 0: "1.2.x" gives {1, 2}.
  std::vector<std::int64_t> out;
  for (const QString& piece : text.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    const std::string s = piece.toStdString();
    std::size_t start = 0;
    // Reading s[0] is valid because empty pieces were skipped by the split. A lone sign has no
    // digits and is passed over next.
    if (s[0] == '+' || s[0] == '-') start = 1;
    if (start == s.size()) continue;
    bool digits = true;
    for (std::size_t i = start; i < s.size(); ++i) digits = digits && s[i] >= '0' && s[i] <= '9';
    if (!digits) continue;
    // from_chars takes "-" but not "+"; the value after a "+" is the same.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, s.data() + s.size(), value);
    // A number too large for 64 bits ends in an error here and is left out like any other piece
    // that does not convert.
    if (error != std::errc() || end != s.data() + s.size()) continue;
    out.push_back(value);
  }
  return out;
}

}  // namespace

// Looks under the default Homebrew prefixes of Apple silicon and Intel Macs. lstat() does not
// follow links, so an entry that is itself a link counts even if its target is gone.
bool isHomebrewInstallation() {
  for (const char* path : {"/opt/homebrew/Caskroom/kestrella", "/usr/local/Caskroom/kestrella"}) {
    struct stat st {};
    if (::lstat(platform::map_path(path).c_str(), &st) == 0) return true;
  }
  return false;
}

// Compares piece by piece as numbers, with missing pieces as 0: "1.10" is newer than "1.9" because
// 10 > 9, while "1.2" and "1.2.0" are equal and give false.
bool isNewerVersion(const QString& release, const QString& running) {
  const auto a = versionPieces(release);
  const auto b = versionPieces(running);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Climbs from the executable and checks the name at each level, so
// "/Applications/A.app/Contents/MacOS/a" gives "/Applications/A.app". Outside such a layout the
// result is empty, which mainBundleInfoPlistPath() passes on.
QString mainBundlePath() {
  // ".../Name.app/Contents/MacOS/<exe>"
  const QFileInfo exe(QCoreApplication::applicationFilePath());
  const QString macos = exe.absolutePath();
  if (QFileInfo(macos).fileName() != QLatin1String("MacOS")) return {};
  const QString contents = QFileInfo(macos).absolutePath();
  if (QFileInfo(contents).fileName() != QLatin1String("Contents")) return {};
  const QString bundle = QFileInfo(contents).absolutePath();
  return bundle.endsWith(QLatin1String(".app")) ? bundle : QString();
}

QString mainBundleInfoPlistPath() {
  const QString bundle = mainBundlePath();
  return bundle.isEmpty() ? QString() : bundle + QStringLiteral("/Contents/Info.plist");
}

// Each failure, from an empty path to a value that is not a string, gives nullopt, and the caller
// chooses the fallback.
std::optional<QString> infoPlistString(const QString& plistPath, const char* key) {
  if (plistPath.isEmpty()) return std::nullopt;
  QFile file(plistPath);
  if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_INFO_PLIST_BYTES) return std::nullopt;
  // One byte more than the cap is asked for, so that a file that grew after the size check is
  // still noticed.
  const QByteArray bytes = file.read(MAX_INFO_PLIST_BYTES + 1);
  if (bytes.size() > MAX_INFO_PLIST_BYTES) return std::nullopt;
  auto root = plist_tool::parse_xml(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (!root || root->kind != plist_tool::Value::Kind::Dict) return std::nullopt;
  const auto* value = root->find(key);
  if (value == nullptr || value->kind != plist_tool::Value::Kind::String) return std::nullopt;
  return QString::fromStdString(value->text);
}

IntelUpdateChecker& IntelUpdateChecker::shared() {
  static auto* checker = new IntelUpdateChecker();
  return *checker;
}

// An environment variable set at run time takes precedence over the address from the build.
// Neither is checked here; checkForUpdates() does that before each fetch.
IntelUpdateChecker::IntelUpdateChecker(QObject* parent)
    : QObject(parent),
      latestURL_(qEnvironmentVariableIsSet("KESTRELLA_RELEASE_URL")
                     ? QUrl(qEnvironmentVariable("KESTRELLA_RELEASE_URL"), QUrl::StrictMode)
                     : QUrl(QStringLiteral(KESTRELLA_RELEASE_URL), QUrl::StrictMode)),
      infoPlistPath_(mainBundleInfoPlistPath()),
      network_(new QNetworkAccessManager(this)),
      transferTimeout_(DEFAULT_TRANSFER_TIMEOUT) {
  // Registered so that the state can travel in a QVariant or a queued signal.
  qRegisterMetaType<IntelUpdateState>();
}

IntelUpdateChecker::~IntelUpdateChecker() = default;

bool isAcceptedReleaseAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() == QLatin1String("https")) return true;
  // Plain HTTP only to this machine (the stand-in's and the tests' servers).
  return url.scheme() == QLatin1String("http") && loopbackHost(url.host());
}

// Without a readable Info.plist the version counts as 0.0.0, so a release such as 0.1 is taken as
// newer.
QString IntelUpdateChecker::runningVersion() const {
  return infoPlistString(infoPlistPath_, "CFBundleShortVersionString").value_or(QStringLiteral("0.0.0"));
}

void IntelUpdateChecker::setState(IntelUpdateState state) {
  if (state_ == state) return;
  state_ = std::move(state);
  emit stateChanged();
}

// The state moves to "checking" first, and each way out below replaces it. The document is used
// only after the refusal, the network error, the status code and the size have been looked at in
// that order.
QCoro::Task<void> IntelUpdateChecker::checkForUpdates() {
  setState(IntelUpdateState::checking());
  // The detailed reason goes to the log, while the state carries one general text.
  auto failed = [this](const QString& description) {
    qCCritical(lcUi()).noquote() << QStringLiteral("Intel update check failed: ") + description;
    setState(IntelUpdateState::error(QStringLiteral("Could not check for updates")));
  };
  if (!isAcceptedReleaseAddress(latestURL_)) {
    failed(QStringLiteral("the release address is not an https address: ") + latestURL_.toString());
    co_return;
  }
  QNetworkRequest request(latestURL_);
  // A redirect may not leave https (nor loopback HTTP for another host).
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // Deleted from the event loop: the reply may still be inside one of its
  // own signals when the check ends.
  const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(network_->get(request),
                                                                       [](QNetworkReply* r) { r->deleteLater(); });
  // The body is collected as it comes, and the fetch ends when it grows
  // past the cap or the time is up. The abort is queued, so that the check
  // goes on from the event loop and never inside the handlers below.
  QByteArray body;
  QString refusal;
  auto stop = [&reply, &refusal](QString why) {
    // The first reason is kept: a deadline that passes after the size was refused does not
    // overwrite it.
    if (!refusal.isEmpty()) return;
    refusal = std::move(why);
    QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
  };
  // A declared length lets an oversized answer be refused early. The header may be missing, so the
  // bytes are counted in readyRead as well.
  QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > MAX_RELEASE_DOCUMENT_BYTES) {
      stop(QStringLiteral("the release information is larger than %1 bytes").arg(MAX_RELEASE_DOCUMENT_BYTES));
    }
  });
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
    if (!refusal.isEmpty()) return;
    // Reads at most one byte past the cap in total: with 1,000,000 bytes collected, the next read
    // asks for 48,577. That extra byte is what shows that the cap was passed.
    body += reply->read(MAX_RELEASE_DOCUMENT_BYTES + 1 - body.size());
    if (body.size() > MAX_RELEASE_DOCUMENT_BYTES) {
      stop(QStringLiteral("the release information is larger than %1 bytes").arg(MAX_RELEASE_DOCUMENT_BYTES));
    }
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply.get(),
                   [&] { stop(QStringLiteral("no complete answer within %1 ms").arg(transferTimeout_.count())); });
  deadline.start(transferTimeout_);
  // Named, not temporaries inside the co_await (g++ 12).
  auto awaitable = qCoro(reply.get());
  auto finished = awaitable.waitForFinished();
  co_await finished;
  deadline.stop();
  // Looked at before the reply's own error, because an aborted reply reports an error too and
  // would hide the real reason.
  if (!refusal.isEmpty()) {
    failed(refusal);
    co_return;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status code means that no HTTP answer came, so the network error is the cause. An answer
  // with an HTTP error code goes on to the check below.
  if (!status.isValid() && reply->error() != QNetworkReply::NoError) {
    failed(reply->errorString());
    co_return;
  }
  if (!status.isValid() || status.toInt() != 200) {
    setState(IntelUpdateState::error(QStringLiteral("Server returned an error")));
    co_return;
  }
  // Takes what the readyRead handler has not read yet, under the same cap.
  body += reply->read(MAX_RELEASE_DOCUMENT_BYTES + 1 - body.size());
  if (body.size() > MAX_RELEASE_DOCUMENT_BYTES) {
    failed(QStringLiteral("the release information is larger than %1 bytes").arg(MAX_RELEASE_DOCUMENT_BYTES));
    co_return;
  }
  auto info = decodeLatestVersionInfo(body);
  if (!info) {
    failed(info.error());
    co_return;
  }
  // Set only once the document has been decoded, so a failed check leaves the earlier date in
  // place.
  lastCheckDate_ = QDateTime::currentDateTime();
  emit lastCheckDateChanged();
  if (isNewerVersion(info->version, runningVersion())) {
    // The state gets the x86_64 link, the one that fits an Intel Mac.
    setState(IntelUpdateState::updateAvailable(info->version, info->urlX8664));
  } else {
    setState(IntelUpdateState::upToDate());
  }
}

}  // namespace kestrella_ui
