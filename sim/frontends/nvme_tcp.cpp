// The NVMe/TCP controller: PDU framing (NVMe/TCP transport binding),
// Fabrics commands (Connect, Property Get / Set), what a host driver needs
// to bring a controller and its namespace up, and a small RAM namespace.
// Every other command goes to the drive model exactly as the in-process
// storage interface passes it (faults, trace, command log included).
#include "sim/frontends/nvme_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "sim/protocol/nvme_admin.h"
#include "sim/protocol/request.h"

namespace sim {
namespace {

using detail::Get16;
using detail::Get32;
using detail::Get64;
using detail::Put16;
using detail::Put32;
using detail::Put64;

// PDU types and flags of the TCP transport binding.
constexpr std::uint8_t kIcReq = 0x00, kIcResp = 0x01, kH2CTermReq = 0x02, kC2HTermReq = 0x03,
                       kCapsuleCmd = 0x04, kCapsuleResp = 0x05, kH2CData = 0x06, kC2HData = 0x07, kR2T = 0x09;
constexpr std::uint8_t kFlagLastPdu = 0x04;
// Header lengths.
constexpr std::uint32_t kIcLength = 128, kCapsuleCmdHeader = 72, kCapsuleRespLength = 24, kDataHeader = 24,
                        kR2TLength = 24, kTermHeader = 24;
// Fatal error status of a termination request.
constexpr std::uint16_t kFesInvalidHeaderField = 1, kFesSequenceError = 2, kFesOutOfRange = 4;

// What this controller accepts.
constexpr std::uint32_t kInCapsuleData = 8192;     // admin and I/O queues
constexpr std::uint32_t kMaxH2CData = 65536;       // one H2CData PDU's data
constexpr std::uint32_t kMaxTransfer = 32 * 4096;  // MDTS 5 with 4 KiB pages
// The largest PDU: a command capsule with in-capsule data or an H2CData
// PDU (each with room for a padded data offset).
constexpr std::uint32_t kMaxPdu =
    std::max(kCapsuleCmdHeader + kInCapsuleData, kDataHeader + kMaxH2CData) + 64;
constexpr std::uint16_t kMqes = 127;        // queue entries, zero-based
constexpr std::uint16_t kControllerId = 1;  // the drive model's Identify CNTLID
constexpr int kAsyncEventLimit = 4;         // AERL 3, zero-based
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kRamPages = 16384;  // 64 MiB of written namespace data at most
constexpr std::uint32_t kBlock = 512;

// NVMe status values this front end answers with itself.
constexpr std::uint16_t kCommandSequenceError = 0x000C;
constexpr std::uint16_t kDataSglLengthInvalid = 0x000F;
constexpr std::uint16_t kSglTypeInvalid = 0x0011;
constexpr std::uint16_t kLbaOutOfRange = 0x0080;
constexpr std::uint16_t kCapacityExceeded = 0x0081;
constexpr std::uint16_t kAsyncEventLimitExceeded = 0x0105;
constexpr std::uint16_t kConnectInvalidParameters = 0x0182;

// SGL descriptor types (byte 15 of the descriptor).
constexpr std::uint8_t kSglInCapsule = 0x01;  // data block, offset addressing
constexpr std::uint8_t kSglTransport = 0x5A;  // transport data block

// Properties.
constexpr std::uint32_t kPropCap = 0x00, kPropVs = 0x08, kPropCc = 0x14, kPropCsts = 0x1C;
constexpr std::uint64_t kCap =
    kMqes | (1ull << 16) /* CQR */ | (10ull << 24) /* TO 5 s */ | (1ull << 37) /* CSS: NVM */;

std::uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::string CString(const std::uint8_t* p, std::size_t max) {
  std::size_t n = 0;
  while (n < max && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The state of one drive's controller, shared by its connections.
struct Controller {
  Drive* drive = nullptr;
  std::string nqn;
  std::uint32_t cc = 0;
  std::uint32_t csts = 0;
  std::uint32_t kato = 0;
  std::uint32_t asyncEventConfig = 0;
  // Written namespace data in 4 KiB pages (key: namespace << 40 | page);
  // never written reads as zeros.
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> pages;
  // --attach: the host's controller instance (/sys/class/nvme/nvme<N>).
  int instance = -1;
};

// A command waiting for its data from the host (an R2T was sent).
struct Waiting {
  std::array<std::uint8_t, 64> sqe{};
  std::vector<std::uint8_t> data;
  std::uint32_t expected = 0;
};

// An answer held back by an injected delay.
struct Held {
  std::uint64_t due = 0;
  std::vector<std::uint8_t> bytes;
  bool drop = false;  // close the connection instead
};

struct Connection {
  int fd = -1;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t>* capture = nullptr;  // detached connections: where answers go
  bool initialized = false;                      // ICReq / ICResp exchanged
  bool closed = false;
  Controller* controller = nullptr;  // set by Connect
  std::uint16_t qid = 0;
  std::uint16_t sqsize = 0;
  std::uint16_t sqhd = 0;
  std::map<std::uint16_t, Waiting> waiting;  // by transfer tag
  std::uint16_t nextTag = 0;
  std::vector<Held> held;
  int asyncEvents = 0;
};

// The outcome of one command.
struct Answer {
  std::uint16_t status = kNvmeSuccess;
  std::uint32_t dw0 = 0;
  std::uint32_t dw1 = 0;
  std::vector<std::uint8_t> data;  // to the host
  std::uint64_t delayMs = 0;
  bool drop = false;
  bool none = false;  // held without an answer (Asynchronous Event Request)

  static Answer Status(std::uint16_t status, std::uint32_t dw0 = 0) {
    Answer a;
    a.status = status;
    a.dw0 = dw0;
    return a;
  }
};

std::vector<std::uint8_t> PduHeader(std::uint8_t type, std::uint8_t flags, std::uint8_t hlen,
                                    std::uint8_t pdo, std::uint32_t plen) {
  std::vector<std::uint8_t> p(hlen, 0);
  p[0] = type;
  p[1] = flags;
  p[2] = hlen;
  p[3] = pdo;
  Put32(p.data() + 4, plen);
  return p;
}

class NvmeTcpControllerImpl : public NvmeTcpController {
 public:
  NvmeTcpControllerImpl(Simulator& simulator, std::vector<Drive*> drives, NvmeTcpOptions options,
                        std::function<std::uint64_t()> clockMs)
      : sim_(simulator), options_(std::move(options)), clock_(clockMs ? std::move(clockMs) : MonotonicMs) {
    for (Drive* d : drives) {
      auto c = std::make_unique<Controller>();
      c->drive = d;
      c->nqn = SubsystemNqn(*d);
      controllers_.push_back(std::move(c));
    }
  }

  ~NvmeTcpControllerImpl() override {
    Detach();
    for (auto& c : connections_) CloseConnection(*c);
    if (listenFd_ >= 0) close(listenFd_);
  }

  bool Listen(std::string* error) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return SystemError("socket", error);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options_.port);
    inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return SystemError("cannot listen on " + options_.address + ":" + std::to_string(options_.port), error);
    if (listen(listenFd_, 16) != 0) return SystemError("listen", error);
    return true;
  }

  // --attach: the kernel's host connects to every drive. The write to
  // /dev/nvme-fabrics returns once the host has connected its queues, so
  // this controller serves them meanwhile.
  bool Attach(std::string* error) {
    for (auto& c : controllers_) {
      std::ostringstream args;
      args << "nqn=" << c->nqn << ",transport=tcp,traddr=" << options_.address << ",trsvcid=" << options_.port
           << ",nr_io_queues=1,ctrl_loss_tmo=10,reconnect_delay=1";
      std::string reply;
      int err = 0;
      if (!RunBlocking(
              [&] {
                const int fd = open("/dev/nvme-fabrics", O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                  err = errno;
                  return;
                }
                const std::string text = args.str();
                if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                  err = errno;
                } else {
                  char buffer[256] = {};
                  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
                  if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
                }
                close(fd);
              },
              30000)) {
        *error = "the kernel's NVMe/TCP host did not finish connecting to " + c->nqn;
        return false;
      }
      if (err) {
        *error = "connecting the kernel's NVMe/TCP host to " + c->nqn +
                 " (/dev/nvme-fabrics): " + std::strerror(err) +
                 (err == ENOENT ? " (is the nvme-tcp module loaded?)" : "");
        return false;
      }
      // "instance=N,cntlid=M"
      const std::size_t at = reply.find("instance=");
      int instance = -1;
      if (at != std::string::npos)
        std::from_chars(reply.data() + at + 9, reply.data() + reply.size(), instance);
      if (instance < 0) {
        *error = "the kernel did not say which controller it created for " + c->nqn;
        return false;
      }
      c->instance = instance;
      // The namespace's block device appears once the host has scanned it.
      const std::string node = "/dev/nvme" + std::to_string(instance) + "n1";
      struct stat st {};
      ServeFor(5000, [&] { return stat(node.c_str(), &st) == 0; });
    }
    return true;
  }

