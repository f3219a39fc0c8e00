// SPDX-License-Identifier: MIT
// Start-up without PipeWire, a server restart during capture, and every way the program ends.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <ostream>
#include <tuple>

#include "E2EFixture.h"

namespace harkwell::test {
namespace {

using harkwell::FrameTag;

std::vector<std::string> controlTexts(const HarkwellProcess& h) {
  std::vector<std::string> out;
  for (const Frame& f : h.frames())
    if (f.tag == FrameTag::control) out.push_back(f.text);
  return out;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(NoPipeWireTest, ReportsBothPathsThenReadyAndEndsOnEndOfInput) {
  char pattern[] = "/tmp/hkw-nopw-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string empty = pattern;
  // Both errors say why, so that a host tells a missing server from a missing microphone (the
  // JSON writer escapes every "/").
  const std::string why = " \u2014 PipeWire cannot be reached: no socket at \\/tmp\\/" +
                          empty.substr(5) + "\\/pipewire-0 (is PipeWire running for this user?)";
  HarkwellProcess h(
      {"XDG_RUNTIME_DIR=" + empty, "PIPEWIRE_RUNTIME_DIR=" + empty, "PIPEWIRE_REMOTE=pipewire-0"});
  ASSERT_TRUE(h.waitForReady(10));
  EXPECT_EQ(
      controlTexts(h),
      (std::vector<std::string>{
          R"({"type":"error","msg":"mic_start: No microphone input available (sr=0))" + why +
              R"("})",
          R"({"type":"error","msg":"tap_start: AudioHardwareCreateProcessTap failed (status=1937010544))" +
              why + R"("})",
          R"({"type":"ready"})"}));
  h.closeStdin();
  EXPECT_EQ(h.waitExit(5), 0);
  EXPECT_TRUE(hasLine(h.stderrLines(), "[velto] shutting down"));
  ::rmdir(pattern);
}

// Something that takes the connection and never answers (a wrong program on the socket, a
// stuck server): both errors say so, and the capture ends as usual.
TEST(NoPipeWireTest, ASilentServerIsSaidToBeNoAnswer) {
  char pattern[] = "/tmp/hkw-silent-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/pipewire-0";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, unanswered
  HarkwellProcess h({"XDG_RUNTIME_DIR=" + dir, "PIPEWIRE_RUNTIME_DIR=" + dir});
  ASSERT_TRUE(h.waitForReady(15));
  const auto texts = controlTexts(h);
  ASSERT_EQ(texts.size(), 3u);
  for (const std::string& text : {texts[0], texts[1]})
    EXPECT_NE(text.find(" did not answer within 3000 ms (not a PipeWire server, or a stuck one)"),
              std::string::npos)
        << text;
  h.closeStdin();
  EXPECT_EQ(h.waitExit(5), 0);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(pattern);
}

// Out of file descriptors at each stage of start-up: never a crash, never `ready` without an
// error for a path that delivers nothing, always status 0. From 32 on, the limit is met while
// the server passes a stream's buffers; the connection is then lost and made again, and each
// path either delivers or said at start why it could not.
TEST_F(E2ETest, ALowFileLimitGivesErrorsAndStatusZero) {
  if (kSanitizedBuild)
    GTEST_SKIP() << "a sanitizer's runtime needs file descriptors of its own (at 8 it cannot "
                    "start); the optimized build runs this";
  const struct {
    unsigned limit;
    std::vector<std::string> errors;  // the start of each error message, in order
    bool exact;                       // no other error may come
  } kCases[] = {
      {8,
       {"mic_start: No microphone input available (sr=0) \u2014 PipeWire's client could not start",
        "tap_start: AudioHardwareCreateProcessTap failed (status=1937010544) \u2014 PipeWire's "
        "client could not start"},
       true},
      {16, {"mic_start: Could not connect the capture stream", "tap_start: "}, true},
      {24, {}, false},
      {32, {}, false},
      {40, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(c.limit));
    HarkwellProcess h({}, Launch::direct, c.limit);
    ASSERT_TRUE(h.waitForReady(15));
    std::vector<std::string> errors;
    for (const Frame& f : h.frames()) {
      if (f.tag != FrameTag::control || f.text.find(R"("type":"error")") == std::string::npos)
        continue;
      const auto msg = f.text.find(R"("msg":")");
      errors.push_back(f.text.substr(msg + 7));
    }
    if (c.exact) {
      ASSERT_EQ(errors.size(), c.errors.size());
      for (std::size_t i = 0; i < errors.size(); ++i)
        EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
    } else {
      // A path delivers (a second's worth within two, after the reconnection has had its
      // time), or it said why not: at start, or on standard error when it could not be
      // rebuilt beside the other.
      sleepFor(2.0);
      const auto since = Clock::now();
      sleepFor(2.0);
      const auto lines = h.stderrLines();
      for (const auto& [tag, prefix, failure] :
           {std::tuple{FrameTag::micPCM, "mic_start: ", "[velto][ERROR] MicCapture reconfigure"},
            std::tuple{FrameTag::tapPCM,
                       "tap_start: ", "[velto][ERROR] system audio: could not"}}) {
        const bool said =
            std::any_of(errors.begin(), errors.end(),
                        [&](const std::string& e) { return e.starts_with(prefix); }) ||
            std::any_of(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(failure); });
        EXPECT_TRUE(said || h.samplesSince(tag, since).size() >= 16000)
            << prefix << " said nothing and " << h.samplesSince(tag, since).size()
            << " samples came\n"
            << h.said();
      }
    }
    h.closeStdin();
    EXPECT_EQ(h.waitExit(5), 0);
  }
}

