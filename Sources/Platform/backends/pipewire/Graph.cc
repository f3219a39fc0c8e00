// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/Graph.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform::pw {

// One client of the server, reached from its static info callback through `graph`; `claims` holds
// what its properties said, and `pid` stays empty until its info has arrived (or, from load, when
// no pid= is given), so processOf gives nullopt for its nodes until then.
struct Graph::Client {
  Graph* graph = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  host::ClientClaims claims;
  std::optional<pid_t> pid;
};

// A binding to a node, kept only to hear later info, because group, link-group and capture-sink
// can change after the global first appears.
struct Graph::NodeProxy {
  Graph* graph = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// A binding to the "default" or "settings" metadata; `boundAt` lets rebindDefaults tell when a
// retired binding is old enough to destroy.
struct Graph::Metadata {
  Graph* graph = nullptr;
  std::string name;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  std::uint64_t boundAt = 0;  // monotonic ns
};

namespace {

// How long after a device or client comes or goes the session manager has settled its
// defaults, and how old a replaced binding must be before it is dropped.
constexpr std::uint64_t kSettleNs = 500 * SPA_NSEC_PER_MSEC;
// A retired binding's age is counted from when it was bound, not from when it was retired, and it
// is only checked when the confirm timer fires.
constexpr std::uint64_t kRetireNs = 1000 * SPA_NSEC_PER_MSEC;

// CLOCK_MONOTONIC in ns, e.g. 2 s and 5 ns give 2000000005; the retire check in rebindDefaults
// relies on it never going back.
std::uint64_t monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * SPA_NSEC_PER_SEC +
         static_cast<std::uint64_t>(t.tv_nsec);
}

// A missing key and a null dict both give an empty string, so callers cannot tell an absent
// property from an empty one.
std::string prop(const spa_dict* props, const char* key) {
  const char* v = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return v != nullptr ? std::string(v) : std::string();
}

// Only these two spellings count; "yes" or "TRUE" read as false.
bool isTrue(const std::string& v) {
  return v == "true" || v == "1";
}

// 0 stands for no usable PID: an empty text, trailing characters ("12a"), zero, negatives and
// values of 2^30 or more all give 0, while "4321" gives 4321.
pid_t parsePid(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return (!text.empty() && *end == '\0' && value > 0 && value < (1L << 30))
             ? static_cast<pid_t>(value)
             : 0;
}

// Leading digits are enough ("48000Hz" gives 48000) since only `end != value` is checked; no
// digits or more than 1,000,000 give 0, which callers treat as unset.
std::uint32_t parseRate(const char* value) {
  if (value == nullptr) return 0;
  char* end = nullptr;
  const unsigned long r = std::strtoul(value, &end, 10);
  return (end != value && r <= 1'000'000) ? static_cast<std::uint32_t>(r) : 0;
}

}  // namespace

// A prefix match, so any class starting "Audio/Source" counts, while Duplex must match exactly.
bool isSourceClass(const std::string& mediaClass) {
  return mediaClass.rfind("Audio/Source", 0) == 0 || mediaClass == "Audio/Duplex";
}

// Sinks and sources are the devices whose arrival or removal can move the session manager's
// defaults.
bool isDeviceClass(const std::string& mediaClass) {
  return isSourceClass(mediaClass) || mediaClass.rfind("Audio/Sink", 0) == 0;
}

// Pulls the string value of the first "name" key out of a metadata value such as {"name":
// "speakers"}, giving speakers; a missing key, a non-string value or an unterminated string gives
// an empty string.
std::string defaultNodeName(const char* json) {
  if (json == nullptr) return {};
  const char* p = std::strstr(json, "\"name\"");
  if (p == nullptr) return {};
  // Steps past the six characters of "name" with its quotes.
  p += 6;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (*p != ':') return {};
  ++p;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (*p != '"') return {};
  ++p;
  std::string out;
  for (; *p != '\0' && *p != '"'; ++p) {
    // A backslash keeps the next character literally, so \" does not end the string; escapes are
    // not translated, so \n gives n.
    if (*p == '\\' && p[1] != '\0') ++p;
    out.push_back(*p);
  }
  // Text that ended before the closing quote yields nothing rather than a partial name.
  return *p == '"' ? out : std::string();
}

