// AgentForwarder.h: the application's hold on its port forwarder: the one place where the agent
// hands the program's forward elements over and asks for the forwarder's statistics and problem.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "kernel/IObject.h"

class IXMLLog;
class IOrlimXMLTag;
class IWideString;

// Owned by the application (created with its components, destroyed when they are released). The
// forwarder behind it runs threads of its own; every method may be called from any thread.
class CAgentForwarder {
public:
    virtual ~CAgentForwarder() = default;

    // A new forwarder writing its "Forward: " events to pLog (a reference is kept); null when the
    // forwarder cannot be built.
    static std::unique_ptr<CAgentForwarder> Create(IXMLLog* pLog);

    // Why forwards of a program's data element (null: none) go round through the program's own
    // forwards, one message per forward whose target leads back to its own listener or into a
    // loop of forwards; empty when none does.
    static std::vector<std::u16string> FindLoops(IOrlimXMLTag* pData);

    // Applies the program's data element (its "forward" children and "checkTimeout"; null: none).
    virtual int32_t ApplySettings(IOrlimXMLTag* pData) = 0;
    // The ports of the agent's own listeners (admin and registered HTTP servers): a destination a
    // peer names through a programmable forward is refused on them (on this machine's addresses).
    virtual void SetOwnListenPorts(const std::vector<int32_t>& ports) = 0;
    // The statistics element "forwarder" with a reference, or null.
    virtual void GetStatistics(IOrlimXMLTag** ppOut) = 0;
    // The failure message of every forward listener that does not listen (port, kind and the
    // system's error), after waiting at most nWaitMs for the forwards just applied to listen or
    // fail; empty when all listen.
    virtual std::vector<std::u16string> GetListenFailures(int32_t nWaitMs) = 0;
    // 0 when all is well; a negative code with *ppText for a problem, a positive one for a warning.
    virtual int32_t GetProblem(IWideString** ppText) = 0;
    // Stops every forward and connection; the last call before destruction.
    virtual void Stop() = 0;
};
