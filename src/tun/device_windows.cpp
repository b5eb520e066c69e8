// The packet device over a Wintun session. Packets are copied out of the receive ring into the
// caller's buffers, as many as are ready, and into freshly allocated send slots. A slim
// reader/writer lock keeps Close from ending the session while a read or a write is inside it;
// nobody holds it while waiting, and the close event wakes a reader that waits for packets. The
// reader waits on its own duplicate of the session's read event, which ending the session closes:
// a wait that began just before Close would otherwise be left on a closed handle.

#include "tun/device.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/executable.h"
#include "tun/wintun_windows.h"

namespace lc::tun {

namespace wintun {

namespace {

template <class Fn>
bool lookUp(HMODULE dll, const char* name, Fn* out, Error* err) {
  // Through void*, as GetProcAddress's generic result cannot be converted to a typed pointer directly.
  *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  if (*out == nullptr && !*err) *err = LastOsError(std::string("wintun.dll: ") + name);
  return *out != nullptr;
}

void CALLBACK forwardLog(int level, DWORD64, const wchar_t* message) {
  if (message == nullptr) return;
  log::Write(LogLine(level, FromUtf16(reinterpret_cast<const char16_t*>(message))));
}

Result<const Api*> load() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::filesystem::path dll = PathFromUtf8(*exe).parent_path() / "wintun.dll";
  // A full path, and the DLL's own dependencies only from its folder and System32.
  HMODULE h = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (h == nullptr) {
    // Taken first: building the message may change the thread's last error.
    int code = LastOsErrorCode();
    return Fail(OsError("load " + PathToUtf8(dll), code));
  }
  static Api api;
  Error err;
  lookUp(h, "WintunCreateAdapter", &api.CreateAdapter, &err);
  lookUp(h, "WintunCloseAdapter", &api.CloseAdapter, &err);
  lookUp(h, "WintunGetRunningDriverVersion", &api.GetRunningDriverVersion, &err);
  lookUp(h, "WintunStartSession", &api.StartSession, &err);
  lookUp(h, "WintunEndSession", &api.EndSession, &err);
  lookUp(h, "WintunGetReadWaitEvent", &api.GetReadWaitEvent, &err);
  lookUp(h, "WintunReceivePacket", &api.ReceivePacket, &err);
  lookUp(h, "WintunReleaseReceivePacket", &api.ReleaseReceivePacket, &err);
  lookUp(h, "WintunAllocateSendPacket", &api.AllocateSendPacket, &err);
  lookUp(h, "WintunSendPacket", &api.SendPacket, &err);
  lookUp(h, "WintunSetLogger", &api.SetLogger, &err);
  if (err) {
    FreeLibrary(h);
    return Fail(err);
  }
  // Why an adapter could not be made, or a session ended, is often only in the driver's words.
  api.SetLogger(forwardLog);
  return &api;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string LogLine(int level, std::string_view message) {
  std::string_view text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(level == 0 ? "note" : "warning") + ": wintun: " + std::string(text) + "\n";
}

Result<const Api*> Load() {
  // Only a success is kept: a user who puts the DLL in place can switch on again without restarting.
  static std::mutex mu;
  static const Api* loaded = nullptr;
  std::lock_guard lock(mu);
  if (loaded != nullptr) return loaded;
  auto api = load();
  if (api) loaded = *api;
  return api;
}

bool ParseGUID(std::string_view text, GUID* out) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}: 32 hex digits in groups of 8, 4, 4, 4 and 12.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  uint8_t b[16];
  size_t at = 1;
  for (int i = 0; i < 16; i++) {
    if (at == 9 || at == 14 || at == 19 || at == 24) {
      if (text[at] != '-') return false;
      at++;
    }
    int hi = hexDigit(text[at]), lo = hexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  if (at != 37) return false;
  out->Data1 = static_cast<unsigned long>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  out->Data2 = static_cast<unsigned short>(b[4] << 8 | b[5]);
  out->Data3 = static_cast<unsigned short>(b[6] << 8 | b[7]);
  std::memcpy(out->Data4, b + 8, 8);
  return true;
}

}  // namespace wintun

namespace {

class WintunDevice : public Device {
 public:
  WintunDevice(const wintun::Api* api, wintun::Adapter adapter, wintun::Session session, int mtu, HANDLE readEvent,
               HANDLE closeEvent)
      : api_(api), adapter_(adapter), session_(session), readEvent_(readEvent), mtu_(mtu), closeEvent_(closeEvent) {}

  ~WintunDevice() override {
    Close();
    CloseHandle(readEvent_);
    CloseHandle(closeEvent_);
  }

