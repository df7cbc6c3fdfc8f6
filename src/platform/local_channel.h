#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"

namespace kavtel::platform {

// A byte stream between two processes of one machine: a Unix domain socket
// on POSIX, a named pipe on Windows. Never a network address. Both ends
// learn who the other is from the operating system (SO_PEERCRED; the
// pipe's client and server process ids and their tokens), never from what
// the peer says.
class LocalStream {
 public:
  LocalStream();
  ~LocalStream();
  LocalStream(LocalStream&& other) noexcept;
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  bool Valid() const;
  // Writes what the stream takes now without waiting: the count written
  // (0 when the peer reads nothing), -1 when the peer is gone.
  std::int64_t Send(const char* data, std::size_t count);
  // Waits at most timeoutMs for bytes, or until `wake` (if given) is
  // signalled: the count read; 0 after the time-out or the wake; -1 when
  // the peer is gone (or closed its end).
  std::int64_t Receive(char* into, std::size_t room, std::uint32_t timeoutMs, Event* wake = nullptr);
  void Close();

  // The peer's account, in the form OwnAccount() gives, and its process
  // id; as the operating system told at connection.
  const std::string& PeerAccount() const;
  std::int64_t PeerProcess() const;

  struct Impl;
  explicit LocalStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The account this process runs as: the user id in decimal on POSIX, the
// user's SID text on Windows.
std::string OwnAccount();
// An account as OwnAccount() writes it, from a user's name or already in
// that form (a number on POSIX, "S-1-..." on Windows); empty when no such
// account exists.
std::string LookUpAccount(const std::string& nameOrId);
// The process's id.
std::int64_t OwnProcess();

// Where a kavtel-bridge listens for hosts unless told otherwise: the
// socket "/run/kavtel-bridge/share.sock" on POSIX, the pipe
// "\\.\pipe\kavtel-bridge-share" on Windows.
std::string DefaultBridgeEndpoint();

// Connects to the local endpoint (a socket's path; a pipe's name) without
// waiting for a busy listener: an invalid stream, with the reason in *why,
// when nothing listens there or it refuses.
LocalStream ConnectLocal(const std::string& endpoint, std::string* why);

// The listening end of a local endpoint.
class LocalListener {
 public:
  LocalListener();
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Listens at the endpoint. POSIX: the socket's path, whose folder must
  // exist; a stale socket left by a process that ended is replaced, a
  // live one is not (false, the reason in *why). The socket is made
  // readable and writable by its owner and group only: the folder's
  // permissions decide who reaches it at all, and `accounts` is not used.
  // Windows: the pipe's name ("\\.\pipe\..."); its access list lets in
  // this process's account and the given accounts (SIDs), no one else, and
  // a pipe of that name made by another process first is refused.
  bool Listen(const std::string& endpoint, const std::vector<std::string>& accounts, std::string* why);
  // Waits at most timeoutMs for a connecting peer; invalid when none came.
  LocalStream Accept(std::uint32_t timeoutMs);
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavtel::platform
