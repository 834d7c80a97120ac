// `Kestrella` on an X server of its own (Xvfb): a second launch makes the
// first show its panel, also while Settings is open on a desktop without a
// tray; the recorded global shortcut, pressed with xdotool, shows the panel
// above another window and hides it again; a panel higher than the screen
// opens with its top on the screen; the panel moves and resizes by its
// strip and edges and outlives a grab.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app_process_support.hpp"

namespace {

using namespace std::chrono_literals;
using app_e2e::AppEnvironment;
using kestrella_e2e::Process;
using kestrella_e2e::Stack;
using kestrella_e2e::wait_until;

// A free display number and its server.
struct XServer {
  int display = 0;
  std::string screen = "1280x800x24";
  Process process;

  bool start(const std::filesystem::path& scratch) {
    for (int n = 90 + ::getpid() % 400;; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      display = n;
      break;
    }
    process =
        Process::spawn({"/usr/bin/Xvfb", ":" + std::to_string(display), "-screen", "0", screen, "-nolisten", "tcp"},
                       kestrella_e2e::environment_with({}), scratch / "xvfb.out", scratch / "xvfb.err");
    return wait_until([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 15s);
  }
  std::string name() const { return ":" + std::to_string(display); }
};

struct X11Session {
  XServer server;
  std::filesystem::path scratch;

  // Runs xdotool on the server; its standard output.
  kestrella_e2e::RunResult xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrella_e2e::run(argv, kestrella_e2e::environment_with({"DISPLAY=" + server.name()}), scratch, 15s);
  }
  // The interface's visible windows.
  std::vector<std::uint32_t> visiblePanels() const {
    const auto result = xdotool({"search", "--onlyvisible", "--class", "Kestrella"});
    std::vector<std::uint32_t> ids;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ids.push_back(static_cast<std::uint32_t>(std::stoul(line)));
    }
    return ids;
  }
  // For a failure's message: each visible window of the interface, its
  // name and where it is, and which window has the focus.
  std::string describeVisible() const {
    std::string text = "visible windows of the interface:";
    for (const auto id : visiblePanels()) {
      const auto name = xdotool({"getwindowname", std::to_string(id)});
      const auto where = xdotool({"getwindowgeometry", std::to_string(id)});
      text += "\n  " + std::to_string(id) + " \"" + name.out.substr(0, name.out.find('\n')) + "\" " + where.out;
    }
    text += "\nfocus: " + xdotool({"getwindowfocus"}).out;
    return text;
  }
  // Waits until exactly one window of the interface is visible; its id,
  // from the same query (a second query may catch a moment of change).
  std::optional<std::uint32_t> waitForOnePanel() const {
    std::vector<std::uint32_t> ids;
    if (!wait_until(
            [&] {
              ids = visiblePanels();
              return ids.size() == 1;
            },
            15s)) {
      return std::nullopt;
    }
    return ids.front();
  }
};

// A window's frame on the root as the X server has it: x, y, width, height.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry geometryOf(const X11Session& x, std::uint32_t window) {
  Geometry g;
  const auto result = x.xdotool({"getwindowgeometry", "--shell", std::to_string(window)});
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// Another application's window, mapped on top when made.
class OtherWindow {
 public:
  explicit OtherWindow(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 1280, 800, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
  }
  ~OtherWindow() { xcb_disconnect(connection_); }
  std::uint32_t id() const { return window_; }

  // Children of the root, bottom to top.
  std::vector<std::uint32_t> stacking() const {
    std::vector<std::uint32_t> order;
    auto* reply = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr);
    if (reply == nullptr) return order;
    const xcb_window_t* children = xcb_query_tree_children(reply);
    order.assign(children, children + xcb_query_tree_children_length(reply));
    std::free(reply);
    return order;
  }
  bool hasState(std::uint32_t window, const char* name) const {
    auto atom = [&](const char* atomName) {
      auto* reply = xcb_intern_atom_reply(
          connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(atomName)), atomName),
          nullptr);
      const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
      std::free(reply);
      return value;
    };
    const xcb_atom_t wanted = atom(name);
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32), nullptr);
    if (reply == nullptr) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    const int count = xcb_get_property_value_length(reply) / 4;
    const bool found = std::find(atoms, atoms + count, wanted) != atoms + count;
    std::free(reply);
    return found;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
};