Graph::Graph(std::function<void()> changed) : changed_(std::move(changed)) {}

Graph::~Graph() = default;

const pw_registry_events Graph::kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = &Graph::onGlobal,
    .global_remove = &Graph::onGlobalRemove,
};

// The confirm timer is made before the registry listener is added; rebindDefaultsAfter does
// nothing while it is null.
void Graph::attach(pw_core* core) {
  loop_ = pw_context_get_main_loop(pw_core_get_context(core));
  confirmTimer_ = api::addTimer(loop_, &Graph::onConfirmTimer, this);
  registry_ = api::registry(core);
  api::addRegistryListener(registry_, &registryListener_, &kRegistryEvents, this);
}

// Each proxy's listener is removed before the proxy is destroyed so no callback reaches an object
// about to be freed; all state then returns to its starting values so a later attach begins empty.
void Graph::detach() {
  for (auto& [id, c] : clients_) {
    if (c->proxy == nullptr) continue;  // described, not bound (see load)
    spa_hook_remove(&c->listener);
    pw_proxy_destroy(c->proxy);
  }
  for (auto& [id, n] : nodeProxies_) {
    spa_hook_remove(&n->listener);
    pw_proxy_destroy(n->proxy);
  }
  nodeProxies_.clear();
  for (auto& [id, m] : metadata_) {
    spa_hook_remove(&m->listener);
    pw_proxy_destroy(m->proxy);
  }
  // Retired bindings had their listeners removed when they were retired, so only the proxy is left
  // to destroy.
  for (auto& m : retired_) pw_proxy_destroy(m->proxy);
  clients_.clear();
  metadata_.clear();
  retired_.clear();
  defaultMetadata_ = nullptr;
  if (confirmTimer_ != nullptr) {
    api::destroySource(loop_, confirmTimer_);
    confirmTimer_ = nullptr;
  }
  loop_ = nullptr;
  if (registry_ != nullptr) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  nodes_.clear();
  ports_.clear();
  links_.clear();
  defaultSink_.clear();
  defaultSource_.clear();
  clockRate_ = kDefaultClockRate;
  forceRate_ = 0;
}

const GraphNode* Graph::node(std::uint32_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// A linear scan returning the first node with that name; an empty name never matches, since nodes
// without a name property are stored with an empty one.
const GraphNode* Graph::nodeNamed(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (const auto& [id, n] : nodes_)
    if (n.name == name) return &n;
  return nullptr;
}

// Nullopt both when the node's client is unknown and when the client is known but its PID was not
// trusted.
std::optional<pid_t> Graph::processOf(const GraphNode& node) const {
  auto it = clients_.find(node.clientId);
  if (it == clients_.end()) return std::nullopt;
  return it->second->pid;
}

// Registry callback: nodes, ports and links are recorded from their properties and changed_ fires
// at once; clients and metadata are bound and report later through their own listeners; any other
// type is ignored.
void Graph::onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
                     std::uint32_t /*version*/, const spa_dict* props) {
  auto* self = static_cast<Graph*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    GraphNode n;
    n.id = id;
    n.name = prop(props, PW_KEY_NODE_NAME);
    n.description = prop(props, PW_KEY_NODE_DESCRIPTION);
    n.mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
    n.group = prop(props, PW_KEY_NODE_GROUP);
    n.linkGroup = prop(props, PW_KEY_NODE_LINK_GROUP);
    n.capturesSink = isTrue(prop(props, PW_KEY_STREAM_CAPTURE_SINK));
    const std::string client = prop(props, PW_KEY_CLIENT_ID);
    // Without a client property the node keeps the default clientId.
    if (!client.empty())
      n.clientId = static_cast<std::uint32_t>(std::strtoul(client.c_str(), nullptr, 10));
    // A device appearing can move the defaults, so the default metadata is rebound once the
    // session manager has had 500 ms to settle.
    if (isDeviceClass(n.mediaClass)) self->rebindDefaultsAfter(kSettleNs);
    self->nodes_[id] = std::move(n);
    // Bound so that later property changes reach onNodeInfo; bindNode first drops any earlier
    // proxy under the same id.
    self->bindNode(id);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    GraphPort p;
    p.id = id;
    // A port without a node id property gets nodeId 0, since strtoul of an empty string is 0.
    p.nodeId =
        static_cast<std::uint32_t>(std::strtoul(prop(props, PW_KEY_NODE_ID).c_str(), nullptr, 10));
    p.output = prop(props, PW_KEY_PORT_DIRECTION) == "out";
    p.monitor = isTrue(prop(props, PW_KEY_PORT_MONITOR));
    p.channel = prop(props, PW_KEY_AUDIO_CHANNEL);
    self->ports_[id] = std::move(p);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    GraphLink l;
    l.id = id;
    l.outputNode = static_cast<std::uint32_t>(
        std::strtoul(prop(props, PW_KEY_LINK_OUTPUT_NODE).c_str(), nullptr, 10));
    l.inputNode = static_cast<std::uint32_t>(
        std::strtoul(prop(props, PW_KEY_LINK_INPUT_NODE).c_str(), nullptr, 10));
    self->links_[id] = l;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    self->bindClient(id);
    return;  // the change comes with the client's info
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    self->bindMetadata(id, prop(props, PW_KEY_METADATA_NAME));
    return;
  } else {
    return;
  }
  self->changed_();
}

