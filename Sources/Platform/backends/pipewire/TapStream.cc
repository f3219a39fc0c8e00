// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/TapStream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "HarkwellCore/Protocol.h"
#include "Platform/apps/ProcFiles.h"
#include "Platform/backends/pipewire/PlaybackRules.h"
#include "Platform/backends/pipewire/StreamFormat.h"

namespace platform::pw {

namespace {

// About 2.7 s of one channel at 48 kHz; a cycle is at most 8192 frames.
constexpr std::uint32_t kRingSamples = 1u << 17;
constexpr std::uint32_t kRingCycles = 1024;

enum class Side { left, right, both, none };

Side sideOf(const std::string& channel) {
  static const char* const kLeft[] = {"FL", "SL", "RL", "FLC", "FLW", "TFL", "TRL"};
  static const char* const kRight[] = {"FR", "SR", "RR", "FRC", "FRW", "TFR", "TRR"};
  for (const char* c : kLeft)
    if (channel == c) return Side::left;
  for (const char* c : kRight)
    if (channel == c) return Side::right;
  if (channel == "LFE" || channel == "LFE2") return Side::none;
  return Side::both;
}

bool isSilent(const float* samples, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i)
    if (samples[i] != 0.0f) return false;
  return true;
}

}  // namespace

const pw_stream_events TapStream::kTapEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .param_changed = &TapStream::onParamChanged,
    .process = &TapStream::onProcess,
};

const pw_stream_events TapStream::kAnchorEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .process = &TapStream::onAnchorProcess,
};

TapStream::TapStream(std::vector<host::Host> excluded, std::string group)
    : excluded_(std::move(excluded)), group_(std::move(group)), ring_(kRingSamples, kRingCycles) {}

pw_stream* TapStream::makeStream(pw_core* core, const char* name, bool anchor) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  setCommonStreamProperties(props);
  pw_properties_set(props, PW_KEY_NODE_NAME, name);
  pw_properties_set(props, PW_KEY_NODE_GROUP, group_.c_str());
  pw_properties_set(props, PW_KEY_NODE_DESCRIPTION,
                    anchor ? "Harkwell tap clock" : "Quillet System Audio Tap");
  pw_properties_set(props, "harkwell.role", anchor ? "anchor" : "tap");
  if (anchor) {
    pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  } else {
    pw_properties_set(props, PW_KEY_NODE_AUTOCONNECT, "false");
    pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
  }
  pw_stream* stream = pw_stream_new(core, name, props);
  if (stream == nullptr) {
    buildError_ = std::string("could not create the tap's stream: ") + std::strerror(errno);
    return nullptr;
  }
  if (anchor)
    pw_stream_add_listener(stream, &anchorListener_, &kAnchorEvents, this);
  else
    pw_stream_add_listener(stream, &tapListener_, &kTapEvents, this);

  std::uint8_t buffer[1024];
  const std::vector<std::uint32_t> positions =
      std::vector<std::uint32_t>{SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
  const spa_pod* params[1] = {buildFloatFormat(buffer, sizeof buffer, positions, 0, true)};
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                            (anchor ? PW_STREAM_FLAG_AUTOCONNECT : 0));
  if (const int res = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
      res < 0) {
    const auto shortage = procfs::descriptorShortage();
    buildError_ = std::string("could not connect the tap's stream: ") + std::strerror(-res) +
                  (shortage ? " (" + *shortage + ")" : "");
    pw_stream_destroy(stream);
    return nullptr;
  }
  buildError_.clear();
  return stream;
}

void TapStream::build(pw_core* core) {
  if (tap_ != nullptr || core == nullptr) return;
  cycles_.store(0, std::memory_order_relaxed);
  const std::string name = "harkwell-tap-" + std::to_string(::getpid());
  tap_ = makeStream(core, name.c_str(), false);
  if (anchored_ && anchor_ == nullptr) {
    const std::string anchorName = "harkwell-tap-clock-" + std::to_string(::getpid());
    anchor_ = makeStream(core, anchorName.c_str(), true);
  }
}

