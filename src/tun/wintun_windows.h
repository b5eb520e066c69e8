#pragma once
// The Wintun functions this program calls, declared from the driver's published interface (the
// DLL is loaded at run time; nothing of it is linked). Every function uses the Windows calling
// convention and wide strings, and reports failure with NULL or FALSE and GetLastError.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lc::tun::wintun {

// Opaque handles of the DLL.
struct AdapterTag;
struct SessionTag;
using Adapter = AdapterTag*;
using Session = SessionTag*;

// The adapter, or NULL. name: up to 127 characters; requested: the GUID to create it with, or NULL.
using CreateAdapterFn = Adapter(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested);
// Releases the handle; an adapter this process created is removed.
using CloseAdapterFn = void(WINAPI*)(Adapter adapter);
// The loaded driver's version (major in the high 16 bits), or 0 with an error.
using GetRunningDriverVersionFn = DWORD(WINAPI*)();
// capacity: the ring size, a power of two from 128 KiB to 64 MiB.
using StartSessionFn = Session(WINAPI*)(Adapter adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(Session session);
// Signalled when packets may be read; owned by the session.
using GetReadWaitEventFn = HANDLE(WINAPI*)(Session session);
// One packet, or NULL: ERROR_NO_MORE_ITEMS (empty), ERROR_HANDLE_EOF (adapter gone),
// ERROR_INVALID_DATA (ring corrupt). Every packet received must be released.
using ReceivePacketFn = BYTE*(WINAPI*)(Session session, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(Session session, const BYTE* packet);
// Space for one packet of size bytes (at most 65535), or NULL: ERROR_BUFFER_OVERFLOW (ring full),
// ERROR_HANDLE_EOF. Packets are sent in the order they were allocated.
using AllocateSendPacketFn = BYTE*(WINAPI*)(Session session, DWORD size);
using SendPacketFn = void(WINAPI*)(Session session, const BYTE* packet);
// The driver's own messages: level 0 information, 1 warning, 2 error; the time in 100-nanosecond
// units since 1601; the text.
using LoggerFn = void(CALLBACK*)(int level, DWORD64 timestamp, const wchar_t* message);
// Installs the logger for every later call of the DLL (NULL: none).
using SetLoggerFn = void(WINAPI*)(LoggerFn logger);

// The functions of a loaded wintun.dll. The DLL stays loaded for the rest of the process.
struct Api {
  CreateAdapterFn CreateAdapter = nullptr;
  CloseAdapterFn CloseAdapter = nullptr;
  GetRunningDriverVersionFn GetRunningDriverVersion = nullptr;
  StartSessionFn StartSession = nullptr;
  EndSessionFn EndSession = nullptr;
  GetReadWaitEventFn GetReadWaitEvent = nullptr;
  ReceivePacketFn ReceivePacket = nullptr;
  ReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  AllocateSendPacketFn AllocateSendPacket = nullptr;
  SendPacketFn SendPacket = nullptr;
  SetLoggerFn SetLogger = nullptr;
};

// The line our log shows for one of the driver's messages: "note: wintun: <text>" for information,
// "warning: wintun: <text>" for warnings and errors.
[[nodiscard]] std::string LogLine(int level, std::string_view message);

// Loads wintun.dll from the executable's own folder, never from the search path (a DLL found
// there could be anyone's), looks every function up and sends the driver's messages to our log.
// Loaded once; later calls give the same answer.
[[nodiscard]] Result<const Api*> Load();

// Reads a GUID in its registry form, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
[[nodiscard]] bool ParseGUID(std::string_view text, GUID* out);

}  // namespace lc::tun::wintun