// Ten at once on one server, as hosts restarting their helpers or starting at login do: each
// delivers both sources, or says which it could not start; none says nothing and stays silent.
TEST_F(E2ETest, TenAtOnceEachDeliverOrSayWhy) {
  std::vector<std::unique_ptr<HarkwellProcess>> all;
  for (int i = 0; i < 10; ++i) all.push_back(std::make_unique<HarkwellProcess>());
  for (auto& h : all) ASSERT_TRUE(h->waitForReady(20));
  sleepFor(3.0);
  const auto since = Clock::now();
  sleepFor(2.0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    const auto texts = controlTexts(*all[i]);
    const auto said = [&](const std::string& prefix) {
      return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.find(R"("msg":")" + prefix) != std::string::npos;
      });
    };
    // A second's worth in two seconds; sanitized, ten instances on a small machine only show
    // that they deliver at all.
    const std::size_t enough = kSanitizedBuild ? 1 : 16000;
    EXPECT_TRUE(all[i]->samplesSince(FrameTag::micPCM, since).size() >= enough ||
                said("mic_start"));
    EXPECT_TRUE(all[i]->samplesSince(FrameTag::tapPCM, since).size() >= enough ||
                said("tap_start"));
  }
  for (auto& h : all) h->closeStdin();
  for (auto& h : all) EXPECT_EQ(h->waitExit(10), 0);
}

TEST_F(E2ETest, ServerRestartBringsBothStreamsBack) {
  auto h = startHarkwell();
  sleepFor(1.0);
  ASSERT_TRUE(PrivatePipeWire::run("kill-server"));
  sleepFor(1.0);
  std::string output;
  ASSERT_TRUE(PrivatePipeWire::run("start", &output)) << output;
  ASSERT_TRUE(h->waitForStderr("[velto] MicCapture reconfigured (input sr=48000.0 ch=1)", 10));
  // Both streams carry sound again.
  auto mic = Player::orphan({"pw-play", "--target", "harkwell-test-mic-input", tone(1000, 1, 6)});
  auto speaker = Player::orphan({"pw-play", tone(440, 2, 6)});
  const auto since = Clock::now() + std::chrono::milliseconds(1500);
  sleepFor(2.8);
  const auto tap = h->samplesSince(FrameTag::tapPCM, since);
  const auto micSamples = h->samplesSince(FrameTag::micPCM, since);
  ASSERT_GE(tap.size(), 16000u);
  ASSERT_GE(micSamples.size(), 16000u);
  EXPECT_NEAR(dbfs(toneAmplitude(std::span(tap).first(16000), 440)), dbfs(kToneAmplitude), 1.0);
  EXPECT_NEAR(dbfs(toneAmplitude(std::span(micSamples).first(16000), 1000)), dbfs(kToneAmplitude),
              1.0);
  EXPECT_FALSE(h->corrupt());
}

// When the first frame of `tag` that carries a loud sound arrived after `since`, if one did.
std::optional<Clock::time_point> firstSound(const HarkwellProcess& h, FrameTag tag,
                                            Clock::time_point since) {
  for (const Frame& f : h.frames())
    if (f.tag == tag && f.arrival >= since && peak(f.samples) > 8000) return f.arrival;
  return std::nullopt;
}

