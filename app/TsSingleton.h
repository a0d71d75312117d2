#pragma once
// Process-wide singletons: created on first use under a mutex, destroyed explicitly by main's
// teardown in reverse order of creation (never by static destruction while threads run).
// After destruction the accessor returns null instead of making a new instance.
#include <functional>
#include <mutex>

namespace tssingleton {

// Records a created singleton so DestroyAll can free it; called under the creator's mutex.
void Register(const char* name, std::function<void()> destroy);
// Destroys every registered singleton, newest first. Safe to call more than once.
void DestroyAll();

}  // namespace tssingleton

// Storage and accessors for one singleton class T (constructible without arguments).
template <class T>
class TsSingletonHolder {
public:
    static T* Get(const char* name)
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (state() == State::Destroyed)
            return nullptr;
        if (!instance()) {
            instance() = new T();
            state() = State::Alive;
            tssingleton::Register(name, [] { Destroy(); });
        }
        return instance();
    }

    static T* Peek()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return instance();
    }

    static void Destroy()
    {
        T* doomed = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex());
            doomed = instance();
            instance() = nullptr;
            state() = State::Destroyed;
        }
        delete doomed;
    }

    // For tests that need a fresh instance in one process.
    static void ResetForTest()
    {
        Destroy();
        std::lock_guard<std::mutex> lock(mutex());
        state() = State::None;
    }

private:
    enum class State { None, Alive, Destroyed };
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static T*& instance()
    {
        static T* p = nullptr;
        return p;
    }
    static State& state()
    {
        static State s = State::None;
        return s;
    }
};
