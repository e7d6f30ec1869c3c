#pragma once

// Keeps retired sockets open, unused, until a deadline, so that their local address and port stay
// held (a UDP channel that registered with an Expires value keeps its port reserved that long). A
// tick every 5 s destroys the sockets whose deadline has passed and stops itself once nothing waits
// and nothing is reserved.
//
// A channel takes a reservation when it learns that its socket may outlive it; the mortuary keeps
// storage for every reservation, so handing a socket over later does not allocate.
//
// Deadlines are whole seconds of the process's monotonic clock (`now_seconds`). Not synchronised:
// every call on the dispatcher's thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

namespace Sip {

class socket_mortuary {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    static constexpr std::int32_t tick_ms = 5000;

    // What the mortuary holds: any object, destroyed when its time has come.
    class body {
    public:
        virtual ~body();
    };
    template <typename T> static std::unique_ptr<body> wrap(std::unique_ptr<T> object) {
        struct holder final : body {
            explicit holder(std::unique_ptr<T> o) : held(std::move(o)) {}
            std::unique_ptr<T> held;
        };
        return std::make_unique<holder>(std::move(object));
    }

    class reservation {
    public:
        reservation() noexcept = default;
        reservation(reservation&&) noexcept = default;
        reservation& operator=(reservation&& other) noexcept;
        ~reservation() { release(); }
        void release() noexcept;
        bool empty() const noexcept { return !_counter; }

    private:
        friend class socket_mortuary;
        explicit reservation(std::shared_ptr<std::int32_t> counter) noexcept : _counter(std::move(counter)) {}
        std::shared_ptr<std::int32_t> _counter;
    };

    // The seconds deadlines are counted in.
    static std::int64_t now_seconds() noexcept;

    explicit socket_mortuary(krel::shared_ptr<krel::message::dispatcher> dispatcher);
    ~socket_mortuary();
    socket_mortuary(const socket_mortuary&) = delete;
    socket_mortuary& operator=(const socket_mortuary&) = delete;

    reservation reserve();
    // Takes the socket until `deadline`; destroys it at once when the reservation is empty or another
    // mortuary's. The reservation is released either way.
    void admit(reservation& r, std::unique_ptr<body> socket, std::int64_t deadline);
    void tick();

    std::int32_t waiting() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_heap.size());
    }
    std::int32_t required() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_required;
    }
    std::int32_t storage_size() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_heap.capacity());
    }
    bool ticking() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _ticking;
    }

private:
    struct entry {
        std::int64_t deadline;
        std::unique_ptr<body> socket;
    };
    void sift_down(std::size_t i) noexcept;

    std::vector<entry> _heap;
    std::shared_ptr<std::int32_t> _required = std::make_shared<std::int32_t>(0);
    bool _ticking = false;
    krel::message::source _source;
};

} // namespace Sip
