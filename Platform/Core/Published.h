#pragma once
// Observable state for the views: every write of a published field tells
// the owner's observers.
#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

namespace Platform {

class ChangeNotifier {
public:
    // The observer runs after each change while the returned token is held.
    std::shared_ptr<void> observe(std::function<void()> observer) {
        auto token = std::make_shared<std::function<void()>>(std::move(observer));
        observers_.push_back(token);
        return token;
    }
    void notify() {
        std::erase_if(observers_, [](const auto& w) { return w.expired(); });
        // A copy: an observer may add or drop observers.
        auto current = observers_;
        for (auto& w : current)
            if (auto f = w.lock()) (*f)();
    }

private:
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

template <class T> class Published {
public:
    explicit Published(ChangeNotifier& notifier, T initial = T{}) : notifier_(notifier), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    template <class U> Published& operator=(U&& v) {
        value_ = std::forward<U>(v);
        notifier_.notify();
        return *this;
    }
    const T& get() const { return value_; }
    operator const T&() const { return value_; }
    const T& operator*() const { return value_; }
    // For pointers the arrow reaches the pointee, for other values the value.
    decltype(auto) operator->() const {
        if constexpr (requires(const T& v) { v.operator->(); }) return (value_);
        else return &value_;
    }
    explicit operator bool() const
        requires(!std::is_same_v<T, bool> && std::is_constructible_v<bool, const T&>)
    {
        return bool(value_);
    }

    template <class U> friend bool operator==(const Published& a, const U& b) { return a.value_ == b; }
    friend std::ostream& operator<<(std::ostream& o, const Published& p)
        requires requires(std::ostream& s, const T& v) { s << v; }
    {
        return o << p.value_;
    }

private:
    ChangeNotifier& notifier_;
    T value_;
};

} // namespace Platform
