// SPDX-License-Identifier: MIT
// shard.cpp: checking that a shard's keys were routed to it.
#include "detail/shard.h"

namespace vesk::detail {
namespace {

class routing_check final : public key_reader::visitor {
  public:
    routing_check(std::uint32_t shard, std::uint32_t shards) : shard_(shard), shards_(shards) {}
    bool visit(const unsigned char* key, std::uint32_t len, std::uint64_t) override {
        return shard_of(key, len, shards_) == shard_;
    }

  private:
    std::uint32_t shard_, shards_;
};

}  // namespace

key_reader::status check_routing(key_reader& reader, std::uint32_t nkeys, std::uint32_t shard, std::uint32_t shards) {
    routing_check check(shard, shards);
    return reader.visit_all(hash_seeds{}, nkeys, check);
}

}  // namespace vesk::detail
