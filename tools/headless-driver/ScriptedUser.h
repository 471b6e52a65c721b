// The scripted user: answers the screens of a headless run through the
// Bootstrap's setters, as a user at the window would, or quits at a chosen
// state. Its script is a JSON object (tools/headless-driver/README.md); without
// one it accepts every default, as a new user would.
//
// Main thread, except WorkerCalled, which the worker's thread calls: the
// controller tells it what was shown and lets it act once per tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace Bootstrapper {
class Bootstrap;
class GuiController;
}  // namespace Bootstrapper

namespace json {
class Object;
}

namespace zn::headless {

struct UserScript {
    std::string language;  // "" = the localisation's current locale
    uint32_t answerDelayMs = 0;
    std::optional<int> quitAt;  // quit once the worker has entered this bootstrap state
    bool launch = true;
    bool finishUpdate = true;
    std::optional<std::string> installLocation;
    bool createShortcuts = true;
};

// Reads a script file; false with a reason when it cannot be read or is not a
// script (unknown keys and wrong types included).
bool LoadUserScript(const std::string& path, UserScript* script, std::string* error);

class ScriptedUser {
  public:
    explicit ScriptedUser(UserScript script = {}) : script_(std::move(script)) {}

    // What the controller showed, at `now` (milliseconds since boot).
    void LanguageScreenShown(uint32_t now) { languageShownAt_ = now; }
    void UpdateFormShown(uint32_t now) { updateShownAt_ = now; }
    void LaunchOffered(uint32_t now) { launchOfferedAt_ = now; }

    // Answers what is due. True when the user wants to quit now.
    bool Act(Bootstrapper::Bootstrap& bootstrap, uint32_t now);
    // The install form's answers, given when the form is shown.
    void AnswerInstallForm(Bootstrapper::Bootstrap& bootstrap);

    // A call the worker made on the controller (as its observer reports it):
    // the launch offer and the worker's end. Any thread.
    void WorkerCalled(const std::string& call, const json::Object& fields);
    // The user's turn after a tick: answers what is due and, where the
    // controller waits and the script says nothing, quits as a new user would
    // (on the error screen, and on a screen left waiting after the worker is
    // done).
    void TakeTurn(Bootstrapper::GuiController& gui, uint32_t now);

  private:
    bool Due(std::optional<uint32_t>& shownAt, uint32_t now) const;

    UserScript script_;
    std::optional<uint32_t> languageShownAt_;
    std::optional<uint32_t> updateShownAt_;
    std::optional<uint32_t> launchOfferedAt_;
    bool quit_ = false;
    std::atomic<bool> launchOffered_{false};
    std::atomic<bool> workerDone_{false};
};

}  // namespace zn::headless