  Result<size_t> Read(std::span<PacketBuf> batch) override {
    for (;;) {
      size_t n = 0;
      {
        AcquireSRWLockShared(&lock_);
        if (session_ == nullptr) {
          ReleaseSRWLockShared(&lock_);
          return 0;
        }
        Error err;
        while (n < batch.size()) {
          DWORD size = 0;
          BYTE* packet = api_->ReceivePacket(session_, &size);
          if (packet == nullptr) {
            DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_ITEMS) break;
            // The adapter went away under us (ERROR_HANDLE_EOF: no packet will ever come again), or
            // the ring is damaged (ERROR_INVALID_DATA). Either ends the device for its reader.
            err = code == ERROR_HANDLE_EOF
                      ? MakeError("the virtual adapter is gone (its session ended)", static_cast<int>(code))
                      : OsError("the virtual adapter failed", static_cast<int>(code));
            break;
          }
          // A packet longer than its buffer cannot be delivered whole; it is dropped.
          if (size <= batch[n].cap) {
            std::memcpy(batch[n].data, packet, size);
            batch[n].len = size;
            batch[n].off = Offload{};
            n++;
          }
          api_->ReleaseReceivePacket(session_, packet);
        }
        ReleaseSRWLockShared(&lock_);
        if (n > 0) return n;
        // The packets before the failure were handed over; the next read reports it.
        if (err) return Fail(err);
      }
      HANDLE events[2] = {readEvent_, closeEvent_};
      DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0 + 1 || closed_.load()) return 0;
      if (w == WAIT_FAILED) return Fail(LastOsError("wintun wait"));
    }
  }

  // Wintun has no segmentation offload: every packet read is whole with its checksums, and every
  // packet written is one (the packet path never asks for more here).
  Error Write(std::span<const Outgoing> packets) override {
    AcquireSRWLockShared(&lock_);
    Error err;
    for (const Outgoing& o : packets) {
      std::span<const std::byte> p = o.data;
      if (session_ == nullptr) {
        err = MakeError("wintun send: the device is closed");
        break;
      }
      if (p.empty() || p.size() > 65535) continue;
      BYTE* slot = api_->AllocateSendPacket(session_, static_cast<DWORD>(p.size()));
      if (slot == nullptr) {
        DWORD code = GetLastError();
        // A full ring drops the packet, as a full device queue would; TCP sends it again.
        if (code == ERROR_BUFFER_OVERFLOW) continue;
        err = OsError("wintun send", static_cast<int>(code));
        break;
      }
      std::memcpy(slot, p.data(), p.size());
      api_->SendPacket(session_, slot);
    }
    ReleaseSRWLockShared(&lock_);
    return err;
  }

  [[nodiscard]] std::string Name() const override { return std::string(AdapterName); }
  [[nodiscard]] int MTU() const override { return mtu_; }

  void Close() override {
    if (closed_.exchange(true)) return;
    SetEvent(closeEvent_);
    AcquireSRWLockExclusive(&lock_);
    api_->EndSession(session_);
    api_->CloseAdapter(adapter_);
    session_ = nullptr;
    adapter_ = nullptr;
    ReleaseSRWLockExclusive(&lock_);
  }

 private:
  const wintun::Api* api_;
  SRWLOCK lock_ = SRWLOCK_INIT;  // shared by Read and Write while they use the session; Close takes it alone
  wintun::Adapter adapter_;      // guarded by lock_
  wintun::Session session_;      // guarded by lock_; null once closed
  HANDLE readEvent_;             // our duplicate of the session's read event
  int mtu_;
  HANDLE closeEvent_;  // manual reset, set by Close
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Device>> OpenDevice(int mtu) {
  auto api = wintun::Load();
  if (!api) return Fail(api.error());
  const wintun::Api* w = *api;
  GUID guid{};
  // A GUID that does not parse means none is requested.
  const GUID* requested = wintun::ParseGUID(AdapterGUID, &guid) ? &guid : nullptr;
  std::u16string name = ToUtf16(AdapterName), type = ToUtf16(TunnelType);
  wintun::Adapter adapter = w->CreateAdapter(reinterpret_cast<const wchar_t*>(name.c_str()),
                                             reinterpret_cast<const wchar_t*>(type.c_str()), requested);
  if (adapter == nullptr) return Fail(LastOsError("create the Wintun adapter"));
  wintun::Session session = w->StartSession(adapter, static_cast<DWORD>(RingCapacity));
  if (session == nullptr) {
    Error e = LastOsError("start the Wintun session");
    w->CloseAdapter(adapter);
    return Fail(e);
  }
  HANDLE closeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE readEvent = nullptr;
  if (closeEvent == nullptr || !DuplicateHandle(GetCurrentProcess(), w->GetReadWaitEvent(session), GetCurrentProcess(),
                                                &readEvent, SYNCHRONIZE, FALSE, 0)) {
    Error e = LastOsError("create an event");
    if (closeEvent != nullptr) CloseHandle(closeEvent);
    w->EndSession(session);
    w->CloseAdapter(adapter);
    return Fail(e);
  }
  return std::make_unique<WintunDevice>(w, adapter, session, mtu, readEvent, closeEvent);
}

}  // namespace lc::tun