TEST(AppOnX11, ReopenAndTheGlobalShortcut) {
  Stack stack(kestrella_e2e::one_device_machine("spk"));
  stack.write_saved_state({{"auto_manage_output_device", false}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());
  X11Session x{{}, stack.root() / "out"};
  ASSERT_TRUE(x.server.start(stack.root() / "out")) << kestrella_e2e::read_file(stack.root() / "out/xvfb.err");

  AppEnvironment app{stack};
  // libxkbcommon-x11 (reading the server's keymap while Qt connects) hands
  // strndup a name that is not terminated within its length; the checker's
  // strndup wrapper reads past it. Not ours: that wrapper is left out.
  const std::vector<std::string> onX11{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.server.name(),
                                       "ASAN_OPTIONS=intercept_strndup=0"};

  // A text that is no key combination grabs nothing and says so.
  app.writePreferences({"startMinimized=true", "[shortcuts]", "toggleKestrellaWindow=Ctrl+Alt+Nonsense"});
  {
    Process unreadable = app.start({}, onX11, "app0");
    ASSERT_TRUE(app.waitForLog("Shortcut \"Ctrl+Alt+Nonsense\" is not a key combination"))
        << app.log() << kestrella_e2e::read_file(unreadable.err_path());
    unreadable.signal(SIGTERM);
    ASSERT_EQ(unreadable.wait(15s), std::optional<int>(0));
  }

  app.writePreferences({"startMinimized=true", "[shortcuts]", "toggleKestrellaWindow=Ctrl+Alt+K"});
  const std::size_t connectedBefore = app.count("Successfully connected to daemon");
  Process first = app.start({}, onX11);
  ASSERT_TRUE(app.waitForLog("Successfully connected to daemon", connectedBefore + 1)) << app.log();
  ASSERT_TRUE(app.waitForLog("Global shortcut toggleKestrellaWindow: Ctrl+Alt+K")) << app.log();
  EXPECT_TRUE(x.visiblePanels().empty());

  // A second launch: the first shows its panel.
  Process second = app.start({}, onX11, "app2");
  EXPECT_EQ(second.wait(15s), std::optional<int>(0));
  ASSERT_TRUE(wait_until([&] { return x.visiblePanels().size() == 1; }, 15s)) << app.log();

  // The shortcut hides the visible panel ...
  ASSERT_EQ(x.xdotool({"key", "ctrl+alt+k"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return x.visiblePanels().empty(); }, 15s)) << app.log();

  // ... and, with another window on top, shows it above that window.
  OtherWindow other(x.server.name());
  ASSERT_TRUE(wait_until(
      [&] {
        const auto order = other.stacking();
        return !order.empty() && order.back() == other.id();
      },
      5s));
  ASSERT_EQ(x.xdotool({"key", "ctrl+alt+k"}).status, 0);
  const auto one = x.waitForOnePanel();
  ASSERT_TRUE(one.has_value()) << app.log() << x.describeVisible();
  const std::uint32_t panel = *one;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto order = other.stacking();
        const auto p = std::find(order.begin(), order.end(), panel);
        const auto o = std::find(order.begin(), order.end(), other.id());
        return p != order.end() && o != order.end() && p > o;
      },
      5s));
  EXPECT_TRUE(other.hasState(panel, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(app.waitForLog("Main panel shown by the shortcut"));

  // A second press hides it.
  ASSERT_EQ(x.xdotool({"key", "ctrl+alt+k"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return x.visiblePanels().empty(); }, 15s)) << app.log();

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(15s), std::optional<int>(0));
}