  // NvmeTcpController
  void Adopt(int fd) override {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    connections_.push_back(std::move(c));
  }
  std::size_t ConnectionCount() const override {
    std::size_t n = 0;
    for (const auto& c : connections_)
      if (!c->closed) ++n;
    return n;
  }
  bool FeedDetached(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* answers) override {
    Connection c;
    std::vector<std::uint8_t> sink;
    c.capture = answers ? answers : &sink;
    Receive(c, bytes);
    const bool open = !c.closed;
    c.closed = true;
    return open;
  }

  // ServedFrontend
  std::vector<int> PollFds() const override {
    std::vector<int> fds;
    if (listenFd_ >= 0) fds.push_back(listenFd_);
    for (const auto& c : connections_)
      if (!c->closed && c->fd >= 0) fds.push_back(c->fd);
    return fds;
  }

  void HandleReadable(int fd) override {
    if (fd == listenFd_ && fd >= 0) {
      const int s = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (s < 0) return;
      if (ConnectionCount() >= kMaxConnections) {
        close(s);
        return;
      }
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Adopt(s);
      return;
    }
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = *connections_[i];
      if (c.closed || c.fd != fd) continue;
      std::uint8_t buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        CloseConnection(c);
      } else if (n > 0) {
        Receive(c, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
      }
      break;
    }
    Reap();
  }

