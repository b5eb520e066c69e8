#include "app/commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace lc::app {
namespace {

TEST(CommandsLinux, IconFileIsReadableByEveryoneWhateverTheUmask) {
  test::TempDir dir;
  std::string path = (dir.path() / "lanecaster.ico").string();
  std::string said;
  Io io{[&](std::string_view t) { said += t; }, [&](std::string_view t) { said += t; }, nullptr};
  std::vector<std::string> args = {"_icon", path};
  mode_t before = ::umask(077);
  int status = Dispatch(args, io);
  ::umask(before);
  EXPECT_EQ(status, 0) << said;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A pipe put in place of the rules, status or statistics file once held `limit`, `status`, `off`
// and `stats` forever, waiting for a writer; each refuses it at once now.
TEST(CommandsLinux, PipesInPlaceOfFilesAreRefusedAtOnce) {
  test::TempDir dir;
  const std::filesystem::path rules = dir.path() / "conf" / "rules.json";
  const std::filesystem::path status = dir.path() / "state" / "status.json";
  const std::filesystem::path stats = dir.path() / "conf" / "telemetry.json";
  for (const std::filesystem::path& p : {rules, status, stats}) {
    std::filesystem::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  }
  const std::string stateDir = status.parent_path().string();
  struct Case {
    const char* what;
    std::function<int(const Io&)> run;
    int status;
    std::string said;
  };
  const ControlDeps deps{[] { return true; }, [](Duration) {}, SystemNow};
  const Case cases[] = {
      {"limit",
       [&](const Io& io) {
         return Dispatch(std::vector<std::string>{"limit", "-rules", rules.string(), "Wi-Fi", "5"}, io);
       },
       1, "error: " + rules.string() + " is a pipe, not a file; it is not read\n"},
      {"status",
       [&](const Io& io) {
         return runStatus(std::vector<std::string>{"-state-dir", stateDir}, io, deps);
       },
       0, "Lanecaster is OFF.\n"},
      {"off",
       [&](const Io& io) {
         return runControl("off", std::vector<std::string>{"-state-dir", stateDir}, io, deps);
       },
       0, "Lanecaster is OFF.\n"},
      {"stats",
       [&](const Io& io) {
         Error e = statsCommand(stats.string(), std::vector<std::string>{"status"}, io.out);
         return e ? 1 : 0;
       },
       0, "usage statistics: not asked yet. Nothing is sent until you agree.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto said = std::make_shared<std::string>();
    Io io{[said](std::string_view t) { *said += t; }, [said](std::string_view t) { *said += t; }, nullptr};
    std::future<int> done = std::async(std::launch::async, [&c, io] { return c.run(io); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the stuck command go before failing: a writer on each pipe ends its wait.
      for (const std::filesystem::path& p : {rules, status, stats}) {
        UniqueFd writer(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
      done.wait();
      ADD_FAILURE() << c.what << " waited on a pipe";
      continue;
    }
    EXPECT_EQ(done.get(), c.status);
    EXPECT_EQ(*said, c.said);
  }
}

}  // namespace
}  // namespace lc::app
