#pragma once
// Where downloaded installers are written and how they are started: files created without
// following links, in a folder nobody else can change, and held while they are started, so that
// nobody can swap or plant the file that runs.
//
// The installer runs with administrator rights, and loads DLLs from its own folder. On Windows the
// folder is therefore one that only administrators can change (under ProgramData): an ordinary
// program of the same user must not be able to put anything beside it. Linux starts no installer;
// there an owner-only folder holds the download.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace lc::update {

// Creates dir for the owner only, or checks that an existing one is a real folder of the current
// user (no link) and takes access away from everyone else.
[[nodiscard]] Error MakePrivateDir(const std::string& dir);

// Makes dir as installers must be kept, or checks the folder that is there: Windows, a folder only
// administrators can change (anything else is refused, "<dir>: <who> can change it; ..."); Linux,
// MakePrivateDir.
[[nodiscard]] Error PrepareInstallerDir(const std::string& dir);

// A file held open for reading so that it cannot change while it is checked and started: Windows
// shares it for reading only, so nobody can write, rename or delete it while it is held; Linux opens
// it without following a link. A link or a folder in its place is refused.
class HeldFile {
 public:
  [[nodiscard]] static Result<HeldFile> Open(const std::string& path);
  HeldFile(HeldFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNone; }
  HeldFile& operator=(HeldFile&&) = delete;
  HeldFile(const HeldFile&) = delete;
  ~HeldFile();

  // The SHA-256 of the whole content, read through this handle, as lower-case hexadecimal.
  [[nodiscard]] Result<std::string> Sum();

 private:
  static constexpr intptr_t kNone = -1;
  HeldFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_;  // a file descriptor, or a HANDLE
  std::string path_;
};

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
