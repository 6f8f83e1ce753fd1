// The record of one decoded request, as the workers and jobs read it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

class MessageHandler;

// One decoded "request" message: who sent it, which pipeline type serves it,
// its typed elements and its subscriptions. Filled on a connection loop before
// it is posted, read-only afterwards, so the getters must never insert.
class RequestInfo {
public:
    RequestInfo(std::string pipelineType, std::string clientKey, int32_t requestID, MessageHandler* messageHandler);
    // Logs "~RequestInfo".
    virtual ~RequestInfo();

    bool setString(const std::string& name, const std::string& value);
    bool setInt(const std::string& name, int32_t value);
    bool setListString(const std::string& name, const std::vector<std::string>& value);
    bool setFloat(const std::string& name, float value);

    // Unknown names read as the "_empty" entry of their map.
    const std::string& getString(const std::string& name) const;
    int32_t getInt(const std::string& name) const;
    const std::vector<std::string>& getListString(const std::string& name) const;
    float getFloat(const std::string& name) const;

    bool addSubscribed(const std::string& msgType, int32_t batchSize);

    // The memory the record takes, its texts, lists and container nodes
    // included, as the allocator hands it out on a 64-bit system; what a
    // queued request costs the server. Linear in its elements.
    std::size_t heldBytes() const;
    // 1 without subscriptions, the first matching batch size, else 0.
    int32_t getSubscribedCount(const std::string& msgType) const;

    int32_t requestID;
    std::string clientKey;
    std::string pipelineType;
    MessageHandler* messageHandler;  // not owned; the hub outlives every request
    // Order of arrival among all requests, stamped by the hub when the line is
    // posted; a cancel acts only on requests stamped before it. 0: never posted.
    std::uint64_t arrival = 0;
    // Stamps below it arrived before this request; all of them when unposted.
    std::uint64_t arrivalBound() const { return arrival != 0 ? arrival : UINT64_MAX; }
    // Whom the lines written for it are charged to, on every thread that
    // runs, answers or cancels it: the sending connection's name.
    std::string charge;
    // Set by a cancel that found the request taken by a worker and already
    // claimed for its start; the worker stops the job once it has started.
    std::atomic<bool> cancelRequested{false};

    // Between a worker taking the request and its job running, a worker and a
    // cancel race; whoever claims the request first decides. Any thread.
    // Waiting -> Starting: false only when a cancel claimed it first.
    bool claimStart();
    // Waiting -> CancelledBeforeStart: true when no worker had claimed it.
    bool claimCancel();
    // Called by the worker once the job's Start returned, before it looks for
    // cancelRequested.
    void markRunning() { stage = Stage::Running; }
    // True between claimStart and markRunning: a cancel's mark is still seen.
    bool starting() const { return stage == Stage::Starting; }
    bool cancelledBeforeStart() const { return stage == Stage::CancelledBeforeStart; }

private:
    enum class Stage { Waiting, Starting, Running, CancelledBeforeStart };
    std::atomic<Stage> stage{Stage::Waiting};
    std::map<std::string, float> mapFloatElements;
    std::map<std::string, int32_t> mapIntElements;
    std::map<std::string, std::vector<std::string>> mapListStringElements;
    std::map<std::string, std::string> mapStringElements;
    std::list<std::pair<std::string, int32_t>> listSubscribed;
};