  void Tick(std::uint64_t /*nowMs*/) override {
    const std::uint64_t now = clock_();
    for (auto& c : connections_) {
      if (c->closed) continue;
      for (std::size_t i = 0; i < c->held.size() && !c->closed;) {
        if (c->held[i].due > now) {
          ++i;
          continue;
        }
        Held h = std::move(c->held[i]);
        c->held.erase(c->held.begin() + static_cast<std::ptrdiff_t>(i));
        if (h.drop) {
          CloseConnection(*c);
        } else {
          Send(*c, h.bytes);
        }
      }
    }
    Reap();
  }

  std::vector<std::string> Describe() const override {
    std::vector<std::string> lines;
    for (const auto& c : controllers_) {
      std::string line = "PHYSICALDRIVE" + std::to_string(c->drive->Number()) +
                         " served as NVMe/TCP subsystem " + c->nqn + " at " + options_.address + ":" +
                         std::to_string(options_.port);
      if (c->instance >= 0)
        line += " attached as /dev/nvme" + std::to_string(c->instance) + " (/dev/nvme" +
                std::to_string(c->instance) + "n1)";
      lines.push_back(line);
    }
    return lines;
  }

 private:
  static bool SystemError(const std::string& what, std::string* error) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
  }

  // Runs `work` on a thread while serving the connections; false when it
  // did not end within `timeoutMs` (the connections are closed then, which
  // ends what the kernel was waiting for, and the thread is joined).
  bool RunBlocking(const std::function<void()>& work, std::uint64_t timeoutMs) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      work();
      done = true;
    });
    const bool inTime = ServeFor(timeoutMs, [&] { return done.load(); });
    if (!inTime)
      for (auto& c : connections_) CloseConnection(*c);
    thread.join();
    return inTime;
  }

  // Serves until `until` holds or the time is up; returns whether it held.
  bool ServeFor(std::uint64_t timeoutMs, const std::function<bool()>& until) {
    const std::uint64_t end = MonotonicMs() + timeoutMs;
    while (!until()) {
      if (MonotonicMs() >= end) return false;
      std::vector<int> fds = PollFds();
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 20) > 0)
        for (const pollfd& q : p)
          if (q.revents) HandleReadable(q.fd);
      Tick(MonotonicMs());
    }
    return true;
  }

  void Detach() {
    for (auto& c : controllers_) {
      if (c->instance < 0) continue;
      const std::string path = "/sys/class/nvme/nvme" + std::to_string(c->instance) + "/delete_controller";
      RunBlocking(
          [path] {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            [[maybe_unused]] ssize_t n = write(fd, "1", 1);
            close(fd);
          },
          20000);
      c->instance = -1;
    }
  }

  void Reap() {
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const std::unique_ptr<Connection>& c) { return c->closed; }),
                       connections_.end());
  }

  void CloseConnection(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.fd >= 0) {
      close(c.fd);
      c.fd = -1;
    }
    c.waiting.clear();
    c.held.clear();
    c.in.clear();
    if (c.controller)
      sim_.TraceEvent("nvme-tcp-close", "\"drive\":" + std::to_string(c.controller->drive->Number()) +
                                            ",\"qid\":" + std::to_string(c.qid));
  }

  void Send(Connection& c, std::span<const std::uint8_t> bytes) {
    if (c.closed) return;
    if (c.capture) {
      if (c.capture->size() < (1u << 24)) c.capture->insert(c.capture->end(), bytes.begin(), bytes.end());
      return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // A host that stops reading for seconds is gone.
        pollfd p{c.fd, POLLOUT, 0};
        if (poll(&p, 1, 5000) > 0) continue;
      }
      CloseConnection(c);
      return;
    }
  }

  // A fatal transport error: the host is told why, the connection closes.
  void Terminate(Connection& c, std::uint16_t fes, std::uint32_t fei) {
    std::vector<std::uint8_t> p = PduHeader(kC2HTermReq, 0, kTermHeader, 0, kTermHeader);
    Put16(p.data() + 8, fes);
    Put32(p.data() + 10, fei);
    Send(c, p);
    CloseConnection(c);
  }

  // Framing: complete PDUs are taken from the front of the input.
  void Receive(Connection& c, std::span<const std::uint8_t> bytes) {
    c.in.insert(c.in.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (!c.closed && c.in.size() - at >= 8) {
      const std::uint8_t* h = c.in.data() + at;
      const std::uint8_t hlen = h[2];
      const std::uint32_t plen = Get32(h + 4);
      if (hlen < 8 || plen < hlen || plen > kMaxPdu) {
        Terminate(c, kFesInvalidHeaderField, plen > kMaxPdu ? 4 : 2);
        return;
      }
      if (c.in.size() - at < plen) break;
      HandlePdu(c, std::span<const std::uint8_t>(h, plen));
      at += plen;
    }
    if (!c.closed) c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void HandlePdu(Connection& c, std::span<const std::uint8_t> pdu) {
    const std::uint8_t type = pdu[0];
    const std::uint8_t hlen = pdu[2];
    const std::uint8_t pdo = pdu[3];
    if (!c.initialized) {
      if (type != kIcReq || hlen != kIcLength || pdu.size() != kIcLength || Get16(pdu.data() + 8) != 0)
        return Terminate(c, type != kIcReq ? kFesSequenceError : kFesInvalidHeaderField, 0);
      // No digests are offered: the host learns it from DGST 0 and decides.
      std::vector<std::uint8_t> r = PduHeader(kIcResp, 0, kIcLength, 0, kIcLength);
      Put16(r.data() + 8, 0);  // PFV
      r[10] = 0;               // CPDA
      r[11] = 0;               // DGST
      Put32(r.data() + 12, kMaxH2CData);
      c.initialized = true;
      return Send(c, r);
    }
    switch (type) {
      case kCapsuleCmd: {
        if (hlen != kCapsuleCmdHeader) return Terminate(c, kFesInvalidHeaderField, 2);
        std::span<const std::uint8_t> inCapsule;
        if (pdu.size() > hlen) {
          if (pdo < hlen || pdo > pdu.size()) return Terminate(c, kFesInvalidHeaderField, 3);
          inCapsule = pdu.subspan(pdo);
        } else if (pdo != 0) {
          return Terminate(c, kFesInvalidHeaderField, 3);
        }
        std::array<std::uint8_t, 64> sqe;
        std::copy(pdu.begin() + 8, pdu.begin() + 72, sqe.begin());
        return Capsule(c, sqe, inCapsule);
      }
      case kH2CData: {
        if (hlen != kDataHeader || pdo < hlen || pdo > pdu.size())
          return Terminate(c, kFesInvalidHeaderField, 2);
        const std::uint16_t cid = Get16(pdu.data() + 8);
        const std::uint16_t tag = Get16(pdu.data() + 10);
        const std::uint32_t offset = Get32(pdu.data() + 12);
        const std::uint32_t length = Get32(pdu.data() + 16);
        auto it = c.waiting.find(tag);
        if (it == c.waiting.end() || Get16(it->second.sqe.data() + 2) != cid)
          return Terminate(c, kFesInvalidHeaderField, 10);
        Waiting& w = it->second;
        if (length != pdu.size() - pdo || length == 0 || length > kMaxH2CData || offset != w.data.size() ||
            static_cast<std::uint64_t>(offset) + length > w.expected)
          return Terminate(c, kFesOutOfRange, 12);
        w.data.insert(w.data.end(), pdu.begin() + pdo, pdu.end());
        if (w.data.size() < w.expected) return;
        Waiting done = std::move(w);
        c.waiting.erase(it);
        return Run(c, done.sqe, done.data);
      }
      case kH2CTermReq:
        return CloseConnection(c);
      default:
        return Terminate(c, kFesInvalidHeaderField, 0);
    }
  }

  // A command capsule: its data is in the capsule, still to come (R2T), or
  // goes to the host.
  void Capsule(Connection& c, const std::array<std::uint8_t, 64>& sqe,
               std::span<const std::uint8_t> inCapsule) {
    c.sqhd = static_cast<std::uint16_t>(c.sqsize ? (c.sqhd + 1) % (c.sqsize + 1u) : 0);
    const std::uint16_t cid = Get16(sqe.data() + 2);
    const std::uint32_t length = Get32(sqe.data() + 32);
    const std::uint8_t sglType = sqe[39];
    const Direction dir = DataDirection(sqe, length);
    auto refuse = [&](std::uint16_t status) { Respond(c, cid, Answer::Status(status)); };
    if (length > kMaxTransfer) return refuse(kDataSglLengthInvalid);
    if (dir == Direction::kToDevice && sglType == kSglInCapsule) {
      const std::uint64_t offset = Get64(sqe.data() + 24);
      if (offset + length > inCapsule.size() || inCapsule.size() > kInCapsuleData)
        return refuse(kDataSglLengthInvalid);
      std::vector<std::uint8_t> data(inCapsule.begin() + static_cast<std::ptrdiff_t>(offset),
                                     inCapsule.begin() + static_cast<std::ptrdiff_t>(offset + length));
      return Run(c, sqe, data);
    }
    if (!inCapsule.empty()) return refuse(kSglTypeInvalid);
    if (length && sglType != kSglTransport) return refuse(kSglTypeInvalid);
    if (dir == Direction::kToDevice) {
      // Ask for the data: one R2T for all of it, the host splits it.
      if (c.waiting.size() > c.sqsize) return Terminate(c, kFesSequenceError, 0);
      const std::uint16_t tag = c.nextTag++;
      Waiting& w = c.waiting[tag];
      w.sqe = sqe;
      w.expected = length;
      std::vector<std::uint8_t> r = PduHeader(kR2T, 0, kR2TLength, 0, kR2TLength);
      Put16(r.data() + 8, cid);
      Put16(r.data() + 10, tag);
      Put32(r.data() + 12, 0);
      Put32(r.data() + 16, length);
      return Send(c, r);
    }
    std::vector<std::uint8_t> data(dir == Direction::kFromDevice ? length : 0, 0);
    Run(c, sqe, data);
  }

  // Direction of a command's data: by the Fabrics command type, else by
  // the opcode's low bits (none without a length).
  static Direction DataDirection(const std::array<std::uint8_t, 64>& sqe, std::uint32_t length) {
    if (length == 0) return Direction::kNone;
    if (sqe[0] == 0x7F) return sqe[4] == 0x01 ? Direction::kToDevice : Direction::kNone;
    bool both = false;
    const Direction d = detail::NvmeOpcodeDirection(sqe[0], &both);
    return both ? Direction::kNone : d;
  }

  // Carries a command out (its data complete) and answers it.
  void Run(Connection& c, const std::array<std::uint8_t, 64>& sqe, std::vector<std::uint8_t>& data) {
    const std::uint16_t cid = Get16(sqe.data() + 2);
    const Direction dir = DataDirection(sqe, static_cast<std::uint32_t>(data.size()));
    if (data.size() && dir == Direction::kNone) return Respond(c, cid, Answer::Status(kNvmeInvalidField));
    Answer a = Execute(c, sqe, dir, data);
    if (dir == Direction::kFromDevice && a.status == kNvmeSuccess) a.data = std::move(data);
    Respond(c, cid, std::move(a));
  }

  void Respond(Connection& c, std::uint16_t cid, Answer a) {
    if (a.none || c.closed) return;
    std::vector<std::uint8_t> bytes;
    if (!a.drop) {
      for (std::size_t at = 0; at < a.data.size();) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(a.data.size() - at, 65536));
        const bool last = at + n == a.data.size();
        std::vector<std::uint8_t> p =
            PduHeader(kC2HData, last ? kFlagLastPdu : 0, kDataHeader, kDataHeader, kDataHeader + n);
        Put16(p.data() + 8, cid);
        Put32(p.data() + 12, static_cast<std::uint32_t>(at));
        Put32(p.data() + 16, n);
        bytes.insert(bytes.end(), p.begin(), p.end());
        bytes.insert(bytes.end(), a.data.begin() + static_cast<std::ptrdiff_t>(at),
                     a.data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
      }
      std::vector<std::uint8_t> r = PduHeader(kCapsuleResp, 0, kCapsuleRespLength, 0, kCapsuleRespLength);
      Put32(r.data() + 8, a.dw0);
      Put32(r.data() + 12, a.dw1);
      Put16(r.data() + 16, c.sqhd);
      Put16(r.data() + 18, c.qid);
      Put16(r.data() + 20, cid);
      Put16(r.data() + 22, static_cast<std::uint16_t>(a.status << 1));
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    if (a.delayMs) {
      c.held.push_back({clock_() + a.delayMs, std::move(bytes), a.drop});
      return;
    }
    if (a.drop) return CloseConnection(c);
    Send(c, bytes);
  }

  Answer Execute(Connection& c, const std::array<std::uint8_t, 64>& sqe, Direction dir,
                 std::span<std::uint8_t> data) {
    const std::uint8_t opcode = sqe[0];
    if (opcode == 0x7F) return Fabrics(c, sqe, data);
    if (!c.controller) return Answer::Status(kCommandSequenceError);
    Controller& k = *c.controller;
    if (!(k.csts & 1)) return Answer::Status(kCommandSequenceError);  // not enabled
    if (c.qid != 0) return Io(c, sqe, dir, data);
    const std::uint32_t cdw10 = Get32(sqe.data() + 40);
    const std::uint32_t cdw11 = Get32(sqe.data() + 44);
    switch (opcode) {
      case 0x18:  // Keep Alive
        return Answer::Status(kNvmeSuccess);
      case 0x0C: {  // Asynchronous Event Request: nothing to report, held
        if (c.asyncEvents >= kAsyncEventLimit) return Answer::Status(kAsyncEventLimitExceeded);
        ++c.asyncEvents;
        Answer a;
        a.none = true;
        return a;
      }
      case 0x08:  // Abort: commands complete in order here, nothing to abort
        return Answer::Status(kNvmeSuccess, 1);
      case 0x09:  // Set Features
        switch (cdw10 & 0xFF) {
          case 0x07:  // number of queues: one I/O queue pair
            if ((cdw11 & 0xFFFF) == 0xFFFF || (cdw11 >> 16) == 0xFFFF)
              return Answer::Status(kNvmeInvalidField);
            return Answer::Status(kNvmeSuccess, 0);
          case 0x0B:
            k.asyncEventConfig = cdw11;
            return Answer::Status(kNvmeSuccess);
          case 0x0F:
            k.kato = cdw11;
            return Answer::Status(kNvmeSuccess);
        }
        break;
      case 0x0A:  // Get Features
        switch (cdw10 & 0xFF) {
          case 0x07:
            return Answer::Status(kNvmeSuccess, 0);
          case 0x0B:
            return Answer::Status(kNvmeSuccess, k.asyncEventConfig);
          case 0x0F:
            return Answer::Status(kNvmeSuccess, k.kato);
        }
        break;
      case 0x06: {  // Identify: what the model does not answer for a fabrics host
        const std::uint8_t cns = static_cast<std::uint8_t>(cdw10);
        const std::uint32_t nsid = Get32(sqe.data() + 4);
        if (cns == 0x03 || cns == 0x06) {
          if (dir != Direction::kFromDevice || data.size() < 4096) return Answer::Status(kNvmeInvalidField);
          std::fill(data.begin(), data.end(), 0);
          if (cns == 0x06) return Answer::Status((cdw11 >> 24) == 0 ? kNvmeSuccess : kNvmeInvalidField);
          if (nsid == 0 || nsid > k.drive->Config().nvme.namespaceCount)
            return Answer::Status(kNvmeInvalidNamespace);
          // One NGUID descriptor, made from the serial number and namespace.
          data[0] = 0x02;
          data[1] = 16;
          const std::string& serial = k.drive->Config().serial;
          for (std::size_t i = 0; i < 12 && i < serial.size(); ++i)
            data[4 + i] = static_cast<std::uint8_t>(serial[i]);
          Put32(data.data() + 16, nsid);
          return Answer::Status(kNvmeSuccess);
        }
        Answer a = OnDrive(c, sqe, true, dir, data);
        if (cns == 0x01 && a.status == kNvmeSuccess && data.size() >= 4096) PatchIdentify(k, data);
        return a;
      }
    }
    return OnDrive(c, sqe, true, dir, data);
  }

  // Identify Controller as a fabrics controller reports it.
  static void PatchIdentify(const Controller& k, std::span<std::uint8_t> d) {
    d[76] = 0;  // CMIC: one controller, no ANA
    Put16(d.data() + 78, kControllerId);
    d[111] = 1;                                  // CNTRLTYPE: I/O controller
    d[261] &= static_cast<std::uint8_t>(~0x02);  // LPA: no commands supported and effects log
    Put16(d.data() + 320, 10);                   // KAS: 1 s
    Put16(d.data() + 514, kMqes + 1);            // MAXCMD
    Put32(d.data() + 536, 0x00100001);           // SGLS: supported, offsets in data blocks
    std::fill(d.begin() + 768, d.begin() + 1024, 0);
    std::copy(k.nqn.begin(), k.nqn.end(), d.begin() + 768);
    Put32(d.data() + 1792, (64 + kInCapsuleData) / 16);  // IOCCSZ
    Put32(d.data() + 1796, 1);                           // IORCSZ
    Put16(d.data() + 1800, 0);                           // ICDOFF
    d[1802] = 0;                                         // FCATT: dynamic controller model
    d[1803] = 1;                                         // MSDBD
  }

  Controller* FindController(const std::string& nqn) {
    for (auto& k : controllers_)
      if (k->nqn == nqn) return k.get();
    return nullptr;
  }

  Answer Fabrics(Connection& c, const std::array<std::uint8_t, 64>& sqe, std::span<std::uint8_t> data) {
    const std::uint8_t fctype = sqe[4];
    if (fctype == 0x01) {  // Connect
      if (c.controller) return Answer::Status(kCommandSequenceError);
      const std::uint16_t recfmt = Get16(sqe.data() + 40);
      const std::uint16_t qid = Get16(sqe.data() + 42);
      const std::uint16_t sqsize = Get16(sqe.data() + 44);
      // Invalid parameter: IATTR bit 16 (in the data) and the offset.
      auto invalid = [](bool inData, std::uint16_t offset) {
        return Answer::Status(kConnectInvalidParameters, (inData ? 1u << 16 : 0u) | offset);
      };
      if (recfmt != 0) return Answer::Status(0x0180);  // Incompatible Format
      if (data.size() < 1024) return Answer::Status(kDataSglLengthInvalid);
      Controller* k = FindController(CString(data.data() + 256, 256));
      if (!k) return invalid(true, 256);
      if (sqsize == 0 || sqsize > kMqes) return invalid(false, 44);
      const std::uint16_t cntlid = Get16(data.data() + 16);
      if (qid == 0) {
        if (cntlid != 0xFFFF && cntlid != kControllerId) return invalid(true, 16);
        // A new association: the controller starts disabled.
        k->cc = 0;
        k->csts = 0;
        k->kato = Get32(sqe.data() + 48);
      } else {
        if (cntlid != kControllerId) return invalid(true, 16);
        if (qid != 1 || !(k->csts & 1)) return invalid(false, 42);
      }
      c.controller = k;
      c.qid = qid;
      c.sqsize = sqsize;
      sim_.TraceEvent("nvme-tcp-connect", "\"drive\":" + std::to_string(k->drive->Number()) +
                                              ",\"qid\":" + std::to_string(qid) + ",\"hostnqn\":\"" +
                                              detail::JsonEscape(CString(data.data() + 512, 256)) + "\"");
      return Answer::Status(kNvmeSuccess, qid == 0 ? kControllerId : 0);
    }
    if (!c.controller || c.qid != 0) return Answer::Status(kCommandSequenceError);
    Controller& k = *c.controller;
    const bool eight = (sqe[40] & 1) != 0;
    const std::uint32_t offset = Get32(sqe.data() + 44);
    if (fctype == 0x04) {  // Property Get
      std::uint64_t value = 0;
      if (offset == kPropCap && eight) {
        value = kCap;
      } else if (offset == kPropCap || offset == kPropCap + 4) {
        value = static_cast<std::uint32_t>(kCap >> (offset == kPropCap ? 0 : 32));
      } else if (offset == kPropVs && !eight) {
        value = 0x00010400;
      } else if (offset == kPropCc && !eight) {
        value = k.cc;
      } else if (offset == kPropCsts && !eight) {
        value = k.csts;
      } else {
        return Answer::Status(kNvmeInvalidField);
      }
      Answer a = Answer::Status(kNvmeSuccess, static_cast<std::uint32_t>(value));
      a.dw1 = static_cast<std::uint32_t>(value >> 32);
      return a;
    }
    if (fctype == 0x00) {  // Property Set
      if (offset != kPropCc || eight) return Answer::Status(kNvmeInvalidField);
      SetConfiguration(k, Get32(sqe.data() + 48));
      return Answer::Status(kNvmeSuccess);
    }
    return Answer::Status(kNvmeInvalidField);
  }

  // CC: enabling makes the controller ready; disabling it is a controller
  // reset, which is the drive's reset (an image waiting for one runs);
  // a shutdown notification completes at once.
  void SetConfiguration(Controller& k, std::uint32_t value) {
    const bool wasEnabled = k.cc & 1;
    const bool enable = value & 1;
    k.cc = value;
    if (!wasEnabled && enable) k.csts = 1;
    if (wasEnabled && !enable) {
      k.csts = 0;
      k.drive->PowerCycle();
      sim_.TraceEvent("nvme-tcp-reset", "\"drive\":" + std::to_string(k.drive->Number()));
    }
    if (value & 0xC000) k.csts = (k.csts & ~0xCu) | 0x8u;  // SHST: shutdown complete
  }

  // I/O queue: Read, Write and Flush on the RAM namespace; other commands
  // go to the drive model (vendor NVM commands).
  Answer Io(Connection& c, const std::array<std::uint8_t, 64>& sqe, Direction dir,
            std::span<std::uint8_t> data) {
    Controller& k = *c.controller;
    const std::uint8_t opcode = sqe[0];
    if (opcode != 0x01 && opcode != 0x02 && opcode != 0x00) return OnDrive(c, sqe, false, dir, data);
    const std::uint32_t nsid = Get32(sqe.data() + 4);
    const NvmeModel& model = k.drive->Config().nvme;
    if (opcode == 0x00) {
      if (nsid != 0xFFFFFFFF && (nsid == 0 || nsid > model.namespaceCount))
        return Answer::Status(kNvmeInvalidNamespace);
      return Answer::Status(kNvmeSuccess);
    }
    if (nsid == 0 || nsid > model.namespaceCount) return Answer::Status(kNvmeInvalidNamespace);
    const std::uint64_t slba = Get64(sqe.data() + 40);
    const std::uint64_t blocks = (Get32(sqe.data() + 48) & 0xFFFF) + 1ull;
    if (slba >= model.namespaceBlocks || blocks > model.namespaceBlocks - slba)
      return Answer::Status(kLbaOutOfRange);
    if (data.size() != blocks * kBlock) return Answer::Status(kDataSglLengthInvalid);
    const std::uint64_t start = slba * kBlock;
    const std::uint64_t base = static_cast<std::uint64_t>(nsid) << 40;
    if (opcode == 0x01) {
      // Refused whole when it would need pages beyond the bound.
      std::size_t fresh = 0;
      for (std::uint64_t p = start / 4096; p <= (start + data.size() - 1) / 4096; ++p)
        if (!k.pages.count(base | p)) ++fresh;
      if (k.pages.size() + fresh > kRamPages) return Answer::Status(kCapacityExceeded);
    }
    for (std::size_t done = 0; done < data.size();) {
      const std::uint64_t at = start + done;
      const std::size_t within = static_cast<std::size_t>(at % 4096);
      const std::size_t n = std::min<std::size_t>(4096 - within, data.size() - done);
      const std::uint64_t key = base | (at / 4096);
      if (opcode == 0x01) {
        std::vector<std::uint8_t>& page = k.pages[key];
        page.resize(4096);
        std::copy(data.begin() + done, data.begin() + done + n, page.begin() + within);
      } else {
        auto it = k.pages.find(key);
        if (it == k.pages.end()) {
          std::fill(data.begin() + done, data.begin() + done + n, 0);
        } else {
          std::copy(it->second.begin() + within, it->second.begin() + within + n, data.begin() + done);
        }
      }
      done += n;
    }
    return Answer::Status(kNvmeSuccess);
  }

  // The drive model, through the same command-level path as the in-process
  // storage interface: the faults are looked up once, the command runs on
  // the drive (unless a fault decided otherwise), the command log and the
  // trace get it.
  Answer OnDrive(Connection& c, const std::array<std::uint8_t, 64>& sqe, bool admin, Direction dir,
                 std::span<std::uint8_t> data) {
    const auto arrival = std::chrono::steady_clock::now();
    Drive& drive = *c.controller->drive;
    std::vector<std::uint8_t> none;
    detail::IoctlContext ctx(sim_, &drive, -1, 0, none, 0, 0);
    DecodedCommand& dc = ctx.dc;
    dc.transport = Transport::kStorage;
    dc.kind = admin ? CommandKind::kNvmeAdmin : CommandKind::kNvmeNvm;
    dc.hasNvme = true;
    dc.nvme = sqe;
    dc.direction = dir;
    if (dir == Direction::kToDevice) dc.dataToDevice.assign(data.begin(), data.end());
    if (dir == Direction::kFromDevice) dc.bytesRequested = static_cast<std::uint32_t>(data.size());
    const std::uint64_t before = sim_.NowMs();
    const Fault* f = detail::ApplyFaults(ctx);
    Answer a;
    a.delayMs = sim_.NowMs() - before;
    NvmeResult r;
    if (!f) {
      r = detail::RunNvme(ctx, Transport::kStorage, sqe, admin, dir, data);
      if (dir == Direction::kFromDevice) dc.bytesReturned = static_cast<std::uint32_t>(data.size());
      f = ctx.after;  // the drive acted; the host sees the effect
      ctx.after = nullptr;
      if (f) dc.note = "injected fault after the drive acted";
    }
    if (f) {
      dc.success = false;
      if (f->drop) {
        a.drop = true;
        dc.note = "injected fault: connection dropped";
      } else {
        // Effects of other transports fail the command like a broken request.
        r = NvmeResult::Error(f->nvmeStatus.value_or(kNvmeInternalError));
      }
    }
    dc.nvmeStatus = r.status;
    dc.nvmeDw0 = r.dw0;
    dc.ioctlOk = !a.drop && r.status == kNvmeSuccess;
    std::ostringstream fields;
    fields << "\"drive\":" << drive.Number() << ",\"qid\":" << c.qid << ",\"cmd\":\"" << HexString(sqe)
           << "\"";
    if (dir == Direction::kToDevice) fields << ",\"data\":\"" << HexString(data) << "\"";
    if (a.drop) {
      fields << ",\"drop\":true";
    } else {
      fields << ",\"status\":" << r.status << ",\"dw0\":" << r.dw0;
      if (dir == Direction::kFromDevice && r.status == kNvmeSuccess) fields << ",\"ret\":" << data.size();
    }
    if (a.delayMs) fields << ",\"delay_ms\":" << a.delayMs;
    // When the command arrived, on the machine's clock: what a served run's
    // timing is read from (the kernel's and the program's share of it).
    fields << ",\"t_us\":"
           << std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
    dc.seq = sim_.TraceEvent("nvme-tcp", fields.str());
    sim_.Record(&drive, dc);
    a.status = r.status;
    a.dw0 = r.dw0;
    a.dw1 = r.dw1;
    return a;
  }

  Simulator& sim_;
  NvmeTcpOptions options_;
  std::function<std::uint64_t()> clock_;
  int listenFd_ = -1;
  std::vector<std::unique_ptr<Controller>> controllers_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace

bool ParseListenAddress(std::string_view text, NvmeTcpOptions* options, std::string* error) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (error) *error = "expected ADDR:PORT";
    return false;
  }
  const std::string address(text.substr(0, colon));
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    if (error) *error = "not an IPv4 address: " + address;
    return false;
  }
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    if (error) *error = "port is not 1-65535";
    return false;
  }
  options->address = address;
  options->port = static_cast<std::uint16_t>(port);
  return true;
}

std::string SubsystemNqn(const Drive& drive) {
  return "nqn.2026-01.zentrafw.sim:drive" + std::to_string(drive.Number());
}

std::unique_ptr<ServedFrontend> StartNvmeTcpFrontend(Simulator& simulator, std::vector<Drive*> drives,
                                                     const NvmeTcpOptions& options, std::string* error) {
  auto controller = std::make_unique<NvmeTcpControllerImpl>(simulator, std::move(drives), options, nullptr);
  std::string why;
  if (!controller->Listen(&why) || (options.attach && !controller->Attach(&why))) {
    if (error) *error = why;
    return nullptr;  // the destructor disconnects what was attached and closes the sockets
  }
  return controller;
}

std::unique_ptr<NvmeTcpController> MakeNvmeTcpController(Simulator& simulator, std::vector<Drive*> drives,
                                                         std::function<std::uint64_t()> clockMs) {
  return std::make_unique<NvmeTcpControllerImpl>(simulator, std::move(drives), NvmeTcpOptions{},
                                                 std::move(clockMs));
}

}  // namespace sim
