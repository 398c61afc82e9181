// Registry of the controller families' personalities.
#include <algorithm>

#include "sim/sim.h"

namespace sim {
namespace {

std::map<std::string, PersonalityFactory>& Registry() {
  static std::map<std::string, PersonalityFactory> registry;
  return registry;
}

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// A drive's family is looked up by its full name first ("ZO1102_F" and
// "ZO1102" are different families), then by its first six characters, as
// the controller names compare ("DM2263" finds "DM2263XT").
std::map<std::string, PersonalityFactory>::const_iterator Find(const std::string& family) {
  const auto& registry = Registry();
  auto it = registry.find(family);
  if (it != registry.end()) return it;
  for (it = registry.begin(); it != registry.end(); ++it)
    if (it->first.compare(0, 6, family, 0, 6) == 0) return it;
  return registry.end();
}

}  // namespace

bool RegisterPersonality(const std::string& family, PersonalityFactory factory) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry()[family] = std::move(factory);
  return true;
}

std::unique_ptr<Personality> CreatePersonality(const DriveConfig& config) {
  if (config.family.empty()) return nullptr;
  PersonalityFactory factory;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Find(config.family);
    if (it == Registry().end()) return nullptr;
    factory = it->second;
  }
  return factory(config);
}

std::vector<std::string> RegisteredFamilies() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::vector<std::string> names;
  for (const auto& [name, factory] : Registry()) names.push_back(name);
  return names;
}

}  // namespace sim
