// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include "HarkwellCore/NeverDestroyed.h"
#include "HarkwellCore/Protocol.h"

namespace harkwell {

namespace {
// Held so it is never destroyed; `args` below is a reference into this holder and stays usable to
// the end.
NeverDestroyed<CLIArgs> argsHolder;
}  // namespace
CLIArgs& args = *argsHolder;

const std::string_view usageText =
    "Harkwell \xE2\x80\x94 Quillet system-audio + mic capture for Linux (PipeWire).\n"
    "\n"
    "Usage:\n"
    "  Harkwell\n"
    "  Harkwell --target-pid <pid>\n"
    "  Harkwell --target-bundle <bundle.id>\n"
    "  Harkwell --list-processes\n"
    "  Harkwell --version\n"
    "\n"
    "Options: --timeline     both streams on one clock from the start; every stretch a source\n"
    "                        could not deliver is filled with silence and said (\"gap\").\n"
    "         --echo-cancel  the microphone without what the speakers play (echo\n"
    "                        cancellation against everything the default output plays).\n"
    "\n"
    "Capture: runs until stdin is closed or SIGTERM, SIGINT or SIGHUP arrives; exit status 0.\n"
    "Output: length-prefixed binary frames on stdout. See man Harkwell.\n"
    "Logs:   human-readable lines on stderr.";

const std::string_view versionText = "Harkwell " HARKWELL_VERSION;

std::optional<std::int32_t> parsePidValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign or an empty string is refused; "-0" and "+007" give 0 and 7.
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude, stopping as soon as it leaves the range; leading zeros add nothing.
  constexpr std::int64_t kLimit = 2147483648;  // |INT32_MIN|
  // The limit admits 2147483648 so that "-2147483648" parses; for "2147483648" the magnitude
  // passes here and the value is refused below as above INT32_MAX. Checking after every digit
  // keeps the int64 from overflowing: "99999999999" stops at its tenth digit.
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > 2147483647) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

CLIArgs parseArgs(const std::vector<std::string>& arguments) {
  CLIArgs parsed;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--target-pid") {
      // The following argument is consumed as the value even when it is no pid, such as another
      // option; an invalid value is dropped without a message, and a missing one at the end is
      // ignored. A later valid --target-pid replaces an earlier one.
      if (++i < arguments.size()) {
        if (auto pid = parsePidValue(arguments[i])) parsed.targetPID = pid;
      }
    } else if (a == "--target-bundle") {
      // Taken verbatim, even if it begins with "--".
      if (++i < arguments.size()) parsed.targetBundle = arguments[i];
    } else if (a == "--list-processes") {
      parsed.listProcesses = true;
    } else if (a == "-h" || a == "--help") {
      parsed.showHelp = true;
    } else if (a == "--version") {
      parsed.showVersion = true;
    } else if (a == "--timeline") {
      parsed.timeline = true;
    } else if (a == "--echo-cancel") {
      parsed.echoCancel = true;
    } else {
      // Parsing goes on after an unknown argument, so the rest still take effect.
      Log::error("unknown arg: " + a);
    }
  }
  return parsed;
}

}  // namespace harkwell
