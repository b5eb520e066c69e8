// A stand-in for wintun.dll in the Windows build's tests: it exports the functions the program
// loads, under the same names and with the same calling convention, and imitates a session in
// memory so that the program's device layer can be driven without the driver. It creates no
// network adapter and carries no packet anywhere; it works only where LC_WINTUN_STANDIN is 1, and
// refuses (ERROR_NOT_SUPPORTED, with a message through the logger) everywhere else, so that an
// installer built with it can never pass for one that routes.
//
// The test controls, exported beside the Wintun names:
//   StandInInject(packet, size)   queues one packet for the reader
//   StandInFail(code)             once the queue is empty, receiving fails with this error
//   StandInTakeSent(buf, cap)     the oldest packet the program sent, its size (0: none)

#include <windows.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#define STANDIN_API extern "C" __declspec(dllexport)

namespace {

using Logger = void(CALLBACK*)(int level, DWORD64 timestamp, const wchar_t* message);

struct Adapter {
  int unused = 0;
};

struct Session {
  HANDLE readEvent = nullptr;  // manual reset: set while packets wait
};

std::mutex mu;  // guards everything below
Logger logger = nullptr;
Session* current = nullptr;
std::deque<std::vector<BYTE>> incoming, sent;
std::vector<BYTE*> lent;  // received packets not yet released
DWORD failWith = 0;

void say(int level, const wchar_t* text) {
  Logger l = logger;
  if (l != nullptr) l(level, 0, text);
}

bool enabled() {
  wchar_t value[8] = {};
  DWORD n = GetEnvironmentVariableW(L"LC_WINTUN_STANDIN", value, 8);
  return n == 1 && value[0] == L'1';
}

}  // namespace

STANDIN_API void WINAPI WintunSetLogger(Logger l) {
  std::lock_guard lock(mu);
  logger = l;
}

STANDIN_API Adapter* WINAPI WintunCreateAdapter(const wchar_t*, const wchar_t*, const GUID*) {
  if (!enabled()) {
    say(2, L"this wintun.dll is a stand-in for tests and creates no adapter");
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  say(0, L"stand-in adapter created");
  return new Adapter;
}

STANDIN_API Adapter* WINAPI WintunOpenAdapter(const wchar_t*) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

STANDIN_API void WINAPI WintunCloseAdapter(Adapter* a) { delete a; }

STANDIN_API BOOL WINAPI WintunDeleteDriver() { return TRUE; }

STANDIN_API void WINAPI WintunGetAdapterLUID(Adapter*, ULONG64* luid) { *luid = 0; }

STANDIN_API DWORD WINAPI WintunGetRunningDriverVersion() {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}

STANDIN_API Session* WINAPI WintunStartSession(Adapter*, DWORD capacity) {
  if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(mu);
  auto* s = new Session;
  s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  incoming.clear();
  sent.clear();
  failWith = 0;
  current = s;
  return s;
}

STANDIN_API void WINAPI WintunEndSession(Session* s) {
  std::lock_guard lock(mu);
  // As the driver does: the session's read event goes with the session.
  CloseHandle(s->readEvent);
  if (current == s) current = nullptr;
  delete s;
}

STANDIN_API HANDLE WINAPI WintunGetReadWaitEvent(Session* s) { return s->readEvent; }

STANDIN_API BYTE* WINAPI WintunReceivePacket(Session* s, DWORD* size) {
  std::lock_guard lock(mu);
  if (incoming.empty()) {
    if (failWith != 0) {
      SetLastError(failWith);
      return nullptr;
    }
    ResetEvent(s->readEvent);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  std::vector<BYTE>& p = incoming.front();
  auto* copy = new BYTE[p.size()];
  std::memcpy(copy, p.data(), p.size());
  *size = static_cast<DWORD>(p.size());
  incoming.pop_front();
  lent.push_back(copy);
  return copy;
}

STANDIN_API void WINAPI WintunReleaseReceivePacket(Session*, const BYTE* packet) {
  std::lock_guard lock(mu);
  for (auto it = lent.begin(); it != lent.end(); ++it) {
    if (*it == packet) {
      delete[] * it;
      lent.erase(it);
      return;
    }
  }
}

STANDIN_API BYTE* WINAPI WintunAllocateSendPacket(Session*, DWORD size) {
  if (size == 0 || size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The size travels in front of the space handed out.
  auto* block = new BYTE[size + sizeof(DWORD)];
  std::memcpy(block, &size, sizeof(DWORD));
  return block + sizeof(DWORD);
}

STANDIN_API void WINAPI WintunSendPacket(Session*, const BYTE* packet) {
  const BYTE* block = packet - sizeof(DWORD);
  DWORD size = 0;
  std::memcpy(&size, block, sizeof(DWORD));
  std::lock_guard lock(mu);
  sent.emplace_back(packet, packet + size);
  delete[] block;
}

STANDIN_API void WINAPI StandInInject(const BYTE* packet, DWORD size) {
  std::lock_guard lock(mu);
  incoming.emplace_back(packet, packet + size);
  if (current != nullptr) SetEvent(current->readEvent);
}

STANDIN_API void WINAPI StandInFail(DWORD code) {
  std::lock_guard lock(mu);
  failWith = code;
  if (current != nullptr) SetEvent(current->readEvent);
}

STANDIN_API DWORD WINAPI StandInTakeSent(BYTE* buffer, DWORD capacity) {
  std::lock_guard lock(mu);
  if (sent.empty()) return 0;
  std::vector<BYTE> p = std::move(sent.front());
  sent.pop_front();
  DWORD n = static_cast<DWORD>(p.size() < capacity ? p.size() : capacity);
  std::memcpy(buffer, p.data(), n);
  return n;
}
