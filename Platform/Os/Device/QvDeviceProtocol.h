// The wire between user mode and the kernel host: where devices are published, and the messages
// a device handle exchanges with the host.
//
// The host publishes every device ("\Device\<name>") and every symbolic link ("\DosDevices\<name>",
// the names user mode opens as "\\.\<name>") as a Unix SOCK_SEQPACKET socket below
// RunDir()/kernel: a device as a socket file, a link as a symbolic link to its device's socket.
// Object names are case-insensitive: the file names are lower case.
//
// A handle is one connection. The client sends Open and gets OpenReply (the driver's create).
// Each request is a Control message naming the caller's buffers by address: the host reads input
// from and writes output into the caller's memory directly, and takes the caller's identity from
// the socket's peer credentials, never from a message. Every Control message gets one Reply: at
// completion for a caller that waits, or as soon as the driver's dispatch routine returns for an
// overlapped caller (pending or not). An overlapped request that completes later has its
// OVERLAPPED written (status, then byte count) and its event set by the host; when it has no
// event, a Completion message wakes a caller waiting on the handle. Messages have fixed sizes and
// are checked by magic, version, type and size.
//
// Closing: the client shuts down its sending side; the host cancels the handle's requests (their
// replies still go out), runs the driver's cleanup and close, lets the handle go and then shuts
// down its own sending side, which the client reads as the end of the connection. A host that
// closes a handle itself (a board removed, the host stopping) stops reading first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::os::wire {

inline constexpr uint32_t kMagic = 0x50445651;  // "QVDP"
inline constexpr uint16_t kVersion = 1;
// Object names (without their "\Device\" or "\DosDevices\" prefix) are at most this long.
inline constexpr size_t kMaxObjectName = 64;

enum class MessageType : uint16_t { Open = 1, OpenReply = 2, Control = 3, Reply = 4, Completion = 5, Cancel = 6 };

struct Header {
  uint32_t magic;
  uint16_t version;
  uint16_t type;
  uint32_t size;  // of the whole message
  uint32_t reserved;
};

struct OpenMessage {
  Header header;
  uint32_t desiredAccess;
  uint32_t shareMode;
  uint32_t flags;  // kOpenOverlapped
  uint32_t reserved;
};
inline constexpr uint32_t kOpenOverlapped = 1;

struct OpenReplyMessage {
  Header header;
  int32_t status;  // NTSTATUS of the driver's create
  uint32_t reserved;
};

struct ControlMessage {
  Header header;
  uint64_t requestId;
  uint32_t ioControlCode;
  uint32_t flags;  // kControl*
  uint64_t inputAddress;
  uint64_t outputAddress;
  uint64_t overlappedAddress;  // the caller's OVERLAPPED, 0 when none
  uint32_t inputLength;
  uint32_t outputLength;
  uint32_t threadId;  // the calling thread (CancelIo cancels a thread's requests)
  uint32_t reserved;
};
inline constexpr uint32_t kControlOverlapped = 1;  // reply when dispatched, not at completion
inline constexpr uint32_t kControlEvent = 2;       // the OVERLAPPED's event travels with the message

struct ReplyMessage {  // also the Completion message
  Header header;
  uint64_t requestId;
  int32_t status;     // NTSTATUS; STATUS_PENDING when the request completes later
  uint32_t reserved;
  uint64_t information;  // bytes returned
};

struct CancelMessage {
  Header header;
  uint32_t threadId;
  uint32_t reserved;
};

inline constexpr size_t kMaxMessageSize = sizeof(ControlMessage);

template <class Message>
Message MakeMessage(MessageType type) {
  Message m{};
  m.header = Header{kMagic, kVersion, static_cast<uint16_t>(type), sizeof(Message), 0};
  return m;
}

// The received bytes are a well-formed message of this type.
template <class Message>
bool IsMessage(const void* bytes, size_t received, MessageType type) {
  if (received != sizeof(Message)) return false;
  const auto* h = static_cast<const Header*>(bytes);
  return h->magic == kMagic && h->version == kVersion && h->type == static_cast<uint16_t>(type) &&
         h->size == sizeof(Message);
}

// The canonical (lower-case) form of an object name; nullopt when it is empty, too long, or
// contains a path separator, "..", a space or a control character.
std::optional<std::string> CanonicalObjectName(std::string_view name);

// RunDir()/kernel and the places of devices, links and the host's control socket in it.
std::filesystem::path KernelRunDir();
std::filesystem::path DeviceSocketPath(const std::string& canonicalName);
std::filesystem::path LinkSocketPath(const std::string& canonicalName);
std::filesystem::path ControlSocketPath();

}  // namespace qv::os::wire
