// The operating system's own implementations behind platform.h (one of
// platform_posix.cpp / platform_win32.cpp is built).
#pragma once
#include "platform/platform.h"

namespace platform::os {
Handle OpenDevice(const char* path);
bool CloseDevice(Handle handle);
bool DeviceIoControl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* bytesReturned);
void Sleep(std::uint32_t milliseconds);
std::uint32_t TickCount();
std::int64_t UnixTime();
std::unique_ptr<LineReader> PipeOpen(const char* commandLine);
int Shell(const char* commandLine);
ResourceStatus FindEmbeddedResource(int id);
ResourceStatus LoadEmbeddedResource(int id, std::span<const std::uint8_t>* data);
std::string ExecutablePath();
std::string TempDirectory();
// Takes the interrupts over (on) or gives them back to what was there before
// (off). The system's hook calls platform::OnInterrupt.
void CatchInterrupts(bool on);
}  // namespace platform::os

namespace platform {
// Counts one interrupt and calls the watchers; safe in a signal handler.
void OnInterrupt();
}  // namespace platform
