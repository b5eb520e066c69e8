#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <utility>

#include "base/os_error.h"
#include "support/child.h"

extern char** environ;

namespace lc::test {

struct Child::Impl {
  pid_t pid = -1;
  std::optional<int> status;
};

Result<Child> Child::Start(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    return Fail(OsError("spawn " + exe, rc));
  }
  Child c;
  c.impl_ = new Impl{pid, std::nullopt};
  return c;
}

Child::Child(Child&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Child::~Child() {
  if (impl_ == nullptr) return;
  Kill();
  delete impl_;
}

std::optional<int> Child::Wait(Duration timeout) {
  if (impl_->status) return impl_->status;
  SteadyTime end = SteadyNow() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r == impl_->pid) {
      impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return impl_->status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (SteadyNow() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::Kill() {
  if (impl_ == nullptr || impl_->status) return;
  ::kill(impl_->pid, SIGKILL);
  (void)Wait(std::chrono::seconds(10));
}

}  // namespace lc::test
