// Multicast callback list: entries are (object, member function) pairs, called in insertion
// order; adding the same pair twice has no effect. Not locked: the owner adds entries before it
// starts invoking them, or guards both with its own lock.
#pragma once

#include <list>
#include <memory>
#include <type_traits>

namespace Telvar::Util {

template <typename R, typename... Args>
class Delegate {
public:
    struct Data {
        virtual ~Data() = default;
        virtual R invoke(Args... args) = 0;
        virtual bool same(const void* object, const void* methodKey) const = 0;
        bool enabled = true;
    };

    template <typename T>
    struct MemberData : Data {
        using Method = R (T::*)(Args...);
        MemberData(T* o, Method m) : object(o), method(m) {}
        R invoke(Args... args) override {
            if (!method) return R();
            return (object->*method)(args...);
        }
        bool same(const void* o, const void* methodKey) const override {
            return o == object && *static_cast<const Method*>(methodKey) == method;
        }
        T* object;
        Method method;
    };

    template <typename T>
    void Add(T* object, R (T::*method)(Args...)) {
        for (auto& entry : entries) {
            if (entry->enabled && entry->same(object, &method)) return;
        }
        entries.push_back(std::make_unique<MemberData<T>>(object, method));
    }

    // Removes every entry bound to the object.
    template <typename T>
    void Remove(T* object) {
        entries.remove_if([object](const std::unique_ptr<Data>& entry) {
            auto* member = dynamic_cast<MemberData<T>*>(entry.get());
            return member && member->object == object;
        });
    }

    void Clear() { entries.clear(); }
    bool Empty() const { return entries.empty(); }
    std::size_t Size() const { return entries.size(); }

    // Calls every entry in insertion order. With exactly one entry its result is returned; with
    // none or several, a default value (false for bool).
    R Invoke(Args... args) {
        if constexpr (std::is_void_v<R>) {
            for (auto& entry : entries) entry->invoke(args...);
        } else {
            if (entries.size() == 1) return entries.front()->invoke(args...);
            for (auto& entry : entries) entry->invoke(args...);
            return R();
        }
    }

private:
    std::list<std::unique_ptr<Data>> entries;
};

}  // namespace Telvar::Util
