// Sink factories by type name. The analytics manager fills its registries
// before any event runs; from then on they are only read, so lookups and
// factory calls from any thread need no lock. The registry owns its factories;
// each sink a factory makes belongs to the caller.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/Sink.h"

namespace zta::analytics {

// Makes a new sink on each call.
using SinkFactory = boost::function<boost::shared_ptr<Sink>()>;

class SinkRegistry {
  public:
    // Names compare exactly, case included. A name already present keeps its
    // first factory, and the answer is false.
    bool Register(const std::string& name, const SinkFactory& factory);
    bool Contains(const std::string& name) const;
    // A new sink of that type; an empty pointer for an unknown name.
    boost::shared_ptr<Sink> Create(const std::string& name) const;
    // Appends one new sink per registered name, in the map's own order. No
    // settings are applied.
    void CreateAll(std::vector<boost::shared_ptr<Sink>>& sinks) const;

  private:
    boost::unordered_map<std::string, SinkFactory> factories_;
};

}  // namespace zta::analytics