// The removed id may be of any kind, so every map is tried with it.
void Graph::onGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<Graph*>(data);
  // Checked before the erase below, which would lose the media class.
  if (auto it = self->nodes_.find(id);
      it != self->nodes_.end() && isDeviceClass(it->second.mediaClass))
    self->rebindDefaultsAfter(kSettleNs);
  // Each erase returns 0 or 1, so the sum is nonzero exactly when one of the three maps held the
  // id.
  bool changed = self->nodes_.erase(id) + self->ports_.erase(id) + self->links_.erase(id) > 0;
  self->dropNodeProxy(id);
  if (auto it = self->clients_.find(id); it != self->clients_.end()) {
    spa_hook_remove(&it->second->listener);
    pw_proxy_destroy(it->second->proxy);
    self->clients_.erase(it);
    // A client that set a default (wpctl, pw-metadata, a settings panel) may have been bound
    // while the session manager made its change.
    self->rebindDefaultsAfter(kSettleNs);
    changed = true;
  }
  // Losing the default metadata clears the defaults, since nothing else would report them again.
  if (auto it = self->metadata_.find(id); it != self->metadata_.end()) {
    if (self->defaultMetadata_ == it->second.get()) {
      self->defaultMetadata_ = nullptr;
      self->defaultSink_.clear();
      self->defaultSource_.clear();
    }
    spa_hook_remove(&it->second->listener);
    pw_proxy_destroy(it->second->proxy);
    self->metadata_.erase(it);
    changed = true;
  }
  if (changed) self->changed_();
}

// If the bind fails the client is not recorded at all; its properties come later through the
// listener, in onClientInfo.
void Graph::bindClient(std::uint32_t id) {
  auto c = std::make_unique<Client>();
  c->graph = this;
  c->id = id;
  c->proxy = api::bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
  if (c->proxy == nullptr) return;
  // One static event table serves every client; the per-client pointer passed to the listener
  // stays valid because moving the unique_ptr into the map does not move the Client.
  static const pw_client_events events = {
      .version = PW_VERSION_CLIENT_EVENTS,
      .info =
          [](void* data, const pw_client_info* info) {
            auto* client = static_cast<Client*>(data);
            client->graph->onClientInfo(*client, info->props);
          },
  };
  pw_proxy_add_object_listener(c->proxy, &c->listener, &events, c.get());
  clients_[id] = std::move(c);
}

