/*
 * Hands out byte reservations against a shared limit. tryTake raises the atomic counter by
 * compare-and-swap only while the total stays within the limit, and each Reservation holds a
 * shared_ptr to its budget and returns its bytes on release, destruction or move-assignment. A
 * moved-from reservation holds zero bytes and no budget, so each byte is returned once.
 */
#include "common/connection/BodyBudget.hpp"

#include <utility>

namespace quenmark::transport {

BodyBudget::Reservation::Reservation(std::shared_ptr<BodyBudget> budgetIn, std::size_t bytes) noexcept
    : budget(std::move(budgetIn)), held(bytes) {}

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget(std::move(other.budget)), held(std::exchange(other.held, 0)) {}

BodyBudget::Reservation& BodyBudget::Reservation::operator=(Reservation&& other) noexcept {
    // Self-move does nothing; otherwise the bytes held now are returned before taking over the
    // other's.
    if (this != &other) {
        release();
        budget = std::move(other.budget);
        held = std::exchange(other.held, 0);
    }
    return *this;
}

BodyBudget::Reservation::~Reservation() { release(); }

bool BodyBudget::Reservation::tryGrow(std::size_t bytes) {
    if (!budget || !budget->tryTake(bytes)) {
        return false;
    }
    held += bytes;
    return true;
}

void BodyBudget::Reservation::release() noexcept {
    if (budget) {
        budget->giveBack(held);
    }
    // Resetting after giving back makes a second release a no-op.
    budget.reset();
    held = 0;
}

BodyBudget::BodyBudget(std::size_t limitBytesIn) : limitBytes(limitBytesIn) {}

std::shared_ptr<BodyBudget> BodyBudget::processWide() {
    // Made on the first call and kept for the process, so every caller shares one counter.
    static const auto budget = std::make_shared<BodyBudget>(kProcessLimitBytes);
    return budget;
}

std::optional<BodyBudget::Reservation> BodyBudget::tryReserve(std::size_t bytes) {
    if (!tryTake(bytes)) {
        return std::nullopt;
    }
    return Reservation(shared_from_this(), bytes);
}

bool BodyBudget::tryTake(std::size_t bytes) {
    std::size_t current = used.load();
    do {
        // Written as limit minus current so that current plus bytes cannot overflow; e.g. limit
        // 100 and 90 in use: 10 fits, 11 does not.
        if (bytes > limitBytes - current) {
            return false;
        }
    } while (!used.compare_exchange_weak(current, current + bytes));
    return true;
}

void BodyBudget::giveBack(std::size_t bytes) noexcept { used -= bytes; }

}  // namespace quenmark::transport
