#pragma once
// Many listeners for one event. Adding an observer returns a token; the
// observer stays registered exactly as long as the token (dropping or
// resetting it removes the observer, and nothing is delivered to it after
// that, not even by a notification already under way). Only the owner of the
// list can notify. Main thread only, like the objects that own such lists.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavrin::platform {

// What an ObserverToken drops its registration from: an ObserverList's
// observers, or another registry that hands out tokens (a document's
// anchor registry).
class ObserverRegistry {
public:
    virtual ~ObserverRegistry() = default;
    virtual void remove(uint64_t id) = 0;
};

// Keeps one observer registered. Move-only; an empty token holds nothing.
class [[nodiscard]] ObserverToken {
public:
    ObserverToken() = default;
    ObserverToken(std::weak_ptr<ObserverRegistry> registry, uint64_t id)
        : registry_(std::move(registry)), id_(id) {}
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ObserverToken(ObserverToken&& other) noexcept
        : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}
    ObserverToken& operator=(ObserverToken&& other) noexcept {
        if (this != &other) {
            reset();
            registry_ = std::move(other.registry_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~ObserverToken() { reset(); }

    // Removes the observer now (nothing when it was already removed or the
    // list is gone).
    void reset() {
        if (id_ == 0) return;
        if (auto registry = registry_.lock()) registry->remove(id_);
        registry_.reset();
        id_ = 0;
    }
    bool isActive() const { return id_ != 0 && !registry_.expired(); }

private:
    std::weak_ptr<ObserverRegistry> registry_;
    uint64_t id_ = 0;
};

// Several tokens kept together (a view's subscriptions to one document).
using ObserverTokens = std::vector<ObserverToken>;

// The observers of one event of `Owner`, called with `Args`.
template <class Owner, class... Args>
class ObserverList {
public:
    using Observer = std::function<void(Args...)>;

    ObserverList() : state_(std::make_shared<State>()) {}
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    // Registers an observer, called after those added before it.
    ObserverToken add(Observer observer) {
        const uint64_t id = state_->nextId++;
        state_->slots.push_back(std::make_shared<Slot>(Slot{id, std::move(observer), false}));
        return ObserverToken(std::weak_ptr<ObserverRegistry>(state_), id);
    }
    size_t count() const { return state_->slots.size(); }
    bool isEmpty() const { return state_->slots.empty(); }

private:
    // Only the owner tells its observers (notify and clear are its own).
    friend Owner;

    struct Slot {
        uint64_t id;
        Observer observer;
        bool removed;
    };
    struct State final : ObserverRegistry {
        uint64_t nextId = 1;
        std::vector<std::shared_ptr<Slot>> slots;
        void remove(uint64_t id) override {
            for (auto it = slots.begin(); it != slots.end(); ++it) {
                if ((*it)->id != id) continue;
                (*it)->removed = true;
                slots.erase(it);
                return;
            }
        }
    };

    // Calls every observer registered now, in the order they were added.
    // An observer removed meanwhile (also by an earlier one in this round) is
    // skipped; one added meanwhile waits for the next notification.
    void notify(const Args&... args) const {
        if (state_->slots.empty()) return;
        // The list may lose its last owner reference inside an observer.
        const std::shared_ptr<State> state = state_;
        const auto slots = state->slots;
        for (const auto& slot : slots) {
            if (!slot->removed) slot->observer(args...);
        }
    }

    // Removes every observer (the owner stops telling anyone, for example
    // once it is detached from what it served).
    void clear() {
        for (const auto& slot : state_->slots) slot->removed = true;
        state_->slots.clear();
    }

    std::shared_ptr<State> state_;
};

}  // namespace tavrin::platform
