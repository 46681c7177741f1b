// The control socket's commands (QvKernelHostControl.h lists them): one table, a handler each.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "KernelHost.h"
#include "QvPool.h"
#include "QvSimBus.h"
#include "RuntimeServices.h"

namespace qv::kernelhost {

using kernel::NTSTATUS;

namespace {

// The next word of the arguments as a number of the machine description's syntax.
bool NextNumber(std::istream& args, uint64_t* value) {
  std::string text;
  if (!(args >> text)) return false;
  const auto parsed = sim::ParseNumber(text);
  // A word that does not parse leaves *value as it was: PoolFail relies on this for its default
  // count, and the other callers return before they read it.
  if (parsed) *value = *parsed;
  return parsed.has_value();
}

// "*" gives 0, and text of one to four characters is padded with spaces to four, so "ab" is taken
// as "ab" and two spaces. Empty or longer text gives no tag, which the pool commands answer with
// their usage line.
std::optional<uint32_t> PoolTagOf(const std::string& text) {
  if (text == "*") return 0u;
  if (text.empty() || text.size() > 4) return std::nullopt;
  char t[5] = {' ', ' ', ' ', ' ', 0};
  std::memcpy(t, text.data(), text.size());
  return kernel::PoolTag(t);
}

// Each line is put after a newline, so an empty list answers plain "ok" and the lines a and b
// answer "ok\na\nb".
std::string Lines(const std::vector<std::string>& lines) {
  std::string out = "ok";
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

std::string Records(sim::AccessLog& log, std::istream& args) {
  std::vector<std::string> lines;
  // The records become text before the log is cleared, so a command with "clear" still answers
  // with the records it read.
  for (const auto& record : log.Records()) lines.push_back(record.ToString());
  std::string clear;
  if (args >> clear && clear == "clear") log.Clear();
  return Lines(lines);
}

}  // namespace

// Built once, on the first call, and shared from then on. Execute compares the first string with
// the command's first word, prints the second as the usage line and calls the third on the host.
const std::vector<KernelHost::ControlCommand>& KernelHost::Commands() {
  static const std::vector<ControlCommand> commands = {
      {"ping", "ping", &KernelHost::Ping},
      {"status", "status", &KernelHost::Status},
      {"add-device", "add-device <slot> <model> [name=value ...]", &KernelHost::AddDeviceCommand},
      {"remove-device", "remove-device <slot>", &KernelHost::RemoveDeviceCommand},
      {"surprise-remove", "surprise-remove <slot>", &KernelHost::SurpriseRemoveCommand},
      {"stop-device", "stop-device <slot>", &KernelHost::StopDeviceCommand},
      {"query-stop", "query-stop <slot>", &KernelHost::QueryStopCommand},
      {"power", "power <slot> D0|D1|D2|D3", &KernelHost::PowerCommand},
      {"clock", "clock", &KernelHost::ClockCommand},
      {"clock-advance", "clock-advance <100ns units>", &KernelHost::ClockAdvance},
      {"clock-uptime", "clock-uptime <100ns units>", &KernelHost::ClockUptime},
      {"lock-limit", "lock-limit <bytes>", &KernelHost::LockLimit},
      {"map-registers", "map-registers <count>", &KernelHost::MapRegisters},
      {"pool-fail", "pool-fail <tag|*> <after> [count]", &KernelHost::PoolFail},
      {"pool-usage", "pool-usage <tag|*>", &KernelHost::PoolUsage},
      {"access-log", "access-log <slot> [clear]", &KernelHost::AccessLogCommand},
      {"platform-log", "platform-log [clear]", &KernelHost::PlatformLog},
      {"port-device", "port-device <first port> [clear]", &KernelHost::PortDeviceCommand},
      {"model", "model <slot> <control> [arguments]", &KernelHost::ModelCommand},
      {"shutdown", "shutdown", &KernelHost::ShutdownCommand},
  };
  return commands;
}

// The first word picks the handler, which reads the rest of the same stream. An empty reply is a
// handler's way to say that its arguments were wrong: "power 3 D7" makes PowerCommand return
// nothing, and the answer is "error usage: power <slot> D0|D1|D2|D3".
std::string KernelHost::Execute(const std::string& command) {
  std::istringstream args(command);
  std::string verb;
  args >> verb;
  const auto& commands = Commands();
  const auto it = std::find_if(commands.begin(), commands.end(), [&](const ControlCommand& c) { return verb == c.name; });
  if (it == commands.end()) return "error unknown command '" + verb + "'";
  const std::string reply = (this->*(it->run))(args);
  return reply.empty() ? std::string("error usage: ") + it->usage : reply;
}

std::string KernelHost::Ping(std::istream&) { return "ok"; }

std::string KernelHost::Status(std::istream&) {
  std::ostringstream out;
  out << "ok violations=" << kernel::RuleViolationCount() << " storms=" << runtime_->interrupts().storms() << "\n";
  // pnpLock_ is taken before lock_, as in PlugIn and Unplug; the other order could deadlock with
  // them. It keeps services_ still while the drivers are listed, and makes status wait until a
  // running board operation is over.
  std::lock_guard pnp(pnpLock_);
  std::lock_guard guard(lock_);
  for (const auto& [n, slot] : slots_) {
    // A board for which no service was found shows "-", so the line keeps its number of fields.
    out << "slot " << n << " " << (slot.service.empty() ? "-" : slot.service) << " handles=" << slot.sessions.size() << " ids=";
    for (size_t i = 0; i < slot.hardwareIds.size(); ++i) out << (i ? "," : "") << slot.hardwareIds[i];
    out << " started=" << (slot.started ? "yes" : "no") << "\n";
  }
  for (const auto& [link, device] : runtime_->objects().Links()) out << "link " << link << " -> " << device << "\n";
  for (const auto& [name, service] : services_) out << "driver " << name << " loaded\n";
  out << "last-violation " << kernel::LastRuleViolation();
  return out.str();
}

std::string KernelHost::AddDeviceCommand(std::istream& args) {
  // The rest of the command is a slot line of the machine description.
  std::string rest;
  std::getline(args, rest);
  std::vector<std::string> errors;
  const auto parsed = sim::ParseMachineDescription("slot " + rest, &errors);
  // Without exactly one slot the parser's first error is the reply; if it gave none, the empty
  // string makes Execute print the usage line.
  if (parsed.slots.size() != 1) return errors.empty() ? std::string() : "error " + errors[0];
  std::string error;
  // PlugIn succeeds once the board is on the bus, so "ok" does not say that a driver started; the
  // started field of status does.
  return PlugIn(parsed.slots[0], &error) ? "ok" : "error " + error;
}

std::string KernelHost::RemoveDeviceCommand(std::istream& args) {
  uint64_t slot;
  if (!NextNumber(args, &slot)) return {};
  std::string error;
  // An orderly removal asks the driver first, which may refuse; the board then stays and the
  // status is in the reply.
  return Unplug(static_cast<unsigned>(slot), Removal::Orderly, &error) ? "ok" : "error " + error;
}

std::string KernelHost::SurpriseRemoveCommand(std::istream& args) {
  uint64_t slot;
  if (!NextNumber(args, &slot)) return {};
  std::string error;
  // Nobody is asked here: the board leaves the bus before its driver hears of it.
  return Unplug(static_cast<unsigned>(slot), Removal::Surprise, &error) ? "ok" : "error " + error;
}

std::string KernelHost::StopDeviceCommand(std::istream& args) {
  uint64_t slot;
  if (!NextNumber(args, &slot)) return {};
  std::string error;
  if (WithStack(static_cast<unsigned>(slot), kernel::io::StopAndRestartStack, &error)) return "ok";
  // A stack that did not start again is removed, as Plug and Play removes it.
  std::string ignored;
  // Removal::Shutdown skips the query, so the driver cannot refuse. The reply keeps the first
  // error; for an empty slot Unplug fails as WithStack did and changes nothing.
  Unplug(static_cast<unsigned>(slot), Removal::Shutdown, &ignored);
  return "error the board did not stop and start again: " + error;
}

std::string KernelHost::QueryStopCommand(std::istream& args) {
  uint64_t slot;
  if (!NextNumber(args, &slot)) return {};
  std::string error;
  return WithStack(static_cast<unsigned>(slot), kernel::io::QueryStopStack, &error) ? "ok" : "error " + error;
}

std::string KernelHost::PowerCommand(std::istream& args) {
  uint64_t slot;
  std::string state;
  if (!NextNumber(args, &slot) || !(args >> state) || state.size() != 2 || state[0] != 'D' || state[1] < '0' || state[1] > '3') {
    return {};
  }
  // The enumeration runs one above the digit: "D0" gives 1 and "D3" gives 4. The check above has
  // limited the digit to 0 to 3.
  const auto power = static_cast<kernel::DevicePowerState>(state[1] - '0' + 1);
  std::string error;
  return WithStack(static_cast<unsigned>(slot), [power](kernel::PhysicalDevice& pdo) { return kernel::io::SetDevicePower(pdo, power); },
                   &error)
             ? "ok"
             : "error " + error;
}

std::string KernelHost::ClockCommand(std::istream&) { return "ok " + std::to_string(machine_->clock().Now()); }

std::string KernelHost::ClockAdvance(std::istream& args) {
  uint64_t value;
  if (!NextNumber(args, &value)) return {};
  // The argument counts units of 100 ns, so 10000 stands for one millisecond.
  return "ok " + std::to_string(machine_->clock().Advance(static_cast<sim::Time>(value)));
}

std::string KernelHost::ClockUptime(std::istream& args) {
  uint64_t value;
  if (!NextNumber(args, &value)) return {};
  sim::Clock& clock = machine_->clock();
  if (!clock.SetUptime(static_cast<sim::Time>(value))) return "error the uptime lies in the past";
  return "ok " + std::to_string(clock.Now());
}

std::string KernelHost::LockLimit(std::istream& args) {
  uint64_t value;
  if (!NextNumber(args, &value)) return {};
  // The limits are copied, one field is changed and the whole set is put back, so the other limits
  // keep their values.
  auto limits = runtime_->limits();
  limits.lockLimitBytes = value;
  runtime_->SetLimits(limits);
  return "ok";
}

std::string KernelHost::MapRegisters(std::istream& args) {
  uint64_t value;
  if (!NextNumber(args, &value)) return {};
  auto limits = runtime_->limits();
  // Larger numbers are held at the 32-bit maximum: 5000000000 becomes 4294967295, where a plain
  // cast would wrap it to 705032704.
  limits.mapRegisterLimit = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
  runtime_->SetLimits(limits);
  return "ok";
}

std::string KernelHost::PoolFail(std::istream& args) {
  std::string tagText;
  uint64_t after = 0, count = 1;
  args >> tagText;
  const auto tag = PoolTagOf(tagText);
  if (!tag || !NextNumber(args, &after)) return {};
  // The count may be left out, so the result is not looked at: "pool-fail * 3" runs with tag 0,
  // after 3 and count 1.
  NextNumber(args, &count);
  kernel::InjectPoolFailure(*tag, static_cast<uint32_t>(after), static_cast<uint32_t>(count));
  return "ok";
}

std::string KernelHost::PoolUsage(std::istream& args) {
  std::string tagText;
  args >> tagText;
  const auto tag = PoolTagOf(tagText);
  if (!tag) return {};
  const auto usage = kernel::CurrentPoolUsage(*tag);
  return "ok " + std::to_string(usage.blocks) + " " + std::to_string(usage.bytes);
}

std::string KernelHost::AccessLogCommand(std::istream& args) {
  uint64_t slot;
  if (!NextNumber(args, &slot)) return {};
  const auto device = machine_->bus().DeviceAt(static_cast<unsigned>(slot));
  if (!device) return "error no board in that slot";
  return Records(device->log(), args);
}

std::string KernelHost::PlatformLog(std::istream& args) { return Records(machine_->bus().platformLog(), args); }

std::string KernelHost::PortDeviceCommand(std::istream& args) {
  uint64_t base;
  if (!NextNumber(args, &base)) return {};
  const auto device = machine_->bus().PortDeviceAt(static_cast<uint32_t>(base));
  if (!device) return "error no port device there";
  // The reply is made before the report is cleared, so "clear" does not empty its own answer.
  const std::string reply = Lines(device->Report());
  std::string clear;
  if (args >> clear && clear == "clear") device->ClearReport();
  return reply;
}

std::string KernelHost::ModelCommand(std::istream& args) {
  uint64_t slot;
  if (!NextNumber(args, &slot)) return {};
  const auto device = machine_->bus().DeviceAt(static_cast<unsigned>(slot));
  if (!device) return "error no board in that slot";
  std::string control;
  // The rest of the line keeps its leading space: "model 2 reset" hands " reset" to the board's
  // controls. If they answer with an empty string, Execute prints the usage line of this command.
  std::getline(args, control);
  return device->controls().Execute(control);
}

std::string KernelHost::ShutdownCommand(std::istream&) {
  // This raises a flag and no more; Run sees it at its next turn, after at most half a second when
  // idle, and calls Shutdown on its own thread. Shutdown waits for the workers to be idle, so a
  // call from here, on a worker, would wait for itself.
  stopping_ = true;
  return "ok";
}

}  // namespace qv::kernelhost
