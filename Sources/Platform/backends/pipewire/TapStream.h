// SPDX-License-Identifier: MIT
// The PipeWire side of a process tap: an input stream that nobody links automatically, fed
// by the backend with the playback streams of every process but the excluded applications'
// (see HostIdentity.h), replays of virtual sinks left out (PlaybackRules.h), and an
// "anchor" stream in the same node group that captures the default sink's monitor, so the tap
// runs on the default sink's clock (silence included).
//
// Everything but process() runs on the loop thread with the loop lock held. process() runs on
// PipeWire's real-time thread: it mixes the cycle to one channel straight into the ring and
// wakes the consumer; it never allocates, locks or blocks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/apps/HostIdentity.h"
#include "Platform/backends/pipewire/CycleFilter.h"
#include "Platform/backends/pipewire/CycleRing.h"
#include "Platform/backends/pipewire/Graph.h"
#include "Platform/backends/pipewire/MixStage.h"
#include "Platform/backends/pipewire/PwApi.h"
#include "Platform/backends/pipewire/Wakeup.h"

namespace platform::pw {

class TapStream {
 public:
  TapStream(std::vector<host::Host> excluded, std::string group);
  TapStream(const TapStream&) = delete;
  TapStream& operator=(const TapStream&) = delete;

  // Loop thread.
  void build(pw_core* core);
  void teardown();
  void setAnchored(bool anchored, pw_core* core);
  void relink(const Graph& graph, pw_core* core);
  // The links relink() makes, as (output port, input port) pairs: each channel of every
  // playback stream another process plays (not a replay, see PlaybackRules.h), by its side to
  // the FL or FR input (a centre or mono channel to both, LFE to neither) of the tap itself
  // while it has room for kDirectLinks links a side, else of a mixing stage (MixStage.h) with
  // room, whose outputs are linked to the tap in turn. A stream stays where it was placed
  // while it lives. Links to a stage whose node has not appeared yet wait for it.
  std::set<std::pair<std::uint32_t, std::uint32_t>> wantedLinks(const Graph& graph,
                                                                std::uint32_t tapNode);
  // The stages the placed streams need (numbered from 1); the node of stage k is called
  // stageName(k).
  std::set<unsigned> stagesInUse() const;
  static std::string stageName(unsigned stage);
  // Links a side into the tap's own ports, and into a stage's (PipeWire mixes at most 128).
  static constexpr unsigned kDirectLinks = 64;
  static constexpr unsigned kStageLinks = 100;
  static constexpr unsigned kMaxStages = 60;
  // Audio that may wait in the ring before the hand-off is woken for it.
  static constexpr std::uint32_t kHandOffBatchMs = 30;
  // The negotiated rate; 0 until the stream has a format.
  std::uint32_t rate() const { return rate_; }
  bool built() const { return tap_ != nullptr; }
  // Why the last build made no stream; empty when it made one.
  const std::string& buildError() const { return buildError_; }
  void setRateListener(std::function<void()> listener) { rateChanged_ = std::move(listener); }

  // Consumer side.
  CycleRing& ring() { return ring_; }
  // Cycles reach the ring only while delivering.
  void setDelivering(bool on) { delivering_.store(on, std::memory_order_release); }
  Wakeup& wakeup() { return wakeup_; }
  // Cycles that brought the stream a buffer since it was built (any thread).
  std::uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }

 private:
  // Whether a playback node is linked to the tap: another process's, and not a replay.
  bool wantsNode(const Graph& graph, const GraphNode& node) const;
  static void onProcess(void* data);
  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
  static void onAnchorProcess(void* data);
  static const pw_stream_events kTapEvents;
  static const pw_stream_events kAnchorEvents;

  pw_stream* makeStream(pw_core* core, const char* name, bool anchor);
  void dropLinks();
  // The FL and FR input ports of a node, when it has both.
  static std::optional<std::pair<std::uint32_t, std::uint32_t>> inputsOf(const Graph& graph,
                                                                         std::uint32_t node);

  // A link this stream asked the server for; a failure is said once for all of them.
  class Link {
   public:
    Link(pw_proxy* proxy, bool& toldFailed);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    void drop();

   private:
    pw_proxy* proxy_;
    spa_hook listener_{};
    bool& toldFailed_;
  };

  bool isExcluded(std::uint32_t clientId, pid_t pid) const;

  const std::vector<host::Host> excluded_;
  // Whether each client's process is the host's, decided once per client, process id and the
  // process's start time (ids are reused), and forgotten once the client has no streams.
  mutable std::map<std::tuple<std::uint32_t, pid_t, std::uint64_t>, bool> verdicts_;
  const std::string group_;
  Wakeup wakeup_;
  CycleRing ring_;
  std::atomic<bool> delivering_{false};
  std::atomic<std::uint64_t> cycles_{0};  // buffers with audio since the stream was built

  pw_stream* tap_ = nullptr;
  spa_hook tapListener_{};
  pw_stream* anchor_ = nullptr;
  spa_hook anchorListener_{};
  bool anchored_ = false;
  CycleFilter filter_;  // PipeWire's thread
  // Frames in the ring since the hand-off was last woken (PipeWire's thread).
  std::uint32_t waitingFrames_ = 0;
  std::uint32_t rate_ = 0;
  std::function<void()> rateChanged_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<Link>> links_;  // (out, in)
  std::map<std::uint32_t, unsigned> placement_;  // playback node: 0 the tap, k stage k
  std::map<unsigned, std::unique_ptr<MixStage>> stages_;
  bool toldLinkFailed_ = false;
  std::string buildError_;
  bool toldFull_ = false;
};

}  // namespace platform::pw
