#pragma once

namespace quenmark::common {

/// Gives T one process-wide instance, built on first use and destroyed at
/// process exit. T makes its constructor private and befriends this class.
template <typename T>
class SingletonBase {
public:
    /// The instance; the first call constructs it (thread-safe).
    static T& instance() {
        static T object;
        return object;
    }

protected:
    SingletonBase() = default;
    ~SingletonBase() = default;

public:
    SingletonBase(const SingletonBase&) = delete;
    SingletonBase& operator=(const SingletonBase&) = delete;
};

}  // namespace quenmark::common
