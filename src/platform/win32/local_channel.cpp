// Local streams on Windows: named pipes in overlapped mode, the peer's
// account from its process's token.
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/local_channel.h"

namespace kavtel::platform {

// The pipe handle and one manual-reset event shared by every overlapped operation on it, so a
// stream runs one operation at a time. The destructor closes both.
struct LocalStream::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE done = nullptr;  // the overlapped operations' event
  std::string peerAccount;
  std::int64_t peerProcess = 0;
  ~Impl() {
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    if (done != nullptr) CloseHandle(done);
  }
};

namespace {

std::string Reason(const char* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

// The SID text of a process's user; empty when it cannot be read.
std::string AccountOfProcess(DWORD pid) {
  // Limited query access is enough to open the token of a process owned by another account. The
  // first GetTokenInformation call only learns the buffer size.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::string account;
  HANDLE token = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    char* text = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      account = text;
      LocalFree(text);
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return account;
}

// Waits for an overlapped operation on the stream; when it is not done in
// time (or `wake` came first) it is cancelled, and what it transferred
// until then still counts. -1 when the pipe broke.
std::int64_t Finish(LocalStream::Impl& s, OVERLAPPED& o, DWORD timeoutMs, HANDLE wake) {
  // Only WAIT_OBJECT_0, the operation's own event, counts as done; a timeout, the wake or a failed
  // wait cancels it. Passing TRUE to GetOverlappedResult then waits for the cancellation to
  // settle, so the caller's OVERLAPPED on its stack is no longer in use on return. A timeout of 0,
  // as Send passes, cancels at once unless the operation has already finished.
  HANDLE handles[2] = {s.done, wake};
  const DWORD waited = WaitForMultipleObjects(wake != nullptr ? 2 : 1, handles, FALSE, timeoutMs);
  if (waited != WAIT_OBJECT_0) CancelIoEx(s.pipe, &o);
  DWORD transferred = 0;
  if (GetOverlappedResult(s.pipe, &o, &transferred, TRUE)) return transferred;
  const DWORD error = GetLastError();
  if (error == ERROR_OPERATION_ABORTED) return transferred;
  return -1;
}

}  // namespace

LocalStream::LocalStream() = default;
LocalStream::LocalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalStream::~LocalStream() = default;
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;

bool LocalStream::Valid() const { return impl_ && impl_->pipe != INVALID_HANDLE_VALUE; }

std::int64_t LocalStream::Send(const char* data, std::size_t count) {
  if (!Valid()) return -1;
  if (count == 0) return 0;
  OVERLAPPED o{};
  o.hEvent = impl_->done;
  // The event is manual-reset. Without clearing it, a signal left over from the last operation
  // would make Finish see this one as done.
  ResetEvent(impl_->done);
  DWORD written = 0;
  if (WriteFile(impl_->pipe, data, static_cast<DWORD>(count), &written, &o)) return written;
  if (GetLastError() != ERROR_IO_PENDING) return -1;
  // The pipe's buffer is full: what went in until now counts, the rest
  // waits for the next call.
  return Finish(*impl_, o, 0, nullptr);
}

std::int64_t LocalStream::Receive(char* into, std::size_t room, std::uint32_t timeoutMs, Event* wake) {
  if (!Valid()) return -1;
  OVERLAPPED o{};
  o.hEvent = impl_->done;
  ResetEvent(impl_->done);
  DWORD read = 0;
  if (ReadFile(impl_->pipe, into, static_cast<DWORD>(room), &read, &o)) return read;
  const DWORD error = GetLastError();
  // The read filled the whole buffer, so `room` bytes are reported.
  if (error == ERROR_MORE_DATA) return room;
  if (error != ERROR_IO_PENDING) return -1;
  HANDLE wakeHandle = wake != nullptr ? static_cast<HANDLE>(wake->NativeHandle()) : nullptr;
  return Finish(*impl_, o, timeoutMs, wakeHandle);
}

void LocalStream::Close() { impl_.reset(); }

const std::string& LocalStream::PeerAccount() const {
  static const std::string none;
  return impl_ ? impl_->peerAccount : none;
}

std::int64_t LocalStream::PeerProcess() const { return impl_ ? impl_->peerProcess : 0; }

std::string OwnAccount() { return AccountOfProcess(GetCurrentProcessId()); }

std::string DefaultBridgeEndpoint() { return "\\\\.\\pipe\\kavtel-bridge-share"; }

std::int64_t OwnProcess() { return GetCurrentProcessId(); }

// SID text is checked by converting it, then returned as given. For a name, the first lookup only
// reports the buffer sizes it needs, and a size of 0 means the name is unknown.
std::string LookUpAccount(const std::string& nameOrId) {
  if (nameOrId.empty()) return {};
  PSID sid = nullptr;
  if (nameOrId.rfind("S-", 0) == 0) {
    if (!ConvertStringSidToSidA(nameOrId.c_str(), &sid)) return {};
    LocalFree(sid);
    return nameOrId;
  }
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameA(nullptr, nameOrId.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return {};
  std::vector<unsigned char> sidBuffer(sidSize);
  std::vector<char> domain(domainSize + 1);
  if (!LookupAccountNameA(nullptr, nameOrId.c_str(), sidBuffer.data(), &sidSize, domain.data(), &domainSize, &use))
    return {};
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sidBuffer.data(), &text)) return {};
  std::string account = text;
  LocalFree(text);
  return account;
}