void TapStream::setAnchored(bool anchored, pw_core* core) {
  anchored_ = anchored;
  if (anchored && anchor_ == nullptr && tap_ != nullptr && core != nullptr) {
    const std::string anchorName = "harkwell-tap-clock-" + std::to_string(::getpid());
    anchor_ = makeStream(core, anchorName.c_str(), true);
  } else if (!anchored && anchor_ != nullptr) {
    spa_hook_remove(&anchorListener_);
    pw_stream_destroy(anchor_);
    anchor_ = nullptr;
  }
}

void TapStream::dropLinks() {
  links_.clear();
  stages_.clear();
  placement_.clear();
}

void TapStream::teardown() {
  dropLinks();
  if (anchor_ != nullptr) {
    spa_hook_remove(&anchorListener_);
    pw_stream_destroy(anchor_);
    anchor_ = nullptr;
  }
  if (tap_ != nullptr) {
    spa_hook_remove(&tapListener_);
    pw_stream_destroy(tap_);
    tap_ = nullptr;
  }
}

bool TapStream::isExcluded(std::uint32_t clientId, pid_t pid) const {
  // PipeWire reuses client ids and the kernel process ids: the start time tells a process
  // that took over an id from the one that had it.
  const auto stat = procfs::readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const std::uint64_t started = stat ? procfs::startTimeFromStat(*stat).value_or(0) : 0;
  const auto key = std::make_tuple(clientId, pid, started);
  if (auto it = verdicts_.find(key); it != verdicts_.end()) return it->second;
  bool excluded = false;
  for (const host::Host& h : excluded_) excluded = excluded || host::isHostProcess(h, pid);
  // Forget clients that are gone now and then, so the table stays the size of the graph.
  if (verdicts_.size() > 4096) verdicts_.clear();
  verdicts_[key] = excluded;
  return excluded;
}

