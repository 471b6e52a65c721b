/*
 * Loads the user's script and plays it against the bootstrap. Showing a screen stores a time, and
 * a later turn answers it once the script's delay has passed. WorkerCalled only sets atomic flags
 * from the worker's thread; TakeTurn picks them up on the main thread, so the stored times need no
 * lock.
 */
#include "tools/headless-driver/ScriptedUser.h"

#include <fstream>
#include <sstream>

#include "bootstrapper/Bootstrap.h"
#include "bootstrapper/GuiController.h"
#include "bootstrapper/Localization.h"
#include "json/Elements.h"
#include "json/Exception.h"
#include "json/Reader.h"

namespace zn::headless {

bool LoadUserScript(const std::string& path, UserScript* script, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "the script " + path + " cannot be read";
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    json::Object root;
    try {
        json::Reader::Read(root, content.str());
    } catch (const json::Exception& e) {
        *error = "the script " + path + " is no JSON object: " + e.what();
        return false;
    }
    // Filled separately and copied out at the end, so a failed load leaves the caller's script
    // unchanged.
    UserScript s;
    for (const json::Object::Member& m : root) {
        // At most one of the three is non-null; a known key with the wrong type therefore falls
        // through to the final error.
        const json::String* text = m.element.As<json::String>();
        const json::Boolean* flag = m.element.As<json::Boolean>();
        const json::Number* number = m.element.As<json::Number>();
        if (m.name == "language" && text) {
            // The range is checked before the cast: -1 or 4294967296 is an error, while 1.5
            // becomes 1.
            s.language = text->Value();
        } else if (m.name == "answer_delay_ms" && number && number->Value() >= 0 &&
                   number->Value() <= UINT32_MAX) {
            s.answerDelayMs = static_cast<uint32_t>(number->Value());
        } else if (m.name == "quit_at" && text) {
            // Turns the name into its state number by trying every state; no match leaves quitAt
            // empty.
            for (int state = 0; state < Bootstrapper::kStateCount; ++state) {
                if (Bootstrapper::BootstrapStateName(state) == text->Value())
                    s.quitAt = state;
            }
            if (!s.quitAt) {
                *error = "the script names no bootstrap state: " + text->Value();
                return false;
            }
        } else if (m.name == "launch" && flag) {
            s.launch = flag->Value();
        } else if (m.name == "finish_update" && flag) {
            s.finishUpdate = flag->Value();
        } else if (m.name == "install_location" && text) {
            s.installLocation = text->Value();
        } else if (m.name == "create_shortcuts" && flag) {
            s.createShortcuts = flag->Value();
        } else {
            *error = "the script's \"" + m.name + "\" is unknown or of the wrong type";
            return false;
        }
    }
    *script = s;
    return true;
}

bool ScriptedUser::Due(std::optional<uint32_t>& shownAt, uint32_t now) const {
    // Unsigned subtraction survives the clock's wrap: shown at 4294967290 and now 10 gives 16 ms.
    // A delay of 0 is due at once.
    if (!shownAt || now - *shownAt < script_.answerDelayMs)
        return false;
    // Cleared so that one showing gets one answer.
    shownAt.reset();
    return true;
}

bool ScriptedUser::Act(Bootstrapper::Bootstrap& bootstrap, uint32_t now) {
    // Reports the quit once, and gives no other answers in that turn.
    if (script_.quitAt && !quit_ && bootstrap.GetLastState() == *script_.quitAt) {
        quit_ = true;
        return true;
    }
    if (Due(languageShownAt_, now)) {
        std::string language =
            !script_.language.empty() ? script_.language : Bootstrapper::Localization::Get().GetLocale();
        bootstrap.SetLanguage(language);
        Bootstrapper::Localization::Get().SetLocale(language);
        bootstrap.ApplyLanguage();
    }
    // Due comes first, so the showing is used up even when the script declines to answer.
    if (Due(updateShownAt_, now) && script_.finishUpdate)
        bootstrap.FinishUpdateConfiguration();
    if (Due(launchOfferedAt_, now) && script_.launch)
        bootstrap.SetLaunchRequested(true);
    return false;
}

void ScriptedUser::AnswerInstallForm(Bootstrapper::Bootstrap& bootstrap) {
    // Without a scripted location the bootstrap keeps the one it has.
    if (script_.installLocation)
        bootstrap.SetInstallLocation(*script_.installLocation);
    // The choices are set before the form is finished.
    bootstrap.SetCreateShortcuts(script_.createShortcuts);
    bootstrap.FinishInstallConfiguration();
}

// A progress call without a numeric zone is ignored.
void ScriptedUser::WorkerCalled(const std::string& call, const json::Object& fields) {
    if (call == "SetProgress") {
        const json::UnknownElement* element = fields.Find("zone");
        const json::Number* zone = element ? element->As<json::Number>() : nullptr;
        if (zone && static_cast<int>(zone->Value()) == Bootstrapper::ZONE_UPDATECOMPLETE)
            launchOffered_.store(true);  // the install screen's "launch" button comes alive
    } else if (call == "MarkWorkerDone") {
        workerDone_.store(true);
    }
}

void ScriptedUser::TakeTurn(Bootstrapper::GuiController& gui, uint32_t now) {
    // The exchange takes each offer once and starts its delay here. With a delay of 0, Act accepts
    // it in this same turn.
    if (launchOffered_.exchange(false))
        LaunchOffered(now);
    bool quit = Act(gui.bootstrap(), now);
    const int state = gui.uiState();
    if (state == Bootstrapper::UISTATE_RUNNING_ERROR)
        quit = true;
    // Once the worker is done, any state but these three counts as a screen waiting for the user,
    // so the user quits.
    if (workerDone_.load() && state != Bootstrapper::UISTATE_RUNNING_INVISIBLE &&
        state != Bootstrapper::UISTATE_RUNNING_BOOTSTRAP &&
        state != Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS)
        quit = true;
    // Avoids asking again on later ticks while the quit is pending.
    if (quit && !gui.IsQuitRequested())
        gui.RequestQuit();
}

}  // namespace zn::headless
