/*
 * Checks speech output in two ways. A recording synthesizer shows that reply follow-ups speak the
 * reply only when the stored profile meta holds autoSpeakReplies as a boolean true, using its
 * ttsVoiceId. A fake spd-say script placed first on PATH shows that the system synthesizer lists
 * voices from the tool's -L output and hands the text over on standard input rather than as
 * arguments.
 */
#include "services/speech/speech.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "conversation/reply_followups.h"
#include "frame/store/key_catalogue.h"
#include "test_support.h"

namespace ivra::speech {
namespace {

namespace fs = std::filesystem;

// Records each speak call's text and voice id and counts stop calls; it always reports itself
// available with no voices.
struct RecordingSynthesizer : SpeechSynthesizer {
  std::vector<std::pair<std::string, std::string>> spoken;
  int stops = 0;
  bool available() const override { return true; }
  std::vector<Voice> voices() override { return {}; }
  Status speak(const std::string& text, const std::string& voiceId) override {
    spoken.emplace_back(text, voiceId);
    return Status::Ok();
  }
  void stop() override { ++stops; }
};

// Absent meta, a false flag, the string "true" and malformed JSON all stay silent; only boolean
// true speaks, with an empty voice id when none is stored.
TEST(Speech, RepliesAreSpokenOnlyWhenTheProfileAsksForIt) {
  struct Case {
    const char* meta;
    bool spoken;
    const char* voice;
  } cases[] = {
      {nullptr, false, ""},
      {R"({"autoSpeakReplies":false,"ttsVoiceId":"en"})", false, ""},
      {R"({"autoSpeakReplies":"true"})", false, ""},
      {"{broken", false, ""},
      {R"({"autoSpeakReplies":true})", true, ""},
      {R"({"autoSpeakReplies":true,"ttsVoiceId":"en-GB"})", true, "en-GB"},
  };
  for (const auto& c : cases) {
    ivra::testing::InMemoryServices core;
    auto synthesizer = std::make_shared<RecordingSynthesizer>();
    installSpeechSynthesizer(core.services, synthesizer);
    if (c.meta) {
      ASSERT_TRUE(core.store->setItem(std::string(keys::MEMORY_PROFILE_META_KEY), c.meta).ok());
    }
    conversation::runIvraReplyFollowUps(core.services, "You made it through today.", "t1", "", "", false);
    if (c.spoken) {
      ASSERT_EQ(synthesizer->spoken.size(), 1u);
      EXPECT_EQ(synthesizer->spoken[0].first, "You made it through today.");
      EXPECT_EQ(synthesizer->spoken[0].second, c.voice);
    } else {
      EXPECT_TRUE(synthesizer->spoken.empty()) << (c.meta ? c.meta : "none");
    }
  }
}

// The system tool gets the reply on its standard input, so a reply that looks like options stays text.
TEST(Speech, TheSystemToolReadsTheTextFromItsInputNeverItsArguments) {
  fs::path folder = fs::temp_directory_path() / ("ivra-speech-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::path tool = folder / "spd-say";
  {
    std::ofstream script(tool);
    // The script answers -L with a header and two voices and -C with nothing; otherwise it writes
    // its arguments and input to .part files and renames them, so the test never reads a
    // half-written file.
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = \"-L\" ]; then printf 'NAME LANGUAGE VARIANT\\nen-gb en-GB none\\nfr fr none\\n'; exit 0; fi\n"
           << "if [ \"$1\" = \"-C\" ]; then exit 0; fi\n"
           << "printf '%s|' \"$@\" > '" << (folder / "args.part").string() << "'\n"
           << "cat > '" << (folder / "input.part").string() << "'\n"
           << "mv '" << (folder / "args.part").string() << "' '" << (folder / "args").string() << "'\n"
           << "mv '" << (folder / "input.part").string() << "' '" << (folder / "input").string() << "'\n";
  }
  ::chmod(tool.c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (folder.string() + ":" + old_path).c_str(), 1);

  ivra::testing::InMemoryServices core;
  // PATH names the fake tool only around this first lookup, so the tool must be located when
  // speechSynthesizer is called.
  SpeechSynthesizer& synthesizer = speechSynthesizer(core.services);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(synthesizer.available());

  auto voices = synthesizer.voices();
  // Two voices from three lines: the header line is not counted as a voice.
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voices[0].identifier, "en-gb");
  EXPECT_EQ(voices[0].language, "en-GB");

  ASSERT_TRUE(synthesizer.speak("--help; rm -rf / $(reboot)", "en-gb").ok());
  // speak may return before the tool finishes, so the test waits up to 100 times 50 ms for the
  // renamed input file.
  for (int i = 0; i < 100 && !fs::exists(folder / "input"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(folder / "input"));
  std::stringstream args, input;
  args << std::ifstream(folder / "args").rdbuf();
  input << std::ifstream(folder / "input").rdbuf();
  // Only -e, -y and the voice id arrive as arguments, each followed by the script's separator;
  // text that looks like options and shell syntax arrives unchanged on standard input.
  EXPECT_EQ(args.str(), "-e|-y|en-gb|");
  EXPECT_EQ(input.str(), "--help; rm -rf / $(reboot)");
  synthesizer.stop();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace ivra::speech
