#include <windows.h>

#include <utility>

#include "base/os_error.h"
#include "base/text.h"
#include "platform/elevation.h"
#include "support/child.h"

namespace lc::test {

struct Child::Impl {
  HANDLE process = nullptr;
  std::optional<int> status;
};

Result<Child> Child::Start(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::u16string line = ToUtf16(platform::JoinWindowsArgs(words));
  std::u16string app = ToUtf16(exe);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(reinterpret_cast<const wchar_t*>(app.c_str()), reinterpret_cast<wchar_t*>(line.data()), nullptr,
                      nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return Fail(LastOsError("spawn " + exe));
  }
  CloseHandle(pi.hThread);
  Child c;
  c.impl_ = new Impl{pi.hProcess, std::nullopt};
  return c;
}

Child::Child(Child&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Child::~Child() {
  if (impl_ == nullptr) return;
  Kill();
  CloseHandle(impl_->process);
  delete impl_;
}

std::optional<int> Child::Wait(Duration timeout) {
  if (impl_->status) return impl_->status;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->status = static_cast<int>(code);
  return impl_->status;
}

void Child::Kill() {
  if (impl_ == nullptr || impl_->status) return;
  TerminateProcess(impl_->process, 137);
  (void)Wait(std::chrono::seconds(10));
}

}  // namespace lc::test
