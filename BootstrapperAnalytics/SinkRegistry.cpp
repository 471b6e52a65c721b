/*
 * Keeps factories in a hash map keyed by type name and runs them on demand, so the map holds no
 * sinks.
 */
#include "BootstrapperAnalytics/SinkRegistry.h"

namespace zta::analytics {

bool SinkRegistry::Register(const std::string& name, const SinkFactory& factory) {
    return factories_.emplace(name, factory).second;
}

bool SinkRegistry::Contains(const std::string& name) const {
    return factories_.find(name) != factories_.end();
}

boost::shared_ptr<Sink> SinkRegistry::Create(const std::string& name) const {
    // Uses find because operator[] would add an empty factory for an unknown name and cannot be
    // called on a const map.
    const auto found = factories_.find(name);
    if (found == factories_.end())
        return boost::shared_ptr<Sink>();
    return found->second();
}

void SinkRegistry::CreateAll(std::vector<boost::shared_ptr<Sink>>& sinks) const {
    for (const auto& [name, factory] : factories_)
        sinks.push_back(factory());
}

}  // namespace zta::analytics
