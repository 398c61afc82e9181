// Registry of the controller families' personalities.
#include <algorithm>

#include "sim/sim.h"

namespace sim {
namespace {

// The map is a function-local static, so it is constructed on first use, even when registration
// runs from another translation unit's static initializer. Keys are six-character family prefixes,
// and a second registration under the same key replaces the first factory.
std::map<std::string, PersonalityFactory>& Registry() {
  static std::map<std::string, PersonalityFactory> registry;
  return registry;
}

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Families compare on their first six characters, like the controller names.
std::string FamilyKey(const std::string& family) { return family.substr(0, 6); }

}  // namespace

bool RegisterPersonality(const std::string& family, PersonalityFactory factory) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry()[FamilyKey(family)] = std::move(factory);
  return true;
}

std::unique_ptr<Personality> CreatePersonality(const DriveConfig& config) {
  // An empty family returns null before the lock is taken.
  if (config.family.empty()) return nullptr;
  PersonalityFactory factory;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(FamilyKey(config.family));
    if (it == Registry().end()) return nullptr;
    // The factory is copied out under the lock and called after the lock is released, so a factory
    // may itself register or list families without deadlocking the non-recursive mutex. For
    // example, families "ABCDEFGH" and "ABCDEF12" both resolve to key "ABCDEF".
    factory = it->second;
  }
  return factory(config);
}

std::vector<std::string> RegisteredFamilies() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::vector<std::string> names;
  // Names come back in the map's sorted order, as the truncated keys rather than the strings that
  // were registered.
  for (const auto& [name, factory] : Registry()) names.push_back(name);
  return names;
}

}  // namespace sim
