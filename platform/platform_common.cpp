// Dispatch to the installed replacements or to the operating system.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/platform.h"
#include "platform/platform_os.h"

namespace platform {
namespace {

// Routes each platform call either to a replacement installed by the caller (device back end,
// clock, command runner, resource override, path overrides) or to the operating system's
// implementation in platform::os. It also keeps the interrupt machinery: a fixed array of atomic
// watcher slots and a running interrupt count, which OnInterrupt updates from signal context.
// Adding the first watcher makes the system deliver interrupts here, and removing the last hands
// them back. An installed device back end reports failures through the last error, and errno is
// derived from that through the table below.
struct ErrnoOfError {
  std::uint32_t error;
  int errnoValue;
};
// Searched front to back, so the first matching row wins. The mapping only runs from error to
// errno: kErrorNotReady and kErrorBusy both give EBUSY, and kErrorGenFailure and kErrorIoDevice
// both give EIO.
constexpr ErrnoOfError kErrnoOfError[] = {
    {kErrorSuccess, 0},
    {kErrorInvalidFunction, ENOTTY},
    {kErrorFileNotFound, ENOENT},
    {kErrorAccessDenied, EACCES},
    {kErrorInvalidHandle, EBADF},
    {kErrorNotEnoughMemory, ENOMEM},
    {kErrorWriteProtect, EROFS},
    {kErrorNotReady, EBUSY},
    {kErrorGenFailure, EIO},
    {kErrorNotSupported, EOPNOTSUPP},
    {kErrorDevNotExist, ENODEV},
    {kErrorInvalidParameter, EINVAL},
    {kErrorSemTimeout, ETIMEDOUT},
    {kErrorInsufficientBuffer, ENOBUFS},
    {kErrorBusy, EBUSY},
    {kErrorOperationAborted, EINTR},
    {kErrorNoAccess, EFAULT},
    {kErrorIoDevice, EIO},
};

DeviceBackend* g_device = nullptr;
Clock* g_clock = nullptr;
CommandRunner* g_runner = nullptr;
bool g_resourceOverride = false;
bool g_resourcePresent = false;
std::span<const std::uint8_t> g_resourceData;
std::string g_exePathOverride;
std::string g_tempDirOverride;

// Interrupts: read in signal context, hence lock-free atomics only there.
std::atomic<InterruptWatcher> g_watchers[kInterruptWatcherSlots];
std::atomic<std::uint32_t> g_interrupts{0};
std::mutex g_watcherMutex;  // serialises adding and removing, never taken by the handler
static_assert(std::atomic<InterruptWatcher>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
// Real sleeps look for an interrupt this often.
constexpr std::uint32_t kInterruptibleSliceMs = 50;

// Counts the occupied slots; its callers hold g_watcherMutex.
int WatcherCount() {
  return static_cast<int>(std::count_if(std::begin(g_watchers), std::end(g_watchers),
                                        [](const auto& w) { return w.load() != nullptr; }));
}
}  // namespace

// The count rises before any watcher runs, so a sleeper polling the count sees the interrupt even
// while the watchers are still working.
void OnInterrupt() {
  g_interrupts.fetch_add(1);
  for (const auto& slot : g_watchers)
    if (const InterruptWatcher watcher = slot.load()) watcher();
}

// A watcher already present counts as added and gets no second slot; false means every slot is
// taken. The emptiness test comes before the store, so interrupts are taken over only when going
// from zero watchers to one, and only after the slot is filled.
bool AddInterruptWatcher(InterruptWatcher watcher) {
  std::lock_guard<std::mutex> lock(g_watcherMutex);
  for (const auto& slot : g_watchers)
    if (slot.load() == watcher) return true;
  const bool first = WatcherCount() == 0;
  for (auto& slot : g_watchers) {
    if (slot.load() != nullptr) continue;
    slot.store(watcher);
    if (first) os::CatchInterrupts(true);
    return true;
  }
  return false;
}

// Clears every slot holding the watcher. Interrupts are given back only when this call removed
// something and no watcher is left, so removing an unknown watcher changes nothing.
void RemoveInterruptWatcher(InterruptWatcher watcher) {
  std::lock_guard<std::mutex> lock(g_watcherMutex);
  bool removed = false;
  for (auto& slot : g_watchers) {
    if (slot.load() != watcher) continue;
    slot.store(nullptr);
    removed = true;
  }
  if (removed && WatcherCount() == 0) os::CatchInterrupts(false);
}

std::uint32_t InterruptCount() { return g_interrupts.load(); }

// Returns true when no interrupt arrived during the sleep. An installed clock sleeps the whole
// time in one call, so the result only reports an interrupt afterwards. The real sleep goes in 50
// ms slices and stops early: 120 ms sleeps 50, 50, then 20.
bool SleepUnlessInterrupted(std::uint32_t milliseconds) {
  const std::uint32_t before = g_interrupts.load();
  if (g_clock) {
    g_clock->Sleep(milliseconds);
    return g_interrupts.load() == before;
  }
  for (std::uint32_t slept = 0; slept < milliseconds && g_interrupts.load() == before;) {
    const std::uint32_t step = std::min(kInterruptibleSliceMs, milliseconds - slept);
    os::Sleep(step);
    slept += step;
  }
  return g_interrupts.load() == before;
}

void InstallDeviceBackend(DeviceBackend* backend) { g_device = backend; }
void InstallClock(Clock* clock) { g_clock = clock; }
void InstallCommandRunner(CommandRunner* runner) { g_runner = runner; }

int ErrnoForError(std::uint32_t error) {
  for (const ErrnoOfError& e : kErrnoOfError)
    if (e.error == error) return e.errnoValue;
  // Errors missing from the table become EIO.
  return EIO;
}

void SetFailure(std::uint32_t error) {
  SetLastError(error);
  errno = ErrnoForError(error);
}

// An installed back end speaks Windows: its failures set the last error,
// and errno follows it here.
Handle OpenDevice(const char* path) {
  if (!g_device) return os::OpenDevice(path);
  const Handle handle = g_device->Open(path);
  // The back end has set the last error; errno is derived from it here.
  if (handle == kInvalidHandle) errno = ErrnoForError(LastError());
  return handle;
}
bool CloseDevice(Handle handle) { return g_device ? g_device->Close(handle) : os::CloseDevice(handle); }
bool DeviceIoControl(Handle handle, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* bytesReturned) {
  if (!g_device) return os::DeviceIoControl(handle, code, in, inSize, out, outSize, bytesReturned);
  const bool ok = g_device->Ioctl(handle, code, in, inSize, out, outSize, bytesReturned);
  if (!ok) errno = ErrnoForError(LastError());
  return ok;
}

void Sleep(std::uint32_t milliseconds) {
  if (g_clock)
    g_clock->Sleep(milliseconds);
  else
    os::Sleep(milliseconds);
}
std::uint32_t TickCount() { return g_clock ? g_clock->TickCount() : os::TickCount(); }
std::int64_t UnixTime() { return g_clock ? g_clock->UnixTime() : os::UnixTime(); }

std::unique_ptr<LineReader> PipeOpen(const char* commandLine) {
  return g_runner ? g_runner->PipeOpen(commandLine) : os::PipeOpen(commandLine);
}
int Shell(const char* commandLine) {
  return g_runner ? g_runner->Shell(commandLine) : os::Shell(commandLine);
}

// While set, the id is ignored. Present with empty data is found but loads as kEmpty, and absent
// is kNotFound for both calls.
void SetEmbeddedResourceOverride(bool present, std::span<const std::uint8_t> data) {
  g_resourceOverride = true;
  g_resourcePresent = present;
  g_resourceData = data;
}
void ClearEmbeddedResourceOverride() {
  g_resourceOverride = false;
  g_resourcePresent = false;
  g_resourceData = {};
}

ResourceStatus FindEmbeddedResource(int id) {
  if (g_resourceOverride) return g_resourcePresent ? ResourceStatus::kOk : ResourceStatus::kNotFound;
  return os::FindEmbeddedResource(id);
}

ResourceStatus LoadEmbeddedResource(int id, std::span<const std::uint8_t>* data) {
  if (g_resourceOverride) {
    // *data is left untouched when the resource is not found.
    if (!g_resourcePresent) return ResourceStatus::kNotFound;
    *data = g_resourceData;
    return g_resourceData.empty() ? ResourceStatus::kEmpty : ResourceStatus::kOk;
  }
  return os::LoadEmbeddedResource(id, data);
}

void SetExecutablePathOverride(const std::string& path) { g_exePathOverride = path; }
// An empty override counts as no override, so it cannot force an empty path.
std::string ExecutablePath() { return g_exePathOverride.empty() ? os::ExecutablePath() : g_exePathOverride; }

void SetTempDirectoryOverride(const std::string& directory) { g_tempDirOverride = directory; }
std::string TempDirectory() { return g_tempDirOverride.empty() ? os::TempDirectory() : g_tempDirOverride; }

}  // namespace platform
