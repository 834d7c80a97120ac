#pragma once
// The diagnostics window: at most one, 800 x 600 with a 600 x 400 minimum,
// its frame kept in the settings under "DiagnosticsWindow". A repeated
// request brings it to the front (the open view keeps the state it was made
// with); closing it forgets it, so the next request builds a fresh window,
// view and view model. The main panel's banner opens it through the
// neighbour-window seam, which install() points at the shared controller.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "kestrella_ui/state/neighbour_windows.hpp"

#include <QQuickView>

namespace kestrella_ui {

class DiagnosticsManager;
class DiagnosticsViewModel;
class KestrellaState;

class DiagnosticsWindowController : public QObject, public DiagnosticsWindows {
  Q_OBJECT

 public:
  static constexpr int kWidth = 800;
  static constexpr int kHeight = 600;
  static constexpr int kMinimumWidth = 600;
  static constexpr int kMinimumHeight = 400;

  static DiagnosticsWindowController& shared();
  // Makes the shared controller the main panel's diagnostics window.
  static void install();

  // `settingsFile`: where the frame is kept (empty: the application's
  // settings); `manager`: the report manager (none: the shared one).
  explicit DiagnosticsWindowController(QString settingsFile = {}, DiagnosticsManager* manager = nullptr,
                                       QObject* parent = nullptr);
  ~DiagnosticsWindowController() override;

  void show(KestrellaState* state) override;

  QQuickView* window() const { return window_.data(); }
  // Takes the open window down now (the application quits).
  void destroyWindow();
  DiagnosticsViewModel* viewModel() const;
  // The installer self-test panel every new view loads into its slot, by
  // its QML file (empty: the slot stays empty). A file, not a component:
  // the view's own engine makes it, with the panel's own view model.
  void setInstallerTestPanel(QUrl source) { installerTestPanel_ = std::move(source); }

 signals:
  void windowClosed();

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void saveFrame() const;
  void forget();
  // The window let go of, made ready to be deleted; null when none is open.
  QQuickView* release();

  QString settingsFile_;
  DiagnosticsManager* manager_;
  QPointer<QQuickView> window_;
  QPointer<DiagnosticsViewModel> viewModel_;
  QUrl installerTestPanel_;
};

}  // namespace kestrella_ui
