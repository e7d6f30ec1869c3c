#include "krel_protocol_tls_handshake_transport2.h"
namespace krel::protocol::tls::handshake {
namespace transport2 {
tls_transport::tls_transport(layer* l, endpoint_role r) : abstract_transport(l, r) {
    pending_ccs.content_type = 255;
    l->upper_input.on_data = krel::callback<void()>([this] { flight_queued(); });
    l->lower_input.on_data = krel::callback<void()>([this] { records_received(); });
}
void tls_transport::restart() {
    owner->upper_input.entries.clear();
    owner->lower_input.entries.clear();
}
void tls_transport::clear() {
    restart();
    slots.clear();
    count = 0;
    pending_ccs = record{};
    pending_ccs.content_type = 255;
}
void tls_transport::flight_queued() {
    if (owner->upper_input.empty())
        return;
    flight f = std::move(owner->upper_input.entries.back());
    owner->upper_input.entries.clear();
    bool any = false;
    record cur;
    cur.content_type = 255;
    for (auto& e : f) {
        if (cur.content_type != 255 && (cur.epoch != e.epoch || cur.content_type != e.content_type)) {
            owner->lower_output->push(std::move(cur));
            cur = record{};
            cur.content_type = 255;
            any = true;
        }
        if (cur.content_type == 255) {
            cur.epoch = e.epoch;
            cur.content_type = e.content_type;
        }
        cur.fragment.append(e.bytes.view());
    }
    if (cur.content_type != 255) {
        owner->lower_output->push(std::move(cur));
        any = true;
    }
    if (owner->upper_input.ended)
        owner->lower_output->ended = true;
    if (any || owner->lower_output->ended)
        owner->lower_output->notify();
}
static std::uint8_t type_of(const flight_entry& e) {
    return static_cast<std::uint8_t>(e.bytes.empty() ? 255 : static_cast<unsigned char>(e.bytes[0]));
}
void tls_transport::records_received() {
    const auto before = owner->upper_output->size();
    auto deliver = [&] {
        for (;;) {
            if (count == 0)
                return;
            std::int32_t take = 0;
            const bool modern = version >= tls_1_3;
            if (version == protocol_version{0, 0})
                take = 1;
            else if (modern) {
                if (type_of(slots[0]) == 8) {
                    std::int32_t i = 1;
                    if (i < count && type_of(slots[i]) == 13)
                        ++i;
                    if (i < count && type_of(slots[i]) == 11)
                        ++i;
                    if (i < count && type_of(slots[i]) == 15)
                        ++i;
                    if (i >= count)
                        return;
                    take = type_of(slots[i]) == 20 ? i + 1 : 1;
                } else
                    take = 1;
            } else {
                std::int32_t i = 1;
                if (type_of(slots[0]) == 2) {
                    if (i < count && type_of(slots[i]) == 11)
                        ++i;
                    if (i < count && type_of(slots[i]) == 12)
                        ++i;
                    if (i < count && type_of(slots[i]) == 13)
                        ++i;
                    if (i >= count)
                        return;
                    take = type_of(slots[i]) == 14 ? i + 1 : 1;
                } else if (type_of(slots[0]) == 20) {
                    if (pending_ccs.content_type == 255)
                        return;
                    flight f;
                    flight_entry c;
                    c.epoch = pending_ccs.epoch;
                    c.content_type = 20;
                    c.bytes = pending_ccs.fragment;
                    f.push(std::move(c));
                    pending_ccs = record{};
                    pending_ccs.content_type = 255;
                    f.push(std::move(slots[0]));
                    slots.erase(0, 1);
                    --count;
                    owner->upper_output->push(std::move(f));
                    continue;
                } else
                    take = 1;
            }
            flight f;
            for (std::int32_t k = 0; k < take; ++k)
                f.push(std::move(slots[k]));
            slots.erase(0, take);
            count -= take;
            owner->upper_output->push(std::move(f));
        }
    };
    while (!owner->lower_input.empty()) {
        record r = owner->lower_input.pop();
        if (r.content_type == 20) {
            pending_ccs = std::move(r);
            deliver();
            continue;
        }
        if (r.content_type != 22)
            continue;
        std::int32_t off = 0;
        while (off < r.fragment.size()) {
            if (slots.size() == count) {
                flight_entry e;
                e.content_type = 255;
                slots.push_back(std::move(e));
            }
            auto& s = slots[count];
            if (s.bytes.size() < 4) {
                s.epoch = r.epoch;
                s.content_type = 22;
                std::int32_t n = std::min(4 - s.bytes.size(), r.fragment.size() - off);
                s.bytes.append(r.fragment.view().sub(off, n));
                off += n;
            }
            if (s.bytes.size() >= 4) {
                const auto* b = reinterpret_cast<const unsigned char*>(s.bytes.data());
                std::int32_t L = b[1] << 16 | b[2] << 8 | b[3];
                if (L > 256 * 1024) {
                    // Far beyond any certificate chain: refused before anything is allocated for it.
                    owner->failure = alert::fatal(alert_description::decode_error);
                    owner->lower_input.entries.clear();
                    owner->upper_output->ended = true;
                    owner->upper_output->notify();
                    return;
                }
                std::int32_t n = std::min(L + 4 - s.bytes.size(), r.fragment.size() - off);
                s.bytes.append(r.fragment.view().sub(off, n));
                off += n;
                if (s.bytes.size() == L + 4) {
                    ++count;
                    deliver();
                }
            }
        }
    }
    if (owner->lower_input.empty())
        owner->upper_output->ended = owner->lower_input.ended;
    if (owner->upper_output->size() != before || owner->upper_output->ended)
        owner->upper_output->notify();
}
} // namespace transport2
layer::layer(endpoint_role role, transport_type, shared_ptr<message::dispatcher>) {
    owned = std::make_unique<transport2::tls_transport>(this, role);
    transport = owned.get();
}
layer::~layer() = default;
} // namespace krel::protocol::tls::handshake
