// Reading replies aloud. The desktop has no speech synthesis of its own, so this small layer
// drives the system's speech tools: the speech dispatcher's `spd-say` when installed, else
// `espeak-ng`. The text always travels on the tool's standard input, never as an argument, so no
// reply can turn into an option of the tool. With neither tool installed speaking does nothing and
// the voice list is empty.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::speech {

using Json = nlohmann::json;

struct Voice {
  std::string identifier;
  std::string name;
  std::string language;
};

class SpeechSynthesizer {
 public:
  virtual ~SpeechSynthesizer() = default;
  virtual bool available() const = 0;
  virtual std::vector<Voice> voices() = 0;
  // Stops what is being spoken and starts `text` with `voiceId` ("" for the default voice).
  virtual Status speak(const std::string& text, const std::string& voiceId) = 0;
  virtual void stop() = 0;
};

// The synthesizer of this core (the system tools unless a test installed its own).
SpeechSynthesizer& speechSynthesizer(Services& services);
void installSpeechSynthesizer(Services& services, std::shared_ptr<SpeechSynthesizer> synthesizer);


}  // namespace ivra::speech
