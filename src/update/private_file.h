#pragma once
// Where downloaded installers are written: a folder only the current user can reach, and files in
// it created without following links, so that nobody else can swap or plant the file that is later
// started.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace lc::update {

// Creates dir for the owner only, or checks that an existing one is a real folder of the current
// user (no link) and takes access away from everyone else.
[[nodiscard]] Error MakePrivateDir(const std::string& dir);

// A file created or emptied for writing, owner-only, never through a link.
class PrivateFile {
 public:
  [[nodiscard]] static Result<PrivateFile> Create(const std::string& path);
  PrivateFile(PrivateFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = kNone;
  }
  PrivateFile& operator=(PrivateFile&&) = delete;
  PrivateFile(const PrivateFile&) = delete;
  ~PrivateFile();

  [[nodiscard]] Error Write(std::string_view data);
  [[nodiscard]] Error Close();

 private:
  static constexpr intptr_t kNone = -1;
  PrivateFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_;  // a file descriptor, or a HANDLE
  std::string path_;
};

}  // namespace lc::update
