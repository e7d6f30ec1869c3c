// A process-wide list of factories, each of which may make a product for an argument (an account, a
// document). Factories are asked by descending priority, in registration order among equals; the
// first product wins, and its factory trades places with the first of its priority so that it is
// asked first among its equals next time. A factory belongs to the list as long as its registration
// lives.
//
// Thread: any; the list has its own lock, and factories are called outside it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "krel_callback.h"

namespace Rurezizer {

template <class Product, class Argument> class FactoryRegistry {
public:
    using Factory = krel::callback<std::unique_ptr<Product>(const Argument&)>;

    class Registration {
    public:
        Registration(FactoryRegistry& registry, std::int32_t priority, Factory factory)
            : _registry(registry), _id(registry.add(priority, std::move(factory))) {}
        ~Registration() { _registry.remove(_id); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        FactoryRegistry& _registry;
        std::uint64_t _id;
    };

    std::unique_ptr<Product> make(const Argument& argument) {
        std::vector<Entry> snapshot;
        {
            std::lock_guard guard(_lock);
            snapshot = _entries;
        }
        for (const Entry& entry : snapshot) {
            if (!*entry.factory)
                continue;
            std::unique_ptr<Product> product = (*entry.factory)(argument);
            if (!product)
                continue;
            std::lock_guard guard(_lock);
            auto winner = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.id == entry.id; });
            if (winner != _entries.end()) {
                auto first = std::find_if(_entries.begin(), winner,
                                          [&](const Entry& e) { return e.priority == winner->priority; });
                std::iter_swap(first, winner);
            }
            return product;
        }
        return nullptr;
    }

private:
    struct Entry {
        std::uint64_t id;
        std::int32_t priority;
        // Shared so that a factory can run outside the lock while its registration goes away.
        std::shared_ptr<Factory> factory;
    };

    std::uint64_t add(std::int32_t priority, Factory factory) {
        std::lock_guard guard(_lock);
        const std::uint64_t id = _nextId++;
        auto at = std::upper_bound(_entries.begin(), _entries.end(), priority,
                                   [](std::int32_t p, const Entry& e) { return p > e.priority; });
        _entries.insert(at, Entry{id, priority, std::make_shared<Factory>(std::move(factory))});
        return id;
    }
    void remove(std::uint64_t id) {
        std::lock_guard guard(_lock);
        std::erase_if(_entries, [id](const Entry& e) { return e.id == id; });
    }

    std::mutex _lock;
    std::vector<Entry> _entries; // by descending priority
    std::uint64_t _nextId = 1;
};

} // namespace Rurezizer
