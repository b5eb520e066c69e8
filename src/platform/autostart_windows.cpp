// The autostart task through the Task Scheduler's COM interface. The definition goes to the
// scheduler as a string: no file lies in between, where another program of the user could change
// the command that then runs with the highest privileges at every sign-in.

#include "platform/autostart.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/folders.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/elevation.h"
#include "platform/executable.h"

namespace lc::platform {

namespace {

// A COM interface pointer released when it goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// A COM string.
class Bstr {
 public:
  explicit Bstr(std::string_view utf8) {
    std::u16string w = ToUtf16(utf8);
    b_ = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
  }
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

Error comError(std::string_view what, HRESULT hr) { return OsError("task scheduler: " + std::string(what), hr); }

// Runs fn with the scheduler's root folder, on a thread of its own in the multithreaded apartment,
// so that the caller's thread (a window's, in an apartment of its own) is left as it was.
Error withRootFolder(const std::function<Error(ITaskFolder*)>& fn) {
  Error result;
  std::thread([&] {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
      result = comError("start COM", hr);
      return;
    }
    // The scheduler acts for this process's user: it must be allowed to impersonate. A process
    // whose COM security was set before keeps its own (the call then fails, which is fine).
    (void)CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    {
      ComRef<ITaskService> service;
      ComRef<ITaskFolder> root;
      VARIANT none;
      VariantInit(&none);
      Bstr rootPath("\\");
      if (hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                reinterpret_cast<void**>(service.out()));
          FAILED(hr)) {
        result = comError("create the service object", hr);
      } else if (hr = service->Connect(none, none, none, none); FAILED(hr)) {
        result = comError("connect", hr);
      } else if (hr = service->GetFolder(rootPath, root.out()); FAILED(hr)) {
        result = comError("open the root folder", hr);
      } else {
        result = fn(root.get());
      }
    }
    CoUninitialize();
  }).join();
  return result;
}

}  // namespace

bool AutostartEnabled() {
  bool found = false;
  (void)withRootFolder([&](ITaskFolder* root) {
    ComRef<IRegisteredTask> task;
    found = SUCCEEDED(root->GetTask(Bstr(TaskName), task.out()));
    return Error{};
  });
  return found;
}

// The task runs with the highest privileges the user has; registering such a task needs them.
bool AutostartNeedsElevation() { return !IsElevated(); }

Error SetAutostart(bool on) {
  if (!on) {
    if (!AutostartEnabled()) return Error{};
    return withRootFolder([](ITaskFolder* root) {
      if (HRESULT hr = root->DeleteTask(Bstr(TaskName), 0); FAILED(hr)) return comError("delete the task", hr);
      return Error{};
    });
  }
  std::string user = TaskUser(Getenv("USERDOMAIN"), Getenv("USERNAME"));
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  if (std::optional<std::string> warning = ProgramFolderWarning()) log::Write(*warning);
  const std::string xml = TaskXML(user, *exe);
  return withRootFolder([&](ITaskFolder* root) {
    VARIANT none;
    VariantInit(&none);
    ComRef<IRegisteredTask> task;
    // Create or replace; the principal comes from the definition, run with the user's own token.
    HRESULT hr = root->RegisterTask(Bstr(TaskName), Bstr(xml), TASK_CREATE_OR_UPDATE, none, none,
                                    TASK_LOGON_INTERACTIVE_TOKEN, none, task.out());
    if (FAILED(hr)) return comError("register the task", hr);
    return Error{};
  });
}

}  // namespace lc::platform
