/*
 * Maps a kind of hash to a function that makes a new object of it. The table is built on first use
 * with both kinds filled in, and lives as a function static. Register swaps one entry, and objects
 * handed out earlier are not affected.
 */
#include "platform/HashAlgorithmFactory.hpp"

#include "platform/Exceptions.hpp"

#include <array>
#include <atomic>
#include <mutex>

namespace Kelvane::Platform {

namespace {

// Lookups read an atomic slot, so Create takes no lock and never races a Register.
struct Table {
    // Puts concurrent Register calls in order; lookups do not take it.
    std::mutex registration;
    std::array<std::atomic<HashAlgorithmFactory::Creator>, 2> slots{};

    Table() {
        // A lambda without captures converts to the plain function pointer that a slot holds.
        slots[static_cast<std::size_t>(HashAlgorithmKind::MD5)] = [] {
            return std::unique_ptr<HashAlgorithm>(std::make_unique<MD5>());
        };
        slots[static_cast<std::size_t>(HashAlgorithmKind::SHA1)] = [] {
            return std::unique_ptr<HashAlgorithm>(std::make_unique<SHA1>());
        };
    }
};

Table& TheTable() {
    static Table table;
    return table;
}

std::size_t Index(HashAlgorithmKind kind) {
    return static_cast<std::size_t>(kind);
}

} // namespace

void HashAlgorithmFactory::Register(HashAlgorithmKind kind, Creator implementation) {
    if (!implementation)
        throw ArgumentNullException("specificType");
    auto& table = TheTable();
    // An enum can carry a value outside its named ones through a cast, and that value would index
    // past the array.
    if (Index(kind) >= table.slots.size())
        throw ArgumentOutOfRangeException("baseType");
    std::lock_guard lock(table.registration);
    table.slots[Index(kind)].store(implementation);
}

std::unique_ptr<HashAlgorithm> HashAlgorithmFactory::Create(HashAlgorithmKind kind) {
    auto& table = TheTable();
    if (Index(kind) >= table.slots.size())
        return nullptr;
    // Read once into a local, so the pointer tested is the one called even if Register replaces
    // the slot in between.
    const Creator creator = table.slots[Index(kind)].load();
    return creator ? creator() : nullptr;
}

} // namespace Kelvane::Platform