bool TapStream::wantsNode(const Graph& graph, const GraphNode& node) const {
  if (node.mediaClass != "Stream/Output/Audio") return false;
  // Until the client's info arrives nobody knows whose stream it is.
  const auto pid = graph.processOf(node);
  if (!pid) return false;
  if (*pid == ::getpid()) return false;
  if (*pid > 0 && isExcluded(node.clientId, *pid)) return false;
  return !isReplay(graph, node);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> TapStream::inputsOf(const Graph& graph,
                                                                           std::uint32_t node) {
  std::uint32_t left = SPA_ID_INVALID;
  std::uint32_t right = SPA_ID_INVALID;
  for (const auto& [id, port] : graph.ports()) {
    if (port.nodeId != node || port.output) continue;
    if (port.channel == "FL") left = id;
    if (port.channel == "FR") right = id;
  }
  if (node == SPA_ID_INVALID || left == SPA_ID_INVALID || right == SPA_ID_INVALID)
    return std::nullopt;
  return std::make_pair(left, right);
}

std::string TapStream::stageName(unsigned stage) {
  return "harkwell-mix-" + std::to_string(::getpid()) + "-" + std::to_string(stage);
}

std::set<std::pair<std::uint32_t, std::uint32_t>> TapStream::wantedLinks(const Graph& graph,
                                                                         std::uint32_t tapNode) {
  // Each wanted playback node's output ports by side.
  struct Source {
    std::vector<std::pair<std::uint32_t, Side>> ports;
    unsigned left = 0;  // links it needs on each side
    unsigned right = 0;
  };
  std::map<std::uint32_t, Source> sources;
  for (const auto& [id, node] : graph.nodes())
    if (wantsNode(graph, node)) sources[id];
  for (const auto& [id, port] : graph.ports()) {
    if (!port.output || port.monitor) continue;
    auto it = sources.find(port.nodeId);
    if (it == sources.end()) continue;
    const Side side = sideOf(port.channel);
    if (side == Side::none) continue;
    it->second.ports.emplace_back(id, side);
    it->second.left += side != Side::right ? 1 : 0;
    it->second.right += side != Side::left ? 1 : 0;
  }

  // A verdict lasts as long as its client has streams: a client id that comes back is asked
  // about afresh.
  std::set<std::uint32_t> clients;
  for (const auto& [id, node] : graph.nodes()) clients.insert(node.clientId);
  std::erase_if(verdicts_, [&](const auto& v) { return clients.count(std::get<0>(v.first)) == 0; });

  // Where each source goes is kept while it lives: the tap while its ports have room, else a
  // mixing stage with room, else a new stage.
  std::erase_if(placement_, [&](const auto& p) { return sources.count(p.first) == 0; });
  std::map<unsigned, std::pair<unsigned, unsigned>> load;  // target: links left, right
  for (const auto& [node, target] : placement_) {
    load[target].first += sources[node].left;
    load[target].second += sources[node].right;
  }
  bool unplaced = false;
  for (const auto& [node, source] : sources) {
    // A node's ports are announced after the node: it is placed once it has some, by what it
    // then needs (the limits leave room for a port that comes later).
    if (placement_.count(node) != 0 || source.ports.empty()) continue;
    std::optional<unsigned> chosen;
    for (unsigned target = 0; target <= kMaxStages && !chosen; ++target) {
      const unsigned limit = target == 0 ? kDirectLinks : kStageLinks;
      const auto& [left, right] = load[target];
      if (left + source.left <= limit && right + source.right <= limit) chosen = target;
    }
    if (!chosen) {
      unplaced = true;
      continue;
    }
    placement_[node] = *chosen;
    load[*chosen].first += source.left;
    load[*chosen].second += source.right;
  }
  if (unplaced && !toldFull_) {
    toldFull_ = true;
    harkwell::Log::error(
        "system audio: more playback streams than the tap's stages can mix; "
        "the newest are not captured");
  }

  std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
  const auto tapInputs = inputsOf(graph, tapNode);
  if (!tapInputs) return wanted;
  std::map<unsigned, std::optional<std::pair<std::uint32_t, std::uint32_t>>> targets;
  targets[0] = tapInputs;
  for (const auto& [node, target] : placement_) {
    if (targets.count(target) != 0) continue;
    const GraphNode* stage = graph.nodeNamed(stageName(target));
    targets[target] = stage != nullptr ? inputsOf(graph, stage->id) : std::nullopt;
    if (!targets[target]) continue;
    // The stage's sums go on to the tap, a side each.
    for (const auto& [id, port] : graph.ports()) {
      if (port.nodeId != stage->id || !port.output) continue;
      if (port.channel == "FL") wanted.insert({id, tapInputs->first});
      if (port.channel == "FR") wanted.insert({id, tapInputs->second});
    }
  }
  for (const auto& [node, target] : placement_) {
    const auto& inputs = targets[target];
    if (!inputs) continue;  // a stage whose ports have not appeared yet
    for (const auto& [port, side] : sources[node].ports) {
      if (side != Side::right) wanted.insert({port, inputs->first});
      if (side != Side::left) wanted.insert({port, inputs->second});
    }
  }
  return wanted;
}

std::set<unsigned> TapStream::stagesInUse() const {
  std::set<unsigned> stages;
  for (const auto& [node, target] : placement_)
    if (target != 0) stages.insert(target);
  return stages;
}

void TapStream::relink(const Graph& graph, pw_core* core) {
  if (tap_ == nullptr || core == nullptr) return;
  const std::uint32_t tapNode = pw_stream_get_node_id(tap_);
  const auto wanted = wantedLinks(graph, tapNode);
  for (auto it = links_.begin(); it != links_.end();) {
    if (wanted.count(it->first) == 0) {
      it->second->drop();
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  // Stages come as they are needed and go once empty (after their links).
  const auto inUse = stagesInUse();
  std::erase_if(stages_, [&](const auto& s) { return inUse.count(s.first) == 0; });
  for (unsigned stage : inUse) {
    if (stages_.count(stage) != 0) continue;
    auto made = std::make_unique<MixStage>(core, stageName(stage), group_);
    if (made->ok()) stages_[stage] = std::move(made);
  }
  for (const auto& [out, in] : wanted) {
    if (links_.count({out, in}) != 0) continue;
    const GraphPort& outPort = graph.ports().at(out);
    const GraphPort& inPort = graph.ports().at(in);
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outPort.nodeId);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", out);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inPort.nodeId);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in);
    pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
    pw_proxy* proxy = api::createLink(core, &props->dict);
    pw_properties_free(props);
    if (proxy != nullptr) links_[{out, in}] = std::make_unique<Link>(proxy, toldLinkFailed_);
  }
}

TapStream::Link::Link(pw_proxy* proxy, bool& toldFailed) : proxy_(proxy), toldFailed_(toldFailed) {
  static const pw_proxy_events events = {
      .version = PW_VERSION_PROXY_EVENTS,
      .error =
          [](void* data, int /*seq*/, int res, const char* message) {
            auto* link = static_cast<Link*>(data);
            // Said once: a server that refuses one link refuses the next for the same reason.
            if (link->toldFailed_) return;
            link->toldFailed_ = true;
            harkwell::Log::error("system audio: a link to the tap failed: " +
                                 std::string(message != nullptr ? message : "") + " (" +
                                 std::string(std::strerror(-res)) + ")");
          },
  };
  pw_proxy_add_listener(proxy_, &listener_, &events, this);
}

void TapStream::Link::drop() {
  if (proxy_ == nullptr) return;
  spa_hook_remove(&listener_);
  pw_proxy_destroy(proxy_);
  proxy_ = nullptr;
}

TapStream::Link::~Link() {
  drop();
}

void TapStream::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* self = static_cast<TapStream*>(data);
  if (id != SPA_PARAM_Format) return;
  const RawFormat f = parseRawFormat(param);
  if (f.rate == 0) return;  // cleared while the graph changes rate; the new format follows
  if (f.rate != self->rate_) {
    const bool first = self->rate_ == 0;
    self->rate_ = f.rate;
    if (!first && self->rateChanged_) self->rateChanged_();
  }
}

void TapStream::onProcess(void* data) {
  auto* self = static_cast<TapStream*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(self->tap_);
  if (b == nullptr) return;
  // One plane per channel (left, right): each playback stream arrives at its own level in
  // each, so their mean is the stream mixed to one channel.
  const float* planes[2] = {nullptr, nullptr};
  const std::uint32_t count = std::min<std::uint32_t>(b->buffer->n_datas, 2);
  const std::uint32_t frames = mapPlanes(*b->buffer, count, planes);
  // Only a cycle that carried audio counts: buffers whose memory never arrived (the server
  // passes it as file descriptors, which a process at its limit loses) come as empty cycles.
  if (frames > 0) self->cycles_.fetch_add(1, std::memory_order_relaxed);
  const float* left = planes[0];
  const float* right = count == 2 ? planes[1] : planes[0];
  CycleFilter::Decision keep;
  pw_time time{};
  if (frames > 0 && pw_stream_get_time_n(self->tap_, &time, sizeof time) == 0 && time.now != 0)
    keep = self->filter_.next(time.now, time.ticks, frames,
                              isSilent(left, frames) && isSilent(right, frames));
  if (self->delivering_.load(std::memory_order_acquire)) {
    // The graph's cycle time is when this cycle's samples are played; held silence came
    // right before it.
    const CycleRing::Timing timing = cycleTiming(time, 0, false);
    if (keep.heldSilence > 0) {
      CycleRing::Timing held = timing;
      if (held.time != 0 && held.rate != 0)
        held.time -=
            static_cast<std::int64_t>(std::uint64_t{keep.heldSilence} * 1'000'000'000u / held.rate);
      self->ring_.push(keep.heldSilence, 1, held,
                       [&](float* out) { std::fill_n(out, keep.heldSilence, 0.0f); });
    }
    if (frames > 0 && keep.keep)
      self->ring_.push(frames, 1, timing, [&](float* out) {
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = 0.5f * (left[i] + right[i]);
      });
    // The hand-off wakes once kHandOffBatchMs of audio waits rather than every cycle (every
    // second cycle at a quantum of 1024 frames), so a cycle waits at most that much longer. A
    // cycle of unknown rate wakes it at once; what is left when cycles stop goes at its next
    // look (within its wait's bound).
    self->waitingFrames_ += keep.heldSilence + (frames > 0 && keep.keep ? frames : 0);
    if (self->waitingFrames_ > 0 &&
        (timing.rate == 0 || std::uint64_t{self->waitingFrames_} * 1000 >=
                                 std::uint64_t{timing.rate} * kHandOffBatchMs)) {
      self->waitingFrames_ = 0;
      self->wakeup_.signal();
    }
  }
  pw_stream_queue_buffer(self->tap_, b);
}

void TapStream::onAnchorProcess(void* data) {
  auto* self = static_cast<TapStream*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(self->anchor_);
  if (b != nullptr) pw_stream_queue_buffer(self->anchor_, b);
}

}  // namespace platform::pw
