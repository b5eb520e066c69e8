#pragma once
// Helper processes for tests: the fake routing process built beside the test executable, started,
// waited for and killed.

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace lc::test {

class Child {
 public:
  // Starts exe with args; its standard streams are the test's.
  [[nodiscard]] static Result<Child> Start(const std::string& exe, const std::vector<std::string>& args);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // Kills the process if it still runs, and reaps it.
  ~Child();

  // The exit status once the process has ended within timeout; nothing while it runs.
  [[nodiscard]] std::optional<int> Wait(Duration timeout);
  void Kill();

 private:
  Child() = default;
  struct Impl;
  Impl* impl_ = nullptr;
};

// The fake routing process's path: beside the test executable.
[[nodiscard]] std::string FakeRouterPath();

}  // namespace lc::test