LocalStream ConnectLocal(const std::string& endpoint, std::string* why) {
  auto impl = std::make_unique<LocalStream::Impl>();
  // A busy pipe (every instance taken) is not waited for: the caller tries
  // again later.
  impl->pipe = CreateFileA(endpoint.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (impl->pipe == INVALID_HANDLE_VALUE) {
    if (why != nullptr) *why = Reason(("open " + endpoint).c_str());
    return {};
  }
  impl->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ULONG server = 0;
  // The server's process and its token's account are recorded. A server whose account cannot be
  // read is refused, and the pipe closes as `impl` is dropped.
  if (impl->done == nullptr || !GetNamedPipeServerProcessId(impl->pipe, &server)) {
    if (why != nullptr) *why = Reason("the pipe server's process");
    return {};
  }
  impl->peerProcess = server;
  impl->peerAccount = AccountOfProcess(server);
  if (impl->peerAccount.empty()) {
    if (why != nullptr) *why = Reason("the pipe server's account");
    return {};
  }
  return LocalStream(std::move(impl));
}

// At most one pipe instance waits for a client at a time. `first` asks for
// FILE_FLAG_FIRST_PIPE_INSTANCE on the first one, so creation fails when another process already
// owns the name. `connected` is a manual-reset event signalled when a client arrives.
struct LocalListener::Impl {
  std::string name;
  std::string sddl;
  bool first = true;
  HANDLE pending = INVALID_HANDLE_VALUE;  // the instance waiting for a client
  HANDLE connected = nullptr;             // its ConnectNamedPipe's event
  OVERLAPPED o{};
  bool waiting = false;
  ~Impl() {
    if (pending != INVALID_HANDLE_VALUE) {
      // A ConnectNamedPipe still in progress is cancelled and waited for before the handle closes,
      // so `o` is not used after the Impl is gone.
      if (waiting) {
        CancelIoEx(pending, &o);
        DWORD ignored = 0;
        GetOverlappedResult(pending, &o, &ignored, TRUE);
      }
      CloseHandle(pending);
    }
    if (connected != nullptr) CloseHandle(connected);
  }

  // A new instance of the pipe, listening; false when none could be made.
  bool NextInstance(std::string* why) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The descriptor is built from `sddl` for each instance and freed once the pipe has taken it.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
      if (why != nullptr) *why = Reason("the pipe's access list");
      return false;
    }
    sa.lpSecurityDescriptor = descriptor;
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    pending = CreateNamedPipeA(name.c_str(), openMode,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                               PIPE_UNLIMITED_INSTANCES, 8192, 8192, 0, &sa);
    LocalFree(descriptor);
    if (pending == INVALID_HANDLE_VALUE) {
      if (why != nullptr) *why = Reason(("create " + name).c_str());
      return false;
    }
    first = false;
    o = OVERLAPPED{};
    o.hEvent = connected;
    ResetEvent(connected);
    waiting = false;
    if (ConnectNamedPipe(pending, &o)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      waiting = true;
      return true;
    }
    // A client connected between CreateNamedPipeA and ConnectNamedPipe. The event is set by hand
    // so Accept still sees the connection.
    if (error == ERROR_PIPE_CONNECTED) {
      SetEvent(connected);
      return true;
    }
    if (why != nullptr) *why = Reason("connect the pipe");
    CloseHandle(pending);
    pending = INVALID_HANDLE_VALUE;
    return false;
  }
};

