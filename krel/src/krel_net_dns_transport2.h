// The DNS client's UDP transport: sends each transaction's query to its nameservers by rank,
// retransmits on a 500 ms rhythm, and hands the transaction back with the first acceptable answer
// or, 10 s after the start, with a time-out. Every start opens fresh sockets (one per address family
// used) on random ports and writes a fresh random identifier; an answer is accepted only from one
// of the transaction's nameservers, address and port, with the identifier and the question of the
// query. Results are posted, never delivered inside start or tick.
//
// Thread: the default message loop's (its ticker drives the sending); no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_net_dns_client.h"
#include "krel_ticker.h"

namespace krel::posix {
class dns_socket;
}

namespace krel::network::dns {

class client::transport2 final : public client::transport {
public:
    explicit transport2(shared_ptr<krel::message::dispatcher> dispatcher = {});
    ~transport2() override;

    krel::message::source& message_source() override { return _source; }
    void start(auto_ptr<transaction> t, completion done) override;
    void kick() override;

    // Runs one round of sending, receiving and time-outs (what the 100 ms ticker does).
    void tick();

    // Busy transactions (tests).
    std::int32_t busy_count() const noexcept;

    static constexpr std::int32_t retransmit_ms = 500;
    static constexpr std::int32_t expiry_ms = 10000;

private:
    struct transaction_slot;
    struct nameserver_state;
    struct queue_entry {
        transaction_slot* slot = nullptr;
        std::int64_t queued_at = 0;
        std::int32_t attempts = 0;
    };
    struct priority_entry {
        nameserver_state* state = nullptr;
        float priority = 0;
    };

    nameserver_state& state_for(const address& endpoint);
    void remove_entry(nameserver_state& s, std::int32_t k);
    void process_incoming_messages();
    void finish_transaction(transaction_slot& slot, array_const_ref<std::uint8_t> response);
    std::uint16_t draw_packet_id() const;

    std::unique_ptr<ticker::shared_hold> _ticker;
    shared_ptr<ticker::entry> _ticker_subscription;
    std::vector<std::unique_ptr<nameserver_state>> _nameserver_states;
    std::vector<priority_entry> _priorities;
    std::vector<std::unique_ptr<transaction_slot>> _slots;
    std::vector<std::uint8_t> _receive_buffer;
    std::int32_t _entropy_pool = 0;
    krel::message::source _source;
};

// Whether `response` carries the question of `query` (one question, same name without regard to
// ASCII case, same type and class) and the same identifier.
bool answer_matches_query(array_const_ref<std::uint8_t> query, array_const_ref<std::uint8_t> response);

} // namespace krel::network::dns
