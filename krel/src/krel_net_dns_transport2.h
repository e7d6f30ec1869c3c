// The DNS client's transport: sends each transaction's query over UDP to its nameservers by rank,
// retransmits with a growing pause (500 ms, then twice as long each time, at most 4 s), and hands
// the transaction back with the first acceptable answer or, 10 s after the start, with a time-out.
// Every start opens fresh sockets (one per address family used) on random ports and writes a fresh
// random identifier; an answer is accepted only from one of the transaction's nameservers, address
// and port, as an answer (QR set, the query's opcode) with the identifier and the question of the
// query. An answer marked truncated (TC), or longer than the receive buffer, is never handed back:
// the query is asked again over TCP of the server that sent it (RFC 7766), with the two-byte length
// prefix, and the transaction comes back with that answer or, when the connection fails, closes
// early or takes longer than 5 s, with a time-out. Results are posted, never delivered inside start
// or tick.
//
// Thread: the default message loop's (its ticker drives the sending); no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_net_dns_client.h"
#include "krel_sequence_checker.h"
#include "krel_ticker.h"

namespace krel::posix {
class dns_socket;
}

namespace krel::network::dns {

class client::transport2 final : public client::transport {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    explicit transport2(shared_ptr<krel::message::dispatcher> dispatcher = {});
    ~transport2() override;

    krel::message::source& message_source() override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _source;
    }
    void start(auto_ptr<transaction> t, completion done) override;
    void kick() override;

    // Runs one round of sending, receiving and time-outs (what the 100 ms ticker does).
    void tick();

    // Busy transactions (tests).
    std::int32_t busy_count() const noexcept;

    // The pause after the first transmission to a nameserver; each later pause is twice the one
    // before, up to max_retransmit_ms.
    static constexpr std::int32_t retransmit_ms = 500;
    static constexpr std::int32_t max_retransmit_ms = 4000;
    static constexpr std::int32_t expiry_ms = 10000;
    // The whole TCP exchange (connection, query, answer) after a truncated answer.
    static constexpr std::int32_t stream_timeout_ms = 5000;
    static constexpr std::int32_t receive_buffer_size = 2048;

    // The pause after the `sends`-th transmission of a query to one nameserver.
    static constexpr std::int32_t retransmit_interval(std::int32_t sends) noexcept {
        std::int32_t pause = retransmit_ms;
        for (std::int32_t i = 1; i < sends && pause < max_retransmit_ms; ++i)
            pause *= 2;
        return pause < max_retransmit_ms ? pause : max_retransmit_ms;
    }

private:
    struct transaction_slot;
    struct nameserver_state;
    struct stream_exchange;
    struct queue_entry {
        transaction_slot* slot = nullptr;
        std::int64_t queued_at = 0;
        // When this nameserver is next due a copy of the query, and how many it has had.
        std::int64_t next_due = 0;
        std::int32_t sends = 0;
    };
    struct priority_entry {
        nameserver_state* state = nullptr;
        float priority = 0;
    };

    nameserver_state& state_for(const address& endpoint);
    void remove_entry(nameserver_state& s, std::int32_t k);
    void process_incoming_messages();
    void start_stream(transaction_slot& slot, const address& server);
    void process_streams(std::int64_t now);
    void remove_entries_of(transaction_slot& slot);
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

// Whether `response` answers `query`: the QR bit set, the same opcode and identifier, and the
// question of `query` (one question, same name without regard to ASCII case, same type and class).
bool answer_matches_query(array_const_ref<std::uint8_t> query, array_const_ref<std::uint8_t> response);

} // namespace krel::network::dns
