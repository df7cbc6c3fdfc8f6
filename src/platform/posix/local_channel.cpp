// Local streams on POSIX: Unix domain sockets, with the peer's credentials
// from SO_PEERCRED.
#include "platform/local_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/posix/event_fd.h"

namespace kavtel::platform {

// Owns the socket descriptor and closes it when destroyed. `peerAccount` holds the peer's uid as
// decimal text, and `peerProcess` its pid.
struct LocalStream::Impl {
  int fd = -1;
  std::string peerAccount;
  std::int64_t peerProcess = 0;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The peer's credentials as the kernel recorded them at connection; false
// when it tells none.
bool ReadPeer(int fd, LocalStream::Impl& impl) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  // SO_PEERCRED is Linux-specific. A reply of any other size than a ucred counts as no
  // credentials.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  impl.peerAccount = std::to_string(cred.uid);
  impl.peerProcess = cred.pid;
  return true;
}

// The path is copied into a zeroed address, and a path of sizeof sun_path bytes or more is
// refused, so at least one zero byte always follows it. An embedded NUL is refused, since the
// kernel would read the address differently.
bool MakeAddress(const std::string& path, sockaddr_un& address, std::string* why) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    if (why != nullptr) *why = "the socket's path is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Reads errno when called, so it must run before any other call can change errno.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

LocalStream::LocalStream() = default;
LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::~LocalStream() = default;
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;

bool LocalStream::Valid() const { return impl_ && impl_->fd >= 0; }

std::int64_t LocalStream::Send(const char* data, std::size_t count) {
  if (!Valid()) return -1;
  if (count == 0) return 0;
  // MSG_NOSIGNAL turns writing to a closed peer into EPIPE, and so -1, rather than SIGPIPE. A full
  // socket buffer returns 0, and the caller sends the unsent rest again later.
  const ssize_t n = ::send(impl_->fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

// Returns the bytes read, 0 on timeout, wake or interruption, and -1 once the peer has closed or
// the socket failed. poll takes an int, so the timeout is capped at 0x7FFFFFFF, and 0 only checks
// without waiting.
std::int64_t LocalStream::Receive(char* into, std::size_t room, std::uint32_t timeoutMs, Event* wake) {
  if (!Valid()) return -1;
  pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (wake != nullptr) {
    // A wake with no pollable descriptor is left out, and only the socket is watched.
    fds[1].fd = EventPollFd(*wake);
    if (fds[1].fd >= 0) count = 2;
  }
  const int ready = ::poll(fds, count, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
  if (ready < 0) return errno == EINTR ? 0 : -1;
  // The wake is taken as it is seen (polling its descriptor leaves an
  // auto-reset signal set): the next call waits again.
  if (count == 2 && (fds[1].revents & POLLIN) != 0) wake->Wait(0);
  // POLLHUP and POLLERR also lead to recv, which then reports the end (0) or an error, both
  // returned as -1.
  if (ready == 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
  const ssize_t n = ::recv(impl_->fd, into, room, MSG_DONTWAIT);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;  // the peer closed its end, or the stream failed
}

void LocalStream::Close() { impl_.reset(); }

const std::string& LocalStream::PeerAccount() const {
  // A function-level static, so the reference stays valid for a stream that is empty or was moved
  // from.
  static const std::string none;
  return impl_ ? impl_->peerAccount : none;
}

std::int64_t LocalStream::PeerProcess() const { return impl_ ? impl_->peerProcess : 0; }

std::string OwnAccount() { return std::to_string(::getuid()); }

std::string DefaultBridgeEndpoint() { return "/run/kavtel-bridge/share.sock"; }

std::int64_t OwnProcess() { return ::getpid(); }

std::string LookUpAccount(const std::string& nameOrId) {
  if (nameOrId.empty()) return {};
  // Digits are taken as a uid and normalised, so "007" becomes "7". More than ten digits are
  // refused before stoull could overflow, and 4294967295, the all-ones value, is refused too.
  if (nameOrId.find_first_not_of("0123456789") == std::string::npos) {
    if (nameOrId.size() > 10) return {};
    const unsigned long long id = std::stoull(nameOrId);
    if (id > 0xFFFFFFFEull) return {};
    return std::to_string(id);
  }
  // A 16 KiB buffer: an entry that does not fit makes getpwnam_r fail and gives an empty result.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(nameOrId.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return {};
  return std::to_string(found->pw_uid);
}

// On every failure an empty stream is returned, `why` is filled when given, and dropping `impl`
// closes the socket.
LocalStream ConnectLocal(const std::string& endpoint, std::string* why) {
  sockaddr_un address;
  if (!MakeAddress(endpoint, address, why)) return {};
  auto impl = std::make_unique<LocalStream::Impl>();
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) {
    if (why != nullptr) *why = Reason("socket");
    return {};
  }
  // A Unix socket's connect completes at once or fails (EAGAIN: the
  // listener's backlog is full); it never waits for the listener to accept.
  if (::connect(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (why != nullptr) *why = Reason("connect");
    return {};
  }
  // On a connecting socket the credentials are the listener's, as recorded when it called listen.
  if (!ReadPeer(impl->fd, *impl)) {
    if (why != nullptr) *why = Reason("the listener's credentials");
    return {};
  }
  return LocalStream(std::move(impl));
}

// Destruction closes the socket and unlinks `path`. `path` is set only after a successful bind, so
// a failed bind never removes a file this listener did not create.
struct LocalListener::Impl {
  int fd = -1;
  std::string path;
  ~Impl() {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
  }
};

LocalListener::LocalListener() = default;
LocalListener::~LocalListener() = default;

// The account list goes unused here: access comes from the socket file's mode.
bool LocalListener::Listen(const std::string& endpoint, const std::vector<std::string>&, std::string* why) {
  Close();
  sockaddr_un address;
  if (!MakeAddress(endpoint, address, why)) return false;
  struct stat existing {};
  if (::lstat(endpoint.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      if (why != nullptr) *why = endpoint + " exists and is not a socket";
      return false;
    }
    // A socket someone still listens on stays; one left behind by a
    // process that ended refuses connections and is replaced.
    std::string ignored;
    // The probe stream is dropped at once, closing that trial connection.
    if (ConnectLocal(endpoint, &ignored).Valid()) {
      if (why != nullptr) *why = "another process listens at " + endpoint;
      return false;
    }
    ::unlink(endpoint.c_str());
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) {
    if (why != nullptr) *why = Reason("socket");
    return false;
  }
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (why != nullptr) *why = Reason(("bind " + endpoint).c_str());
    ::close(impl->fd);
    impl->fd = -1;
    return false;
  }
  impl->path = endpoint;
  // Mode 0660 lets only the owner and the file's group connect, and the backlog is 16. On failure
  // `impl` is dropped, which closes the socket and unlinks the file it bound.
  if (::chmod(endpoint.c_str(), 0660) != 0 || ::listen(impl->fd, 16) != 0) {
    if (why != nullptr) *why = Reason(("listen " + endpoint).c_str());
    return false;
  }
  impl_ = std::move(impl);
  return true;
}

// Returns an empty stream on timeout, a failed accept or unreadable credentials, and the listener
// stays usable for the next call.
LocalStream LocalListener::Accept(std::uint32_t timeoutMs) {
  if (!impl_) return {};
  pollfd fd{impl_->fd, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs)) <= 0) return {};
  auto stream = std::make_unique<LocalStream::Impl>();
  stream->fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (stream->fd < 0 || !ReadPeer(stream->fd, *stream)) return {};
  return LocalStream(std::move(stream));
}

void LocalListener::Close() { impl_.reset(); }

}  // namespace kavtel::platform