// The panel without a window manager's frame: dragging its title strip
// moves it, dragging a corner resizes it, never below its least size; it
// comes back where and as large as it was left. A grab of the keyboard
// (as a window manager's move takes) does not hide it; a click into
// another application still does.
TEST(AppOnX11, ThePanelMovesResizesKeepsItsPlaceAndOutlivesAGrab) {
  Stack stack(kestrella_e2e::one_device_machine("spk"));
  stack.write_saved_state({{"auto_manage_output_device", false}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());
  X11Session x{{}, stack.root() / "out"};
  ASSERT_TRUE(x.server.start(stack.root() / "out")) << kestrella_e2e::read_file(stack.root() / "out/xvfb.err");
  AppEnvironment app{stack};
  const std::vector<std::string> onX11{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.server.name(),
                                       "ASAN_OPTIONS=intercept_strndup=0"};
  app.writePreferences({"startMinimized=false", "[shortcuts]", "toggleKestrellaWindow=Ctrl+Alt+K"});
  Process first = app.start({}, onX11);
  ASSERT_TRUE(app.waitForLog("Main panel drawn")) << app.log() << kestrella_e2e::read_file(first.err_path());
  const auto one = x.waitForOnePanel();
  ASSERT_TRUE(one.has_value()) << app.log() << x.describeVisible();
  std::uint32_t panel = *one;
  const Geometry placed = geometryOf(x, panel);
  ASSERT_EQ(placed.width, 580);
  ASSERT_EQ(placed.height, 450);

  auto drag = [&](int fromX, int fromY, int dx, int dy) {
    ASSERT_EQ(x.xdotool({"mousemove", std::to_string(fromX), std::to_string(fromY)}).status, 0);
    ASSERT_EQ(x.xdotool({"mousedown", "1"}).status, 0);
    for (int step = 1; step <= 4; ++step) {
      ASSERT_EQ(
          x.xdotool({"mousemove", std::to_string(fromX + dx * step / 4), std::to_string(fromY + dy * step / 4)}).status,
          0);
    }
    ASSERT_EQ(x.xdotool({"mouseup", "1"}).status, 0);
  };
  auto geometryIs = [&](int gx, int gy, int w, int h) {
    return wait_until(
        [&] {
          const Geometry g = geometryOf(x, panel);
          return g.x == gx && g.y == gy && g.width == w && g.height == h;
        },
        15s);
  };
  auto describe = [&] {
    const Geometry g = geometryOf(x, panel);
    return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
           std::to_string(g.height);
  };

  // The title strip, left of the centred name.
  drag(placed.x + 100, placed.y + 17, -150, 80);
  ASSERT_TRUE(geometryIs(placed.x - 150, placed.y + 80, 580, 450)) << describe();
  const Geometry moved = geometryOf(x, panel);

  // The bottom-right corner: larger, then as small as it may be.
  drag(moved.x + moved.width - 2, moved.y + moved.height - 2, 120, 70);
  ASSERT_TRUE(geometryIs(moved.x, moved.y, 700, 520)) << describe();
  drag(moved.x + 700 - 2, moved.y + 520 - 2, -600, -600);
  ASSERT_TRUE(geometryIs(moved.x, moved.y, 550, 384)) << describe();
  // The top-left corner: the opposite corner stays.
  drag(moved.x + 2, moved.y + 2, -40, -30);
  ASSERT_TRUE(geometryIs(moved.x - 40, moved.y - 30, 590, 414)) << describe();
  const Geometry left = geometryOf(x, panel);
  // The whole screen, for a person to look at.
  auto screenShot = [&](const std::string& name) {
    const std::string shots = std::string(KESTRELLA_SHOTS_DIR);
    std::filesystem::create_directories(shots);
    // Without a window manager nobody paints the screen where the panel
    // was: a black backdrop below it does.
    xcb_connection_t* connection = xcb_connect(x.server.name().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t backdrop = xcb_generate_id(connection);
    const std::uint32_t black = screen->black_pixel;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, backdrop, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, &black);
    const std::uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_map_window(connection, backdrop);
    xcb_configure_window(connection, backdrop, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    // On xcb as the interface runs there (see its environment above).
    const auto grabbed = kestrella_e2e::run(
        {KESTRELLA_GRAB, "--window", std::to_string(screen->root), "--out", shots + "/" + name + ".png"},
        kestrella_e2e::environment_with({"DISPLAY=" + x.server.name(), "ASAN_OPTIONS=intercept_strndup=0"}),
        stack.root() / "out", 30s);
    EXPECT_EQ(grabbed.status, 0) << grabbed.out << grabbed.err;
    xcb_destroy_window(connection, backdrop);
    xcb_disconnect(connection);
  };
  screenShot("panel-moved-resized");

  // Hidden and shown again: where and as large as it was.
  ASSERT_EQ(x.xdotool({"key", "ctrl+alt+k"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return x.visiblePanels().empty(); }, 15s)) << app.log();
  ASSERT_EQ(x.xdotool({"key", "ctrl+alt+k"}).status, 0);
  const auto shownAgain = x.waitForOnePanel();
  ASSERT_TRUE(shownAgain.has_value()) << app.log() << x.describeVisible();
  panel = *shownAgain;
  EXPECT_TRUE(geometryIs(left.x, left.y, left.width, left.height)) << describe();

  // Another client grabs the keyboard while the panel has the focus: the
  // panel stays.
  {
    const auto focused = x.xdotool({"windowfocus", "--sync", std::to_string(panel)});
    ASSERT_EQ(focused.status, 0) << focused.out << focused.err << app.log() << x.describeVisible();
  }
  {
    xcb_connection_t* grabber = xcb_connect(x.server.name().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(grabber)).data->root;
    auto* grab = xcb_grab_keyboard_reply(
        grabber, xcb_grab_keyboard(grabber, 1, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    ASSERT_NE(grab, nullptr);
    EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(grab);
    EXPECT_TRUE(app.waitForLog("Focus held by a grab, not lost to another application")) << app.log();
    EXPECT_EQ(x.visiblePanels().size(), 1u) << app.log();
    xcb_ungrab_keyboard(grabber, XCB_CURRENT_TIME);
    xcb_flush(grabber);
    xcb_disconnect(grabber);
  }
  EXPECT_EQ(x.visiblePanels().size(), 1u) << app.log();

  // A click into another application's window hides it.
  OtherWindow other(x.server.name());
  {
    const auto focused = x.xdotool({"windowfocus", "--sync", std::to_string(panel)});
    ASSERT_EQ(focused.status, 0) << focused.out << focused.err << app.log() << x.describeVisible();
  }
  ASSERT_EQ(x.xdotool({"windowfocus", std::to_string(other.id())}).status, 0);
  EXPECT_TRUE(wait_until([&] { return x.visiblePanels().empty(); }, 15s)) << app.log();

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(15s), std::optional<int>(0));

  // The same in the dark appearance, for the picture.
  app.writePreferences({"startMinimized=false", "appearanceMode=Dark"});
  Process dark = app.start({}, onX11, "dark");
  ASSERT_TRUE(app.waitForLog("Main panel drawn", 2)) << app.log();
  const auto darkPanel = x.waitForOnePanel();
  ASSERT_TRUE(darkPanel.has_value()) << app.log();
  panel = *darkPanel;
  drag(placed.x + 100, placed.y + 17, -150, 80);
  ASSERT_TRUE(geometryIs(placed.x - 150, placed.y + 80, 580, 450)) << describe();
  drag(moved.x + 2, moved.y + 2, -40, -30);
  ASSERT_TRUE(geometryIs(moved.x - 40, moved.y - 30, 620, 480)) << describe();
  screenShot("panel-moved-resized-dark");
  dark.signal(SIGTERM);
  EXPECT_EQ(dark.wait(15s), std::optional<int>(0));
}

// On a desktop without a tray and a screen lower than the panel: the panel
// opens inside the screen (its top edge on the screen's), and a second
// launch brings it back while Settings is open, which is the way back a
// user has there; the log says so.
TEST(AppOnX11, NoTrayAShortScreenAndSettingsOpen) {
  Stack stack(kestrella_e2e::one_device_machine("spk"));
  stack.write_saved_state({{"auto_manage_output_device", false}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());
  X11Session x{{}, stack.root() / "out"};
  x.server.screen = "1280x400x24";
  ASSERT_TRUE(x.server.start(stack.root() / "out")) << kestrella_e2e::read_file(stack.root() / "out/xvfb.err");

  AppEnvironment app{stack};
  const std::vector<std::string> onX11{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.server.name(),
                                       "ASAN_OPTIONS=intercept_strndup=0"};
  app.writePreferences({"startMinimized=false", "[shortcuts]", "toggleKestrellaWindow=Ctrl+Alt+K"});
  Process first = app.start({}, onX11);
  ASSERT_TRUE(app.waitForLog("Main panel drawn")) << app.log() << kestrella_e2e::read_file(first.err_path());
  EXPECT_TRUE(app.waitForLog("No system tray on this desktop; launching Kestrella again shows the panel")) << app.log();
  const auto one = x.waitForOnePanel();
  ASSERT_TRUE(one.has_value()) << app.log() << x.describeVisible();
  const std::uint32_t panel = *one;

  // 450 high on a 400 screen: placed centred it would start above the top.
  const Geometry placed = geometryOf(x, panel);
  EXPECT_EQ(placed.y, 0) << "the panel's top is off the screen";
  EXPECT_GE(placed.x, 0);
  EXPECT_LE(placed.x + placed.width, 1280);

  // Settings from the panel's keyboard shortcut.
  {
    const auto focused = x.xdotool({"windowfocus", "--sync", std::to_string(panel)});
    ASSERT_EQ(focused.status, 0) << focused.out << focused.err << app.log() << x.describeVisible();
  }
  ASSERT_EQ(x.xdotool({"key", "ctrl+comma"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return x.visiblePanels().size() == 2; }, 15s)) << app.log();
  const auto settings = x.xdotool({"search", "--onlyvisible", "--name", "^Settings$"});
  ASSERT_FALSE(settings.out.empty()) << "no Settings window";
  const Geometry settingsFrame = geometryOf(x, static_cast<std::uint32_t>(std::stoul(settings.out)));
  EXPECT_GE(settingsFrame.y, 0);
  EXPECT_LE(settingsFrame.y + settingsFrame.height, 400);

  // The panel goes (its shortcut); Settings stays open.
  ASSERT_EQ(x.xdotool({"key", "ctrl+alt+k"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return x.visiblePanels().size() == 1; }, 15s)) << app.log();
  const std::size_t shown = app.count("Main panel shown");

  // Launching again shows the panel beside Settings.
  Process second = app.start({}, onX11, "app2");
  EXPECT_EQ(second.wait(15s), std::optional<int>(0));
  ASSERT_TRUE(app.waitForLog("Main panel shown", shown + 1)) << app.log();
  EXPECT_TRUE(wait_until([&] { return x.visiblePanels().size() == 2; }, 15s)) << app.log();

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(15s), std::optional<int>(0));
}

}  // namespace

namespace {

double channelLuminance(int value) {
  const double v = value / 255.0;
  return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

struct Rgb {
  int r = 0, g = 0, b = 0;
  double luminance() const {
    return 0.2126 * channelLuminance(r) + 0.7152 * channelLuminance(g) + 0.0722 * channelLuminance(b);
  }
};

double contrastOf(const Rgb& a, const Rgb& b) {
  const double la = a.luminance();
  const double lb = b.luminance();
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What the screen shows in `area`: row by row, 24-bit colour.
std::vector<Rgb> screenPixels(const std::string& display, int x, int y, int width, int height) {
  std::vector<Rgb> pixels;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  auto* image =
      xcb_get_image_reply(connection,
                          xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0U),
                          nullptr);
  if (image != nullptr) {
    const int length = xcb_get_image_data_length(image);
    const std::uint8_t* data = xcb_get_image_data(image);
    const int stride = length / height;
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const std::uint8_t* p = data + row * stride + column * 4;
        pixels.push_back({p[2], p[1], p[0]});
      }
    }
    std::free(image);
  }
  xcb_disconnect(connection);
  return pixels;
}

}  // namespace

// The tray icon stands out from the tray it sits in, as the other
// platform tints its menu-bar image: on tint2's own dark tray it is drawn
// light, and when that tray gives way to a light one it turns dark. The
// contrast is measured on the screen, between the tray's colour at the
// icon's corners and the icon's strongest stroke (at least 3:1); a picture
// of each, close up, goes to the shots folder.
TEST(AppOnX11, TheTrayIconStandsOutOnADarkAndOnALightTray) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/tint2") && std::filesystem::exists("/usr/bin/openbox"))
      << "tint2 and openbox are needed (see scripts/packages.txt)";
  Stack stack(kestrella_e2e::one_device_machine("spk"));
  stack.write_saved_state({{"auto_manage_output_device", false}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());
  const std::filesystem::path out = stack.root() / "out";
  X11Session x{{}, out};
  ASSERT_TRUE(x.server.start(out)) << kestrella_e2e::read_file(out / "xvfb.err");

  // tint2's default configuration, and the same with a light panel.
  const std::filesystem::path lightConfig = out / "tint2-light.rc";
  {
    std::istringstream defaults(kestrella_e2e::read_file("/etc/xdg/tint2/tint2rc"));
    std::ofstream light(lightConfig);
    bool first = true;
    for (std::string line; std::getline(defaults, line);) {
      // The first background is the panel's.
      if (first && line.rfind("background_color =", 0) == 0) {
        line = "background_color = #eeeeee 100";
        first = false;
      }
      light << line << "\n";
    }
  }
  const std::vector<std::string> trayEnv{"DISPLAY=" + x.server.name(), "HOME=" + out.string(),
                                         "XDG_CONFIG_HOME=" + (out / "tint2-config").string()};
  auto startTray = [&](const std::string& config, const std::string& name) {
    return Process::spawn({"/usr/bin/tint2", "-c", config}, kestrella_e2e::environment_with(trayEnv),
                          out / (name + ".out"), out / (name + ".err"));
  };
  auto trayUp = [&] { return !x.xdotool({"search", "--onlyvisible", "--name", "^tint2$"}).out.empty(); };

  // tint2 starts once a window manager runs.
  Process windowManager = Process::spawn({"/usr/bin/openbox"}, kestrella_e2e::environment_with(trayEnv),
                                         out / "openbox.out", out / "openbox.err");
  ASSERT_TRUE(wait_until(
      [&] {
        return !x.xdotool({"search", "--class", "Openbox"}).out.empty();
      },
      15s))
      << kestrella_e2e::read_file(out / "openbox.err");
  Process tray = startTray("/etc/xdg/tint2/tint2rc", "tint2-dark");
  ASSERT_TRUE(wait_until(trayUp, 15s)) << kestrella_e2e::read_file(out / "tint2-dark.err");

  AppEnvironment app{stack};
  const std::vector<std::string> onX11{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.server.name(),
                                       "ASAN_OPTIONS=intercept_strndup=0"};
  app.writePreferences({"startMinimized=true"});
  Process first = app.start({}, onX11);

  // "Tray icon drawn in #rrggbb for a tray of #rrggbb at X,Y WxH"
  auto check = [&](const std::string& glyph, const std::string& picture) {
    const std::string wanted = "Tray icon drawn in " + glyph + " for a tray of ";
    ASSERT_TRUE(app.waitForLog(wanted, 1, 30s)) << app.log();
    const std::string log = app.log();
    const std::string line = log.substr(log.rfind(wanted));
    int ix = 0, iy = 0, iw = 0, ih = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(" at ") + 4, "%d,%d %dx%d", &ix, &iy, &iw, &ih), 4) << line;
    ASSERT_GE(iw, 8);
    // The tray paints the icon's new picture a moment after it is set.
    double strongest = 1.0;
    wait_until(
        [&] {
          const std::vector<Rgb> pixels = screenPixels(x.server.name(), ix, iy, iw, ih);
          if (pixels.size() != static_cast<std::size_t>(iw * ih)) return false;
          const Rgb tray = pixels.front();
          strongest = 1.0;
          for (const Rgb& p : pixels) strongest = std::max(strongest, contrastOf(p, tray));
          return strongest >= 3.0;
        },
        10s);
    EXPECT_GE(strongest, 3.0) << picture << ": the icon's strongest stroke against the tray";
    // The icon with some of the tray around it, four times as large.
    const std::string shots = std::string(KESTRELLA_SHOTS_DIR);
    std::filesystem::create_directories(shots);
    xcb_connection_t* connection = xcb_connect(x.server.name().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_disconnect(connection);
    const int left = std::max(0, ix - 40);
    const int top = std::max(0, iy - 8);
    const auto grabbed = kestrella_e2e::run(
        {KESTRELLA_GRAB, "--window", std::to_string(root), "--area",
         std::to_string(left) + "," + std::to_string(top) + "," + std::to_string(std::min(1280 - left, iw + 80)) + "," +
             std::to_string(std::min(800 - top, ih + 16)),
         "--scale", "4", "--out", shots + "/" + picture + ".png"},
        kestrella_e2e::environment_with({"DISPLAY=" + x.server.name(), "ASAN_OPTIONS=intercept_strndup=0"}), out, 30s);
    EXPECT_EQ(grabbed.status, 0) << grabbed.out << grabbed.err;
  };
  check("#f6f5f4", "tray-icon-dark-tray");

  // The dark tray gives way to a light one: the icon follows.
  tray.signal(SIGTERM);
  tray.wait(15s);
  Process lightTray = startTray(lightConfig.string(), "tint2-light");
  ASSERT_TRUE(wait_until(trayUp, 15s)) << kestrella_e2e::read_file(out / "tint2-light.err");
  check("#2e3436", "tray-icon-light-tray");

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(15s), std::optional<int>(0));
  lightTray.signal(SIGTERM);
  lightTray.wait(15s);
  windowManager.signal(SIGTERM);
  windowManager.wait(15s);
}
