#include "ssh/transport/SshContext.h"

#include <mutex>

#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/ExitHooks.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/transport/CachedThreadPool.h"
#include "ssh/transport/CompressionFactories.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh {

namespace {

// Never destroyed: a task still running as the process ends must not find them gone.
std::mutex& executorMutex = *new std::mutex();
std::shared_ptr<CachedThreadPool>& sharedExecutor = *new std::shared_ptr<CachedThreadPool>();

bool exitHasBegun() {
    return ExitHooks::registry().hasStarted();
}

// Stops `executor` and forgets it when it is still the shared one, so that the next request
// creates a new executor; an older stop action that runs again stops nothing new. Once exit has
// begun it stays the shared one, refusing work: a new executor would have nothing to stop it.
void stopExecutor(const std::shared_ptr<CachedThreadPool>& executor) {
    {
        std::lock_guard lock(executorMutex);
        if (sharedExecutor == executor && !exitHasBegun()) {
            sharedExecutor.reset();
        }
    }
    executor->shutdownNow();
    // Bounded: a worker stuck in a task does not hold up exit.
    executor->awaitTermination(std::chrono::milliseconds(2000));
}

// At exit, whatever queued the executor's stop: the default engine first, so that its
// connections' last tasks still run, then the executor, whose workers are waited for.
void stopAtExit() {
    SshEngine::shutdownDefaultInstance();
    std::shared_ptr<CachedThreadPool> executor;
    {
        std::lock_guard lock(executorMutex);
        executor = sharedExecutor;
    }
    if (executor) {
        stopExecutor(executor);
    }
}

}  // namespace

SshContext::SshContext(ComponentManager* componentManager, SecurityLevel securityLevel)
    : componentManager_(componentManager),
      securityLevel_(securityLevel),
      keyExchanges_(componentManager),
      compressionsCS_(componentManager),
      compressionsSC_(componentManager) {}

SshContext::~SshContext() = default;

void SshContext::initialise() {
    setSocketKeepAlive(false);
    setTcpNoDelay(false);
    setProxyType(ProxyType::NONE);
    setListenBacklog(50);

    configureKeyExchanges();
    if (componentManager_ != nullptr) {
        keyExchanges_.configureSecurityLevel(securityLevel_);
        ciphersCS_ = componentManager_->supportedSsh2CiphersCS();
        ciphersCS_.configureSecurityLevel(securityLevel_);
        ciphersSC_ = componentManager_->supportedSsh2CiphersSC();
        ciphersSC_.configureSecurityLevel(securityLevel_);
        macsCS_ = componentManager_->supportedHMacsCS();
        macsCS_.configureSecurityLevel(securityLevel_);
        macsSC_ = componentManager_->supportedHMacsSC();
        macsSC_.configureSecurityLevel(securityLevel_);
        publicKeys_ = componentManager_->supportedPublicKeys();
        publicKeys_.configureSecurityLevel(securityLevel_);
    }
    try {
        for (auto* list : {&compressionsCS_, &compressionsSC_}) {
            for (const auto& factory : compressionFactories()) {
                list->add(factory);
            }
        }
    } catch (const std::exception& e) {
        throw IOException(
            std::string(exceptionMessage(std::current_exception()).value_or(exceptionKindName(e))));
    }
    setSocketKeepAlive(true);
    setTcpNoDelay(true);
}

std::shared_ptr<ExecutorService> SshContext::getExecutorService() {
    std::shared_ptr<CachedThreadPool> created;
    {
        std::lock_guard lock(executorMutex);
        if (sharedExecutor) {
            return sharedExecutor;
        }
        created = std::make_shared<CachedThreadPool>();
        sharedExecutor = created;
        if (exitHasBegun()) {
            created->shutdownNow();
            return created;
        }
    }
    // One exit hook for every executor there will be: an engine stopped before exit no longer
    // runs the stop it was given for a later one.
    static std::once_flag exitHook;
    std::call_once(exitHook, [] { ExitHooks::add("ExecutorExitHook", stopAtExit); });
    if (engine_) {
        std::weak_ptr<CachedThreadPool> weak = created;
        engine_->addShutdownHook([weak] {
            if (auto executor = weak.lock()) {
                stopExecutor(executor);
            }
        });
    }
    return created;
}

AdaptiveConfiguration& SshContext::getConfiguration() {
    if (configuration_) {
        return *configuration_;
    }
    return AdaptiveConfiguration::getConfiguration();
}

std::string SshContext::getSoftwareVersionComments() const {
    std::string out = SoftwareVersionComments_;
    for (char& c : out) {
        if (c == ' ' || c == '-') {
            c = '_';
        }
    }
    return out;
}

std::string SshContext::listPublicKeys(const std::vector<std::string>& names) const {
    std::string result;
    for (const auto& name : names) {
        if (name == PreferredPublicKey_) {
            result = result.empty() ? name : name + "," + result;
        } else {
            result = result.empty() ? name : result + "," + name;
        }
    }
    return result;
}

void SshContext::setKeyExchangePacketLimit(std::int64_t packets) {
    if (packets < 100) {
        throw IllegalArgumentException(
            std::string("The minimum number of packets allowed between key exchanges is 100"));
    }
    MaxNumPacketsBeforeRekey_ = packets;
}

void SshContext::setKeyExchangeTransferLimit(std::int64_t bytes) {
    if (bytes < 1024000) {
        throw IllegalArgumentException(std::string(
            "The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)"));
    }
    MaxNumBytesBeforeRekey_ = bytes;
}

void SshContext::setPreferredCompressionCS(const std::string& name) {
    if (!compressionsCS_.contains(name)) {
        throw IOException(name + " is not supported");
    }
    preferredCompressionCS_ = name;
}

void SshContext::setPreferredCompressionSC(const std::string& name) {
    if (!compressionsSC_.contains(name)) {
        throw IOException(name + " is not supported");
    }
    preferredCompressionSC_ = name;
}

}  // namespace tarnwell::ssh
