#include "gui/files.h"

#include <windows.h>

#include <commdlg.h>
#include <objbase.h>
#include <objidl.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "gui/editor.h"

namespace lc::gui {

namespace {

constexpr size_t PathChars = 4096;
// OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY
constexpr DWORD OpenFlags = 0x8180C;
// OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT
constexpr DWORD SaveFlags = 0x8080E;

// A filter list: pairs of texts each ended by a NUL, the list ended by another NUL.
std::u16string filters(std::initializer_list<std::string_view> parts) {
  std::u16string out;
  for (std::string_view p : parts) {
    out += ToUtf16(p);
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

std::string bufferText(const std::vector<char16_t>& buf) {
  size_t n = 0;
  while (n < buf.size() && buf[n] != 0) ++n;
  return FromUtf16(std::u16string_view(buf.data(), n));
}

Result<std::string> dialogFailed() {
  DWORD code = CommDlgExtendedError();
  if (code == 0) return std::string();
  return Fail(MakeError(fmt::format("the file dialog failed (error {:#x})", code)));
}

// The open or save dialog with no owner window, the first filter chosen; the chosen path, empty
// when cancelled.
Result<std::string> dialog(bool save, std::string_view initial, std::initializer_list<std::string_view> filterList,
                           std::string_view title, std::string_view defExt, DWORD flags) {
  std::vector<char16_t> buf(PathChars, 0);
  const std::u16string name = ToUtf16(initial);
  std::copy_n(name.begin(), std::min(name.size(), buf.size() - 1), buf.begin());
  const std::u16string filter = filters(filterList), t = ToUtf16(title), ext = ToUtf16(defExt);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.lpstrFilter = reinterpret_cast<const wchar_t*>(filter.c_str());
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = reinterpret_cast<wchar_t*>(buf.data());
  ofn.nMaxFile = DWORD(buf.size());
  ofn.lpstrTitle = reinterpret_cast<const wchar_t*>(t.c_str());
  if (!ext.empty()) ofn.lpstrDefExt = reinterpret_cast<const wchar_t*>(ext.c_str());
  ofn.Flags = flags;
  if (!(save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn))) return dialogFailed();
  return bufferText(buf);
}

}  // namespace

bool HasFileDialogs() { return true; }

Result<std::string> PickProgram() {
  return dialog(
      false, "",
      {"Programs and shortcuts", "*.exe;*.lnk", "Programs", "*.exe", "Shortcuts", "*.lnk", "All files", "*.*"},
      "Choose a program or shortcut", "", OpenFlags);
}

Result<std::string> SaveFile(std::string_view proposed, std::string_view title) {
  return dialog(true, proposed, {"CSV files (open in Excel)", "*.csv", "All files", "*.*"}, title, "csv", SaveFlags);
}

Result<std::string> ResolveShortcut(const std::string& path) {
  // The picker's task calls this on its own thread, which has no apartment yet.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const bool uninit = SUCCEEDED(init);
  auto fail = [&](std::string_view what, HRESULT hr) {
    return Fail(MakeError(fmt::format("{}: error {:#x}", what, static_cast<unsigned long>(hr)), int(hr)));
  };
  Result<std::string> out = std::string();
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr)) {
    out = fail("create the shell link", hr);
  } else {
    IPersistFile* file = nullptr;
    hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (FAILED(hr)) {
      out = fail("open the shell link", hr);
    } else {
      const std::u16string wide = ToUtf16(path);
      hr = file->Load(reinterpret_cast<const wchar_t*>(wide.c_str()), STGM_READ);
      if (FAILED(hr)) {
        out = fail("read the shortcut", hr);
      } else {
        std::vector<char16_t> buf(PathChars, 0);
        hr = link->GetPath(reinterpret_cast<wchar_t*>(buf.data()), int(buf.size()), nullptr, 0);
        if (FAILED(hr)) {
          out = fail("read the shortcut's target", hr);
        } else {
          out = bufferText(buf);
        }
      }
      file->Release();
    }
    link->Release();
  }
  if (uninit) CoUninitialize();
  return out;
}

}  // namespace lc::gui
