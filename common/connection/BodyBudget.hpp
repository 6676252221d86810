#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace quenmark::transport {

/// The bytes that request bodies of all connections together may hold. A
/// connection reserves what a body's buffer holds, more as the buffer grows
/// with the bytes that arrive, and gives it back once the body has been
/// consumed or the connection is gone. Thread-safe: connections on every pool
/// thread share one budget.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
public:
    /// What the bodies of all connections of the process may hold together.
    static constexpr std::size_t kProcessLimitBytes = 256 * 1024 * 1024;

    /// Bytes of one budget held until it is destroyed or released; moves, never copies.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

        /// Takes bytes more of its budget; false, holding what it held, when they would take the bytes in use
        /// past the limit or it holds nothing of a budget.
        bool tryGrow(std::size_t bytes);
        /// Gives the bytes back; holds nothing afterwards.
        void release() noexcept;
        /// The bytes held.
        std::size_t bytes() const noexcept { return held; }

    private:
        friend class BodyBudget;
        Reservation(std::shared_ptr<BodyBudget> budget, std::size_t bytes) noexcept;

        std::shared_ptr<BodyBudget> budget;
        std::size_t held = 0;
    };

    /// A budget of limitBytes.
    explicit BodyBudget(std::size_t limitBytes);
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    /// The budget every connection of the process shares unless given another.
    static std::shared_ptr<BodyBudget> processWide();

    /// bytes reserved, or nothing when they would take the bytes in use past the limit.
    std::optional<Reservation> tryReserve(std::size_t bytes);
    /// Bytes reserved now.
    std::size_t inUse() const noexcept { return used; }
    /// The limit.
    std::size_t limit() const noexcept { return limitBytes; }

private:
    bool tryTake(std::size_t bytes);
    void giveBack(std::size_t bytes) noexcept;

    const std::size_t limitBytes;
    std::atomic<std::size_t> used{0};
};

}  // namespace quenmark::transport
