/*
 * Turns a JSON file into the BootstrapScript that the scripted worker plays, along with its Setup
 * mode flag. LoadBootstrapScript reads the file whole, parses it into one root object and passes
 * each element of "steps" to AddStep, which appends either a wait or a closure over the values
 * taken from the step. The script is gathered in a local and handed over after the last step was
 * accepted, so a failed load leaves *script as it was and puts the reason in *error.
 */
#include "tools/bootstrap-standin/ScriptFile.h"

#include <fstream>
#include <sstream>

#include "bootstrapper/GuiController.h"
#include "json/Elements.h"
#include "json/Exception.h"
#include "json/Reader.h"

namespace zn::standin {
namespace {

// Gives null for an absent member and passes on a null from As<T>(), so callers need to test only
// one pointer.
template <typename T>
const T* Field(const json::Object& step, const char* name) {
    const json::UnknownElement* element = step.Find(name);
    return element ? element->As<T>() : nullptr;
}

// A step with a string "wait_for" becomes a wait, and its "call" is not looked at. The closures
// capture plain values because they run later on the worker, when the parsed JSON is gone.
bool AddStep(const json::Object& step, BootstrapScript& script) {
    if (const json::String* setter = Field<json::String>(step, "wait_for")) {
        script.WaitFor(setter->Value());
        return true;
    }
    const json::String* call = Field<json::String>(step, "call");
    if (!call)
        return false;
    const std::string name = call->Value();
    if (name == "SetProgress") {
        const json::Number* zone = Field<json::Number>(step, "zone");
        const json::Number* fraction = Field<json::Number>(step, "fraction");
        if (!zone || !fraction)
            return false;
        const int z = static_cast<int>(zone->Value());
        const float f = static_cast<float>(fraction->Value());
        script.Then([z, f](Bootstrapper::GuiController& c) { c.SetProgress(z, f); });
    } else if (name == "RequestUIState") {
        const json::Number* state = Field<json::Number>(step, "state");
        if (!state)
            return false;
        const int s = static_cast<int>(state->Value());
        script.Then([s](Bootstrapper::GuiController& c) { c.RequestUIState(s); });
    } else if (name == "ShowError") {
        const json::String* code = Field<json::String>(step, "code");
        const json::String* message = Field<json::String>(step, "message");
        // The one optional member of a call: without it the error is shown with native as false.
        const json::Boolean* native = Field<json::Boolean>(step, "native");
        if (!code || !message)
            return false;
        script.Then([c = code->Value(), m = message->Value(), n = native && native->Value()](
                        Bootstrapper::GuiController& gui) { gui.ShowError(c, m, n); });
    } else if (name == "SetUpdateWaiting") {
        const json::Boolean* waiting = Field<json::Boolean>(step, "waiting");
        if (!waiting)
            return false;
        script.Then([w = waiting->Value()](Bootstrapper::GuiController& c) { c.SetUpdateWaiting(w); });
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool LoadBootstrapScript(const std::string& path, BootstrapScript* script, bool* setupMode,
                         std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "the worker's script " + path + " cannot be read";
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    json::Object root;
    try {
        json::Reader::Read(root, content.str());
    } catch (const json::Exception& e) {
        *error = "the worker's script " + path + " is no JSON object: " + e.what();
        return false;
    }
    *setupMode = true;
    // Set before the steps are read, so the caller's flag can change even when a later step fails
    // the load.
    if (const json::Boolean* mode = Field<json::Boolean>(root, "setup_mode"))
        *setupMode = mode->Value();
    BootstrapScript result;
    // Without a "steps" array the script stays empty and the load still succeeds.
    if (const json::Array* steps = Field<json::Array>(root, "steps")) {
        // Counted from 0: a bad third step is reported as 2.
        size_t index = 0;
        for (const json::UnknownElement& element : *steps) {
            const json::Object* step = element.As<json::Object>();
            if (!step || !AddStep(*step, result)) {
                *error = "the worker's script has an unknown step at " + std::to_string(index);
                return false;
            }
            ++index;
        }
    }
    *script = std::move(result);
    return true;
}

}  // namespace zn::standin
