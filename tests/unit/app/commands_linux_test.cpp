#include "app/commands.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lc::app
