// The kernel host's control socket (RunDir()/kernel/control), for tests and tools: text commands,
// one per message, each answered by one message starting with "ok" or "error". Only the host's
// own user (or root) may connect.
//
//   ping                                    is the host up
//   status                                  rule violations, interrupt storms, slots (service, open
//                                           handles, hardware ids most specific first, whether its
//                                           driver started it), links, drivers
//   add-device <slot> <model> [name=value]  plug a board in and start it (hot plug)
//   remove-device <slot>                    query-remove, close its handles, remove its driver's devices,
//                                           unplug it (the driver is unloaded with its last board)
//   surprise-remove <slot>                  unplug it, then surprise removal, handles closed, remove
//   stop-device <slot>                      query-stop, hold requests, stop, start again, go on
//   query-stop <slot>                       query-stop, then cancel-stop
//   power <slot> D0|D1|D2|D3                a device power request to the board's stack
//   clock                                   the virtual time (100 ns units since the start)
//   clock-advance <100ns>                   move the virtual clock on
//   clock-uptime <100ns>                    set the uptime (forward only)
//   lock-limit <bytes>                      the largest buffer a request may lock
//   map-registers <count>                   the most map registers an adapter is granted
//   pool-fail <tag|*> <after> [count]       make pool allocations fail
//   pool-usage <tag|*>                      "ok <blocks> <bytes>"
//   access-log <slot> [clear]               the board's access log, one record per line
//   platform-log [clear]                    accesses to platform ports nobody decodes
//   port-device <first port> [clear]        what a platform port device recorded (a parallel port)
//   model <slot> <control> [arguments]      a control of the board's model ("model <slot> help"
//                                           lists them; "model <slot> log" its events)
//   shutdown                                stop as on SIGTERM
//
// A reply too large for one message of the socket (about 200 KB) is answered with an "error".
#pragma once

#include <chrono>
#include <string>

namespace qv::kernelhost {

// Sends a command's reply on a control connection as one message. A reply larger than the socket
// carries in one message is replaced by an "error" naming its size, so the client never waits for
// a message that was dropped. False when not even that could be sent (the client went away).
bool SendReply(int fd, const std::string& reply);

class HostControl {
 public:
  HostControl() = default;
  ~HostControl();
  HostControl(const HostControl&) = delete;
  HostControl& operator=(const HostControl&) = delete;

  // Connects to the host of this QV_ROOT, trying until timeout passes.
  bool Connect(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Sends a command and returns the reply; empty when the host cannot be reached.
  std::string Command(const std::string& command);
  // The reply, and whether it starts with "ok".
  bool Ok(const std::string& command, std::string* reply = nullptr);

 private:
  int fd_ = -1;
};

}  // namespace qv::kernelhost