TEST_F(E2ETest, EveryRestartBringsSoundBackWithinASecondAndTheMicrophoneOnItsSource) {
  auto h = startHarkwell();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(PrivatePipeWire::run("kill-server"));
    std::string output;
    ASSERT_TRUE(PrivatePipeWire::run("start", &output)) << output;
    const auto back = Clock::now();
    // Players start with the session, as a meeting's would; the speaker's tone must not reach
    // the microphone (a monitor is no microphone).
    auto mic = Player::orphan({"pw-play", "--target", "harkwell-test-mic-input", tone(1000, 1, 4)});
    auto speaker = Player::orphan({"pw-play", tone(440, 2, 4)});
    for (int i = 0; i < 300 && !(firstSound(*h, FrameTag::tapPCM, back) &&
                                 firstSound(*h, FrameTag::micPCM, back));
         ++i)
      sleepFor(0.01);
    ASSERT_TRUE(firstSound(*h, FrameTag::tapPCM, back))
        << "no system audio after the restart; Harkwell said:" << h->said();
    ASSERT_TRUE(firstSound(*h, FrameTag::micPCM, back))
        << "no microphone after the restart; Harkwell said:" << h->said()
        << "\nthe defaults and ports:"
        << shellOutput(
               "pw-metadata -n default; pw-cli ls Metadata; pw-cli ls Client | grep -E "
               "'application.name|^\\tid'");
    const auto tapBack = *firstSound(*h, FrameTag::tapPCM, back);
    const auto micBack = *firstSound(*h, FrameTag::micPCM, back);
    const double tapSeconds = std::chrono::duration<double>(tapBack - back).count();
    const double micSeconds = std::chrono::duration<double>(micBack - back).count();
    std::cout << "restart " << round << ": system audio back after " << tapSeconds
              << " s, microphone after " << micSeconds << " s\n";
    EXPECT_LT(tapSeconds, 1.0);
    EXPECT_LT(micSeconds, 1.0);
    sleepFor(1.2);
    const auto micSamples = h->samplesSince(FrameTag::micPCM, micBack);
    ASSERT_GE(micSamples.size(), 8000u);
    // Over blocks of 100 ms: a cycle a sanitized build misses right after the restart jumps
    // the tone's phase, which in one window costs the tone 5 dB and spreads it over every
    // frequency; the speaker's tone in the microphone would be in every block.
    const std::span last = std::span(micSamples).last(8000);
    EXPECT_NEAR(dbfs(steadyToneAmplitude(last, 1000)), dbfs(kToneAmplitude), 1.0);
    EXPECT_LT(dbfs(steadyToneAmplitude(last, 440)), dbfs(kToneAmplitude) - 60.0)
        << "the microphone is on the speaker's monitor";
  }
  EXPECT_FALSE(h->corrupt());
}

struct Ending {
  const char* name;
  int signal;  // 0: end of input
};

void PrintTo(const Ending& e, std::ostream* os) {
  *os << e.name;
}

class EndingTest : public E2ETest, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingTest, StopsBothPathsExitsZeroAndLeavesNothingInTheGraph) {
  auto h = startHarkwell();
  const pid_t pid = h->pid();
  sleepFor(0.5);
  if (GetParam().signal == 0)
    h->closeStdin();
  else
    h->sendSignal(GetParam().signal);
  EXPECT_EQ(h->waitExit(5), 0);
  const auto lines = h->stderrLines();
  if (GetParam().signal == 0) {
    EXPECT_TRUE(hasLine(lines, "[velto] stdin closed by parent; exiting"));
  }
  const auto shutdown = std::find(lines.begin(), lines.end(), "[velto] shutting down");
  ASSERT_NE(shutdown, lines.end());
  EXPECT_EQ(std::vector<std::string>(shutdown, lines.end()),
            (std::vector<std::string>{"[velto] shutting down", "[velto] MicCapture stopped",
                                      "[velto] CoreAudio tap stopped"}));
  EXPECT_FALSE(h->corrupt());

  // No node and no client of the program stays in the registry.
  const std::string p = std::to_string(pid);
  const std::string check = "for i in $(seq 30); do pw-cli ls Node | grep -q -- '-" + p +
                            "\"' || pw-cli ls Client | grep -q 'pipewire.sec.pid = \"" + p +
                            "\"' || exit 0; sleep 0.1; done; exit 1";
  EXPECT_EQ(shell(check), 0) << shellOutput("pw-cli ls Node; pw-cli ls Client");
}

INSTANTIATE_TEST_SUITE_P(AllEndings, EndingTest,
                         ::testing::Values(Ending{"EndOfInput", 0}, Ending{"SIGTERM", SIGTERM},
                                           Ending{"SIGINT", SIGINT}, Ending{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<Ending>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace harkwell::test