void Graph::bindNode(std::uint32_t id) {
  dropNodeProxy(id);
  auto n = std::make_unique<NodeProxy>();
  n->graph = this;
  n->id = id;
  n->proxy = api::bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
  if (n->proxy == nullptr) return;
  static const pw_node_events events = {
      .version = PW_VERSION_NODE_EVENTS,
      .info =
          [](void* data, const pw_node_info* info) {
            auto* node = static_cast<NodeProxy*>(data);
            // Only property changes matter here; info carrying other changes alone is ignored.
            if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0)
              node->graph->onNodeInfo(node->id, info->props);
          },
  };
  pw_proxy_add_object_listener(n->proxy, &n->listener, &events, n.get());
  nodeProxies_[id] = std::move(n);
}

void Graph::dropNodeProxy(std::uint32_t id) {
  auto it = nodeProxies_.find(id);
  if (it == nodeProxies_.end()) return;
  spa_hook_remove(&it->second->listener);
  pw_proxy_destroy(it->second->proxy);
  nodeProxies_.erase(it);
}

// Only the three mutable fields are refreshed (name and class stay as the global gave them), and
// changed_ fires only when one of them differs, so repeated identical info stays quiet.
void Graph::onNodeInfo(std::uint32_t id, const spa_dict* props) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  GraphNode& n = it->second;
  const std::string group = prop(props, PW_KEY_NODE_GROUP);
  const std::string linkGroup = prop(props, PW_KEY_NODE_LINK_GROUP);
  const bool capturesSink = isTrue(prop(props, PW_KEY_STREAM_CAPTURE_SINK));
  if (group == n.group && linkGroup == n.linkGroup && capturesSink == n.capturesSink) return;
  n.group = group;
  n.linkGroup = linkGroup;
  n.capturesSink = capturesSink;
  changed_();
}

void Graph::onClientInfo(Client& client, const spa_dict* props) {
  host::ClientClaims& c = client.claims;
  c.securePid = parsePid(prop(props, PW_KEY_SEC_PID));
  c.claimedPid = parsePid(prop(props, PW_KEY_APP_PROCESS_ID));
  c.binary = prop(props, PW_KEY_APP_PROCESS_BINARY);
  c.api = prop(props, PW_KEY_CLIENT_API);
  c.appId = prop(props, "pipewire.access.portal.app_id");
  // Our own client: the server sees this process under the PID it reports for it. When that
  // is not our PID, this process is in a PID namespace of its own and the server's PIDs mean
  // nothing here.
  const char* self = pw_get_prgname();
  // Recognises this process's own client: it claims our PID, has a secure PID, no client API, and
  // our program name. If our PID is 1200 and the server also sees 1200, its PIDs are local; if it
  // sees 57, they are not.
  if (c.claimedPid == ::getpid() && c.securePid > 0 && c.api.empty() && self != nullptr &&
      c.binary == self) {
    const bool local = c.securePid == ::getpid();
    // When that judgement flips, the other clients' PIDs are worked out again under the new rule.
    if (local != securePidsAreLocal_) {
      securePidsAreLocal_ = local;
      for (auto& [id, other] : clients_)
        if (other.get() != &client && other->pid)
          other->pid = host::trustedPid(other->claims, securePidsAreLocal_);
    }
  }
  // A client whose process cannot be trusted still counts as known: its streams are nobody's.
  client.pid = host::trustedPid(c, securePidsAreLocal_);
  changed_();
}

// Only the "default" and "settings" metadata are bound; any other name is ignored, and a failed
// bind leaves defaultMetadata_ unchanged.
void Graph::bindMetadata(std::uint32_t id, const std::string& name) {
  if (name != "default" && name != "settings") return;
  auto m = std::make_unique<Metadata>();
  m->graph = this;
  m->name = name;
  m->proxy = api::bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA);
  if (m->proxy == nullptr) return;
  static const pw_metadata_events events = {
      .version = PW_VERSION_METADATA_EVENTS,
      .property = [](void* data, std::uint32_t subject, const char* key, const char* /*type*/,
                     const char* value) -> int {
        auto* md = static_cast<Metadata*>(data);
        // Only properties on the core subject (global keys) are read; per-object metadata is
        // ignored.
        if (subject == PW_ID_CORE) md->graph->onMetadataProperty(*md, key, value);
        return 0;
      },
  };
  pw_proxy_add_object_listener(m->proxy, &m->listener, &events, m.get());
  m->boundAt = monotonicNs();
  if (name == "default") defaultMetadata_ = m.get();
  metadata_[id] = std::move(m);
}

