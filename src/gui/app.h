#pragma once
// The desktop application's window shell: the App owns the window's state and its one window,
// made when it is shown and destroyed when the user closes it, while the process stays in the tray.
// The window's place is remembered from one window to the next within the process. The App also
// owns the view model, whose refresh loop runs on a thread of its own from Run to the end of the
// process: it asks the window for a frame when the view changed, and slows down while the window
// is hidden.
//
// Threads: Run keeps the calling (main) thread for the window: it waits there for Show and runs
// each window's loop on it. Show, Refresh, Routing, SetRouting, Speeds and Latest may be called from
// any thread (the tray, the control markers, the updater, the statistics task).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "gui/controller.h"
#include "gui/model.h"
#include "gui/native.h"
#include "gui/settings.h"
#include "gui/ui.h"
#include "uikit/window.h"

namespace lc::gui {

// The start options of the window application.
struct Options {
  bool Demo = false;                            // made-up traffic: no routing, no administrator rights
  std::string RulesPath;                        // the rules file; empty: the default one
  std::string StateDir;                         // the state folder; empty: the default one
  std::shared_ptr<Controller> Ctl;              // switches routing; none only in demo mode (New makes one)
  bool StartHidden = false;                     // start in the tray without opening the window
  std::string Select;                           // the panel to open at launch
  std::string Theme;                            // the theme to start in, without saving it
  int Scroll = 0;                               // items to scroll the routing panel down at launch
  bool DemoOff = false;                         // demo mode starts with routing off
  std::shared_ptr<telemetry::State> Telemetry;  // the statistics state, or none
  update::Updater* Update = nullptr;            // the updater, or none
  std::string Version;                          // the program's version
  // How the view model reads its clocks and sources; tests and page-shots fix them. Defaults: the
  // system's.
  ModelOptions ModelSources{};
};

// The window's size and its least size, in dp.
inline constexpr float WindowWidth = 1120, WindowHeight = 690;
inline constexpr float MinWindowWidth = 820, MinWindowHeight = 540;

class App {
 public:
  // Loads the settings (a Theme option replaces the stored theme in memory only), picks the
  // palette, builds the view model and the window's state. In demo mode the rules, the settings and
  // the statistics state live in a new temporary folder, and the demo's controller switches
  // routing unless one is given. Fails only when the demo's folder cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<App>> New(Options o);
  // Stops the model's loop; the demo's folder goes with the App.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the view model's refresh loop, shows the window unless the options say to start hidden,
  // then keeps the calling thread for the windows for the rest of the process's life.
  [[noreturn]] void Run();
  // Starts the view model's refresh loop (Run does); it runs until the App is destroyed.
  void StartModel();
  // Opens the window, or brings the open one to the front.
  void Show();
  // Asks the open window for a new frame.
  void Refresh();
  [[nodiscard]] bool Routing() const { return opts_.Ctl->Routing(); }
  [[nodiscard]] Error SetRouting(bool on) { return opts_.Ctl->SetRouting(on); }
  [[nodiscard]] Controller& Ctl() const { return *opts_.Ctl; }
  // The view model, and its newest view.
  [[nodiscard]] gui::Model& ViewModel() { return *m_; }
  [[nodiscard]] std::shared_ptr<const View> Latest() const { return m_->Latest(); }
  // The total download and upload rates of the newest view, in bytes per second.
  [[nodiscard]] std::pair<double, double> Speeds() const;
  // True while there is no window or it is not shown.
  [[nodiscard]] bool Hidden() const;
  // Puts a new window where the last one was, once the system has placed it.
  void RestorePlace(uintptr_t handle);

  // The window drawn off-screen, w x h dp at scale: one frame at each of the times (seconds, rising),
  // so that what eases settles; the last frame is returned.
  [[nodiscard]] uikit::Image Render(float w, float h, float scale, std::span<const double> times);

 private:
  explicit App(Options o) : opts_(std::move(o)) {}
  void runWindow();

  Options opts_;
  std::string demoDir_;            // the demo's folder; empty outside demo mode
  std::unique_ptr<gui::Model> m_;  // the view model; never null after New
  Settings set_;
  UiState u_;                       // the window's thread's
  std::atomic<uintptr_t> hwnd_{0};  // the native window's handle, 0 while there is none

  mutable std::mutex mu_;           // guards the fields below
  std::condition_variable wanted_;  // Show asks Run's thread for a window
  bool want_ = false;               // a window is asked for and not made yet
  uikit::Window* w_ = nullptr;      // the open window, or none
  bool visible_ = false;
  std::optional<WindowPlace> rect_;  // where the last window was when it closed

  std::jthread refresher_;  // the view model's loop; declared last, so it stops before the rest goes
};

}  // namespace lc::gui