LocalListener::LocalListener() = default;
LocalListener::~LocalListener() = default;

// `accounts` must be SID texts, such as LookUpAccount returns. Names and anything else are
// refused.
bool LocalListener::Listen(const std::string& endpoint, const std::vector<std::string>& accounts, std::string* why) {
  Close();
  auto impl = std::make_unique<Impl>();
  impl->name = endpoint;
  const std::string own = OwnAccount();
  if (own.empty()) {
    if (why != nullptr) *why = "this process's account is unknown";
    return false;
  }
  // Protected (no inherited entries): this account in full, the others read
  // and write, no one else; not even a network logon.
  impl->sddl = "D:P(A;;GA;;;" + own + ")";
  for (const std::string& account : accounts) {
    // Refusing "(", ")" and ";" keeps an entry from closing early and adding entries of its own to
    // the access list.
    if (account.rfind("S-", 0) != 0 || account.find_first_of("();") != std::string::npos) {
      if (why != nullptr) *why = "not an account's SID: " + account;
      return false;
    }
    impl->sddl += "(A;;GRGW;;;" + account + ")";
  }
  impl->sddl += "(D;;GA;;;NU)";
  impl->connected = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (impl->connected == nullptr || !impl->NextInstance(why)) return false;
  impl_ = std::move(impl);
  return true;
}

LocalStream LocalListener::Accept(std::uint32_t timeoutMs) {
  if (!impl_ || impl_->pending == INVALID_HANDLE_VALUE) return {};
  // When `waiting` is false the client was already connected at ConnectNamedPipe, so nothing
  // remains to check.
  if (WaitForSingleObject(impl_->connected, timeoutMs) != WAIT_OBJECT_0) return {};
  DWORD ignored = 0;
  if (impl_->waiting && !GetOverlappedResult(impl_->pending, &impl_->o, &ignored, FALSE)) {
    // The client went before it was taken: listen again on a new instance.
    CloseHandle(impl_->pending);
    impl_->pending = INVALID_HANDLE_VALUE;
    impl_->NextInstance(nullptr);
    return {};
  }
  auto stream = std::make_unique<LocalStream::Impl>();
  // The connected handle passes to the stream. A new instance is made before the client is
  // checked, so the listener keeps listening even when this client is refused.
  stream->pipe = impl_->pending;
  impl_->pending = INVALID_HANDLE_VALUE;
  stream->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ULONG client = 0;
  const bool known = stream->done != nullptr && GetNamedPipeClientProcessId(stream->pipe, &client);
  impl_->NextInstance(nullptr);
  // Returning an empty stream drops `stream`, which closes the pipe and disconnects that client.
  if (!known) return {};
  stream->peerProcess = client;
  stream->peerAccount = AccountOfProcess(client);
  if (stream->peerAccount.empty()) return {};
  return LocalStream(std::move(stream));
}

void LocalListener::Close() { impl_.reset(); }

}  // namespace kavtel::platform