// Nothing happens until both the timer and a default binding exist; 500 ms splits into tv_sec 0
// and tv_nsec 500000000.
void Graph::rebindDefaultsAfter(std::uint64_t delayNs) {
  if (confirmTimer_ == nullptr || defaultMetadata_ == nullptr) return;
  timespec value{};
  value.tv_sec = static_cast<time_t>(delayNs / SPA_NSEC_PER_SEC);
  value.tv_nsec = static_cast<long>(delayNs % SPA_NSEC_PER_SEC);
  api::updateTimer(loop_, confirmTimer_, &value);
}

void Graph::onConfirmTimer(void* data, std::uint64_t /*expirations*/) {
  static_cast<Graph*>(data)->rebindDefaults();
}

// First destroys retired bindings at least 1 s old, then retires the current default binding and
// binds the same id afresh, so the new binding hears the metadata's properties again.
void Graph::rebindDefaults() {
  const std::uint64_t now = monotonicNs();
  std::erase_if(retired_, [now](const std::unique_ptr<Metadata>& m) {
    // Unsigned subtraction stays valid because the monotonic clock never goes back, so `now` is
    // never below `boundAt`.
    if (now - m->boundAt < kRetireNs) return false;
    pw_proxy_destroy(m->proxy);
    return true;
  });
  for (auto it = metadata_.begin(); it != metadata_.end(); ++it) {
    if (it->second.get() != defaultMetadata_) continue;
    const std::uint32_t id = it->first;
    // The binding it replaces is kept, silent, until it is surely past the wait (see
    // rebindDefaults in Graph.h): dropped during it, it would leave the server waiting for good.
    spa_hook_remove(&it->second->listener);
    retired_.push_back(std::move(it->second));
    metadata_.erase(it);
    defaultMetadata_ = nullptr;
    bindMetadata(id, "default");
    // Returns at once because erasing has invalidated the iterator and only one default binding
    // exists.
    return;
  }
}

// A null key means all properties were cleared: the default metadata drops both names and the
// settings metadata resets the rates. Unrelated keys return without notifying. A clock.rate of 0
// or unparsable falls back to kDefaultClockRate, whereas forceRate_ 0 means no forced rate.
void Graph::onMetadataProperty(Metadata& md, const char* key, const char* value) {
  if (md.name == "default") {
    if (key == nullptr) {
      defaultSink_.clear();
      defaultSource_.clear();
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
      defaultSink_ = defaultNodeName(value);
    } else if (std::strcmp(key, "default.audio.source") == 0) {
      defaultSource_ = defaultNodeName(value);
    } else {
      return;
    }
  } else {
    if (key == nullptr) {
      forceRate_ = 0;
      clockRate_ = kDefaultClockRate;
    } else if (std::strcmp(key, "clock.force-rate") == 0) {
      forceRate_ = parseRate(value);
    } else if (std::strcmp(key, "clock.rate") == 0) {
      const std::uint32_t r = parseRate(value);
      clockRate_ = r != 0 ? r : kDefaultClockRate;
    } else {
      return;
    }
  }
  changed_();
}

