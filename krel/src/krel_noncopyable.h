// Base of classes whose objects have an identity of their own and are never copied or moved.
#pragma once

namespace krel {

class noncopyable {
public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;

protected:
    noncopyable() noexcept = default;
    ~noncopyable() = default;
};

} // namespace krel
