// The widget kit's minimum the controller needs: layers with an id and a
// visibility, the label, progress bar and button kinds the progress screen
// updates, and the screen that owns them and finds them by id. Texts and asset
// names go through the resolvers the controller installs (a string of the
// form "{key}" becomes the resolved text); the default face follows the
// interface's locale.
//
// A screen owns its layers. Main thread only, except the resolver setters,
// which the controller calls once before any screen exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class Layer {
  public:
    explicit Layer(std::string id) : id_(std::move(id)) {}
    virtual ~Layer() = default;
    const std::string& id() const { return id_; }
    bool hidden() const { return hidden_; }
    void SetHidden(bool hidden) { hidden_ = hidden; }
    // Resolves the layer's texts; kinds with texts override it.
    virtual void Localize() {}

  private:
    std::string id_;
    bool hidden_ = false;
};

class Label : public Layer {
  public:
    explicit Label(std::string id, std::string text = {}) : Layer(std::move(id)), text_(std::move(text)) {}
    // The layout's text (a reference or plain text), and what is shown.
    const std::string& text() const { return text_; }
    const std::string& displayedText() const { return displayed_; }
    void SetDisplayedText(const std::string& text) { displayed_ = text; }
    // A label without a text of its own keeps what it shows.
    void Localize() override;

  private:
    std::string text_;
    std::string displayed_;
};

class ProgressBar : public Layer {
  public:
    using Layer::Layer;
    float percent() const { return percent_; }
    void SetPercent(float percent) { percent_ = percent; }

  private:
    float percent_ = 0;
};

class Button : public Layer {
  public:
    enum State : int { kNormal = 0, kDisabled = 1, kEnabled = 2 };
    using Layer::Layer;
    int state() const { return state_; }
    void SetState(int state) { state_ = state; }

  private:
    int state_ = kNormal;
};

class Screen {
  public:
    explicit Screen(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    // Takes the layer; returns it for the caller to fill in.
    template <typename T>
    T* Add(std::unique_ptr<T> layer) {
        T* raw = layer.get();
        layers_.push_back(std::move(layer));
        return raw;
    }
    // The first layer of that id when it is of kind T; null for a missing id
    // or another kind.
    template <typename T>
    T* Find(const std::string& id) const {
        for (const auto& layer : layers_) {
            if (layer->id() == id)
                return dynamic_cast<T*>(layer.get());
        }
        return nullptr;
    }
    // Resolves every layer's texts.
    void Localize();

  private:
    std::string name_;
    std::vector<std::unique_ptr<Layer>> layers_;
};

using Resolver = std::function<std::string(const std::string&)>;
void SetTextResolver(Resolver resolver);
void SetAssetResolver(Resolver resolver);
// The installed resolvers (empty until set).
Resolver GetTextResolver();
Resolver GetAssetResolver();
// A non-empty `key` sets `target` to `resolver(key)`; an empty one leaves it.
void ResolveInto(const Resolver& resolver, const std::string& key, std::string& target);
// The face texts are drawn with: `family` (the interface locale's first
// installed family, which the controller looks up), or the built-in default
// face when it is empty.
void UpdateDefaultFace(const std::string& family);
std::string DefaultFace();
inline constexpr const char* kBuiltInFace = "DejaVu Sans";

}  // namespace ui