// Builds the graph from text, one item per line with '#' comments; for example "port 7 node=3 out
// channel=FL" adds output port 7 of node 3. The first bad line stops loading with "line N: why",
// leaving earlier lines applied; nullopt means all lines were read.
std::optional<std::string> Graph::load(std::string_view text) {
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is consumed whole.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t start = line.find_first_not_of(" \t", at);
      if (start == std::string_view::npos) break;
      const std::size_t stop = std::min(line.find_first_of(" \t", start), line.size());
      words.emplace_back(line.substr(start, stop - start));
      at = stop;
    }
    if (words.empty()) continue;
    const auto fail = [&](const std::string& why) {
      return "line " + std::to_string(lineNumber) + ": " + why;
    };
    // The words after the kind (and its id): key=value pairs and bare flags.
    std::map<std::string, std::string> fields;
    // Digits only, so "" or "12a" give nullopt rather than a partial number.
    const auto number = [&](const std::string& word) -> std::optional<std::uint32_t> {
      if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      return static_cast<std::uint32_t>(std::strtoul(word.c_str(), nullptr, 10));
    };
    const std::string& kind = words[0];
    // Every kind except "default" must carry a numeric id as its second word.
    const bool hasId = kind != "default";
    std::optional<std::uint32_t> id;
    if (hasId) {
      if (words.size() < 2 || !(id = number(words[1]))) return fail("no id after " + kind);
    }
    // A repeated key keeps its later value; a word without '=' is a flag with an empty value.
    for (std::size_t w = hasId ? 2 : 1; w < words.size(); ++w) {
      const std::size_t eq = words[w].find('=');
      if (eq == std::string::npos)
        fields[words[w]] = "";
      else
        fields[words[w].substr(0, eq)] = words[w].substr(eq + 1);
    }
    // Each field read is removed, so whatever is left at the end of the line is unknown.
    const auto take = [&](const char* key) {
      auto it = fields.find(key);
      if (it == fields.end()) return std::optional<std::string>();
      std::optional<std::string> value = it->second;
      fields.erase(it);
      return value;
    };
    const auto takeId = [&](const char* key) -> std::optional<std::uint32_t> {
      const auto value = take(key);
      return value ? number(*value) : std::nullopt;
    };
    if (kind == "node") {
      GraphNode n;
      n.id = *id;
      n.name = take("name").value_or("");
      n.mediaClass = take("class").value_or("");
      n.group = take("group").value_or("");
      n.linkGroup = take("link-group").value_or("");
      // A bare flag or any value at all marks the node as capturing a sink.
      n.capturesSink = take("captures-sink").has_value();
      if (fields.count("client") != 0) {
        const auto client = takeId("client");
        if (!client) return fail("client= takes an id");
        n.clientId = *client;
      }
      nodes_[*id] = std::move(n);
    } else if (kind == "port") {
      GraphPort p;
      p.id = *id;
      const auto node = takeId("node");
      if (!node) return fail("a port needs node=ID");
      p.nodeId = *node;
      p.output = take("out").has_value();
      // Exactly one of in and out must be given: both or neither fail.
      if (take("in").has_value() == p.output) return fail("a port is either in or out");
      p.monitor = take("monitor").has_value();
      p.channel = take("channel").value_or("");
      ports_[*id] = std::move(p);
    } else if (kind == "link") {
      const auto from = takeId("from");
      const auto to = takeId("to");
      if (!from || !to) return fail("a link needs from=NODE and to=NODE");
      links_[*id] = GraphLink{*id, *from, *to};
    } else if (kind == "client") {
      auto c = std::make_unique<Client>();
      c->graph = this;
      c->id = *id;
      if (fields.count("pid") != 0) {
        const auto pid = takeId("pid");
        if (!pid) return fail("pid= takes a process id");
        c->pid = static_cast<pid_t>(*pid);
      }
      clients_[*id] = std::move(c);
    } else if (kind == "default") {
      if (auto sink = take("sink")) defaultSink_ = *sink;
      if (auto source = take("source")) defaultSource_ = *source;
    } else if (kind == "remove") {
      // Removal leaves defaults and metadata untouched.
      nodes_.erase(*id);
      ports_.erase(*id);
      links_.erase(*id);
      clients_.erase(*id);
    } else {
      return fail("unknown kind " + kind);
    }
    // The fields are kept in a sorted map, so the unknown key named is the alphabetically first
    // one left over.
    if (!fields.empty()) return fail("unknown field " + fields.begin()->first);
  }
  return std::nullopt;
}

}  // namespace platform::pw
