#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/common/SecurityLevel.h"

namespace tarnwell::ssh {

// Marker base of every algorithm component. Components are created fresh for every use, belong
// to their creator, and are never shared between threads.
class Component {
  public:
    virtual ~Component() = default;

  protected:
    Component() = default;
    Component(const Component&) = default;
    Component& operator=(const Component&) = default;
};

// A component that takes part in ranking: its SSH name, its priority (higher is preferred) and
// its security level.
class SecureComponent : public virtual Component {
  public:
    virtual std::string getAlgorithm() const = 0;
    virtual int32_t getPriority() const = 0;
    virtual SecurityLevel getSecurityLevel() const = 0;
};

// A component negotiated by SSH name: ciphers, MACs, compression methods, key exchanges.
class SshComponent : public virtual Component {
  public:
    virtual std::string getAlgorithm() const = 0;
};

// Creates components of one algorithm by name. Stateless; shared by every copy of the factory
// tables that register it, so implementations must be safe to call from any thread.
template <class T>
class ComponentInstanceFactory {
  public:
    using ComponentType = T;
    virtual ~ComponentInstanceFactory() = default;
    // A new instance on every call; may throw (the registry wraps the failure).
    virtual std::unique_ptr<T> create() const = 0;
    // The names the factory is registered under; at least one, the first is the primary name.
    virtual std::vector<std::string> getKeys() const = 0;
    virtual bool isEnabledByDefault() const { return true; }
};

// The factory of a component class with a no-argument constructor and one SSH name
// (`Concrete::NAME`).
template <class Interface, class Concrete, bool EnabledByDefault = true>
class SingleNameFactory final : public ComponentInstanceFactory<Interface> {
  public:
    std::unique_ptr<Interface> create() const override { return std::make_unique<Concrete>(); }
    std::vector<std::string> getKeys() const override { return {std::string(Concrete::NAME)}; }
    bool isEnabledByDefault() const override { return EnabledByDefault; }
};

}  // namespace tarnwell::ssh
