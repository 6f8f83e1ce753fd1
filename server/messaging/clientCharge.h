// The name a client's log lines are charged to in the log layer's budget.
#pragma once

#include <atomic>
#include <memory>
#include <string>

// A host's name: "peer " and its address ("peer unknown" when the address
// could not be read). A connection's own lines (its accept, reads, writes,
// the key it gets, its end, its key's expiry) are charged to it whatever key
// the connection holds, so opening connections or taking keys buys a host
// no fresh budget. Pure; any thread; throws only bad_alloc.
std::string chargeForPeer(const std::string& peerAddress);
// A key's name: "key ", its first characters as keyForLog shows them (keys
// are bearer secrets, and the name appears in the log's sums), " of " and
// its peer's name, whose budget all the host's keys share
// (kvo::log::chargeHost). Pure; any thread; throws only bad_alloc.
std::string chargeForKey(const std::string& clientKey, const std::string& peerAddress);
// The name of the lines a connection's messages cause, shared by its
// registry record, which sets it at connect and reconnect, and its transport,
// which reads it for each read without the hub's lock. Any thread.
class ConnectionCharge {
public:
    explicit ConnectionCharge(std::string name) : name_(std::make_shared<const std::string>(std::move(name))) {}
    std::shared_ptr<const std::string> get() const { return name_.load(); }
    void set(std::string name) { name_.store(std::make_shared<const std::string>(std::move(name))); }

private:
    std::atomic<std::shared_ptr<const std::string>> name_;
};

// The name of the lines a connection's messages cause: its key's when it
// holds one, whatever key its lines claim; else its peer's. Pure; any
// thread; throws only bad_alloc.
std::string chargeForConnection(const std::string& clientKey, const std::string& peerAddress);
