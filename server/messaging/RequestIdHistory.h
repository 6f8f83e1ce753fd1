// A connection's recent request ids, for the duplicate rule: O(1) per message, bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

// Ids kept in two orders: registration order, which forEachNewest lists, and last
// touch, by which ids expire and by which the bound forgets them. A refused
// repeat only touches its id; its place in the list stays. Not thread-safe:
// the owning connection record's lock covers it.
class RequestIdHistory {
public:
    struct Entry {
        int32_t requestID;
        int64_t touchTime;  // steady clock, nanoseconds
    };

    // At most `capacity` ids (at least one) are kept; the least recently
    // touched go first.
    explicit RequestIdHistory(std::size_t capacity);

    // True and stamps the id with `now` when it is held.
    bool touch(int32_t requestID, int64_t now);
    // Registers a new id at `now`, last in the list. False (and the id
    // touched) when it is held. Returns the ids dropped to stay within
    // capacity through `dropped`.
    bool add(int32_t requestID, int64_t now, const std::function<void(const Entry&)>& dropped = {});
    // Forgets every id last touched before `cutoff`, least recently touched
    // first, calling `expired` for each.
    void expireBefore(int64_t cutoff, const std::function<void(const Entry&)>& expired = {});
    // Takes over every id of `other` (which is left empty): its ids follow
    // this one's in the list in their order, an id both hold keeps its place
    // here with the later touch, and the least recently touched beyond
    // capacity are dropped. Returns the number of ids `other` held.
    std::size_t takeOver(RequestIdHistory& other);

    std::size_t size() const { return entries.size(); }
    std::size_t capacity() const { return maxEntries; }
    // The newest `count` ids registered (all when fewer), in registration
    // order; passes no others, however many are held. Returns the ids the
    // walk passed on its way, those visited included: its work.
    std::size_t forEachNewest(std::size_t count, const std::function<void(const Entry&)>& visit) const;

private:
    struct ByTouch {};
    struct ById {};
    using Entries = boost::multi_index_container<
        Entry, boost::multi_index::indexed_by<
                   boost::multi_index::sequenced<>, boost::multi_index::sequenced<boost::multi_index::tag<ByTouch>>,
                   boost::multi_index::hashed_unique<boost::multi_index::tag<ById>,
                                                     boost::multi_index::member<Entry, int32_t, &Entry::requestID>>>>;

    void dropStalestBeyond(std::size_t limit, const std::function<void(const Entry&)>& dropped);

    std::size_t maxEntries;
    Entries entries;
};
