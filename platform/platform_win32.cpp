// Win32 implementation of the operating-system boundary.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/platform_os.h"

namespace platform {
namespace {
class Win32Pipe : public LineReader {
 public:
  explicit Win32Pipe(FILE* pipe) : pipe_(pipe) {}
  ~Win32Pipe() override { _pclose(pipe_); }
  bool ReadLine(char* buffer, int size) override { return std::fgets(buffer, size, pipe_) != nullptr; }

 private:
  FILE* pipe_;
};

HANDLE AsHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::uint32_t LastError() { return ::GetLastError(); }
void SetLastError(std::uint32_t error) { ::SetLastError(error); }

namespace os {

Handle OpenDevice(const char* path) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  return reinterpret_cast<Handle>(h);
}
bool CloseDevice(Handle handle) { return ::CloseHandle(AsHandle(handle)) != 0; }
bool DeviceIoControl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* bytesReturned) {
  DWORD returned = 0;
  BOOL ok = ::DeviceIoControl(AsHandle(handle), code, in, inSize, out, outSize, &returned, nullptr);
  if (bytesReturned) *bytesReturned = returned;
  return ok != 0;
}

void Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }
std::uint32_t TickCount() { return ::GetTickCount(); }
std::int64_t UnixTime() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::unique_ptr<LineReader> PipeOpen(const char* commandLine) {
  FILE* pipe = _popen(commandLine, "r");
  if (!pipe) return nullptr;
  return std::make_unique<Win32Pipe>(pipe);
}
int Shell(const char* commandLine) {
  std::fflush(stdout);
  return std::system(commandLine);
}

ResourceStatus FindEmbeddedResource(int id) {
  HRSRC r = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10));
  return r ? ResourceStatus::kOk : ResourceStatus::kNotFound;
}

ResourceStatus LoadEmbeddedResource(int id, std::span<const std::uint8_t>* data) {
  HRSRC r = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10));
  if (!r) return ResourceStatus::kNotFound;
  HGLOBAL g = ::LoadResource(nullptr, r);
  if (!g) return ResourceStatus::kLoadFailed;
  DWORD size = ::SizeofResource(nullptr, r);
  const void* p = ::LockResource(g);
  if (!p || size == 0) return ResourceStatus::kEmpty;
  *data = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), size);
  return ResourceStatus::kOk;
}

std::string ExecutablePath() {
  char buffer[256] = {};
  DWORD n = ::GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, n);
}

std::string TempDirectory() {
  char buffer[260] = {};
  DWORD n = ::GetTempPathA(sizeof buffer, buffer);
  return std::string(buffer, n);
}

}  // namespace os

bool FindFiles(const std::string& pattern, const std::function<void(const FoundFile&)>& onFile) {
  WIN32_FIND_DATAA data{};
  HANDLE h = ::FindFirstFileA(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    onFile({data.cFileName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileA(h, &data));
  ::FindClose(h);
  return true;
}

bool RemoveFile(const char* path) { return ::DeleteFileA(path) != 0; }
bool FileExists(const char* path) { return _access(path, 0) == 0; }
std::FILE* CreateFileForWrite(const char* path) { return std::fopen(path, "wb"); }

void* LoadLibraryFullPath(const char* path) {
  // The altered search path makes the component's own dependencies resolve
  // from its directory, not from the current directory.
  return reinterpret_cast<void*>(::LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}
void* LibrarySymbol(void* module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

namespace {
bool StartWinsock() {
  static bool started = [] {
    WSADATA wsa{};
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return started;
}
}  // namespace

std::string HostName() {
  if (!StartWinsock()) return {};
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool HostIPv4(std::uint8_t address[4]) {
  std::string host = HostName();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  std::memcpy(address, &in->sin_addr.s_addr, 4);
  ::freeaddrinfo(result);
  return true;
}

}  // namespace platform
