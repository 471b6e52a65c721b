// The global text and asset resolvers through which widgets localise
// themselves, and the faces texts are drawn with. The controller installs
// the resolvers (a string of the form "{key}" becomes the resolved text) and
// sets the default face from the interface's locale; until then the
// resolvers are empty and a key stands for itself.
//
// Any thread may call these; the controller sets them once before any screen
// exists, and again when the language changes, on the main thread.
#pragma once

#include <functional>
#include <string>

namespace ui {

using Resolver = std::function<std::string(const std::string&)>;
void SetTextResolver(Resolver resolver);
void SetAssetResolver(Resolver resolver);
// The installed resolvers (empty until set).
Resolver GetTextResolver();
Resolver GetAssetResolver();
// A non-empty `key` sets `target` to `resolver(key)` (to the key itself
// without a resolver); an empty one leaves it.
void ResolveInto(const Resolver& resolver, const std::string& key, std::string& target);
// The face texts are drawn with: `family` (the interface locale's first
// installed family, which the controller looks up), or the built-in default
// face when it is empty.
void UpdateDefaultFace(const std::string& family);
std::string DefaultFace();
inline constexpr const char* kBuiltInFace = "DejaVu Sans";

}  // namespace ui
