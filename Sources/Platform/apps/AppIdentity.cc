// SPDX-License-Identifier: MIT
// Application identities of Linux processes: the systemd units desktops start applications
// in, the executable names of native installs, and the desktop entries that name them. The
// listing of running applications and the tap's idea of the host both read them here.
//
// A unit name carries the application id: "app-flatpak-<appid>-<n>.scope" (Flatpak),
// "snap.<snap>.<app>-<uuid>.scope" (snap), "app[-<launcher>]-<desktop-id>-<n>.scope" or
// "app[-<launcher>]-<desktop-id>@<n>.service" (the desktop-entry id of the launched
// application, "-" escaped as "\x2d"). Known ids map through kApplicationIds below; known
// executable names of native installs through kExecutables.
#include "Platform/apps/AppIdentity.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "Platform/apps/ProcFiles.h"

namespace platform::appidentity {

namespace {

// Linux application ids (Flatpak ids, snap names, desktop-entry ids) of the meeting apps'
// Linux builds, and the bundle identifiers their desktop counterparts have elsewhere. Microsoft
// ships no Linux build of the new Teams ("com.microsoft.teams2"), and FaceTime, Safari and
// Music have none at all, so nothing maps to those.
struct ApplicationId {
  // Compared exactly, so case matters: "Zoom" and "zoom" need separate entries.
  std::string_view id;
  std::string_view bundleIdentifier;
};
// Searched front to back by bundleForApplicationId; several ids share one bundle identifier.
constexpr std::array kApplicationIds = {
    ApplicationId{"us.zoom.Zoom", "us.zoom.xos"},  // Flatpak
    ApplicationId{"zoom-client", "us.zoom.xos"},   // snap
    ApplicationId{"Zoom", "us.zoom.xos"},          // the .deb/.rpm desktop entry
    ApplicationId{"zoom", "us.zoom.xos"},
    ApplicationId{"com.google.Chrome", "com.google.Chrome"},
    ApplicationId{"google-chrome", "com.google.Chrome"},
    ApplicationId{"com.microsoft.Teams", "com.microsoft.teams"},
    ApplicationId{"teams", "com.microsoft.teams"},  // the classic .deb
    ApplicationId{"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams"},
    ApplicationId{"teams-for-linux", "com.microsoft.teams"},
    ApplicationId{"com.slack.Slack", "com.tinyspeck.slackmacgap"},
    ApplicationId{"slack", "com.tinyspeck.slackmacgap"},
    ApplicationId{"com.discordapp.Discord", "com.hnc.Discord"},
    ApplicationId{"discord", "com.hnc.Discord"},
    ApplicationId{"com.microsoft.Edge", "com.microsoft.edgemac"},
    ApplicationId{"microsoft-edge", "com.microsoft.edgemac"},
    ApplicationId{"com.brave.Browser", "com.brave.Browser"},
    ApplicationId{"brave-browser", "com.brave.Browser"},
    ApplicationId{"brave", "com.brave.Browser"},  // snap
};

// Executable names (as /proc/PID/comm gives them, at most 15 bytes) of the main processes of
// native installs, with the desktop entry that names them.
struct Executable {
  // Compared exactly with the comm text after identityOf strips its newline.
  std::string_view comm;
  std::string_view bundleIdentifier;
  // The id identityOf reports with the match, for desktopEntryName to look up.
  std::string_view desktopId;
};
// Case-sensitive lookups by appForExecutable, hence both "Discord" and "discord".
constexpr std::array kExecutables = {
    Executable{"zoom", "us.zoom.xos", "Zoom"},
    Executable{"chrome", "com.google.Chrome", "google-chrome"},
    Executable{"teams", "com.microsoft.teams", "teams"},
    Executable{"teams-for-linux", "com.microsoft.teams", "teams-for-linux"},
    Executable{"slack", "com.tinyspeck.slackmacgap", "slack"},
    Executable{"Discord", "com.hnc.Discord", "discord"},
    Executable{"discord", "com.hnc.Discord", "discord"},
    Executable{"msedge", "com.microsoft.edgemac", "microsoft-edge"},
    Executable{"brave", "com.brave.Browser", "brave-browser"},
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Undoes systemd's "\xNN" escaping.
std::string unescapeUnit(std::string_view s) {
  // Only a backslash, "x" and two hex digits decode; anything else, including a "\x4" cut short at
  // the end, is copied unchanged. Example: "teams\x2dfor\x2dlinux" becomes "teams-for-linux".
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isHex(s[i + 2]) && isHex(s[i + 3])) {
      // Two hex digits give 0 to 255, which fits a char.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      // Skips the "x" and both digits; the loop's increment steps past the last one.
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// True for "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
bool isUuid(std::string_view s) {
  // Dashes at positions 8, 13, 18 and 23, hex digits of either case everywhere else.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// Terminal emulators: the processes of their units are whatever the user started in them, so
// such a unit is no one application's.
constexpr std::array<std::string_view, 30> kTerminals = {"org.gnome.Terminal",
                                                         "gnome-terminal",
                                                         "org.gnome.Console",
                                                         "kgx",
                                                         "org.kde.konsole",
                                                         "konsole",
                                                         "org.kde.yakuake",
                                                         "xterm",
                                                         "uxterm",
                                                         "Alacritty",
                                                         "kitty",
                                                         "foot",
                                                         "footclient",
                                                         "org.codeberg.dnkl.foot",
                                                         "xfce4-terminal",
                                                         "tilix",
                                                         "com.gexperts.Tilix",
                                                         "terminator",
                                                         "org.wezfurlong.wezterm",
                                                         "wezterm",
                                                         "com.raggesilver.BlackBox",
                                                         "lxterminal",
                                                         "mate-terminal",
                                                         "qterminal",
                                                         "terminology",
                                                         "io.elementary.terminal",
                                                         "com.mitchellh.ghostty",
                                                         "ghostty",
                                                         "urxvt",
                                                         "st"};

// Exact, case-sensitive match against the terminal list.
bool isTerminal(std::string_view id) {
  return std::find(kTerminals.begin(), kTerminals.end(), id) != kTerminals.end();
}

// Calls f(hierarchy, path) for each "id:controllers:path" line of a /proc/PID/cgroup text, the
// hierarchy with its trailing colon, until f returns true; whether one did.
template <typename F>
bool anyCgroupLine(std::string_view file, F f) {
  // A last line without a newline is still visited. A line with fewer than two colons is skipped.
  // Only the first two colons split, so a path with colons stays whole:
  // "0::/user.slice/app-x-1.scope" gives "0::" and "/user.slice/app-x-1.scope".
  while (!file.empty()) {
    const auto eol = file.find('\n');
    const std::string_view line = file.substr(0, eol);
    file = eol == std::string_view::npos ? std::string_view{} : file.substr(eol + 1);
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // The hierarchy keeps its colon, so hierarchy plus path rebuilds the line exactly as inUnit
    // and applicationUnit compare it.
    if (f(line.substr(0, second + 1), line.substr(second + 1))) return true;
  }
  return false;
}

}  // namespace

std::optional<UnitIdentity> identityFromUnit(std::string_view unit) {
  // Example: "snap.zoom-client.zoom-client-<uuid>.scope" gives snap "zoom-client" and app
  // "zoom-client", so ids holds only "zoom-client" and the second member is
  // "zoom-client_zoom-client".
  if (unit.starts_with("snap.")) {
    std::string_view rest = unit.substr(5);
    if (endsWith(rest, ".scope"))
      rest.remove_suffix(6);
    else if (endsWith(rest, ".service"))
      rest.remove_suffix(8);
    else
      return std::nullopt;
    const auto dot = rest.find('.');
    // A leading dot leaves an empty snap name; no dot leaves no app part.
    if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
    const std::string_view snap = rest.substr(0, dot);
    std::string_view app = rest.substr(dot + 1);
    // The uuid and its separator are dropped only when at least one character of the app name
    // stays.
    if (app.size() > 37 && isUuid(app.substr(app.size() - 36)) &&
        (app[app.size() - 37] == '-' || app[app.size() - 37] == '.'))
      app.remove_suffix(37);
    return UnitIdentity{{std::string(snap)}, std::string(snap) + "_" + std::string(app)};
  }
  if (!unit.starts_with("app-")) return std::nullopt;
  std::string_view body = unit.substr(4);
  if (endsWith(body, ".scope")) {
    body.remove_suffix(6);
    // Example: "app-flatpak-us.zoom.Zoom-12345.scope" leaves "flatpak-us.zoom.Zoom".
    const auto dash = body.rfind('-');  // "-<n>" is the launcher's random suffix
    if (dash == std::string_view::npos) return std::nullopt;
    body = body.substr(0, dash);
  } else if (endsWith(body, ".service")) {
    body.remove_suffix(8);
    // Without "@" the whole service name is the body.
    const auto at = body.rfind('@');
    if (at != std::string_view::npos) body = body.substr(0, at);
  } else {
    return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  UnitIdentity identity;
  // "<launcher>-<id>" when launchers escape the id's own dashes; "<id>" otherwise.
  const auto dash = body.find('-');
  // A dash as the last character would give an empty candidate, so none is added.
  if (dash != std::string_view::npos && dash + 1 < body.size())
    identity.ids.push_back(unescapeUnit(body.substr(dash + 1)));
  // Candidates go after-first-dash first, then the whole body: "flatpak-us.zoom.Zoom" gives
  // "us.zoom.Zoom", then "flatpak-us.zoom.Zoom". "google\x2dchrome" has no plain dash and gives
  // only "google-chrome".
  identity.ids.push_back(unescapeUnit(body));
  return identity;
}

std::optional<UnitIdentity> identityFromCgroup(std::string_view cgroupFile) {
  std::optional<UnitIdentity> found;
  // Each path is walked from its innermost component outward; the first component that parses as a
  // unit wins, lines taken in file order.
  anyCgroupLine(cgroupFile, [&](std::string_view, std::string_view path) {
    while (!path.empty()) {
      const auto slash = path.rfind('/');
      const std::string_view component =
          slash == std::string_view::npos ? path : path.substr(slash + 1);
      if ((found = identityFromUnit(component))) return true;
      if (slash == std::string_view::npos) break;
      path = path.substr(0, slash);
    }
    return false;
  });
  return found;
}

// Order of first appearance, application ids before executables, each identifier once. The views
// point into string literals, so they stay valid.
std::vector<std::string_view> knownBundleIdentifiers() {
  std::vector<std::string_view> out;
  const auto add = [&out](std::string_view id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const ApplicationId& a : kApplicationIds) add(a.bundleIdentifier);
  for (const Executable& e : kExecutables) add(e.bundleIdentifier);
  return out;
}

// Linear exact search; the first matching entry decides.
std::optional<std::string> bundleForApplicationId(std::string_view id) {
  for (const ApplicationId& entry : kApplicationIds)
    if (entry.id == id) return std::string(entry.bundleIdentifier);
  return std::nullopt;
}

// Linear exact search of the executable table.
std::optional<KnownApp> appForExecutable(std::string_view comm) {
  for (const Executable& entry : kExecutables)
    if (entry.comm == comm)
      return KnownApp{std::string(entry.bundleIdentifier), std::string(entry.desktopId)};
  return std::nullopt;
}

std::optional<std::string> desktopEntryName(std::string_view desktopId,
                                            const std::vector<std::string>& dirs,
                                            std::string_view locale) {
  // "de_DE.UTF-8@euro" -> the keys Name[de_DE], Name[de]
  std::string language(locale.substr(0, locale.find_first_of(".@")));
  std::vector<std::string> localizedKeys;
  // An empty locale, "C" or "POSIX" gives no localized keys, so only a plain Name= line counts.
  if (!language.empty() && language != "C" && language != "POSIX") {
    localizedKeys.push_back("Name[" + language + "]=");
    const auto underscore = language.find('_');
    if (underscore != std::string::npos)
      localizedKeys.push_back("Name[" + language.substr(0, underscore) + "]=");
  }
  // Directories are tried in order; the first that has the file decides, even when it gives no
  // name.
  for (const std::string& dir : dirs) {
    const auto text = procfs::readSmallFile(dir + "/" + std::string(desktopId) + ".desktop");
    // A missing or unreadable file moves on to the next directory.
    if (!text) continue;
    std::optional<std::string> plain;
    std::vector<std::optional<std::string>> localized(localizedKeys.size());
    bool inEntry = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
      // Files with CRLF line ends still match the keys.
      if (endsWith(line, "\r")) line.remove_suffix(1);
      if (line.starts_with('[')) {
        // Names only count inside [Desktop Entry]; a Name= in another group such as a desktop
        // action is ignored.
        inEntry = line == "[Desktop Entry]";
        continue;
      }
      if (!inEntry) continue;
      // Only the first line of each key counts.
      if (!plain && line.starts_with("Name=")) plain = std::string(line.substr(5));
      for (std::size_t k = 0; k < localizedKeys.size(); ++k)
        if (!localized[k] && line.starts_with(localizedKeys[k]))
          localized[k] = std::string(line.substr(localizedKeys[k].size()));
    }
    // An empty value counts as no name, so the next key in rank is tried.
    for (const auto& name : localized)
      if (name && !name->empty()) return name;
    if (plain && !plain->empty()) return plain;
    return std::nullopt;  // the entry that applies has no name
  }
  return std::nullopt;
}

std::vector<std::string> defaultApplicationDirs() {
  std::vector<std::string> dirs;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME is used only when absolute; otherwise the HOME fallback applies, and with
  // neither set no user directory is added.
  if (dataHome != nullptr && *dataHome == '/')
    dirs.push_back(std::string(dataHome) + "/applications");
  else if (home != nullptr && *home != '\0')
    dirs.push_back(std::string(home) + "/.local/share/applications");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  // The default list applies when the variable is unset or empty.
  std::string_view list =
      dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share/:/usr/share/";
  while (!list.empty()) {
    const auto colon = list.find(':');
    std::string dir(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    // Empty and relative entries are skipped.
    if (dir.empty() || dir[0] != '/') continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dirs.push_back(dir + "/applications");
  }
  // Flatpak and snap exports come after the XDG directories, so desktopEntryName finds them last.
  if (home != nullptr && *home != '\0')
    dirs.push_back(std::string(home) + "/.local/share/flatpak/exports/share/applications");
  dirs.push_back("/var/lib/flatpak/exports/share/applications");
  dirs.push_back("/var/lib/snapd/desktop/applications");
  return dirs;
}

std::optional<AppMatch> identityOf(std::string_view cgroupFile, std::string_view comm) {
  // Candidate ids are tried in order; the first known one wins, reported with the snap's desktop
  // id when the unit set one. Example: the Flatpak Zoom unit gives "us.zoom.xos" with
  // "us.zoom.Zoom".
  if (auto unit = identityFromCgroup(cgroupFile)) {
    for (const std::string& id : unit->ids) {
      if (auto bundle = bundleForApplicationId(id))
        return AppMatch{*bundle, unit->snapDesktopId.empty() ? id : unit->snapDesktopId};
    }
  }
  // comm read from /proc ends in a newline, which the table entries lack.
  if (endsWith(comm, "\n")) comm.remove_suffix(1);
  // The executable name is consulted only when no unit id is known, including when no unit was
  // found.
  if (auto app = appForExecutable(comm)) return AppMatch{app->bundleIdentifier, app->desktopId};
  return std::nullopt;
}

std::optional<ApplicationUnit> applicationUnit(std::string_view cgroupFile) {
  std::optional<ApplicationUnit> found;
  anyCgroupLine(cgroupFile, [&](std::string_view hierarchy, std::string_view path) {
    // The innermost unit of the path decides: a process in "vte-spawn-<uuid>.scope" below a
    // terminal's unit belongs to no application unit.
    while (!path.empty() && path != "/") {
      const auto slash = path.rfind('/');
      const std::string_view component =
          slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (endsWith(component, ".scope") || endsWith(component, ".service")) {
        const auto identity = identityFromUnit(component);
        // A unit of no one application (session-2.scope, dbus.service), or a terminal's.
        if (!identity || std::any_of(identity->ids.begin(), identity->ids.end(), isTerminal))
          return false;
        // Kept with its hierarchy prefix and cut at the unit, so inUnit can compare it with
        // rebuilt lines. The id is the first candidate, for an app unit with a dash the part after
        // that dash.
        found = ApplicationUnit{std::string(hierarchy) + std::string(path), std::string(component),
                                identity->ids.front()};
        return true;
      }
      if (slash == std::string_view::npos) break;
      path = path.substr(0, slash);
    }
    return false;
  });
  return found;
}

bool inUnit(std::string_view cgroupFile, const ApplicationUnit& unit) {
  return anyCgroupLine(cgroupFile, [&](std::string_view hierarchy, std::string_view path) {
    const std::string line = std::string(hierarchy) + std::string(path);
    // Matches the unit's own cgroup or any below it. The "/" check keeps ".../app-x-1.scope" from
    // matching ".../app-x-12.scope".
    return line == unit.path || (line.starts_with(unit.path) && line.size() > unit.path.size() &&
                                 line[unit.path.size()] == '/');
  });
}

}  // namespace platform::appidentity
